/*
 * Builds error paths from appended items, dotted text or decoded JSON, and turns them back into
 * text. Appending and popping work on a full copy, which leaves the receiver as it was. String
 * joins what Items returns, so an index and a text of the same digits look alike there.
 */
#include "gql/gqltypes/path.h"

#include "libs/base/json_text.h"

namespace quorb::gql::gqltypes {

Path Path::AddFieldName(std::string_view name) const {
  Path p = *this;
  p.items_.emplace_back(std::string(name));
  return p;
}

Path Path::AddIndex(int64_t index) const {
  Path p = *this;
  p.items_.emplace_back(index);
  return p;
}

Path Path::Pop() const {
  Path p = *this;
  // pop_back on an empty vector is undefined.
  if (!p.items_.empty()) p.items_.pop_back();
  return p;
}

std::vector<std::string> Path::Items() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const PathItem& item : items_) {
    if (const auto* s = std::get_if<std::string>(&item)) {
      out.push_back(*s);
    } else {
      out.push_back(std::to_string(std::get<int64_t>(item)));
    }
  }
  return out;
}

std::string Path::String() const {
  std::string out;
  // A flag, not a test for empty `out`, because the first item may itself be empty: "" then "a"
  // gives ".a".
  bool first = true;
  for (const std::string& item : Items()) {
    if (!first) out += '.';
    out += item;
    first = false;
  }
  return out;
}

Path MakePath(std::string_view text) {
  std::vector<PathItem> items;
  size_t from = 0;
  for (;;) {
    const size_t dot = text.find('.', from);
    // After a final dot `from` equals the size, which substr accepts: "a." gives "a" and "".
    items.emplace_back(std::string(text.substr(from, dot == std::string_view::npos ? text.npos : dot - from)));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return Path(std::move(items));
}

std::optional<Path> PathFromJson(const libs::base::JsonValue::Array& items) {
  std::vector<PathItem> out;
  out.reserve(items.size());
  for (const libs::base::JsonValue& item : items) {
    if (item.IsString()) {
      out.emplace_back(item.AsString());
    } else if (item.IsNumber() && item.AsInt64()) {
      // Tried before the float form, so 2 becomes an index and only numbers without an int64 value
      // become texts.
      out.emplace_back(*item.AsInt64());
    } else if (item.IsNumber()) {
      out.emplace_back(libs::base::FormatFloatG(item.AsNumber()));
    } else {
      return std::nullopt;
    }
  }
  return Path(std::move(out));
}

}  // namespace quorb::gql::gqltypes
