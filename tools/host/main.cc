// quorb_host: a stand-in gateway. It loads libquorb.so with dlopen and
// drives the ten exports as a gateway does, forwarding requests to
// upstreams on 127.0.0.1 only.
//
//   quorb_host [--lib PATH] script
//       JSON lines in on stdin, one JSON line out per command (see
//       README.md for the commands).
//   quorb_host [--lib PATH] load --token T [--service-url URL]
//       [--schema-file F] [--threads N] [--small-stack-threads K]
//       [--requests M] [--request BODY] [--headers JSON] [--upstream URL]
//       [--response BODY]
//       N threads (K of them with 256 KiB stacks, as gateway request
//       threads have) each serve M canned requests; prints one JSON line of
//       figures.
//
// The library path defaults to QUORB_LIB, then to the build's libquorb.so.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "quorb_api.h"

#ifndef QUORB_DEFAULT_LIB
// This name has no slash, so dlopen looks for it along the loader's search path and not in the
// current directory as such.
#define QUORB_DEFAULT_LIB "libquorb.so"
#endif

namespace quorb::host {
namespace {

using libs::base::JsonValue;
using libs::base::JsonWriter;

constexpr size_t kHostStack = 256 * 1024;

// A missing member and a JSON null both mean "not given". A value of another type throws, so a
// mistyped command is not run with a default in its place.
std::optional<std::string> OptText(const JsonValue& cmd, std::string_view key) {
  const JsonValue* v = cmd.Find(key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsString()) throw std::runtime_error("\"" + std::string(key) + "\" must be a string");
  return v->AsString();
}

// A missing or null handle reads as 0. AsInt64 is tested before it is dereferenced, so a number
// without an int64 value is refused, as is a negative one, which the cast would turn into a huge
// handle.
uint64_t Handle(const JsonValue& cmd, std::string_view key) {
  const JsonValue* v = cmd.Find(key);
  if (v == nullptr || v->IsNull()) return 0;
  if (!v->IsNumber() || !v->AsInt64() || *v->AsInt64() < 0) {
    throw std::runtime_error("\"" + std::string(key) + "\" must be a handle");
  }
  return static_cast<uint64_t>(*v->AsInt64());
}

// Keeps an unset output apart from an empty one in the answer: null for the first, "" for the
// second.
void OptionalString(JsonWriter& w, std::string_view key, const std::optional<std::string>& s) {
  w.Key(key);
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

// One command of script mode; writes the members of its answer.
void RunCommand(const QuorbApi& api, const JsonValue& cmd, JsonWriter& w) {
  const std::string op = OptText(cmd, "op").value_or("");
  if (op == "setenv") {
    // Only the library's own settings and its logger.
    const std::string name = OptText(cmd, "name").value_or("");
    if (!name.starts_with("QUORB_") && !name.starts_with("LOG_")) {
      throw std::runtime_error("setenv: only QUORB_* and LOG_* variables");
    }
    // A missing or null value removes the variable, while an empty string keeps it set to empty
    // text.
    if (auto value = OptText(cmd, "value")) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    w.Key("ok").Bool(true);
  } else if (op == "create") {
    CreateOptions options;
    options.service_url = OptText(cmd, "service_url");
    options.service_token = OptText(cmd, "token");
    options.schema = OptText(cmd, "schema");
    options.egress_url = OptText(cmd, "egress_url");
    options.parent = Handle(cmd, "parent");
    // Create throws before any member is written, so a refused endpoint gives an error and no
    // handle. A zero handle from the library is not an error here: it is reported together with
    // last_error.
    const Created created = Create(api, options);
    w.Key("handle").Uint(created.handle).Key("last_error").String(created.last_error);
  } else if (op == "request") {
    std::string headers;
    if (const JsonValue* h = cmd.Find("headers"); h != nullptr && !h->IsNull()) {
      if (h->IsString()) {
        headers = h->AsString();  // raw header JSON, member order kept
      } else {
        // Serve takes the headers as JSON text, so a value given as an object is marshalled back:
        // {"a":"b"} arrives as those characters.
        auto text = libs::base::MarshalJson(*h);
        if (!text) throw std::runtime_error(text.error().Text());
        headers = *text;
      }
    }
    Upstream upstream;
    // An empty URL makes Forward use the canned body and dial nothing. A "response" member
    // therefore has an effect only when no upstream is named.
    upstream.url = OptText(cmd, "upstream").value_or("");
    if (auto canned = OptText(cmd, "response")) upstream.canned = *canned;
    const Exchange ex =
        Serve(api, Handle(cmd, "instance"), headers, OptText(cmd, "request").value_or(""), upstream);
    w.Key("handle").Uint(ex.handle).Key("forwarded").Bool(ex.forwarded);
    OptionalString(w, "out1", ex.out1);
    OptionalString(w, "out2", ex.out2);
    // For a request that was not forwarded these fields still hold their defaults, and a status of
    // 0 would read as an unreachable upstream.
    if (ex.forwarded) {
      w.Key("sent").String(ex.sent).Key("upstream_status").Int(ex.upstream_status);
      w.Key("upstream").String(ex.upstream_body);
      OptionalString(w, "response", ex.response);
    }
    w.Key("client").String(ex.client);
  } else if (op == "update_schema") {
    const std::string schema = OptText(cmd, "schema").value_or("");
    const uint8_t r = api.update_schema(Handle(cmd, "instance"), schema.data(), static_cast<int64_t>(schema.size()));
    w.Key("result").Int(r);
  } else if (op == "gateway_info") {
    void* out = nullptr;
    int64_t out_len = 0;
    api.gateway_info(Handle(cmd, "instance"), &out, &out_len);
    std::string bytes;
    std::optional<std::string> got;
    // A null output pointer leaves got unset and is written as null; an empty buffer is written as
    // "".
    if (api.TakeBytes(out, out_len, bytes)) got = std::move(bytes);
    OptionalString(w, "out", got);
  } else if (op == "version") {
    w.Key("version").String(api.TakeText(api.get_version()));
  } else if (op == "last_error") {
    w.Key("last_error").String(api.TakeText(api.check_lasterror()));
  } else if (op == "dispose") {
    api.disposeHandle(Handle(cmd, "handle"));
    w.Key("ok").Bool(true);
  } else if (op == "ingest") {
    api.ingest_query_data(nullptr, nullptr);
    w.Key("ok").Bool(true);
  } else {
    throw std::runtime_error("unknown op \"" + op + "\"");
  }
}

// Reads commands one by one until standard input ends. A command that fails gets an error member
// in its answer, and the loop goes on with the next line.
int ScriptMode(const QuorbApi& api) {
  // Answers go to the original standard output; whatever the library
  // prints there (its configuration, console logs) goes to standard error,
  // so that a driver reads nothing but answer lines.
  const int answers_fd = ::dup(STDOUT_FILENO);
  if (answers_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw std::runtime_error("cannot split stdout");
  std::FILE* answers = ::fdopen(answers_fd, "w");
  if (answers == nullptr) throw std::runtime_error("cannot open the answer stream");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    auto cmd = libs::base::ParseJson(line);
    // Echoed before the command runs, so a driver can match failures to commands too. A line that
    // does not parse has no id to echo.
    if (cmd && cmd->Find("id") != nullptr) w.Key("id").Value(*cmd->Find("id"));
    std::string failure;
    if (!cmd) {
      failure = cmd.error().Text();
    } else if (!cmd->IsObject()) {
      failure = "a command is a JSON object";
    } else {
      try {
        w.Key("op").String(OptText(*cmd, "op").value_or(""));
        RunCommand(api, *cmd, w);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    // Members written before a failure stay in the object, and the error is added after them.
    if (!failure.empty()) w.Key("error").String(failure);
    w.EndObject();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), answers);
    // A driver may wait for this answer before it sends the next command, and a buffered line
    // would leave both sides waiting.
    std::fflush(answers);
  }
  std::fclose(answers);
  return 0;
}

// Filled from the flags by LoadMode, then read by all worker threads through a pointer without a
// lock. It must not change once the first thread has started, and it must outlive the last one.
struct LoadArgs {
  CreateOptions create;
  int threads = 8;
  int small_stack_threads = -1;  // -1: half of them
  int requests = 1000;
  std::string request = R"({"query":"{ me { id name } }"})";
  std::string headers;
  Upstream upstream;
};

// One thread's input and results. Each thread writes only to its own Worker, so the counters need
// no lock; LoadMode reads them after the joins. The two pointers are borrowed.
struct Worker {
  const QuorbApi* api = nullptr;
  const LoadArgs* args = nullptr;
  uint64_t instance = 0;
  // One entry per completed Serve call, in microseconds, so its size equals forwarded plus
  // answered.
  std::vector<double> micros;
  int64_t forwarded = 0;
  int64_t answered = 0;
  std::string failure;
};

// Start routine for pthread_create. An exception that left it would terminate the process, so its
// text is kept in failure for LoadMode to throw again after the joins.
void* RunWorker(void* arg) {
  auto* worker = static_cast<Worker*>(arg);
  try {
    // Reserving up front keeps the vector from reallocating between requests, which would lower
    // the measured throughput.
    worker->micros.reserve(static_cast<size_t>(worker->args->requests));
    for (int i = 0; i < worker->args->requests; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Exchange ex =
          Serve(*worker->api, worker->instance, worker->args->headers, worker->args->request, worker->args->upstream);
      const auto end = std::chrono::steady_clock::now();
      worker->micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      // The conditional yields a reference to one of the two counters, and that one is
      // incremented.
      ++(ex.forwarded ? worker->forwarded : worker->answered);
    }
  } catch (const std::exception& e) {
    worker->failure = e.what();
  }
  return nullptr;
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads flag and value pairs, creates a single instance that all threads share, runs the threads
// and prints their merged figures. A problem at any of these steps is thrown, and main turns it
// into exit status 1.
int LoadMode(const QuorbApi& api, const std::vector<std::string>& argv) {
  LoadArgs args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    // This check comes first because every flag takes a value; the increment below then steps over
    // that value.
    if (i + 1 >= argv.size()) throw std::runtime_error("flag " + flag + " needs a value");
    const std::string& value = argv[++i];
    if (flag == "--token") {
      args.create.service_token = value;
    } else if (flag == "--service-url") {
      args.create.service_url = value;
    } else if (flag == "--schema-file") {
      args.create.schema = ReadFile(value);
    } else if (flag == "--threads") {
      args.threads = std::stoi(value);
    } else if (flag == "--small-stack-threads") {
      args.small_stack_threads = std::stoi(value);
    } else if (flag == "--requests") {
      args.requests = std::stoi(value);
    } else if (flag == "--request") {
      args.request = value;
    } else if (flag == "--headers") {
      args.headers = value;
    } else if (flag == "--upstream") {
      args.upstream.url = value;
    } else if (flag == "--response") {
      args.upstream.canned = value;
    } else {
      throw std::runtime_error("unknown flag " + flag);
    }
  }
  // At least one request per thread means that the merged timings are not empty, which the mean
  // and the percentiles below rely on.
  if (args.threads < 1 || args.requests < 1) throw std::runtime_error("--threads and --requests must be positive");
  // Resolved here because --threads may come after this flag or be absent: 8 threads give 4 small
  // stacks, and 1 thread gives none.
  if (args.small_stack_threads < 0) args.small_stack_threads = args.threads / 2;
  const Created created = Create(api, args.create);
  if (created.handle == 0) throw std::runtime_error("create failed: " + created.last_error);

  // Both vectors get their full size before a thread starts. The threads hold pointers to elements
  // of workers, so it must not grow afterwards.
  std::vector<Worker> workers(static_cast<size_t>(args.threads));
  std::vector<pthread_t> threads(workers.size());
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < workers.size(); ++i) {
    // The values are positional, so this line has to follow the order of Worker's fields.
    workers[i] = Worker{&api, &args, created.handle, {}, 0, 0, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The first threads get the small stacks. A count above the number of threads simply gives
    // small stacks to all of them.
    if (static_cast<int>(i) < args.small_stack_threads) pthread_attr_setstacksize(&attr, kHostStack);
    const int rc = pthread_create(&threads[i], &attr, RunWorker, &workers[i]);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("pthread_create failed");
  }
  // Joining makes the workers' writes visible here, so nothing may read their results earlier.
  for (pthread_t t : threads) pthread_join(t, nullptr);
  // Wall time from before the first thread was created to after the last join, so thread start-up
  // counts in the request rate.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::vector<double> all;
  int64_t forwarded = 0;
  int64_t answered = 0;
  for (const Worker& w : workers) {
    // One failed worker voids the run, so figures from an incomplete load are not printed.
    if (!w.failure.empty()) throw std::runtime_error("worker failed: " + w.failure);
    all.insert(all.end(), w.micros.begin(), w.micros.end());
    forwarded += w.forwarded;
    answered += w.answered;
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double m : all) sum += m;
  // Picks from the sorted timings: with 10 of them, 0.50 gives index 5 and 0.99 gives index 9. The
  // min keeps the index inside the vector, even for a q of 1.
  auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))]; };
  std::string out;
  JsonWriter w(out);
  // us_per_pair averages the time of single requests, while the rate uses wall time over all
  // threads. Two threads at 100 microseconds per request show 100 here but about 20000 requests
  // per second.
  w.BeginObject()
      .Key("threads").Int(args.threads)
      .Key("small_stack_threads").Int(args.small_stack_threads)
      .Key("requests").Int(static_cast<int64_t>(all.size()))
      .Key("forwarded").Int(forwarded)
      .Key("answered").Int(answered)
      .Key("seconds").Double(seconds)
      .Key("us_per_pair").Double(sum / static_cast<double>(all.size()))
      .Key("p50_us").Double(at(0.50))
      .Key("p99_us").Double(at(0.99))
      .Key("requests_per_second").Double(static_cast<double>(all.size()) / seconds)
      .EndObject();
  std::cout << out << '\n';
  return 0;
}

// --lib is recognized only as the first argument, ahead of the mode, and is removed so that the
// mode is then at index 0.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string lib = LibraryPath(QUORB_DEFAULT_LIB);
  if (args.size() >= 2 && args[0] == "--lib") {
    lib = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Checked before the library is loaded, so a wrong mode prints the usage even where no library
  // is present. Status 2 marks wrong usage, as opposed to 1 for a thrown error.
  if (args.empty() || (args[0] != "script" && args[0] != "load")) {
    std::cerr << "usage: quorb_host [--lib PATH] script | load --token T [flags]\n";
    return 2;
  }
  const auto api = QuorbApi::Load(lib);
  if (args[0] == "script") return ScriptMode(*api);
  return LoadMode(*api, std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace
}  // namespace quorb::host

// Load, Create and the two modes report failure by throwing; here this becomes one line on
// standard error and status 1.
int main(int argc, char** argv) {
  try {
    return quorb::host::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "quorb_host: " << e.what() << '\n';
    return 1;
  }
}
