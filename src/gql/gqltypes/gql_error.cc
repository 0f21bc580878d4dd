/*
 * Renders GraphQL errors as readable text and as JSON, and reads them back from a JSON answer. An
 * Error appends itself to a caller's string; Errors joins its entries with commas, and MarshalGQL
 * adds the brackets and the enclosing object. UnmarshalGQL goes the other way and also takes in
 * the extensions, where SetReason and ReasonView keep the reason. Sprintf fills a format with
 * arguments already turned into text.
 */
#include "gql/gqltypes/gql_error.h"

#include <fmt/format.h>

#include <iterator>

#include "libs/base/json_text.h"
#include "libs/log/log.h"

namespace quorb::gql::gqltypes {

namespace base = libs::base;

namespace {

// The extension `key` when it is a text.
const std::string* TextExtension(const std::optional<Error::Object>& ext, std::string_view key) {
  // Null stands for no map, no such key or a value that is not a string. Otherwise the pointer
  // leads into ext and holds only while that entry is unchanged.
  if (!ext) return nullptr;
  auto it = ext->find(key);
  if (it == ext->end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

}  // namespace

std::string Error::Text() const {
  std::string out = Message;
  out += '\n';
  if (const auto* sub = TextExtension(Extensions, "subgraph"); sub && !sub->empty()) {
    out += "\tsubgraph:  ";
    out += *sub;
    out += '\n';
  }
  if (!Locations.empty()) {
    out += "\tlocation:  ";
    if (const auto* file = TextExtension(Extensions, "file")) out += file->empty() ? "input" : *file;
    fmt::format_to(std::back_inserter(out), ":{}:{}\n", Locations.front().Line, Locations.front().Column);
  }
  if (const auto* attr = TextExtension(Extensions, "attribute"); attr && !attr->empty()) {
    out += "\tattribute: ";
    out += *attr;
    out += '\n';
  }
  if (!Path.Empty()) {
    out += Path.String();
    out += ' ';
  }
  return out;
}

std::string Error::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

// Writes the message and the path; locations and extensions are left out. An empty path is
// omitted, not written as an empty list.
void Error::SerializeTo(std::string& out) const {
  out += "{\"message\":";
  base::AppendJsonString(out, Message, base::HtmlEscape::kNo);
  if (!Path.Empty()) {
    out += ",\"path\":[";
    bool first = true;
    for (const PathItem& item : Path.Values()) {
      if (!first) out += ',';
      first = false;
      if (const auto* s = std::get_if<std::string>(&item)) {
        base::AppendJsonString(out, *s, base::HtmlEscape::kNo);
      } else {
        fmt::format_to(std::back_inserter(out), "{}", std::get<int64_t>(item));
      }
    }
    out += ']';
  }
  out += '}';
}

void Error::SetReason(std::string_view reason) {
  if (!Extensions) Extensions.emplace();
  (*Extensions)["reason"] = base::JsonValue(reason);
}

std::string Error::GetReason() const { return std::string(ReasonView()); }

// The view points into Extensions, so setting the reason again may invalidate it; GetReason gives
// a copy. An error with no extensions returns empty without a log line, while a missing or
// non-text reason in existing extensions is logged.
std::string_view Error::ReasonView() const {
  if (!Extensions) return {};
  auto it = Extensions->find("reason");
  if (it == Extensions->end()) {
    log::Error(log::kLimited).Msg("no reasons provided");
    return {};
  }
  if (!it->second.IsString()) {
    log::Error(log::kLimited).Msg("reasons is not a string type");
    return {};
  }
  return std::string_view(it->second.AsString());
}

std::string Errors::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

void Errors::SerializeTo(std::string& out) const {
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ',';
    if (errors[i]) {
      errors[i]->SerializeTo(out);
    } else {
      // A null entry is written out, so the entries after it keep their index.
      out += "null";
    }
  }
}

void Errors::MarshalGQL(std::string& out) const {
  const std::string list = "[" + Serialize() + "]";
  log::Trace().RawJson("GQLMetric", list).Msg("MarshalGQL");
  out += "{\"errors\":";
  out += list;
  out += '}';
}

quorb::Error Errors::UnmarshalGQL(const base::JsonValue& value) {
  namespace pe = libs::pkgerrors;
  if (!value.IsObject()) return pe::New("errors: value is not a map");
  const base::JsonValue* list = value.Find("errors");
  // An absent or null list is a success that adds nothing.
  if (list == nullptr || list->IsNull()) return {};
  if (!list->IsArray()) return pe::New("errors: \"errors\" is not a list");
  // Entries are gathered apart and appended only once all are read, so a bad one leaves errors
  // untouched. On success, what errors held before stays in front.
  std::vector<ErrorRef> decoded;
  for (const base::JsonValue& item : list->AsArray()) {
    if (!item.IsObject()) return pe::New("errors: an error is not a map");
    auto e = std::make_shared<Error>();
    if (const auto* m = item.Find("message")) {
      if (!m->IsString()) return pe::New("errors: \"message\" is not a text");
      e->Message = m->AsString();
    }
    if (const auto* p = item.Find("path"); p && !p->IsNull()) {
      if (!p->IsArray()) return pe::New("errors: \"path\" is not a list");
      auto path = PathFromJson(p->AsArray());
      if (!path) return pe::New("errors: a \"path\" item is neither a text nor a number");
      e->Path = std::move(*path);
    }
    if (const auto* x = item.Find("extensions"); x && !x->IsNull()) {
      if (!x->IsObject()) return pe::New("errors: \"extensions\" is not a map");
      e->Extensions = x->AsObject();
    }
    decoded.push_back(std::move(e));
  }
  for (auto& e : decoded) errors.push_back(std::move(e));
  return {};
}

std::string GqlErrors::Text() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += '\n';
    out += ErrorText(errors_[i]);
  }
  return out;
}

namespace internal {

// The one character after "%" is the verb, whatever it is, and the next argument takes its place.
// "%s of %d" with the single argument "a" gives "a of %!d(MISSING)"; arguments left over are
// ignored.
std::string Sprintf(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A "%" at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      out += args[next++];
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace internal

}  // namespace quorb::gql::gqltypes
