// libFuzzer target for the control-plane answers: every reply body is fed
// to the GraphQL client's decoder with each operation's record decoder, the
// errors' texts are built, and the body is read as a service-definition
// answer. Besides memory errors it checks that no typed decode accepts a
// body that the generic JSON reader refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent_service/client/client.h"
#include "fuzz_check.h"
#include "gattrel/client/gql_client.h"
#include "libs/base/json_value.h"
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"
#include "storage_service/client/client.h"

namespace {

namespace agent = quorb::agent_service::client;
namespace gql = quorb::gattrel::client;
namespace storage = quorb::storage_service::client;
namespace fetchers = quorb::sidecar::service::schema_fetchers;

using quorb::fuzz::Check;

template <class Record, class Decode>
void Feed(std::string_view body, bool json_ok, Decode decode) {
  Record record;
  gql::GQLResponse response;
  quorb::Error err = gql::DecodeResponse(body, 200, response, [&](const gql::JsonValue& data) {
    return decode(data, record);
  });
  if (!err) {
    Check(json_ok);
    (void)response.ErrorsAsError().Text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool json_ok = quorb::libs::base::ParseJson(body).has_value();
  Feed<agent::SidecarUpdateResponse>(body, json_ok, agent::DecodeSidecarUpdate);
  Feed<agent::GatewayInfoResponse>(body, json_ok, agent::DecodeGatewayInfo);
  Feed<agent::SidecarAddSchemaResponse>(body, json_ok, agent::DecodeSidecarAddSchema);
  Feed<agent::SidecarInstanceReportErrorResponse>(body, json_ok, agent::DecodeSidecarInstanceReportError);
  Feed<storage::ConfigURLResponse>(body, json_ok, storage::DecodeConfigURL);
  Feed<storage::QueryDataURLResponse>(body, json_ok, storage::DecodeQueryDataURL);
  if (agent::UnmarshalOnSidecarUpdate(body)) Check(json_ok);
  auto sdl = fetchers::DecodeServiceDefinition(body);
  if (sdl) Check(json_ok);
  if (!sdl) (void)sdl.error().Text();
  return 0;
}
