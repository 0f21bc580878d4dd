/*
 * Converts protocol frames to and from JSON text and sorts a payload into data or a failure.
 * Reading takes two steps: `DecodeMessage` picks the members out of a frame and keeps the payload
 * as raw text, then `DecodePayload` parses that text according to the frame type. Raw text is kept
 * on purpose, since it preserves the peer's exact bytes, including numbers too large for a double.
 * Errors in a payload take precedence over its data.
 */
#include "gattrel/subscription/message.h"

#include <fmt/format.h>

#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"
#include "libs/jsonw/jsonw.h"

namespace quorb::gattrel::subscription {

using libs::base::AppendJsonString;
using libs::base::JsonValue;
namespace jsonw = libs::jsonw;

std::string OperationMessage::String() const {
  std::string out = "{";
  if (!id.empty()) {
    out += "\"id\":";
    AppendJsonString(out, id);
    out += ',';
  }
  out += "\"type\":";
  AppendJsonString(out, type);
  if (!payload.empty()) {
    out += ",\"payload\":";
    // The payload goes in unescaped, so it must already be valid JSON; the id and type are plain
    // text and are quoted by the writer.
    out += payload;
  }
  out += '}';
  return out;
}

namespace {

// A string or null member of a frame; strings are decoded (escapes).
Error ReadTextMember(std::string_view name, const jsonw::Found& v, std::string& out) {
  if (v.type == jsonw::ValueType::Null) {
    out.clear();
    return {};
  }
  if (v.type != jsonw::ValueType::String) {
    return libs::pkgerrors::Errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                                   v.type == jsonw::ValueType::Number ? "number" : "value", name);
  }
  // Without a backslash the bytes between the quotes are already the decoded text, so the parser
  // is not needed.
  if (v.value.find('\\') == std::string_view::npos) {
    out.assign(v.value);
    return {};
  }
  auto parsed = libs::base::ParseJson(std::string_view(v.value.data() - 1, v.value.size() + 2));
  if (!parsed) return parsed.error();
  out = parsed->AsString();
  return {};
}

}  // namespace

Expected<OperationMessage> DecodeMessage(std::string_view text) {
  OperationMessage m;
  Error failure;
  size_t start = 0;
  // Skips the four JSON blanks so that the first real character can be tested. Empty text, arrays
  // and bare strings are refused here, before the walk.
  while (start < text.size() && (text[start] == ' ' || text[start] == '\n' || text[start] == '\r' ||
                                 text[start] == '\t')) {
    ++start;
  }
  if (start >= text.size() || text[start] != '{') {
    return Unexpected(libs::pkgerrors::New("json: frame is not a JSON object"));
  }
  Error walk = jsonw::ObjectEach(text, [&](std::string_view name, const jsonw::Found& v) {
    // Members with other names are ignored.
    if (name == "id") {
      failure = ReadTextMember(name, v, m.id);
    } else if (name == "type") {
      failure = ReadTextMember(name, v, m.type);
    } else if (name == "payload") {
      if (v.type == jsonw::ValueType::Null) {
        m.payload.clear();
      } else if (v.type == jsonw::ValueType::String) {
        // The view of a string lacks its quotes, so the payload is cut from the frame by its
        // offsets instead: `"oops"` stays valid JSON with its quotes.
        m.payload.assign(text.substr(static_cast<size_t>(v.start), static_cast<size_t>(v.end - v.start)));
      } else {
        m.payload.assign(v.value);
      }
    }
    // False as soon as a member fails, so that a later good member does not overwrite the failure.
    return !failure;
  });
  if (walk) return Unexpected(walk);
  if (failure) return Unexpected(failure);
  return m;
}

std::string StartPayload(std::string_view query, const JsonValue* variables) {
  std::string out = "{\"query\":";
  AppendJsonString(out, query);
  // A null pointer, a JSON null and an empty object all leave the member out.
  if (variables != nullptr && !variables->IsNull() &&
      !(variables->IsObject() && variables->AsObject().empty())) {
    auto text = libs::base::MarshalJson(*variables);
    if (text) {
      out += ",\"variables\":";
      out += *text;
    }
  }
  out += '}';
  return out;
}

std::string GraphQLError::Error() const {
  std::string out = fmt::format("Message: {}, Locations: [", Message);
  for (size_t i = 0; i < Locations.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{{Line:{} Column:{}}}", Locations[i].Line, Locations[i].Column);
  }
  out += ']';
  return out;
}

