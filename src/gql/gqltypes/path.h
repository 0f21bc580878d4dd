// The response path of a GraphQL error: field names (or aliases) and list
// indexes, outermost first.
//
// A `Path` is a plain value; its operations return new paths and leave the
// receiver unchanged.
#ifndef QUORB_GQL_GQLTYPES_PATH_H_
#define QUORB_GQL_GQLTYPES_PATH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/json_value.h"

namespace quorb::gql::gqltypes {

// One item: a field name or alias, or a list index.
using PathItem = std::variant<std::string, int64_t>;

class Path {
 public:
  Path() = default;
  explicit Path(std::vector<PathItem> items) : items_(std::move(items)) {}

  const std::vector<PathItem>& Values() const { return items_; }
  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }

  // The path with `name` appended as a text item.
  Path AddFieldName(std::string_view name) const;
  // The path with the list index `index` appended.
  Path AddIndex(int64_t index) const;
  // The path without its last item. Only for paths the caller extended;
  // an empty path stays empty.
  Path Pop() const;
  // Each item as text: names unchanged, indexes in decimal.
  std::vector<std::string> Items() const;
  // `Items` joined by ".".
  std::string String() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<PathItem> items_;
};

// Splits `text` at every "." into text items, in order; no item becomes an
// index. The empty text gives a path with one empty item.
Path MakePath(std::string_view text);

// The path of a decoded JSON list: texts as names, integers as positions,
// other numbers as their shortest text; none when an item is neither a
// text nor a number.
std::optional<Path> PathFromJson(const libs::base::JsonValue::Array& items);

}  // namespace quorb::gql::gqltypes

#endif  // QUORB_GQL_GQLTYPES_PATH_H_
