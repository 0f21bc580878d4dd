/*
 * Asks a subgraph for its schema text over HTTP and returns that text or a failure naming the
 * stage that broke. Fetch refuses a URL with control bytes, posts a fixed body and hands the
 * answer to DecodeServiceDefinition. Decoding first collects the text and the listed errors, then
 * lets any listed error override the text. Throughout, a JSON null counts as a missing member,
 * while a member of the wrong kind fails the whole answer.
 */
#include "sidecar/service/schema_fetchers/sdl_schema_fetcher.h"

#include <fmt/format.h>

#include "gql/gqltypes/gql_error.h"
#include "gql/gqltypes/request.h"
#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/with_stack.h"

namespace quorb::sidecar::service::schema_fetchers {

namespace base = libs::base;
namespace httplib = libs::httplib;
namespace pe = libs::pkgerrors;
using base::JsonValue;

namespace {

// For example, a number under "sdl" gives: json: cannot unmarshal member "sdl" into a string.
// DecodeServiceDefinition puts "decode response" in front.
Error WrongKind(std::string_view member, std::string_view want) {
  return pe::Errorf("json: cannot unmarshal member \"{}\" into {}", member, want);
}

// One entry of "errors" as a GraphQL error value, locations included.
Expected<gql::gqltypes::ErrorRef> DecodeError(const JsonValue& item) {
  auto e = std::make_shared<gql::gqltypes::Error>();
  // A null entry still counts as an error, one without details, so an "errors" list holding only
  // null makes the fetch fail.
  if (item.IsNull()) return e;
  if (!item.IsObject()) return Unexpected(WrongKind("errors", "an error"));
  if (const JsonValue* m = item.FindFold("message"); m && !m->IsNull()) {
    if (!m->IsString()) return Unexpected(WrongKind("message", "a string"));
    e->Message = m->AsString();
  }
  if (const JsonValue* p = item.FindFold("path"); p && !p->IsNull()) {
    if (!p->IsArray()) return Unexpected(WrongKind("path", "a list"));
    auto path = gql::gqltypes::PathFromJson(p->AsArray());
    if (!path) return Unexpected(WrongKind("path", "a name or a position"));
    e->Path = std::move(*path);
  }
  if (const JsonValue* l = item.FindFold("locations"); l && !l->IsNull()) {
    if (!l->IsArray()) return Unexpected(WrongKind("locations", "a list"));
    for (const JsonValue& loc : l->AsArray()) {
      gql::gqltypes::Location out;
      if (!loc.IsNull()) {
        if (!loc.IsObject()) return Unexpected(WrongKind("locations", "a location"));
        // Pairs each key with a pointer into `out`, so that line and column pass through the same
        // checks. A missing or null one keeps the default from Location.
        for (auto [key, field] : {std::pair{"line", &out.Line}, std::pair{"column", &out.Column}}) {
          const JsonValue* v = loc.FindFold(key);
          if (v == nullptr || v->IsNull()) continue;
          if (!v->IsNumber() || !v->AsInt64()) return Unexpected(WrongKind(key, "an integer"));
          *field = *v->AsInt64();
        }
      }
      // Added even when the entry was null, so the list keeps its length and order.
      e->Locations.push_back(out);
    }
  }
  if (const JsonValue* x = item.FindFold("extensions"); x && !x->IsNull()) {
    if (!x->IsObject()) return Unexpected(WrongKind("extensions", "an object"));
    e->Extensions = x->AsObject();
  }
  return e;
}

// The status line without its protocol: "200 OK".
std::string_view StatusText(std::string_view line) {
  // "HTTP/1.1 200 OK" has its first blank at index 8, which leaves "200 OK". A line without a
  // blank is returned whole.
  const size_t blank = line.find(' ');
  return blank == std::string_view::npos ? line : line.substr(blank + 1);
}

// `text` between double quotes, control bytes and quotes escaped, so that
// a URL cannot break a log line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The bytes are read as unsigned on purpose. Where char is signed, the bytes of UTF-8 text
  // beyond ASCII would be negative, fall below 0x20 and be escaped; this way they pass through.
  // Byte 0x01 becomes \x01.
  for (unsigned char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Tests the same range that Quote escapes as control bytes: below 0x20, and 0x7f. A blank (0x20)
// and bytes from 0x80 up are accepted.
bool HasControlByte(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Built once, on the first call; the language makes that initialisation thread-safe. Fetchers keep
// a reference to this string, which stays valid because it is never destroyed.
const std::string& ServiceDefinitionQuery() {
  static const std::string& body = *new std::string([] {
    gql::gqltypes::Request request;
    request.OperationName = "__ApolloGetServiceDefinition__";
    request.Query = "query __ApolloGetServiceDefinition__ { _service { sdl } }";
    auto json = request.MarshalJSON();
    // A fixed request always encodes.
    return json.value() + "\n";
  }());  // never destroyed: fetched while a host exits
  return body;
}

namespace {

// Reads the answer into `sdl` and `errors`; fails when it does not decode.
Error DecodeAnswer(std::string_view body, std::string& sdl, std::vector<gql::gqltypes::ErrorRef>& errors) {
  auto parsed = base::ParseJson(body);
  if (!parsed) return parsed.error();
  // A body of just null is accepted and gives the empty text, the same as an object without
  // "data".
  if (parsed->IsNull()) return {};
  if (!parsed->IsObject()) return pe::New("json: cannot unmarshal the answer into an object");
  if (const JsonValue* data = parsed->FindFold("data"); data && !data->IsNull()) {
    if (!data->IsObject()) return WrongKind("data", "an object");
    if (const JsonValue* service = data->FindFold("_service"); service && !service->IsNull()) {
      if (!service->IsObject()) return WrongKind("_service", "an object");
      if (const JsonValue* text = service->FindFold("sdl"); text && !text->IsNull()) {
        if (!text->IsString()) return WrongKind("sdl", "a string");
        // May already be set when a malformed "errors" member fails the decoding further down, so
        // the caller must not use `sdl` after a failure.
        sdl = text->AsString();
      }
    }
  }
  if (const JsonValue* list = parsed->FindFold("errors"); list && !list->IsNull()) {
    if (!list->IsArray()) return WrongKind("errors", "a list");
    for (const JsonValue& item : list->AsArray()) {
      auto e = DecodeError(item);
      if (!e) return e.error();
      errors.push_back(std::move(*e));
    }
  }
  return {};
}

// "response error:[<text> <text> ...]", or no error for an empty list.
Error ResponseError(const std::vector<gql::gqltypes::ErrorRef>& errors) {
  // Two errors with the texts "a" and "b" give "response error:[a b]".
  if (errors.empty()) return {};
  std::string text = "response error:[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += errors[i]->Text();
  }
  text += ']';
  return pe::New(std::move(text));
}

}  // namespace

Expected<std::string> DecodeServiceDefinition(std::string_view body) {
  std::string sdl;
  std::vector<gql::gqltypes::ErrorRef> errors;
  if (Error err = DecodeAnswer(body, sdl, errors)) return Unexpected(pe::Wrap(err, "decode response"));
  // Tested before the text is returned: an answer with both an "sdl" and one error fails, while an
  // empty "errors" list does not.
  if (Error err = ResponseError(errors)) return Unexpected(err);
  return sdl;
}

SdlSchemaFetcher::SdlSchemaFetcher(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), query_(ServiceDefinitionQuery()), http_(nullptr, timeout) {}

Expected<std::string> SdlSchemaFetcher::Fetch(const libs::context::Context& ctx) const {
  // Checked before any request exists, so this failure can be told from a failed exchange. The URL
  // is redacted first and quoted second, which keeps its control bytes out of the message.
  if (HasControlByte(url_)) {
    return Unexpected(pe::Wrap(pe::Errorf("parse {}: invalid control character in URL", Quote(httplib::RedactURL(url_))),
                               "new request"));
  }
  httplib::Request request;
  request.url = url_;
  request.header["Content-Type"].emplace_back("application/json");
  request.body = query_;
  auto answer = http_.Do(ctx, std::move(request));
  if (!answer) {
    // The transport error tells whether the answer had begun: "read bytes" if its head arrived,
    // otherwise "execute request". An error of another type leaves `t` null and also counts as
    // "execute request".
    const auto* t = answer.error().As<httplib::TransportError>();
    return Unexpected(pe::Wrap(answer.error(), t && t->HeadReceived() ? "read bytes" : "execute request"));
  }
  libs::log::Trace()
      .Str("url", httplib::RedactURL(url_))
      .Str("status", StatusText(answer->status_line))
      .Msg("sdl request results");
  return DecodeServiceDefinition(answer->body);
}

// Uses the default timeout; a caller that needs another one has to construct the fetcher directly.
std::shared_ptr<SdlSchemaFetcher> NewSdlSchemaFetcher(std::string url) {
  return std::make_shared<SdlSchemaFetcher>(std::move(url));
}

}  // namespace quorb::sidecar::service::schema_fetchers