std::string Errors::Text() const {
  std::string out;
  for (const auto& e : errors_) out += e.Error();
  return out;
}

namespace {

// A missing or null member keeps its default, while a member of the wrong type fails the whole
// error.
Expected<GraphQLError> ReadError(const JsonValue& v) {
  if (!v.IsObject()) return Unexpected(libs::pkgerrors::New("json: cannot unmarshal value into an error object"));
  GraphQLError e;
  if (const JsonValue* m = v.Find("message"); m != nullptr && !m->IsNull()) {
    if (!m->IsString()) return Unexpected(libs::pkgerrors::New("json: error message is not a string"));
    e.Message = m->AsString();
  }
  if (const JsonValue* x = v.Find("extensions"); x != nullptr && !x->IsNull()) e.Extensions = *x;
  if (const JsonValue* ls = v.Find("locations"); ls != nullptr && !ls->IsNull()) {
    if (!ls->IsArray()) return Unexpected(libs::pkgerrors::New("json: error locations are not a list"));
    for (const JsonValue& l : ls->AsArray()) {
      Location loc;
      // Missing or null leaves the 0 already in `out`; a value that does not read as an integer
      // returns false.
      auto read = [](const JsonValue* v, int64_t& out) {
        if (v == nullptr || v->IsNull()) return true;
        if (!v->IsNumber() || !v->AsInt64()) return false;
        out = *v->AsInt64();
        return true;
      };
      if (!l.IsObject() || !read(l.Find("line"), loc.Line) || !read(l.Find("column"), loc.Column)) {
        return Unexpected(libs::pkgerrors::New("json: error location is not a pair of integers"));
      }
      e.Locations.push_back(loc);
    }
  }
  return e;
}

// Null counts as an empty list. One unreadable item fails the whole list, so no partial list is
// returned.
Expected<std::vector<GraphQLError>> ReadErrorList(const JsonValue& v) {
  std::vector<GraphQLError> out;
  if (v.IsNull()) return out;
  if (!v.IsArray()) return Unexpected(libs::pkgerrors::New("json: errors are not a list"));
  for (const JsonValue& item : v.AsArray()) {
    auto e = ReadError(item);
    if (!e) return Unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Error ErrorsFailure(std::vector<GraphQLError> list) { return Error(std::make_shared<Errors>(std::move(list))); }

}  // namespace

Delivery DecodePayload(std::string_view type, std::string_view payload) {
  Delivery d;
  // Nothing to deliver: both the data and the failure stay empty.
  if (payload.empty() || payload == "null") return d;
  const bool error_frame = type == kErrorType;
  // The payload must be valid JSON whatever it holds.
  auto parsed = libs::base::ParseJson(payload);
  if (!parsed) {
    d.failure = parsed.error();
    return d;
  }
  if (error_frame && parsed->IsArray()) {
    auto list = ReadErrorList(*parsed);
    d.failure = list ? ErrorsFailure(std::move(*list)) : list.error();
    return d;
  }
  if (!parsed->IsObject()) {
    d.failure = libs::pkgerrors::New("json: cannot unmarshal payload into an object");
    return d;
  }
  const JsonValue* errors = parsed->Find("errors");
  const JsonValue* data = parsed->Find("data");
  // A bare error object is recognised only when neither "errors" nor "data" is there; with either
  // present, the payload is read in the usual form and "message" is ignored.
  if (error_frame && errors == nullptr && data == nullptr && parsed->Find("message") != nullptr) {
    auto one = ReadError(*parsed);
    d.failure = one ? ErrorsFailure({std::move(*one)}) : one.error();
    return d;
  }
  if (errors != nullptr) {
    auto list = ReadErrorList(*errors);
    if (!list) {
      d.failure = list.error();
      return d;
    }
    // An empty error list is no failure and falls through to the data. With at least one error the
    // data is dropped, even if it is present.
    if (!list->empty()) {
      d.failure = ErrorsFailure(std::move(*list));
      return d;
    }
  }
  if (data != nullptr && !data->IsNull()) {
    // The raw bytes as the peer wrote them.
    auto raw = jsonw::Get(payload, std::vector<std::string_view>{"data"});
    if (raw) {
      if (raw->type == jsonw::ValueType::String) {
        d.data.emplace(payload.substr(static_cast<size_t>(raw->start), static_cast<size_t>(raw->end - raw->start)));
      } else {
        d.data.emplace(raw->value);
      }
    }
  }
  return d;
}

}  // namespace quorb::gattrel::subscription
