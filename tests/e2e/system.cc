/*
 * Drives end-to-end tests by seeding a devplane, sending requests through the loaded library and
 * checking what the library reported back. SetUp starts the devplane and points the environment at
 * it; a test body then gets an instance from Create, passes traffic with Send and can close with
 * ExpectAccounting. Heartbeats and uploads arrive independently of the requests, so the checks
 * poll the devplane's state through Eventually. Scenario and Api hold process-wide objects built
 * on first use.
 */
#include "system.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/base/json_writer.h"
#include "testutil/node_peer.h"

namespace quorb::e2e {

const JsonValue& Scenario() {
  static const auto* scenario = [] {
    std::ifstream in(std::string(QUORB_SOURCE_DIR) + "/tools/host/demo/scenario.json");
    std::stringstream s;
    s << in.rdbuf();
    auto v = libs::base::ParseJson(s.str());
    if (!v) throw std::runtime_error("scenario.json: " + v.error().Text());
    // Not deleted, so references into the scenario stay valid until the process exits. If the
    // parse throws, the static stays uninitialized and the next call tries again.
    return new JsonValue(std::move(*v));
  }();
  return *scenario;
}

const host::QuorbApi& Api() {
  static const auto* api = host::QuorbApi::Load(QUORB_LIB_PATH).release();
  return *api;
}

namespace {

std::string Marshal(const JsonValue& v) {
  auto text = libs::base::MarshalJson(v);
  if (!text) throw std::runtime_error(text.error().Text());
  return *text;
}

// The key must exist, since the result of Find is dereferenced unchecked. The text is JSON, so a
// string keeps its quotes and can be spliced into a larger document.
std::string Member(const JsonValue& v, std::string_view key) { return Marshal(*v.Find(key)); }

}  // namespace

LogLines::LogLines() {
  // Text still buffered must go out before descriptor 2 changes, or it would land in the capture
  // file.
  std::fflush(stderr);
  saved_ = ::dup(2);
  const int fd = ::open((dir_.Path() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (saved_ < 0 || fd < 0 || ::dup2(fd, 2) < 0) throw std::runtime_error("cannot redirect standard error");
  ::close(fd);
}

LogLines::~LogLines() {
  // Pushes the last buffered lines into the file before descriptor 2 goes back to its saved
  // target.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::vector<JsonValue> LogLines::With(std::string_view message) const {
  std::vector<JsonValue> events;
  // Each call reads the file from the start, so repeated calls see earlier events again, in
  // written order.
  std::ifstream in(dir_.Path() + "/stderr");
  std::string line;
  while (std::getline(in, line)) {
    auto v = libs::base::ParseJson(line);
    if (!v || !v->IsObject()) continue;  // a line being written, or not the logger's
    const JsonValue* m = v->Find("_msg");
    if (m != nullptr && m->IsString() && m->AsString() == message) events.push_back(std::move(*v));
  }
  return events;
}

void SystemTest::SetUp() {
  // Must come first: the URLs below and the state LoadScenario sets both need a running devplane.
  plane_ = testutil::Devplane::Start();
  service_url_.emplace("QUORB_SERVICE_URL", plane_->URL("/agent/query").c_str());
  storage_url_.emplace("QUORB_STORAGE_URL", plane_->URL("/query").c_str());
  secret_.emplace("QUORB_SIDECAR_JWT_SECRET", Scenario().Find("callerSecret")->AsString().c_str());
  LoadScenario();
}

void SystemTest::LoadScenario() {
  const JsonValue& s = Scenario();
  const std::string token = Member(s, "serviceToken");
  plane_->SetState("agent", R"({"version":1,"token":)" + token + R"(,"gatewayInfo":)" + Member(s, "gatewayInfo") + "}");
  plane_->SetState("storage", R"({"token":)" + token + "}");
  plane_->SetState("cloudstorage", R"({"settings":)" + Member(s, "settings") + "}");
  plane_->SetState("subgraph", Member(s, "subgraph"));
}

uint64_t SystemTest::Create(host::CreateOptions options) {
  // A token the test supplied is kept, which lets a test create an instance with a different one.
  if (!options.service_token) options.service_token = Scenario().Find("serviceToken")->AsString();
  const host::Created created = host::Create(Api(), options);
  // EXPECT lets the function go on to its return, so after a failure the caller still receives the
  // zero handle.
  EXPECT_NE(created.handle, 0u) << created.last_error;
  EXPECT_EQ(created.last_error, "");
  return created.handle;
}

std::string SystemTest::CallerHeaders(std::string_view caller, std::string_view trace_id) {
  JsonValue::Object headers;
  headers.emplace("X-Trace-Id", JsonValue(trace_id));
  const JsonValue* token = Scenario().Find("callers")->Find(caller);
  if (token != nullptr && token->IsString()) headers.emplace("Authorization", JsonValue("Bearer " + token->AsString()));
  return Marshal(JsonValue(std::move(headers)));
}

host::Exchange SystemTest::Send(uint64_t instance, std::string_view caller, std::string_view request,
                                std::string_view trace_id) {
  host::Upstream upstream;
  upstream.url = plane_->URL("/subgraph");
  return host::Serve(Api(), instance, CallerHeaders(caller, trace_id), request, upstream);
}

bool SystemTest::Eventually(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  // The test runs before the deadline is looked at, so it is tried at least once even with a zero
  // limit. With 120 ms and a quick test, the tries fall at about 0, 50, 100 and 150 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (test()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<JsonValue> SystemTest::Heartbeats() const {
  return plane_->State("agent").Find("heartbeats")->AsArray();
}

bool SystemTest::WaitForSettings(std::chrono::milliseconds limit, size_t instances) const {
  return Eventually(
      [&] {
        // Version and heartbeats come from one snapshot, so a change between two reads cannot mix
        // them.
        const JsonValue agent = plane_->State("agent");
        std::set<std::string> settled;
        for (const JsonValue& h : agent.Find("heartbeats")->AsArray()) {
          // The set counts an instance once however many matching heartbeats it sent: two from A
          // and one from B make 2.
          if (*h.Find("version") == *agent.Find("version")) settled.insert(h.Find("instanceUUID")->AsString());
        }
        return settled.size() >= instances;
      },
      limit);
}

bool SystemTest::WaitForHeartbeatTotal(int64_t total, std::chrono::milliseconds limit) const {
  return Eventually(
      [&] {
        const auto beats = Heartbeats();
        // No heartbeat yet, or one with null stats, means keep waiting.
        if (beats.empty() || beats.back().Find("stats")->IsNull()) return false;
        // Only the latest heartbeat counts, and it must match exactly: waiting for 3 when it
        // already says 4 ends in a time-out.
        return beats.back().Find("stats")->Find("total")->AsNumber() == static_cast<double>(total);
      },
      limit);
}

int64_t SystemTest::UploadedRowCount() const {
  int64_t n = 0;
  const JsonValue state = plane_->State("cloudstorage");
  for (const JsonValue& o : state.Find("objects")->AsArray()) {
    if (!o.Find("complete")->AsBool()) continue;
    // The count is text in the object's metadata, so polling needs no decoding of the object
    // itself; stoll throws if it is not a number.
    n += std::stoll(o.Find("meta")->Find("count")->AsString());
  }
  return n;
}

std::vector<JsonValue> SystemTest::UploadedRows() const {
  const testutil::TempDir temp_dir;
  const std::string& tmp = temp_dir.Path();
  const std::string state = tmp + "/cloudstorage.json";
  const std::string dir = std::string(QUORB_SOURCE_DIR) + "/tests/e2e/";
  const std::string run =
      (parquet_ ? "node " + dir + "read_parquet_objects.js " + state
                : "/usr/bin/python3 " + dir + "read_objects.py " + QUORB_S2DEC + " --state " + state) +
      " 2>&1";
  std::string out;
  // Stays -1 when the state file cannot be written or the reader cannot be started, so both end in
  // the throw below.
  int status = -1;
  if (testutil::WriteTextFile(state, Marshal(plane_->State("cloudstorage")))) {
    if (FILE* pipe = ::popen(run.c_str(), "r")) {
      std::array<char, 8192> buf;
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
      status = ::pclose(pipe);
    }
  }
  if (status != 0) throw std::runtime_error(run + " failed: " + out);
  std::vector<JsonValue> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = libs::base::ParseJson(line);
    // Standard error is merged into the output, so a stray warning from a successful reader also
    // ends here.
    if (!v) throw std::runtime_error(run + " printed " + line);
    rows.push_back(std::move(*v));
  }
  return rows;
}

void SystemTest::ExpectAccounting(int64_t reached_engine, const std::vector<std::string>& trace_ids) const {
  ASSERT_TRUE(WaitForHeartbeatTotal(reached_engine))
      << "last heartbeat: " << (Heartbeats().empty() ? "none" : Marshal(Heartbeats().back()));
  // Copied, because the vector Heartbeats returns is gone at the end of this statement.
  const JsonValue stats = *Heartbeats().back().Find("stats");
  const auto skipped = static_cast<int64_t>(stats.Find("skipped")->AsNumber());
  // Using >= ends the wait on a surplus too, and the exact comparison below then reports it. With
  // 5 requests and 1 skipped, 4 rows satisfy both; 5 rows end the wait but fail the comparison.
  ASSERT_TRUE(Eventually([&] { return UploadedRowCount() + skipped >= reached_engine; }, std::chrono::seconds(20)))
      << UploadedRowCount() << " rows uploaded, " << skipped << " skipped, " << reached_engine << " requests";
  const std::vector<JsonValue> rows = UploadedRows();
  EXPECT_EQ(static_cast<int64_t>(rows.size()) + skipped, reached_engine);
  std::set<std::string> seen;
  for (const JsonValue& r : rows) {
    const std::string id = r.Find("trace_id")->AsString();
    EXPECT_TRUE(seen.insert(id).second) << "trace id " << id << " uploaded twice";
  }
  // The skipped count does not say which requests were left out, so particular ids can be demanded
  // only when it is zero.
  if (skipped == 0) {
    for (const std::string& id : trace_ids) EXPECT_TRUE(seen.count(id)) << "trace id " << id << " not uploaded";
  }
}

}  // namespace quorb::e2e
