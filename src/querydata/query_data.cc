/*
 * Holds the stored column names and the two helpers that build a record's error list and duplicate
 * a whole record.
 */
#include "querydata/query_data.h"

namespace quorb::querydata {

// Entry i names field i of QueryData, so both must change together. A missing entry would still
// compile and leave an empty name at the end.
const std::array<std::string_view, kColumnCount> kColumnNames = {
    "id",
    "org_name",
    "trace_id",
    "service_id",
    "service_name",
    "service_label",
    "observed_at",
    "client_addr",
    "client_version",
    "user_id",
    "profile",
    "roles",
    "operation_type",
    "operation_name",
    "query_hash",
    "query_input",
    "query_output",
    "depth",
    "height",
    "directives",
    "request_size",
    "response_size",
    "count_total",
    "credit_left",
    "credit_left_per_minute",
    "credit_left_per_hour",
    "calls_left_per_minute",
    "calls_left_per_hour",
    "duration",
    "sidecar_process_time",
    "server_process_time",
    "status",
    "internal_reason",
    "type_counts",
    "field_counts",
    "path_counts",
    "field_time",
    "path_time",
    "has_errors",
    "errors",
    "error_reasons_map",
    "internal_error",
    "internal_stack",
    "tikmer",
    "tags",
    "query_variables",
};

// A null error becomes a map with an empty message and no path, so position i of the result still
// belongs to error i.
std::vector<ErrorMap> ConvertErrors(const gql::gqltypes::Errors& errors) {
  std::vector<ErrorMap> out;
  out.reserve(errors.errors.size());
  for (const auto& e : errors.errors) {
    ErrorMap m;
    if (e) {
      m.emplace(e->Message, e->Path.Items());
    } else {
      m.emplace(std::string(), std::vector<std::string>());
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The record holds its data by value, so the copy constructor duplicates the lists and maps too.
std::unique_ptr<QueryData> Copy(const QueryData* record) {
  if (record == nullptr) return nullptr;
  return std::make_unique<QueryData>(*record);
}

}  // namespace quorb::querydata
