#include "main/boundary.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "agent_service/client/client.h"
#include "libs/context/context.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "main/codec.h"
#include "main/handles.h"
#include "main/last_error.h"
#include "sidecar/engine.h"
#include "sidecar/request_errors.h"
#include "sidecar/bindings/bindings.h"
#include "sidecar/contracts/interfaces.h"
#include "version/version.h"

namespace quorb::main {

uint64_t FailCreate(std::string_view text) {
  SetLastError(std::string("error, ").append(text));
  log::Error().Str("error", text).Msg("create refused: no instance is made (create returns 0)");
  return 0;
}

namespace {

// Writes the error document into the first pair and returns 0.
uint64_t Refuse(const Error& err, void** out, int64_t* out_len) {
  WriteText(RetError(err.Text()), out, out_len);
  return 0;
}

}  // namespace

std::string CaughtText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// Runs an engine step on a record; a fault is recorded on the record with
// `reason` and "<prefix>: <fault>", so that the record still goes on to
// post-processing.
template <class Fn>
void Guarded(sidecar::RequestData& rd, std::string_view reason, std::string_view prefix, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    const std::string text = std::string(prefix) + ": " + CaughtText(std::current_exception());
    log::Error(log::kLimited).Str("trace_id", rd.ShortTraceID()).Str("error", text).Msg("engine call failed");
    try {
      rd.RecordException(reason, libs::pkgerrors::New(text), true);
    } catch (...) {
    }
  }
}

// Frees, once the call is done with the thread's request, what grew past
// what is worth keeping for the next one: strings over 64 KiB, and the
// variables of a body over 16 KiB (the variables of smaller bodies are
// kept, for the next body's variables to reuse).
class KeepSmall {
 public:
  KeepSmall(gql::gqltypes::Request& req, int64_t body_len) : req_(req), body_len_(body_len) {}
  KeepSmall(const KeepSmall&) = delete;
  KeepSmall& operator=(const KeepSmall&) = delete;
  ~KeepSmall() {
    if (body_len_ > kKeepVariablesBodyBytes) req_.Variables.reset();
    if (req_.Query.capacity() > kKeepBytes) std::string().swap(req_.Query);
    if (req_.OperationName.capacity() > kKeepBytes) std::string().swap(req_.OperationName);
  }

 private:
  static constexpr size_t kKeepBytes = 64 * 1024;
  static constexpr int64_t kKeepVariablesBodyBytes = 16 * 1024;
  gql::gqltypes::Request& req_;
  int64_t body_len_;
};

}  // namespace

uint64_t ProcessRequest(uint64_t instance, const void* headers, int64_t headers_len, const void* request,
                        int64_t request_len, void** out1, int64_t* out1_len, void** out2, int64_t* out2_len) {
  auto handle = LookupInstance(instance);
  if (!handle) return Refuse(handle.error(), out1, out1_len);

  auto header_bytes = InputBytes(headers, headers_len, "header");
  if (!header_bytes) return Refuse(header_bytes.error(), out1, out1_len);
  // Decoded into the map of this thread's last request, whose entries and
  // strings are reused.
  libs::base::Header header_map = sidecar::TakeHeaderMap();
  if (Error err = sidecar::bindings::RequestHeadersInto(*header_bytes, header_map)) {
    return Refuse(err, out1, out1_len);
  }

  auto request_bytes = InputBytes(request, request_len, "request");
  if (!request_bytes) return Refuse(request_bytes.error(), out1, out1_len);
  // The thread's request: its strings keep their storage from one request
  // to the next (the engine keeps no reference to it past its call).
  thread_local gql::gqltypes::Request req;
  const KeepSmall release(req, request_len);
  auto decoded = sidecar::bindings::DecodeRequestInto(*request_bytes, req);
  if (!decoded) return Refuse(decoded.error(), out1, out1_len);
  const bool is_json = *decoded;

  sidecar::Sidecar* engine = (*handle)->sidecar.get();
  if (engine == nullptr) return Refuse(libs::pkgerrors::New("request engine not available"), out1, out1_len);

  std::shared_ptr<sidecar::RequestData> rd = engine->NewRequestData(std::move(header_map));
  sidecar::RequestData& r = *rd;

  PairOutput answer(out1, out1_len);
  sidecar::Sidecar::TimerStart(r);
  Guarded(r, "REQUEST_PANIC", "panic during request processing", [&] { engine->ProcessRequest(r, req, answer); });
  sidecar::Sidecar::TimerStop(r);

  if (!answer.Written()) {
    // Forwarded.
    if (!r.Errors.errors.empty()) {
      Expected<std::string> body = sidecar::bindings::EncodeRequest(req);
      if (!body) {
        // The request cannot be forwarded; its record is still finished.
        Refuse(body.error(), out1, out1_len);
        engine->FinishProcessing(std::move(rd));
        return 0;
      }
      if (is_json) {
        WriteBytes(*body, out2, out2_len);
      } else {
        WriteBytes(*body, out1, out1_len);
      }
      PairOutput status(is_json ? nullptr : out2, out2_len);
      sidecar::Sidecar::TimerStart(r);
      Guarded(r, "REQUEST_PANIC", "panic during request processing",
              [&] { engine->RespondStatus(r, status, "MUTATED"); });
      sidecar::Sidecar::TimerStop(r);
    }
    r.TimeForwarded = std::chrono::steady_clock::now();
    const uint64_t request_handle = NewHandle(rd);
    if (request_handle == 0) engine->FinishProcessing(std::move(rd));
    return request_handle;
  }

  // Answered or blocked.
  if (!r.Errors.errors.empty()) {
    PairOutput status(is_json ? nullptr : out2, out2_len);
    sidecar::Sidecar::TimerStart(r);
    Guarded(r, "REQUEST_PANIC", "panic during request processing",
            [&] { engine->RespondStatus(r, status, sidecar::kStatusBlocked); });
    sidecar::Sidecar::TimerStop(r);
  }
  engine->FinishProcessing(std::move(rd));
  return 0;
}

