// The query-data record: the analytics row of one GraphQL request.
//
// The request engine creates one `QueryData` when a request arrives, fills
// it while the request is processed, completes it in post-processing and
// hands it over to the upload pipeline. The pipeline stores batches of
// records as one ClickHouse Native block (querydata/native) or one Parquet
// file (`QueryDataWriter`, parquet_writer.h).
//
// The field order below is the column order of both encodings, and each
// field's column name is the same text in both (`kColumnNames`). DO NOT
// reorder, rename or retype fields: stored objects name their record version
// by the schema hash (schema_hash.h), which every such change alters.
//
// Texts are byte strings that normally hold UTF-8. Lists keep their order;
// maps keep unique keys, and their entry order (the order the encoders
// write) carries no meaning for a reader. The count maps are flat runs of
// keys and values (flat_map.h); the others are hash maps. There is no
// "absent" list or map: an empty one stands for it in every encoding.
//
// Ownership and threads: a record belongs to one task at a time while it is
// filled (no lock protects it). Once handed to the pipeline nothing writes
// it, and any number of encoders may read it at once.
#ifndef QUORB_QUERYDATA_QUERY_DATA_H_
#define QUORB_QUERYDATA_QUERY_DATA_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "querydata/flat_map.h"
#include "tikmer/tikmer.h"

namespace quorb::querydata {

// Map shapes of the record.
using Int32Map = FlatTextMap<int32_t>;
using Int64Map = FlatTextMap<int64_t>;
// One GraphQL error: its message to its path items.
using ErrorMap = std::unordered_map<std::string, std::vector<std::string>>;
// Error reason to the positions of the errors that carry it.
using ReasonMap = std::unordered_map<std::string, std::vector<int32_t>>;
// One completed step: its label to nanoseconds (the step timer's shape).
using StepMap = tikmer::ResultMap::value_type;

struct QueryData {
  int64_t ID = 0;                       // "id"; never set by the library
  std::string OrgName;                  // "org_name"
  std::string TraceID;                  // "trace_id"
  int64_t ServiceID = 0;                // "service_id"
  std::string ServiceName;              // "service_name"
  std::string ServiceLabel;             // "service_label"
  int64_t ObservedAt = 0;               // "observed_at"; ms since the Unix epoch, UTC
  std::string ClientAddr;               // "client_addr"
  std::string ClientVersion;            // "client_version"
  std::string UserID;                   // "user_id"
  std::string Profile;                  // "profile"
  std::vector<std::string> Roles;       // "roles"
  std::string OperationType;            // "operation_type"
  std::string OperationName;            // "operation_name"
  std::string QueryHash;                // "query_hash"
  std::string QueryInput;               // "query_input"
  std::string QueryOutput;              // "query_output"
  int32_t Depth = 0;                    // "depth"
  int32_t Height = 0;                   // "height"
  int32_t Directives = 0;               // "directives"
  int32_t RequestSize = 0;              // "request_size"
  int32_t ResponseSize = 0;             // "response_size"
  int32_t CountTotal = 0;               // "count_total"
  int32_t CreditLeft = 0;               // "credit_left"
  int32_t CreditLeftPerMinute = 0;      // "credit_left_per_minute"
  int32_t CreditLeftPerHour = 0;        // "credit_left_per_hour"
  int32_t CallsLeftPerMinute = 0;       // "calls_left_per_minute"
  int32_t CallsLeftPerHour = 0;         // "calls_left_per_hour"
  double Duration = 0;                  // "duration"; ms
  double SidecarProcessTime = 0;        // "sidecar_process_time"; ms
  double ServerProcessTime = 0;         // "server_process_time"; ms
  std::string Status;                   // "status"
  std::string InternalReason;           // "internal_reason"
  Int32Map TypeCounts;                  // "type_counts"
  Int32Map FieldCounts;                 // "field_counts"
  Int32Map PathCounts;                  // "path_counts"
  Int64Map FieldTime;                   // "field_time"
  Int64Map PathTime;                    // "path_time"
  bool HasErrors = false;               // "has_errors"
  std::vector<ErrorMap> Errors;         // "errors"
  ReasonMap ErrorReasonsMap;            // "error_reasons_map"
  std::string InternalError;            // "internal_error"
  std::string InternalStack;            // "internal_stack"
  std::vector<StepMap> Tikmer;          // "tikmer"
  std::vector<std::string> Tags;        // "tags"
  std::string QueryVariables;           // "query_variables"

  friend bool operator==(const QueryData&, const QueryData&) = default;
};

inline constexpr size_t kColumnCount = 46;

// The column names of the record's fields, in field order.
extern const std::array<std::string_view, kColumnCount> kColumnNames;

// The record's `Errors` from a request's GraphQL errors: one single-entry
// map per error, in order, from the error's message to its path items (names
// as they are, positions in decimal). Two errors with the same message give
// two maps; an error without a path maps to an empty list.
std::vector<ErrorMap> ConvertErrors(const gql::gqltypes::Errors& errors);

// A deep copy of `record`, or null for null. Changing any list or map of the
// copy leaves the source unchanged, and the reverse.
std::unique_ptr<QueryData> Copy(const QueryData* record);

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_QUERY_DATA_H_
