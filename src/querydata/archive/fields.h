// The query-data record's fields as one list, for the readers of the
// current and the archived record versions. The member types are those of
// `querydata::QueryData` (query_data.h).
//
// QUORB_QUERYDATA_FIELDS_44(X) expands X(Name, "column", Kind) for the
// fields `ID` through `Tikmer`, in record order; the record versions add
// `Tags` (45 fields) and `QueryVariables` (46, the current `QueryData`).
// Kinds: I64, I32, F64, Bool, Text, TextList, MapI32, MapI64, Errors,
// Reasons, Steps. QUORB_QUERYDATA_TYPE_<Kind> is a kind's member type.
#ifndef QUORB_QUERYDATA_ARCHIVE_FIELDS_H_
#define QUORB_QUERYDATA_ARCHIVE_FIELDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#define QUORB_QUERYDATA_FIELDS_44(X)                   \
  X(ID, "id", I64)                                     \
  X(OrgName, "org_name", Text)                         \
  X(TraceID, "trace_id", Text)                         \
  X(ServiceID, "service_id", I64)                      \
  X(ServiceName, "service_name", Text)                 \
  X(ServiceLabel, "service_label", Text)               \
  X(ObservedAt, "observed_at", I64)                    \
  X(ClientAddr, "client_addr", Text)                   \
  X(ClientVersion, "client_version", Text)             \
  X(UserID, "user_id", Text)                           \
  X(Profile, "profile", Text)                          \
  X(Roles, "roles", TextList)                          \
  X(OperationType, "operation_type", Text)             \
  X(OperationName, "operation_name", Text)             \
  X(QueryHash, "query_hash", Text)                     \
  X(QueryInput, "query_input", Text)                   \
  X(QueryOutput, "query_output", Text)                 \
  X(Depth, "depth", I32)                               \
  X(Height, "height", I32)                             \
  X(Directives, "directives", I32)                     \
  X(RequestSize, "request_size", I32)                  \
  X(ResponseSize, "response_size", I32)                \
  X(CountTotal, "count_total", I32)                    \
  X(CreditLeft, "credit_left", I32)                    \
  X(CreditLeftPerMinute, "credit_left_per_minute", I32) \
  X(CreditLeftPerHour, "credit_left_per_hour", I32)    \
  X(CallsLeftPerMinute, "calls_left_per_minute", I32)  \
  X(CallsLeftPerHour, "calls_left_per_hour", I32)      \
  X(Duration, "duration", F64)                         \
  X(SidecarProcessTime, "sidecar_process_time", F64)   \
  X(ServerProcessTime, "server_process_time", F64)     \
  X(Status, "status", Text)                            \
  X(InternalReason, "internal_reason", Text)           \
  X(TypeCounts, "type_counts", MapI32)                 \
  X(FieldCounts, "field_counts", MapI32)               \
  X(PathCounts, "path_counts", MapI32)                 \
  X(FieldTime, "field_time", MapI64)                   \
  X(PathTime, "path_time", MapI64)                     \
  X(HasErrors, "has_errors", Bool)                     \
  X(Errors, "errors", Errors)                          \
  X(ErrorReasonsMap, "error_reasons_map", Reasons)     \
  X(InternalError, "internal_error", Text)             \
  X(InternalStack, "internal_stack", Text)             \
  X(Tikmer, "tikmer", Steps)

#define QUORB_QUERYDATA_FIELDS_45(X) \
  QUORB_QUERYDATA_FIELDS_44(X)       \
  X(Tags, "tags", TextList)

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
#define QUORB_QUERYDATA_TYPE_Steps std::vector<std::map<std::string, int64_t>>

// One record member: `QUORB_QUERYDATA_FIELDS_45(QUORB_QUERYDATA_MEMBER)`
// inside a struct declares a record version's fields.
#define QUORB_QUERYDATA_MEMBER(Name, column, Kind) QUORB_QUERYDATA_TYPE_##Kind Name{};

#endif  // QUORB_QUERYDATA_ARCHIVE_FIELDS_H_
