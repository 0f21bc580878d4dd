// Response paths: where in an operation a node stands, the way a GraphQL
// response locates a value.
#ifndef QUORB_PKG_AST_PATH_H_
#define QUORB_PKG_AST_PATH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/input.h"
#include "pkg/ast/kinds.h"

namespace quorb::pkg::ast {

struct PathItem {
  PathKind Kind = UnknownPathKind;
  int64_t ArrayIndex = 0;
  // Usually a view of a document's input; valid as long as that input.
  ByteSlice FieldName;

  // An ArrayIndex item as its decimal number, a FieldName item as its name
  // between double quotes (bytes as they are); any other kind gives the
  // error "cannot marshal unknown PathKind".
  Expected<std::string> MarshalJSON() const;
  // Absent data gives "data must not be nil"; data that starts and ends with
  // a double quote gives a FieldName item viewing the bytes between them (as
  // they are); any other data must be a base-10 integer within 32 signed
  // bits, else the number reader's error is returned and the item is left
  // unchanged. The name views `data`.
  Error UnmarshalJSON(std::optional<std::string_view> data);
};

// A list of items, root first; the empty path is valid.
struct Path {
  std::vector<PathItem> Items;

  // Same length and, item by item, same kind, same index for ArrayIndex
  // items and the same FieldName bytes (for items of every kind).
  bool Equals(const Path& other) const;
  // "[user,0,name]": indexes in decimal, names as they are ("query" for an
  // empty name), nothing for an item of another kind.
  std::string String() const;
  // The same items joined by "." without brackets: "user.0.name".
  std::string DotDelimitedString() const;
  // The JSON array of the items' JSON forms.
  Expected<std::string> MarshalJSON() const;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_PATH_H_
