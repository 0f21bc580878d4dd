// Deep copies of nodes from one document into another.
//
// Refs and byte ranges mean something only inside their own document, so
// the importer appends every text a node uses to the target's input and new
// records to the target's arrays; nothing of the copy points into the
// source. Positions of the copies are zero; children are appended before the
// records that refer to them.
//
// Thread safety: the importer holds no state. The source is only read (it
// may be a finished document that other threads read too); the target
// belongs to the calling thread.
#ifndef QUORB_PKG_ASTIMPORT_IMPORTER_H_
#define QUORB_PKG_ASTIMPORT_IMPORTER_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/ast/document.h"

namespace quorb::pkg::astimport {

class Importer {
 public:
  // A type reference chain; returns the new outer ref.
  int32_t ImportType(int32_t type_ref, const ast::Document& from, ast::Document& to) const;
  // The same chain with `new_name` on its named type.
  int32_t ImportTypeWithRename(int32_t type_ref, const ast::Document& from, ast::Document& to,
                               std::string_view new_name) const;
  // A value of any kind with everything it contains. The Value itself is
  // not appended to the target's Values; the caller stores it. An unknown
  // kind prints "astimport.Importer.ImportValue: not implemented for
  // ValueKind: <kind>" on standard output and gives (ValueKindUnknown, 0).
  ast::Value ImportValue(const ast::Value& value, const ast::Document& from, ast::Document& to) const;
  // The items of a list value, each appended as a new Value record.
  std::vector<int32_t> ImportListValues(int32_t list_ref, const ast::Document& from, ast::Document& to) const;
  std::vector<int32_t> ImportObjectFields(int32_t object_ref, const ast::Document& from, ast::Document& to) const;
  int32_t ImportArgument(int32_t ref, const ast::Document& from, ast::Document& to) const;
  std::vector<int32_t> ImportArguments(std::span<const int32_t> refs, const ast::Document& from,
                                       ast::Document& to) const;
  int32_t ImportDirective(int32_t ref, const ast::Document& from, ast::Document& to) const;
  int32_t ImportDirectiveWithRename(int32_t ref, std::string_view new_name, const ast::Document& from,
                                    ast::Document& to) const;
  // Variable, type and default value; no directives.
  int32_t ImportVariableDefinition(int32_t ref, const ast::Document& from, ast::Document& to) const;
  // The same with `new_type_name` on the type's named type.
  int32_t ImportVariableDefinitionWithRename(int32_t ref, const ast::Document& from, ast::Document& to,
                                             std::string_view new_type_name) const;
  std::vector<int32_t> ImportVariableDefinitions(std::span<const int32_t> refs, const ast::Document& from,
                                                 ast::Document& to) const;
  // Alias, name and arguments; no directives and no selection set.
  int32_t ImportField(int32_t ref, const ast::Document& from, ast::Document& to) const;

 private:
  int32_t ImportTypeNamed(int32_t type_ref, const ast::Document& from, ast::Document& to, bool rename,
                          std::string_view new_name) const;
  int32_t ImportDirectiveNamed(int32_t ref, bool rename, std::string_view name, const ast::Document& from, ast::Document& to) const;
  int32_t ImportVariableDefinitionNamed(int32_t ref, const ast::Document& from, ast::Document& to, bool rename,
                                        std::string_view new_type_name) const;
};

}  // namespace quorb::pkg::astimport

#endif  // QUORB_PKG_ASTIMPORT_IMPORTER_H_
