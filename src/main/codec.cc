#include "main/codec.h"

#include <cstdlib>
#include <cstring>

#include "libs/base/json_value.h"
#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"

namespace quorb::main {

using libs::base::JsonKind;
using libs::base::JsonValue;

std::string RetError(std::string_view message) {
  std::string out = R"({"errors":[{"message":)";
  libs::base::AppendJsonString(out, message);
  out += R"(}],"status":"BLOCKED"})";
  return out;
}

namespace {

// The text a header takes from a JSON value that is not an array.
std::string HeaderText(const JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::kString:
      return value.AsString();
    case JsonKind::kBool:
      return value.AsBool() ? "true" : "false";
    case JsonKind::kNull:
      return "<nil>";
    case JsonKind::kNumber:
      return libs::base::FormatFloatG(value.AsNumber());
    case JsonKind::kArray:
    case JsonKind::kObject:
      break;
  }
  // Hosts send strings and arrays of strings; anything nested is kept as
  // its compact JSON text.
  return libs::base::MarshalJson(value).value_or(std::string());
}

}  // namespace

Expected<libs::base::Header> HandleHeaders(std::string_view json) {
  auto members = libs::base::ParseJsonObjectMembers(json);
  if (!members) return Unexpected(members.error());
  libs::base::Header headers;
  for (auto& [key, value] : *members) {
    if (value.IsArray()) {
      std::vector<std::string> values;
      values.reserve(value.AsArray().size());
      for (const JsonValue& element : value.AsArray()) values.push_back(HeaderText(element));
      headers[libs::base::CanonicalHeaderKey(key)] = std::move(values);
      continue;
    }
    const std::string_view name = key == "jwt" ? std::string_view("Authorization") : std::string_view(key);
    headers[libs::base::CanonicalHeaderKey(name)].push_back(HeaderText(value));
  }
  return headers;
}

Expected<DecodedRequest> DecodeRequestString(std::string_view text) {
  DecodedRequest decoded;
  if (!text.empty() && text.front() == '{') {
    auto request = gql::gqltypes::UnmarshalRequest(text);
    if (!request) return Unexpected(request.error());
    decoded.request = std::move(*request);
    decoded.is_json = true;
    return decoded;
  }
  decoded.request.Query = std::string(text);
  return decoded;
}

Expected<std::string> EncodeRequest(const gql::gqltypes::Request& request) {
  auto body = request.MarshalJSON();
  if (!body) return body;
  body->push_back('\n');
  return body;
}

Expected<std::string> EncodeGatewayInfo(const std::vector<GatewayService>& services) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginArray();
  for (const GatewayService& s : services) {
    w.BeginObject();
    w.Key("name").String(s.name);
    w.Key("label").String(s.label);
    w.Key("url").String(s.url);
    w.Key("token").String(s.token);
    w.EndObject();
  }
  w.EndArray();
  if (w.Err()) return Unexpected(w.Err());
  return out;
}

namespace {

void* CopyOut(std::string_view bytes, size_t extra_zero) {
  // malloc(0) may return null; always ask for at least one byte.
  void* buffer = std::malloc(bytes.size() + extra_zero + (bytes.empty() && extra_zero == 0 ? 1 : 0));
  if (buffer == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (extra_zero) static_cast<char*>(buffer)[bytes.size()] = '\0';
  return buffer;
}

void Store(void* buffer, size_t length, void** out, int64_t* out_len) {
  if (out == nullptr) {
    std::free(buffer);
    return;
  }
  *out = buffer;
  if (out_len != nullptr) *out_len = static_cast<int64_t>(length);
}

}  // namespace

void WriteBytes(std::string_view bytes, void** out, int64_t* out_len) {
  if (out == nullptr) return;
  void* buffer = CopyOut(bytes, 0);
  if (buffer == nullptr) return;
  Store(buffer, bytes.size(), out, out_len);
}

void WriteText(std::string_view text, void** out, int64_t* out_len) {
  if (out == nullptr) return;
  void* buffer = CopyOut(text, 1);
  if (buffer == nullptr) return;
  Store(buffer, text.size(), out, out_len);
}

char* CopyText(std::string_view text) { return static_cast<char*>(CopyOut(text, 1)); }

Expected<std::string_view> InputBytes(const void* data, int64_t length, std::string_view what) {
  if (length < 0) {
    return Unexpected(libs::pkgerrors::Errorf("invalid {} length {}", what, length));
  }
  if (length == 0) return std::string_view();
  if (data == nullptr) {
    return Unexpected(libs::pkgerrors::Errorf("invalid {} buffer: null pointer with length {}", what, length));
  }
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace quorb::main
