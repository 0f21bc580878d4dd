// The agent service's client: heartbeats, the composed gateway's
// information, schema uploads and error reports over GraphQL-over-HTTP,
// and the decoder of pushed settings updates.
//
// Each operation sends its fixed document (the texts below, byte for byte)
// with its operation name and variables through a `GQLClient`, and returns
//   - the client's failure (transport, or an answer that does not decode)
//     and no record; or
//   - the response record (none when the answer's "data" was null) and,
//     when the answer carried an "errors" list (even an empty one), those
//     errors as a `GQLErrors` failure beside it; callers use the record
//     only when there is no failure.
// A "data" object without the operation's field gives a record whose inner
// record is none.
//
// Thread safety: a `Client` holds no changing state; any number of threads
// may call it at once.
#ifndef QUORB_AGENT_SERVICE_CLIENT_CLIENT_H_
#define QUORB_AGENT_SERVICE_CLIENT_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gattrel/client/gql_client.h"
#include "libs/base/json_value.h"
#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"
#include "libs/uuid/uuid.h"

namespace quorb::agent_service::client {

using libs::context::Context;

// The documents, exactly as sent.
inline constexpr std::string_view kSidecarUpdateDocument =
    "\n\tmutation SidecarUpdate($version : Int64!, $instance_uuid : UUID!, $stats : ServiceInstanceRequestsStats) "
    "{\n\t\tsidecarUpdate(version: $version, instanceUUID: $instance_uuid, stats: $stats) "
    "{\n\t\t\tversion\n\t\t\tinstanceId\n\t\t}\n\t}";
inline constexpr std::string_view kGatewayInfoDocument =
    "\n\tquery GatewayInfo {\n\t\tgatewayInfo {\n\t\t\tcomposedSchema\n\t\t\tservices "
    "{\n\t\t\t\tname\n\t\t\t\tlabel\n\t\t\t\turl\n\t\t\t\ttoken\n\t\t\t}\n\t\t}\n\t}";
inline constexpr std::string_view kSidecarAddSchemaDocument =
    "\n\tmutation SidecarAddSchema($schemaStr : String!) {\n\t\tsidecarAddSchema(schemaStr: $schemaStr) "
    "{\n\t\t\tid\n\t\t\thash\n\t\t\tversion\n\t\t}\n\t}";
inline constexpr std::string_view kSidecarInstanceReportErrorDocument =
    "\n\tmutation SidecarInstanceReportError($instance_uuid : UUID!, $instance_report : ServiceInstanceReport!) "
    "{\n\t\tsidecarInstanceReportError(instanceUUID: $instance_uuid, report: $instance_report)\n\t}";
// The pushed-updates subscription (sent by the subscription client, with
// no variables and no operation name).
inline constexpr std::string_view kOnSidecarUpdateDocument =
    "\n\tsubscription OnSidecarUpdate {\n\t\tonSidecarUpdate {\n\t\t\tversion\n\t\t\tserviceID\n\t\t\tinstanceId\n\t\t}\n\t}";

// Request records. Written with their members in this order.
struct ServiceInstanceRequestsStats {
  int64_t Total = 0;                 // "total"
  int64_t Error = 0;                 // "error"
  int64_t Blocked = 0;               // "blocked"
  int64_t Modified = 0;              // "modified"
  std::optional<int64_t> Skipped;    // "skipped", left out when absent
};

struct ServiceInstanceReport {
  std::string Error;  // "error"
};

// Response records, filled from the answer's "data" object; member names
// match without regard to case, other members are ignored.
struct SidecarUpdateSidecarUpdate {
  int64_t Version = 0;
  int64_t InstanceId = 0;
};
struct SidecarUpdateResponse {
  std::optional<SidecarUpdateSidecarUpdate> SidecarUpdate;
};

struct GatewayInfoGatewayInfoServices {
  std::string Name;
  std::string Label;
  std::string Url;
  std::string Token;  // a secret: never logged
};
struct GatewayInfoGatewayInfo {
  std::string ComposedSchema;
  std::optional<std::vector<GatewayInfoGatewayInfoServices>> Services;
};
struct GatewayInfoResponse {
  std::optional<GatewayInfoGatewayInfo> GatewayInfo;
};

struct SidecarAddSchemaSidecarAddSchema {
  int64_t Id = 0;
  std::optional<std::string> Hash;
  std::optional<int32_t> Version;
};
struct SidecarAddSchemaResponse {
  std::optional<SidecarAddSchemaSidecarAddSchema> SidecarAddSchema;
};

struct SidecarInstanceReportErrorResponse {
  bool SidecarInstanceReportError = false;
};

struct OnSidecarUpdateOnSidecarUpdate {
  int64_t Version = 0;
  int64_t ServiceID = 0;
  int64_t InstanceId = 0;
};
struct OnSidecarUpdateResponse {
  std::optional<OnSidecarUpdateOnSidecarUpdate> OnSidecarUpdate;
};

using gattrel::client::Result;

// Data decoders: fill a record from a "data" object; an error for members
// of the wrong kind. Exposed for the subscription wrapper and for tests.
Error DecodeSidecarUpdate(const libs::base::JsonValue& data, SidecarUpdateResponse& out);
Error DecodeGatewayInfo(const libs::base::JsonValue& data, GatewayInfoResponse& out);
Error DecodeSidecarAddSchema(const libs::base::JsonValue& data, SidecarAddSchemaResponse& out);
Error DecodeSidecarInstanceReportError(const libs::base::JsonValue& data, SidecarInstanceReportErrorResponse& out);
Error DecodeOnSidecarUpdate(const libs::base::JsonValue& data, OnSidecarUpdateResponse& out);

// Decodes the data bytes of a pushed update (the payload's "data" value)
// into a record. A null value gives an empty record; text that is not a
// JSON object (or null) fails with the reader's message.
Expected<OnSidecarUpdateResponse> UnmarshalOnSidecarUpdate(std::string_view data);

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<SidecarUpdateResponse> SidecarUpdate(const Context& ctx, int64_t version,
                                                      const libs::uuid::Uuid& instance_uuid,
                                                      const ServiceInstanceRequestsStats& stats) const = 0;
  virtual Result<GatewayInfoResponse> GatewayInfo(const Context& ctx) const = 0;
  virtual Result<SidecarAddSchemaResponse> SidecarAddSchema(const Context& ctx, std::string_view schema) const = 0;
  virtual Result<SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      const Context& ctx, const libs::uuid::Uuid& instance_uuid, const ServiceInstanceReport& report) const = 0;
};

// The `Client` over a GraphQL client (whose HTTP client adds the service
// token and client version headers).
std::shared_ptr<Client> NewClient(std::shared_ptr<const gattrel::client::GQLClient> gql);

}  // namespace quorb::agent_service::client

#endif  // QUORB_AGENT_SERVICE_CLIENT_CLIENT_H_
