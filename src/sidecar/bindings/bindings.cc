#include "sidecar/bindings/bindings.h"

#include <utility>

#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"

namespace quorb::sidecar::bindings {

using libs::base::JsonKind;
using libs::base::JsonValue;

Expected<libs::base::Header> RequestHeaders(std::string_view header_json) {
  if (header_json.empty()) return libs::base::Header{{"Content-Type", {"application/json"}}};
  return HandleHeaders(header_json);
}

namespace {

// The text a header takes from a JSON value that is not an array (a
// string is moved out of the value).
std::string HeaderText(JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::kString:
      return std::move(value.MutableString());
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
      for (JsonValue& element : value.MutableArray()) values.push_back(HeaderText(element));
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

}  // namespace quorb::sidecar::bindings
