// The upload pipeline against the devplane's storage service and cloud
// storage, under scripted and seeded random faults: every record written
// must be accounted for.
//
// For each scenario (format x fault script) the driver writes records with
// unique trace ids from several threads through a pipeline with small
// batches, 64 KiB chunks and the real HTTP client and uploader, waits until
// every record has left through a flush, and checks:
//   - the counts: each record sent once, and uploaded, or in a counted
//     failed flush; the upload limiter got every record back;
//   - cloud storage saw no protocol violation;
//   - each confirmed upload is exactly one complete object holding the
//     flushed bytes, its "x-goog-meta-count" the flush's record count;
//     other complete objects hold the bytes of a failed flush;
//   - scripts whose faults retries can mend end with no failed flush;
//   - in the "mini" environment each flush is one PUT.
// It writes each flushed object (and the trace ids written) into the
// output folder; check_noloss.py then decodes every object with the peer
// readers and checks that each trace id is in exactly one flush.
//
// Usage: pipeline_noloss <output dir>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config_service/config.h"
#include "gattrel/client/gql_client.h"
#include "libs/gcs/resumable_uploader.h"
#include "libs/httplib/httplib.h"
#include "libs/ratelimiter/concurrency.h"
#include "sidecar/pipeline/pipeline.h"
#include "storage_service/client/client.h"
#include "testutil/devplane.h"

namespace {

namespace base = quorb::libs::base;
namespace context = quorb::libs::context;
namespace gcs = quorb::libs::gcs;
namespace httplib = quorb::libs::httplib;
namespace pipeline = quorb::sidecar::pipeline;
namespace sc = quorb::storage_service::client;
using quorb::Error;
using std::chrono::milliseconds;

constexpr int kThreads = 4;
constexpr int kPerThread = 500;
constexpr int64_t kBatch = 120;
constexpr int64_t kChunk = 64 * 1024;
constexpr int64_t kMaxTries = 8;

int failures = 0;
void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL %s\n", what.c_str());
  ++failures;
}

std::string Base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A record whose query text is 1 KiB of seeded letters, so that batches of
// a hundred records compress to objects of a few chunks.
quorb::querydata::QueryData Record(const std::string& trace_id, uint64_t seed) {
  quorb::querydata::QueryData r;
  r.TraceID = trace_id;
  r.OperationName = "op";
  r.Status = "PASSED";
  std::string text(1024, 'a');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  r.QueryInput = std::move(text);
  return r;
}

// Every upload the pipeline makes, with its bytes and outcome.
class RecordingUploader final : public gcs::GCSResumableUploader {
 public:
  struct Flush {
    std::string object;
    sc::QueryDataStat stat;
    std::string error;
  };
  explicit RecordingUploader(std::shared_ptr<const gcs::GCSResumableUploader> inner) : inner_(std::move(inner)) {}
  Error Upload(const context::Context& ctx, std::string_view object, std::string_view url,
               const sc::QueryDataStat& stat) const override {
    Error err = inner_->Upload(ctx, object, url, stat);
    Keep(object, stat, err);
    return err;
  }
  Error UploadFakeGCS(const context::Context& ctx, std::string_view object, std::string_view url,
                      const sc::QueryDataStat& stat) const override {
    Error err = inner_->UploadFakeGCS(ctx, object, url, stat);
    Keep(object, stat, err);
    return err;
  }
  std::vector<Flush> Flushes() const {
    std::lock_guard<std::mutex> l(mu_);
    return flushes_;
  }

 private:
  void Keep(std::string_view object, const sc::QueryDataStat& stat, const Error& err) const {
    std::lock_guard<std::mutex> l(mu_);
    flushes_.push_back(Flush{std::string(object), stat, err ? err.Text() : ""});
  }
  std::shared_ptr<const gcs::GCSResumableUploader> inner_;
  mutable std::mutex mu_;
  mutable std::vector<Flush> flushes_;
};

struct Scenario {
  std::string name;
  bool native;
  std::string state;    // merged into the cloud storage's state
  bool recoverable;     // every flush must succeed
  int failed_flushes;   // exact count when not recoverable (-1: any)
  std::string env = "";
};

