#include "main/boundary.h"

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

uint64_t ProcessRequest(uint64_t instance, const void* headers, int64_t headers_len, const void* request,
                        int64_t request_len, void** out1, int64_t* out1_len, void** out2, int64_t* out2_len) {
  auto handle = LookupInstance(instance);
  if (!handle) return Refuse(handle.error(), out1, out1_len);
  auto header_bytes = InputBytes(headers, headers_len, "header");
  if (!header_bytes) return Refuse(header_bytes.error(), out1, out1_len);
  auto request_bytes = InputBytes(request, request_len, "request");
  if (!request_bytes) return Refuse(request_bytes.error(), out1, out1_len);
  sidecar::Sidecar* engine = (*handle)->sidecar.get();

  PairOutput first(out1, out1_len);
  PairOutput second(out2, out2_len);
  auto forwarded = sidecar::Sidecar::Decide(engine, *header_bytes, *request_bytes, first, second);
  if (!forwarded) return Refuse(forwarded.error(), out1, out1_len);
  // Answered: the engine has finished the record.
  if (*forwarded == nullptr) return 0;
  const uint64_t request_handle = NewHandle(*forwarded);
  if (request_handle == 0) engine->FinishProcessing(std::move(*forwarded));
  return request_handle;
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
  auto body_bytes = InputBytes(body, body_len, "response");
  if (!body_bytes) {
    Refuse(body_bytes.error(), out, out_len);
    engine->FinishProcessing(std::move(*record));
    return;
  }
  PairOutput answer(out, out_len);
  engine->Complete(std::move(*record), *body_bytes, answer);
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
