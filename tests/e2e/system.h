// The end-to-end fixture: the devplane as a child process (agent service,
// storage service, cloud storage, subgraph), every endpoint of the library
// pointed at it, libquorb.so loaded with dlopen, and the stand-in gateway's
// request flow. Each test runs in a process of its own (CTest), so each
// gets a fresh library state.
#ifndef QUORB_TESTS_E2E_SYSTEM_H_
#define QUORB_TESTS_E2E_SYSTEM_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway.h"
#include "libs/base/json_value.h"
#include "quorb_api.h"
#include "testutil/devplane.h"
#include "testutil/node_peer.h"
#include "testutil/scoped_env.h"

namespace quorb::e2e {

using libs::base::JsonValue;

// The demo's scenario (tools/host/demo/scenario.json).
const JsonValue& Scenario();

// libquorb.so of this build, loaded once per process.
const host::QuorbApi& Api();

// The library's log events as JSON lines (LOG_TYPE=json) on standard
// error, which goes to a file while this lives. Make it before the library
// is loaded: the logger reads LOG_TYPE at load.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The events written so far whose message is `message`.
  std::vector<JsonValue> With(std::string_view message) const;

 private:
  testutil::ScopedEnv type_{"LOG_TYPE", "json"};
  testutil::TempDir dir_;
  int saved_ = -1;
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Gives the stand-ins the scenario: the service token, the settings
  // document, the subgraph's schema and data, the gateway's services.
  void LoadScenario();

  // `create` with the service token and, by default, the scenario's
  // schema; fails the test when no handle comes back.
  uint64_t Create(host::CreateOptions options);
  uint64_t CreateWithSchema() {
    host::CreateOptions o;
    o.schema = Scenario().Find("schema")->AsString();
    return Create(o);
  }

  // The header JSON of a request of a caller of the scenario ("anonymous":
  // no token) with the trace id header.
  static std::string CallerHeaders(std::string_view caller, std::string_view trace_id);

  // One request of a caller with `CallerHeaders`, forwarded to the
  // devplane's subgraph.
  host::Exchange Send(uint64_t instance, std::string_view caller, std::string_view request,
                      std::string_view trace_id);

  // Waits until `test` holds, checking every 50 ms, at most `limit`.
  static bool Eventually(const std::function<bool()>& test, std::chrono::milliseconds limit);

  // The agent service's recorded heartbeats (variables of each).
  std::vector<JsonValue> Heartbeats() const;
  // Waits until heartbeats of `instances` instances report the control
  // plane's settings version.
  bool WaitForSettings(std::chrono::milliseconds limit = std::chrono::seconds(20), size_t instances = 1) const;
  // Waits until a heartbeat carries `total` requests; false on time-out.
  bool WaitForHeartbeatTotal(int64_t total, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The query-data rows in cloud storage, read by the tests' readers: the
  // reference S2 reader with clickhouse-driver for Native objects, DuckDB
  // for Parquet ones (`parquet_`). An object of the other format fails.
  std::vector<JsonValue> UploadedRows() const;
  int64_t UploadedRowCount() const;

  // The accounting every test ends with: the heartbeat total equals the
  // requests that reached the engine; every one of them is in cloud storage
  // or counted as skipped; no trace id is uploaded twice; every trace id
  // in `trace_ids` is there.
  void ExpectAccounting(int64_t reached_engine, const std::vector<std::string>& trace_ids) const;

  std::unique_ptr<testutil::Devplane> plane_;
  std::optional<testutil::ScopedEnv> service_url_;
  std::optional<testutil::ScopedEnv> storage_url_;
  std::optional<testutil::ScopedEnv> secret_;
  // Set with QUORB_ENABLE_NATIVE_FORMAT=false: uploads are Parquet files.
  bool parquet_ = false;
};

}  // namespace quorb::e2e

#endif  // QUORB_TESTS_E2E_SYSTEM_H_