void RunScenario(const quorb::testutil::Devplane& plane, const Scenario& sc_, const std::filesystem::path& out) {
  const std::string name = sc_.name;
  plane.Reset();
  plane.SetState("cloudstorage", sc_.state);

  auto gql = quorb::gattrel::client::NewGQLClient(plane.URL("/query"),
                                                 quorb::gattrel::client::NewServiceHttpClient("storage-token", "noloss"));
  std::shared_ptr<const sc::Client> storage = sc::NewClient(gql);
  // A short time-out, so that stalled answers end as failed attempts.
  auto http = std::make_shared<httplib::Client>(
      httplib::NewCustomHeadersTransport({{"Quorb-Client-Version", "noloss"}}), milliseconds(1500));
  std::atomic<int64_t> waits{0};
  auto real = gcs::NewResumableUploader(http, kChunk, kMaxTries,
                                        [&](const context::Context&, std::chrono::nanoseconds) { ++waits; });
  auto recording = std::make_shared<RecordingUploader>(*real);
  auto limiter = std::make_shared<quorb::libs::ratelimiter::ConcurrencyInMemoryLimiter>(1'000'000);
  auto made = pipeline::New({pipeline::WithStorageClient(storage), pipeline::WithHttpClient(http),
                             pipeline::WithWorkersNumber(4), pipeline::WithUploadMaxTries(kMaxTries),
                             pipeline::WithUploadChunkSize(kChunk),
                             pipeline::WithUploadDecrement([limiter](int64_t n) { limiter->Decr(n); }),
                             pipeline::WithNativeFormat(sc_.native), pipeline::WithEnv(sc_.env),
                             pipeline::WithUploader(recording)});
  if (!made) {
    Fail(name + ": " + made.error().Text());
    return;
  }
  auto p = *made;
  auto limits = std::make_shared<quorb::config_service::Config>();
  limits->Settings.emplace().Querydata.emplace();
  limits->Settings->Querydata->BatchMaxCount = kBatch;
  limits->Settings->Querydata->BatchMaxTime = quorb::config_service::Duration(milliseconds(100));
  if (Error err = p->OnSettingsUpdate(1, limits)) {
    Fail(name + ": " + err.Text());
    return;
  }
  p->OnInstanceIdUpdate(77);

  auto ctx = context::WithCancel(context::Background());
  std::thread loop([&] { p->Run(*ctx); });
  std::vector<std::thread> writers;
  std::ofstream ids(out / "ids.txt");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) ids << fmt::format("{}-{}-{}\n", name, t, i);
  }
  ids.close();
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!limiter->Incr()) std::abort();
        p->Write(Record(fmt::format("{}-{}-{}", name, t, i), static_cast<uint64_t>(t * kPerThread + i)));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  constexpr int64_t kTotal = kThreads * kPerThread;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pipeline::Counters c;
  while (true) {
    c = p->Stats();
    if (c.recordsUploaded + c.recordsSkipped + c.RecordsFailed() >= kTotal) break;
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ctx->Cancel();
  loop.join();
  c = p->Stats();

  std::fprintf(stderr, "%s: %lld uploaded in %lld objects, %lld failed in %lld flushes, %lld retry waits\n",
               name.c_str(), static_cast<long long>(c.recordsUploaded), static_cast<long long>(c.batchesUploaded),
               static_cast<long long>(c.RecordsFailed()), static_cast<long long>(c.BatchesFailed()),
               static_cast<long long>(waits.load()));
  if (c.accepted != kTotal || c.recordsSent != kTotal) {
    Fail(fmt::format("{}: {} accepted, {} sent, want {}", name, c.accepted, c.recordsSent, kTotal));
  }
  if (c.recordsUploaded + c.RecordsFailed() != kTotal || c.recordsSkipped != 0) {
    Fail(fmt::format("{}: {} uploaded + {} failed + {} skipped, want {}", name, c.recordsUploaded, c.RecordsFailed(),
                     c.recordsSkipped, kTotal));
  }
  if (c.recordsDecremented != kTotal || limiter->Counter() != 0) {
    Fail(fmt::format("{}: limiter got {} back, holds {}", name, c.recordsDecremented, limiter->Counter()));
  }
  if (sc_.recoverable && c.BatchesFailed() != 0) Fail(fmt::format("{}: {} failed flushes", name, c.BatchesFailed()));
  if (sc_.failed_flushes >= 0 && !sc_.recoverable && c.BatchesFailed() != sc_.failed_flushes) {
    Fail(fmt::format("{}: {} failed flushes, want {}", name, c.BatchesFailed(), sc_.failed_flushes));
  }

  const base::JsonValue state = plane.State("cloudstorage");
  for (const base::JsonValue& u : state.Find("uploads")->AsArray()) {
    if ((u.Find("kind")->AsString() == "put") != (sc_.env == "mini")) {
      Fail(name + ": a " + u.Find("kind")->AsString() + " request");
      break;
    }
  }
  for (const base::JsonValue& v : state.Find("violations")->AsArray()) Fail(name + ": violation " + v.AsString());
  // Complete objects by content.
  std::multimap<std::string, base::JsonValue> stored;
  for (const base::JsonValue& o : state.Find("objects")->AsArray()) {
    if (!o.Find("complete")->AsBool()) continue;
    stored.emplace(Base64Decode(o.Find("data")->AsString()), o);
  }
  const std::vector<RecordingUploader::Flush> flushes = recording->Flushes();
  size_t matched = 0;
  std::ofstream manifest(out / "flushes.txt");
  for (size_t i = 0; i < flushes.size(); ++i) {
    const RecordingUploader::Flush& f = flushes[i];
    const std::string file = fmt::format("flush{}.{}.{}", i, *f.stat.Type, *f.stat.Compression);
    std::ofstream(out / file, std::ios::binary) << f.object;
    const size_t copies = stored.count(f.object);
    manifest << file << ' ' << f.stat.Count << ' ' << (f.error.empty() ? "ok" : "failed") << ' ' << copies << '\n';
    if (f.error.empty() && copies != 1) Fail(fmt::format("{}: confirmed flush {} stored {} times", name, i, copies));
    if (copies > 1) Fail(fmt::format("{}: flush {} stored {} times", name, i, copies));
    if (copies == 1) {
      ++matched;
      const base::JsonValue& o = stored.find(f.object)->second;
      const base::JsonValue& meta = *o.Find("meta");
      const std::string want = std::to_string(f.stat.Count);
      if (meta.Find("count") == nullptr || meta.Find("count")->AsString() != want ||
          meta.Find("type")->AsString() != *f.stat.Type ||
          meta.Find("compression")->AsString() != *f.stat.Compression ||
          meta.Find("schema-hash")->AsString() != *f.stat.QueryDataSchemaHash) {
        Fail(fmt::format("{}: flush {} stored with other metadata", name, i));
      }
    }
  }
  if (matched != stored.size()) {
    Fail(fmt::format("{}: {} complete objects, {} of them from a flush", name, stored.size(), matched));
  }
  int64_t in_flushes = 0;
  for (const auto& f : flushes) in_flushes += f.stat.Count;
  if (in_flushes != kTotal) Fail(fmt::format("{}: {} records in uploads, want {}", name, in_flushes, kTotal));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pipeline_noloss <output dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::remove_all(dir);
  auto plane = quorb::testutil::Devplane::Start();
  const std::string chunk_faults =
      R"({"script":[{"on":"chunk","kind":"status","status":503,"body":"backend error"},)"
      R"({"on":"chunk","kind":"dropAfter","bytes":1000},{"on":"chunk","kind":"short","keep":0},)"
      R"({"on":"chunk","kind":"short"},{"on":"chunk","kind":"noRange"},{"on":"chunk","kind":"badRange"},)"
      R"({"on":"chunk","kind":"slow","ms":300},{"on":"chunk","kind":"stall"},)"
      R"({"on":"chunk","kind":"status","status":500}]})";
  const std::string start_faults =
      R"({"script":[{"on":"start","kind":"status","status":503},{"on":"start","kind":"noLocation"},)"
      R"({"on":"start","kind":"status","status":403,"body":"AccessDenied"}]})";
  const std::string random =
      R"({"random":{"seed":SEED,"rate":0.25,"kinds":["status","dropAfter","short","noRange","badRange","slow"]}})";
  std::vector<Scenario> scenarios;
  for (bool native : {true, false}) {
    const std::string f = native ? "native" : "parquet";
    scenarios.push_back({f + "-clean", native, R"({"finalStatus":201})", true, 0});
    scenarios.push_back({f + "-chunk-faults", native, chunk_faults, true, 0});
    scenarios.push_back({f + "-start-faults", native, start_faults, false, 3});
    std::string r = random;
    r.replace(r.find("SEED"), 4, native ? "7" : "11");
    scenarios.push_back({f + "-random", native, r, false, -1});
  }
  // The storage emulator's single PUT; one answered 500.
  scenarios.push_back({"native-mini", true, R"({"script":[{"on":"put","kind":"status","status":500}]})", false, 1,
                       "mini"});
  for (const Scenario& s : scenarios) {
    std::filesystem::create_directories(dir / s.name);
    RunScenario(*plane, s, dir / s.name);
  }
  std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
