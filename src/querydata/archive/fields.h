// The query-data record's fields as one list, for the readers of the
// current and the archived record versions. The member types are those of
// `querydata::QueryData` (query_data.h).
//
// QUORB_QUERYDATA_FIELDS_44(X) expands X(Name, "column", Kind, Converted,
// Encoding, Repetition) for the fields `ID` through `Tikmer`, in record
// order; the record versions add `Tags` (45 fields) and `QueryVariables`
// (46, the current `QueryData`). Kinds: I64, I32, F64, Bool, Text,
// TextList, MapI32, MapI64, Errors, Reasons, Steps.
// QUORB_QUERYDATA_TYPE_<Kind> is a kind's member type. The last three
// serve the default reader's column description (`ParquetJsonSchema`, reader.h):
// the converted type its top node names (NONE for none), PLAIN or DICT
// (dictionary encoded), and REQUIRED or ANY (no repetition named). Users
// that need only the first three take them and `...`.
#ifndef QUORB_QUERYDATA_ARCHIVE_FIELDS_H_
#define QUORB_QUERYDATA_ARCHIVE_FIELDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tikmer/tikmer.h"

#define QUORB_QUERYDATA_FIELDS_44(X)                   \
  X(ID, "id", I64, INT_64, PLAIN, ANY) \
  X(OrgName, "org_name", Text, UTF8, PLAIN, ANY) \
  X(TraceID, "trace_id", Text, UTF8, PLAIN, REQUIRED) \
  X(ServiceID, "service_id", I64, INT_64, PLAIN, ANY) \
  X(ServiceName, "service_name", Text, UTF8, DICT, ANY) \
  X(ServiceLabel, "service_label", Text, UTF8, DICT, ANY) \
  X(ObservedAt, "observed_at", I64, TIMESTAMP_MILLIS, PLAIN, ANY) \
  X(ClientAddr, "client_addr", Text, UTF8, PLAIN, ANY) \
  X(ClientVersion, "client_version", Text, UTF8, DICT, ANY) \
  X(UserID, "user_id", Text, NONE, DICT, ANY) \
  X(Profile, "profile", Text, UTF8, DICT, ANY) \
  X(Roles, "roles", TextList, NONE, PLAIN, ANY) \
  X(OperationType, "operation_type", Text, UTF8, DICT, REQUIRED) \
  X(OperationName, "operation_name", Text, UTF8, DICT, REQUIRED) \
  X(QueryHash, "query_hash", Text, UTF8, PLAIN, ANY) \
  X(QueryInput, "query_input", Text, UTF8, PLAIN, ANY) \
  X(QueryOutput, "query_output", Text, UTF8, PLAIN, ANY) \
  X(Depth, "depth", I32, NONE, PLAIN, ANY) \
  X(Height, "height", I32, NONE, PLAIN, ANY) \
  X(Directives, "directives", I32, NONE, PLAIN, ANY) \
  X(RequestSize, "request_size", I32, NONE, PLAIN, ANY) \
  X(ResponseSize, "response_size", I32, NONE, PLAIN, ANY) \
  X(CountTotal, "count_total", I32, NONE, PLAIN, ANY) \
  X(CreditLeft, "credit_left", I32, NONE, PLAIN, ANY) \
  X(CreditLeftPerMinute, "credit_left_per_minute", I32, NONE, PLAIN, ANY) \
  X(CreditLeftPerHour, "credit_left_per_hour", I32, NONE, PLAIN, ANY) \
  X(CallsLeftPerMinute, "calls_left_per_minute", I32, NONE, PLAIN, ANY) \
  X(CallsLeftPerHour, "calls_left_per_hour", I32, NONE, PLAIN, ANY) \
  X(Duration, "duration", F64, NONE, PLAIN, REQUIRED) \
  X(SidecarProcessTime, "sidecar_process_time", F64, NONE, PLAIN, REQUIRED) \
  X(ServerProcessTime, "server_process_time", F64, NONE, PLAIN, REQUIRED) \
  X(Status, "status", Text, UTF8, DICT, REQUIRED) \
  X(InternalReason, "internal_reason", Text, UTF8, DICT, ANY) \
  X(TypeCounts, "type_counts", MapI32, MAP, PLAIN, REQUIRED) \
  X(FieldCounts, "field_counts", MapI32, MAP, PLAIN, REQUIRED) \
  X(PathCounts, "path_counts", MapI32, MAP, PLAIN, REQUIRED) \
  X(FieldTime, "field_time", MapI64, MAP, PLAIN, REQUIRED) \
  X(PathTime, "path_time", MapI64, MAP, PLAIN, REQUIRED) \
  X(HasErrors, "has_errors", Bool, NONE, PLAIN, ANY) \
  X(Errors, "errors", Errors, NONE, PLAIN, ANY) \
  X(ErrorReasonsMap, "error_reasons_map", Reasons, NONE, PLAIN, ANY) \
  X(InternalError, "internal_error", Text, UTF8, PLAIN, ANY) \
  X(InternalStack, "internal_stack", Text, UTF8, PLAIN, ANY) \
  X(Tikmer, "tikmer", Steps, NONE, PLAIN, ANY)

#define QUORB_QUERYDATA_FIELDS_45(X) \
  QUORB_QUERYDATA_FIELDS_44(X)       \
  X(Tags, "tags", TextList, NONE, PLAIN, ANY)

#define QUORB_QUERYDATA_TYPE_I64 int64_t
#define QUORB_QUERYDATA_TYPE_I32 int32_t
#define QUORB_QUERYDATA_TYPE_F64 double
#define QUORB_QUERYDATA_TYPE_Bool bool
#define QUORB_QUERYDATA_TYPE_Text std::string
#define QUORB_QUERYDATA_TYPE_TextList std::vector<std::string>
#define QUORB_QUERYDATA_TYPE_MapI32 std::unordered_map<std::string, int32_t>
#define QUORB_QUERYDATA_TYPE_MapI64 std::unordered_map<std::string, int64_t>
#define QUORB_QUERYDATA_TYPE_Errors std::vector<std::unordered_map<std::string, std::vector<std::string>>>
#define QUORB_QUERYDATA_TYPE_Reasons std::unordered_map<std::string, std::vector<int32_t>>
#define QUORB_QUERYDATA_TYPE_Steps std::vector<::quorb::tikmer::StepMap>

// One record member: `QUORB_QUERYDATA_FIELDS_45(QUORB_QUERYDATA_MEMBER)`
// inside a struct declares a record version's fields.
#define QUORB_QUERYDATA_MEMBER(Name, column, Kind, ...) QUORB_QUERYDATA_TYPE_##Kind Name{};

#endif  // QUORB_QUERYDATA_ARCHIVE_FIELDS_H_