void ProcessResponse(uint64_t instance, uint64_t request, const void* body, int64_t body_len, void** out,
                     int64_t* out_len) {
  auto handle = LookupInstance(instance);
  if (!handle) {
    Refuse(handle.error(), out, out_len);
    return;
  }
  sidecar::Sidecar* engine = (*handle)->sidecar.get();
  if (engine == nullptr) {
    // A bad request handle is reported first.
    auto record = LookupRequest(request);
    Refuse(record ? libs::pkgerrors::New("request engine not available") : record.error(), out, out_len);
    return;
  }
  // One response per forwarded request: a second call, or one racing the
  // first, must not touch the record or finish it again. From here the
  // record is post-processing's: the handle's entry lets go of it, so the
  // host's disposeHandle never frees it.
  auto record = TakeRequest(request);
  if (!record) {
    Refuse(record.error(), out, out_len);
    return;
  }
  std::shared_ptr<sidecar::RequestData>& rd = *record;
  auto body_bytes = InputBytes(body, body_len, "response");
  if (!body_bytes) {
    Refuse(body_bytes.error(), out, out_len);
    engine->FinishProcessing(std::move(rd));
    return;
  }
  sidecar::RequestData& r = *rd;
  sidecar::Sidecar::TimerStart(r);
  const auto elapsed = std::chrono::steady_clock::now() - r.TimeForwarded;
  r.QueryData.ServerProcessTime =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000);
  PairOutput answer(out, out_len);
  Guarded(r, "RESPONSE_PANIC", "panic during response processing",
          [&] { engine->ProcessResponse(r, *body_bytes, answer); });
  if (!answer.Written()) WriteBytes(*body_bytes, out, out_len);
  sidecar::Sidecar::TimerStop(r);
  engine->FinishProcessing(std::move(rd));
}

uint8_t UpdateSchema(uint64_t instance, const char* schema, int64_t len) {
  auto handle = LookupInstance(instance);
  if (!handle) return 0;
  // The low 32 bits are the signed byte count.
  const auto length = static_cast<int32_t>(static_cast<uint64_t>(len) & 0xffffffffu);
  auto text = InputBytes(schema, length, "schema");
  if (!text) return 0;
  // The manager builds the schema and uploads it before this returns; a
  // schema that does not build is reported to the control plane by it.
  if ((*handle)->manager) (void)(*handle)->manager->ApplySchemaFromString(*libs::context::Background(), std::string(*text));
  return 1;
}

void GatewayInfo(uint64_t instance, void** out, int64_t* out_len) {
  auto handle = LookupInstance(instance);
  if (!handle || !(*handle)->agent) return;
  auto answer = (*handle)->agent->GatewayInfo(*libs::context::Background());
  if (answer.Err) {
    log::Warn().Err(answer.Err).Msg("failed to get gateway info");
    return;
  }
  if (!answer.Response || !answer.Response->GatewayInfo || !answer.Response->GatewayInfo->Services) return;
  const auto& services = *answer.Response->GatewayInfo->Services;
  if (services.empty()) return;
  std::vector<GatewayService> list;
  list.reserve(services.size());
  for (const auto& s : services) list.push_back({s.Name, s.Label, s.Url, s.Token});
  auto encoded = EncodeGatewayInfo(list);
  if (!encoded) {
    WriteText(RetError(encoded.error().Text()), out, out_len);
    return;
  }
  WriteBytes(*encoded, out, out_len);
}

char* GetVersion() { return CopyText(version::Document()); }

char* CheckLastError() { return CopyText(LastError()); }

}  // namespace quorb::main
