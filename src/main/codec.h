// What crosses the C boundary: the host's input buffers, the error
// document, and copying results into buffers that the host frees with
// `disposeMemory`. What the engine makes of the bytes is in
// sidecar/bindings.
#ifndef QUORB_MAIN_CODEC_H_
#define QUORB_MAIN_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "libs/pkgerrors/error.h"
#include "sidecar/output.h"

namespace quorb::main {

// The error document written into the first output pair when a call fails
// at the boundary: {"errors":[{"message":<message>}],"status":"BLOCKED"}.
std::string RetError(std::string_view message);

// One service of the gateway as `gateway_info` returns it.
struct GatewayService {
  std::string name;
  std::string label;
  std::string url;
  std::string token;
};

// The services as a JSON array of {"name","label","url","token"} objects.
Expected<std::string> EncodeGatewayInfo(const std::vector<GatewayService>& services);

// Copies bytes into a fresh malloc'ed buffer and stores it and its length
// into the host's output pair. A null slot is left alone; when the
// allocation fails nothing is written.
void WriteBytes(std::string_view bytes, void** out, int64_t* out_len);

// As WriteBytes, with one terminating zero after the bytes (not counted in
// the length).
void WriteText(std::string_view text, void** out, int64_t* out_len);

// A fresh malloc'ed zero-terminated copy of the text, or null when the
// allocation fails.
char* CopyText(std::string_view text);

// An engine output into one of the host's output pairs: the answer is
// written once, straight into a fresh malloc'ed buffer that is stored in
// the pair. A null pointer slot takes nothing (the answer is discarded).
class PairOutput final : public sidecar::Output {
 public:
  PairOutput(void** out, int64_t* out_len) : out_(out), out_len_(out_len) {}
  char* Reserve(size_t size) override;
  char* Resize(size_t size) override;
  bool Written() const override { return written_; }

 private:
  void** out_;
  int64_t* out_len_;
  std::string discarded_;
  bool written_ = false;
};

// The host's input buffer as bytes. A negative length, or a null pointer
// with a positive length, is refused.
Expected<std::string_view> InputBytes(const void* data, int64_t length, std::string_view what);

}  // namespace quorb::main

#endif  // QUORB_MAIN_CODEC_H_
