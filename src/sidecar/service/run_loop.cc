// The manager's loop: heartbeats, pushed updates and schema ticks.
#include <algorithm>
#include <exception>

#include "config_service/config.h"
#include "libs/log/log.h"
#include "libs/qov_time/duration.h"
#include "sidecar/service/manager.h"

namespace quorb::sidecar::service {

namespace client = agent_service::client;

// Failing to subscribe is logged and not fatal: the loop still learns of new versions from the
// heartbeat at each profile tick.
void Manager::Subscribe() {
  if (!options_.notifier) {
    log::Error().Msg("subscribe : no subscription client");
    return;
  }
  // The handler holds the signals, not the manager, and never waits: the
  // latest pushed version replaces one the loop has not taken yet.
  auto handler = [signals = signals_, service_id = ServiceID()](std::optional<client::OnSidecarUpdateResponse> update,
                                                                 Error err) -> Error {
    if (err) {
      log::Error().Err(err).Msg("OnSidecarUpdate");
      return err;
    }
    if (!update || !update->OnSidecarUpdate) return {};
    if (update->OnSidecarUpdate->ServiceID != service_id) return {};
    {
      // Loop tests `pushed` under this same mutex. Writing it without the lock could fall between
      // that test and the wait, and the wake-up would be lost.
      std::lock_guard<std::mutex> lock(signals->mu);
      signals->pushed = update->OnSidecarUpdate->Version;
    }
    signals->cv.notify_all();
    return {};
  };
  auto id = options_.notifier->OnSidecarUpdate(std::move(handler));
  if (!id) log::Error().Err(id.error()).Msg("subscribe : OnSidecarUpdate");
}

// An empty stop token can never request a stop, so this form relies on the context or on the stop
// signal being set elsewhere.
void Manager::Run(const Context& ctx) { Run(ctx, std::stop_token()); }

void Manager::Run(const Context& ctx, std::stop_token stop) {
  // If a stop was requested before this point, the callback runs at once, here in the constructor.
  // The startup steps below still run, and Loop then sees the stop on its first pass.
  std::stop_callback on_stop(stop, [signals = signals_] {
    {
      std::lock_guard<std::mutex> lock(signals->mu);
      signals->stop = true;
    }
    signals->cv.notify_all();
  });
  // Keeps an exception in one startup step from skipping the later ones or the loop itself.
  auto guarded = [](std::string_view what, auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log::Error().Str("exception", e.what()).Msg(what);
    } catch (...) {
      log::Error().Str("exception", "unknown").Msg(what);
    }
  };
  // Comes before the settings are loaded: a fetched schema is marked as a gateway schema, and
  // UpdateSchema then leaves the settings' schema aside.
  guarded("Run : fetchAndMaybeUpdateSchema", [&] {
    if (Error err = FetchAndMaybeUpdateSchema(ctx)) log::Error().Err(err).Msg("Run : fetchAndMaybeUpdateSchema");
  });
  // Zero is only a starting target. Unless `version_` is already 0, one load runs, and the
  // heartbeat that follows it names the next target.
  guarded("Run : updateService", [&] {
    if (Error err = UpdateService(ctx, 0)) log::Error().Err(err).Msg("Run : updateService");
  });
  guarded("Run : subscribe", [&] { Subscribe(); });
  Loop(ctx);
}

