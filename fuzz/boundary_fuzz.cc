// Feeds arbitrary bytes to what the engine decodes from the host: the
// header JSON and the request text, and re-encodes what was decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/codec.h"
#include "sidecar/bindings/bindings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte splits the input into headers and request.
  const size_t split = size == 0 ? 0 : static_cast<size_t>(data[0]) % size;
  const std::string_view headers = input.substr(0, split);
  const std::string_view request = input.substr(split);

  if (auto decoded = quorb::sidecar::bindings::HandleHeaders(headers)) {
    for (const auto& [name, values] : *decoded) {
      (void)name;
      (void)values;
    }
  }
  if (auto decoded = quorb::sidecar::bindings::DecodeRequestString(request)) {
    auto encoded = quorb::sidecar::bindings::EncodeRequest(decoded->request);
    if (encoded && decoded->is_json) {
      // What the library writes it must read back as the same request.
      auto again = quorb::sidecar::bindings::DecodeRequestString(*encoded);
      if (!again || !(again->request == decoded->request)) __builtin_trap();
    }
  }
  (void)quorb::main::RetError(input);
  return 0;
}
