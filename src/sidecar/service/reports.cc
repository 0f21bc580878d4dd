// Heartbeats and error reports to the agent service.
#include "libs/base/json_writer.h"
#include "libs/httplib/httplib.h"
#include "libs/log/log.h"
#include "sidecar/service/manager.h"

namespace quorb::sidecar::service {

namespace client = agent_service::client;

// Has three outcomes that callers must tell apart: a response, an empty optional when the network
// failed, and an error for other failures. The empty optional means "no news", so UpdateService
// ends without an error on it. The version sent is whatever `version_` holds at this moment.
Expected<std::optional<client::SidecarUpdateResponse>> Manager::CallSidecarUpdate(const Context& ctx) {
  const contracts::RequestCounts counts = stats_.Load();
  client::ServiceInstanceRequestsStats stats;
  stats.Total = counts.Total;
  stats.Error = counts.Exception;
  stats.Blocked = counts.Blocked;
  stats.Modified = 0;  // nothing modifies requests
  stats.Skipped = counts.Skipped;
  auto result = options_.agent_client->SidecarUpdate(ctx, version_.load(), instance_uuid_, stats);
  if (!result.Err) return std::move(result.Response);
  if (libs::httplib::IsNetworkError(result.Err)) {
    log::Warn().Err(result.Err).Msg("updateService : agent-service is not available");
    // The flag is touched only while no settings have arrived, because `&&` stops early otherwise.
    // The first failed heartbeat in that state logs the full explanation; later ones leave just
    // the warning above.
    if (!ServiceInfo()->Info && !told_no_control_plane_.exchange(true)) {
      log::Error()
          .Str("setting", "QUORB_SERVICE_URL (or create's service_url)")
          .Str("error", result.Err.Text())
          .Msg(
              "the control plane does not answer: until its settings arrive, requests pass unchecked (no "
              "profiles, roles, rules or limits); it is asked again at every heartbeat");
    }
    return std::optional<client::SidecarUpdateResponse>();
  }
  log::Error().Err(result.Err).Msg("updateService : SidecarUpdate call error");
  return Unexpected(result.Err);
}

// A report that cannot be delivered is logged and dropped. Nothing is returned, so callers go on
// the same way whether or not it arrived.
void Manager::ReportInstanceError(const Context& ctx, const Error& err) {
  client::ServiceInstanceReport report;
  report.Error = err.Text();
  auto result = options_.agent_client->SidecarInstanceReportError(ctx, instance_uuid_, report);
  if (!result.Err) return;
  if (libs::httplib::IsNetworkError(result.Err)) {
    log::Warn().Err(result.Err).Msg("reportInstanceError : agent-service is not available");
    return;
  }
  log::Error().Err(result.Err).Msg("reportInstanceError : SidecarInstanceReportError call error");
}

// Each attribute supplies a callback that writes its value straight after its key. The callbacks
// run before this method returns, so they may refer to data that lives only as long as the call.
void Manager::ReportInstanceErrorWithAttributes(const Context& ctx, const Error& err, const ReportAttributes& attrs) {
  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject();
  for (const auto& [name, write] : attrs) {
    w.Key(name);
    write(w);
  }
  w.EndObject();
  // If the attributes cannot be encoded, the encoder's error text takes the place of the JSON, and
  // the original error is still reported.
  if (Error bad = w.Err()) {
    log::Error().Err(bad).Msg("unable to marshal attrs");
    json = bad.Text();
  }
  ReportInstanceError(ctx, libs::pkgerrors::Errorw(err, "{}. Attrs: {}", err.Text(), json));
}

}  // namespace quorb::sidecar::service
