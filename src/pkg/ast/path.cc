/*
 * Turns response paths into plain text and JSON, and reads a single item back from JSON. Both text
 * forms share one joining loop and cannot fail, while the JSON form goes item by item and can.
 * Reading assigns to the item only after the data has been accepted.
 */
#include "pkg/ast/path.h"

#include <fmt/format.h>

#include <charconv>

namespace quorb::pkg::ast {
namespace {

void AppendItemText(const PathItem& item, std::string& out) {
  switch (item.Kind) {
    case ArrayIndex:
      fmt::format_to(std::back_inserter(out), "{}", item.ArrayIndex);
      break;
    case FieldName:
      // Only the text is replaced; the item keeps its empty name.
      out.append(item.FieldName.bytes.empty() ? std::string_view("query") : item.FieldName.bytes);
      break;
    default:
      break;
  }
}

std::string Joined(const std::vector<PathItem>& items, char separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator depends on position, not on whether an item wrote text, so an item of unknown
    // kind leaves "a..b".
    if (i > 0) out.push_back(separator);
    AppendItemText(items[i], out);
  }
  return out;
}

}  // namespace

Expected<std::string> PathItem::MarshalJSON() const {
  switch (Kind) {
    case ast::ArrayIndex:
      return fmt::format("{}", ArrayIndex);
    case ast::FieldName:
      return FieldName.MarshalJSON();
    default:
      return Unexpected(libs::pkgerrors::New("cannot marshal unknown PathKind"));
  }
}

Error PathItem::UnmarshalJSON(std::optional<std::string_view> data) {
  if (!data) return libs::pkgerrors::New("data must not be nil");
  const std::string_view d = *data;
  // The size test keeps a lone quote from serving as both ends, where size() - 2 would wrap
  // around.
  if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
    Kind = ast::FieldName;
    FieldName = d.substr(1, d.size() - 2);
    return Error();
  }
  std::string_view digits = d;
  // from_chars accepts a leading minus but not a plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The 32-bit type sets the limit, although ArrayIndex is wider: 2147483648 is refused.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return libs::pkgerrors::Errorf("parsing \"{}\": value out of range", d);
  }
  // from_chars stops at the first character it cannot use: "1.5" reads as 1 and ends at the dot,
  // so the end must be checked too.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return libs::pkgerrors::Errorf("parsing \"{}\": invalid syntax", d);
  }
  Kind = ast::ArrayIndex;
  ArrayIndex = v;
  return Error();
}

bool Path::Equals(const Path& other) const {
  if (Items.size() != other.Items.size()) return false;
  for (size_t i = 0; i < Items.size(); ++i) {
    const PathItem& a = Items[i];
    const PathItem& b = other.Items[i];
    if (a.Kind != b.Kind) return false;
    if (a.Kind == ast::ArrayIndex && a.ArrayIndex != b.ArrayIndex) return false;
    if (!a.FieldName.Equals(b.FieldName)) return false;
  }
  return true;
}

std::string Path::String() const {
  std::string out = "[";
  out += Joined(Items, ',');
  out += ']';
  return out;
}

std::string Path::DotDelimitedString() const { return Joined(Items, '.'); }

Expected<std::string> Path::MarshalJSON() const {
  std::string out = "[";
  for (size_t i = 0; i < Items.size(); ++i) {
    auto item = Items[i].MarshalJSON();
    // One bad item fails the whole path, and the text built so far is dropped.
    if (!item) return Unexpected(item.error());
    if (i > 0) out.push_back(',');
    out.append(*item);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorb::pkg::ast
