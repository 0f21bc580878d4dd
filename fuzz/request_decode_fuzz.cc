// Checks the direct decodings of what the host hands over against the
// general ones: the direct reading of plain JSON texts (both its forms)
// against the general reader (the same events, or none when it leaves a
// text to the general reader), and the header map and request decoded
// into storage kept from input to input against the same texts decoded
// afresh (the same values, or the same error text).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/json_events.h"
#include "libs/base/json_plain.h"
#include "libs/base/json_text.h"
#include "sidecar/bindings/bindings.h"

namespace {

using quorb::libs::base::FormatFloatG;

// Writes events as one line of tokens.
class Log final : public quorb::libs::base::JsonViewEvents, public quorb::libs::base::JsonEvents {
 public:
  void BeginObject() override { out += "{ "; }
  void EndObject() override { out += "} "; }
  void BeginArray() override { out += "[ "; }
  void EndArray() override { out += "] "; }
  void Key(std::string_view key) override { Add("k", key); }
  void String(std::string_view s) override { Add("s", s); }
  void String(std::string&& s) override { Add("s", s); }
  void Number(double value, std::optional<int64_t> exact) override {
    out += exact ? "i:" + std::to_string(*exact) + " " : "d:" + FormatFloatG(value) + " ";
  }
  void Bool(bool b) override { out += b ? "true " : "false "; }
  void Null() override { out += "null "; }
  std::string out;

 private:
  void Add(std::string_view kind, std::string_view text) {
    out.append(kind).append(":").append(std::to_string(text.size())).append(":").append(text).append(" ");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bindings = quorb::sidecar::bindings;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The first byte splits the rest into headers and request; the rest is
  // also read whole as JSON.
  const std::string_view rest = input.substr(size == 0 ? 0 : 1);
  const size_t split = size == 0 ? 0 : static_cast<size_t>(data[0]) % (rest.size() + 1);
  const std::string_view headers = rest.substr(0, split);
  const std::string_view request = rest.substr(split);

  Log direct;
  Log portable;
  const bool taken = quorb::libs::base::internal::ReadPlainJsonViews(rest, direct);
  if (quorb::libs::base::internal::ReadPlainJsonViewsPortable(rest, portable) != taken || portable.out != direct.out) {
    __builtin_trap();
  }
  if (taken) {
    Log general;
    if (quorb::libs::base::ReadJsonEvents(rest, general)) __builtin_trap();
    if (direct.out != general.out) __builtin_trap();
  } else if (!direct.out.empty()) {
    __builtin_trap();
  }

  static quorb::libs::base::HeaderList kept_headers;
  auto want_headers = bindings::RequestHeaders(headers);
  const quorb::Error err = bindings::RequestHeadersInto(headers, kept_headers);
  if (want_headers ? (err || kept_headers.ToMap() != *want_headers) : err.Text() != want_headers.error().Text()) {
    __builtin_trap();
  }

  static quorb::gql::gqltypes::Request kept_request;
  auto want_request = bindings::DecodeRequestString(request);
  auto got = bindings::DecodeRequestInto(request, kept_request);
  if (want_request) {
    if (!got || *got != want_request->is_json || !(kept_request == want_request->request)) __builtin_trap();
  } else if (got || got.error().Text() != want_request.error().Text()) {
    __builtin_trap();
  }
  return 0;
}