// Takes one event per pass and handles it before looking for the next, so schema and settings work
// started here never overlaps. Failures are logged and the loop goes on; only kStop ends it.
void Manager::Loop(const Context& ctx) {
  // The values double as positions in the rotation below, with kEvents as their count, 4. Starting
  // `last` at 3 makes kStop the first one tested.
  enum Event : int { kStop, kSchemaTick, kProfileTick, kPush, kEvents };
  int last = kEvents - 1;
  for (;;) {
    if (options_.on_loop_idle) options_.on_loop_idle();
    int taken = -1;
    int64_t pushed = 0;
    {
      // Held while an event is awaited and taken, and released before it is handled. The push
      // handler and the stop callback therefore never wait for a fetch or a settings load.
      std::unique_lock<std::mutex> lock(signals_->mu);
      auto ready = [&](int event) {
        switch (event) {
          case kStop:
            return signals_->stop || ctx.Done();
          case kSchemaTick:
            return schema_ticker_.Ready();
          case kProfileTick:
            return profile_ticker_.Ready();
          default:
            return signals_->pushed.has_value();
        }
      };
      const auto deadline = std::min(schema_ticker_.Deadline(), profile_ticker_.Deadline());
      clock_.WaitUntil(lock, signals_->cv, deadline, [&] {
        for (int e = 0; e < kEvents; ++e) {
          if (ready(e)) return true;
        }
        return false;
      });
      // Several ready: the first after the one taken last.
      for (int i = 1; i <= kEvents && taken < 0; ++i) {
        // After kProfileTick (2) the order is 3, 0, 1, 2. A ticker that is ready on every pass
        // therefore cannot starve a push or a stop.
        const int e = (last + i) % kEvents;
        if (ready(e)) taken = e;
      }
      // The wait can end without a ready event; go round and compute the deadline again.
      if (taken < 0) continue;
      last = taken;
      if (taken == kSchemaTick) schema_ticker_.Take();
      if (taken == kProfileTick) profile_ticker_.Take();
      // Emptying the slot under the lock means that a push arriving during the update below counts
      // as a new event and is not lost.
      if (taken == kPush) pushed = *std::exchange(signals_->pushed, std::nullopt);
    }
    if (taken == kStop) {
      schema_ticker_.Stop();
      profile_ticker_.Stop();
      return;
    }
    try {
      switch (taken) {
        case kSchemaTick:
          if (Error err = FetchAndMaybeUpdateSchema(ctx)) {
            log::Error().Err(err).Msg("fetchAndMaybeUpdateSchema error");
            ReportInstanceError(ctx, err);
          }
          break;
        case kProfileTick: {
          auto beat = CallSidecarUpdate(ctx);
          // Nothing to report here: CallSidecarUpdate has already logged its failure, and an empty
          // answer only means that there is no version to compare.
          if (!beat || !*beat || !(*beat)->SidecarUpdate) break;
          if (Error err = UpdateService(ctx, (*beat)->SidecarUpdate->Version)) {
            log::Error().Err(err).Msg("updateService error");
            ReportInstanceError(ctx, err);
          }
          break;
        }
        case kPush:
          if (Error err = UpdateService(ctx, pushed)) {
            log::Error().Err(err).Msg("updateService error");
            ReportInstanceError(ctx, err);
          }
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      log::Error().Str("exception", e.what()).Msg("manager loop");
    } catch (...) {
      log::Error().Str("exception", "unknown").Msg("manager loop");
    }
  }
}

// Loads settings until the version held equals the one the service names. With version 3 and
// target 5, it loads, stores 5 and sends a heartbeat; an answer of 5 ends the next round as "no
// change", while an answer of 6 causes another load.
Error Manager::UpdateService(const Context& ctx, int64_t target) {
  for (int round = 0;; ++round) {
    const int64_t current = version_.load();
    log::Trace()
        .Int("version", current)
        .Int("new_version", target)
        .Str("service_name", ServiceName())
        .Msg("updating configuration ...");
    if (current == target) {
      log::Trace().Str("instanceUUID", instance_uuid_text_).Int("version", current).Msg("updateService : no change");
      return {};
    }
    if (round == options_.max_update_rounds) {
      // Replicas that disagree could keep this going for ever; the next
      // tick or push takes it up again.
      log::Warn()
          .Int("version", current)
          .Int("new_version", target)
          .Int("rounds", round)
          .Msg("updateService : versions keep changing, stopped for now");
      return {};
    }
    // On failure `version_` keeps its old value, so a later tick or push naming the new version
    // tries the load again.
    if (Error err = GetServiceConfig(ctx)) return err;
    // Must precede the heartbeat, which sends `version_`; otherwise the service would be told the
    // old version.
    version_.store(target);
    log::Info().Str("instanceUUID", instance_uuid_text_).Int("version", target).Msg("updateService : new config");
    auto beat = CallSidecarUpdate(ctx);
    if (!beat) return beat.error();
    if (!*beat || !(*beat)->SidecarUpdate) return {};
    const auto& answer = *(*beat)->SidecarUpdate;
    // The callbacks run only when the id differs from the stored one, and the new id is stored
    // before they start.
    if (answer.InstanceId != instance_id_.load()) {
      instance_id_.store(answer.InstanceId);
      ExecuteOnInstanceIdUpdates(answer.InstanceId);
    }
    target = answer.Version;
  }
}

// Intervals are in seconds with a lower bound: a profile interval of 0 becomes 1, and a schema
// interval of 30 becomes 60. An interval missing from the settings leaves its ticker as it is.
Error Manager::UpdatePollingInterval(int64_t, const ConfigPtr& config) {
  if (!config->Service) return {};
  const auto& service = *config->Service;
  if (service.PollingIntervalProfile) {
    const std::chrono::nanoseconds d = std::chrono::seconds(std::max<int64_t>(*service.PollingIntervalProfile, 1));
    // Settings can be loaded again without a change of interval; the ticker is then left alone.
    if (d != profile_ticker_.Interval()) {
      log::Debug().Str("duration", libs::qov_time::FormatDuration(d)).Msg("updatePollingInterval : profile");
      profile_ticker_.Reset(d);
    }
  }
  // Without a fetcher a schema tick would have nothing to do, so the setting is ignored.
  if (service.PollingIntervalSchema && options_.schema_fetcher) {
    const std::chrono::nanoseconds d = std::chrono::seconds(std::max<int64_t>(*service.PollingIntervalSchema, 60));
    if (d != schema_ticker_.Interval()) {
      log::Debug().Str("duration", libs::qov_time::FormatDuration(d)).Msg("updatePollingInterval : schema");
      schema_ticker_.Reset(d);
    }
  }
  return {};
}

}  // namespace quorb::sidecar::service
