// The storage service's client: signed URLs for the settings document and
// for each query-data upload, over GraphQL-over-HTTP.
//
// Each operation sends its fixed document with its operation name and
// variables through a `GQLClient` and returns, as `QueryRecord` does: the
// client's failure and no record; or the record (none when "data" was
// null; a record without its member when "config" or "queryData" was null)
// with the answer's "errors", even an empty list, as the failure beside it.
// The storage service reports a missing settings object with an error
// whose text contains "storage: object doesn't exist". Nothing here logs.
//
// Thread safety: a `Client` holds no changing state; the manager and every
// upload worker may call it at once.
#ifndef QUORB_STORAGE_SERVICE_CLIENT_CLIENT_H_
#define QUORB_STORAGE_SERVICE_CLIENT_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gattrel/client/gql_client.h"
#include "libs/base/json_value.h"
#include "libs/context/context.h"
#include "libs/gcs/query_data_stat.h"

namespace quorb::storage_service::client {

using gattrel::client::Result;
using libs::context::Context;

inline constexpr std::string_view kConfigURLDocument =
    "\n\tquery ConfigURL {\n\t\tconfig {\n\t\t\tUrl\n\t\t\tLabel\n\t\t}\n\t}";
inline constexpr std::string_view kQueryDataURLDocument =
    "\n\tquery QueryDataURL($instance_id : Int64!, $stat : QueryDataStat!) {\n\t\tqueryData(instanceID: "
    "$instance_id, stat: $stat) {\n\t\t\tUrl\n\t\t\tLabel\n\t\t}\n\t}";

// The upload statistics stated with each signed-URL request (the object's
// metadata in cloud storage too).
using libs::gcs::QueryDataStat;

// A signed URL and the label of its object. The URL's query is a secret
// (its signature): never log it.
struct ConfigURLConfig {
  std::string Url;
  std::string Label;
};
struct ConfigURLResponse {
  std::optional<ConfigURLConfig> Config;
};

struct QueryDataURLQueryData {
  std::string Url;
  std::string Label;
};
struct QueryDataURLResponse {
  std::optional<QueryDataURLQueryData> QueryData;
};

// Data decoders ("config" and "queryData", "Url" and "Label" matched
// without regard to case); exposed for tests and fuzzing.
Error DecodeConfigURL(const libs::base::JsonValue& data, ConfigURLResponse& out);
Error DecodeQueryDataURL(const libs::base::JsonValue& data, QueryDataURLResponse& out);

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<ConfigURLResponse> ConfigURL(const Context& ctx) const = 0;
  virtual Result<QueryDataURLResponse> QueryDataURL(const Context& ctx, int64_t instance_id,
                                                    const QueryDataStat& stat) const = 0;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<const gattrel::client::GQLClient> gql);

}  // namespace quorb::storage_service::client

#endif  // QUORB_STORAGE_SERVICE_CLIENT_CLIENT_H_
