// The GraphQL printer: a document of the document model back into text.
//
// The printer walks the document with the simple walker (astvisitor) and
// writes, node by node, fixed literals, names straight from the document's
// input bytes, and the text of the document's own value, type, argument and
// description printers. It keeps no text of its own and never changes the
// document.
//
// Modes. Without an indentation (the default, and what the system uses) the
// text is one line unless a string value or description carries line breaks;
// `WithSpace` adds a blank inside the braces of non-empty selection sets and
// in a few other places. `WithIndent` switches to multi-line text with the
// given indentation unit. `WithSkipDescription` leaves out the descriptions
// of type-system definitions.
//
// Besides the node kinds themselves the printer writes the directives of
// fragment spreads and fragment definitions, the interfaces that interfaces
// and type extensions implement, and `repeatable` on directive definitions,
// so that what it prints parses back to the same document.
//
// Errors. The first error of the writer is kept and every later write of the
// print is skipped; `Print` returns it. A missing document gives "document
// must not be nil"; a document nested deeper than the walker follows gives
// the walker's error. The printer does not validate the document: names and
// values are written as the document holds them.
//
// Thread safety: a `Printer` serves one print at a time; `Print` and
// `PrintString` make their own printer, so any number of threads may call
// them at once on documents that nobody changes meanwhile.
#ifndef QUORB_PKG_ASTPRINTER_PRINTER_H_
#define QUORB_PKG_ASTPRINTER_PRINTER_H_

#include <functional>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/ast/writer.h"
#include "pkg/astvisitor/simple_walker.h"
#include "pkg/astvisitor/visitor.h"

namespace quorb::pkg::astprinter {

class Printer;

// An option changes a printer before it prints.
using Option = std::function<void(Printer&)>;

// The blank option (see above).
void WithSpace(Printer& printer);
// Descriptions of type-system definitions are not written.
void WithSkipDescription(Printer& printer);
// Multi-line text indented with `indent` per level.
Option WithIndent(std::string_view indent);

// The callbacks and output state of one print.
class printVisitor final : public astvisitor::AllNodesVisitor {
 public:
  astvisitor::SimpleWalker* SimpleWalker = nullptr;

#define QUORB_ASTPRINTER_METHODS(Stem, List, PARAMS, ARGS) \
  void Enter##Stem PARAMS override;                        \
  void Leave##Stem PARAMS override;
  QUORB_ASTVISITOR_KINDS(QUORB_ASTPRINTER_METHODS)
#undef QUORB_ASTPRINTER_METHODS

 private:
  friend class Printer;

  void write(std::string_view bytes);
  void must(Error err);
  void writeIndented(std::string_view bytes);
  int indentationDepth() const;
  void writeRootSeparator(ast::Node node);
  void writeFieldType(int field_definition);
  void writeDescription(const ast::Description& description, bool nested);
  // A top-level description (and a line break after it where
  // `break_after_description`), then the keyword and the name.
  void writeDefinitionHead(const ast::Description& description, bool break_after_description,
                           std::string_view keyword, ast::ByteSliceReference name);
  // The description of a field, argument, input field or enum value on its
  // own indented lines, when it has one.
  void writeNestedDescription(const ast::Description& description);
  // "{" and "}" of a block of definitions: a line break inside the braces in
  // multi-line mode, a blank with the blank option.
  void openBlock();
  void closeBlock();
  void leaveSchema(const ast::SchemaDefinition& schema, ast::Node node);
  void enterImplementingType(std::string_view keyword, const ast::Description& description,
                             ast::ByteSliceReference name, const ast::TypeList& interfaces);
  template <class Definition>
  void enterNamedType(std::string_view keyword, const Definition& def);
  void enterInputObject(std::string_view keyword, const ast::InputObjectTypeDefinition& def);
  // " implements A & B " after a type's name; nothing without interfaces.
  void writeImplements(const ast::TypeList& interfaces);
  // The directives that the walker does not visit (fragment spreads and
  // fragment definitions): " @a @b" after a spread, "@a @b " after a
  // definition's type condition.
  void writeUnwalkedDirectives(const ast::DirectiveList& directives, bool blank_before);
  ast::Node parent() const;
  // The variable definitions of the operation that stands `from_end`
  // entries from the end of the walker's ancestors; empty when it is none.
  std::span<const int32_t> operationVariables(size_t from_end) const;
  bool selectionsFollow(ast::SelectionKind kind, int ref, ast::Node set) const;
  bool multiline() const { return has_indent_; }

  const ast::Document* document_ = nullptr;
  ast::Writer* out_ = nullptr;
  Error err_;
  std::string_view indent_;
  bool has_indent_ = false;
  std::string_view inputValueDefinitionOpener_;
  std::string_view inputValueDefinitionCloser_;
  bool isFirstDirectiveLocation_ = false;
  bool isRepeatable_ = false;
  bool skipDescription_ = false;
  bool space_ = false;
};

class Printer {
 public:
  // The walker's ancestor list gets room for the nesting of usual queries.
  Printer() { walker_.Ancestors.reserve(48); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Prints the document to the writer with this printer's options; the
  // definition is accepted and not used. Returns the walk's error, else the
  // first write error.
  Error Print(const ast::Document* document, const ast::Document* definition, ast::Writer& out);

 private:
  friend void WithSpace(Printer&);
  friend void WithSkipDescription(Printer&);
  friend Option WithIndent(std::string_view);

  std::string indent_;
  bool has_indent_ = false;
  bool space_ = false;
  bool skipDescription_ = false;
  printVisitor visitor_;
  astvisitor::SimpleWalker walker_;
};

// A fresh printer with the options applied in order, then its Print.
Error Print(const ast::Document* document, const ast::Document* definition, ast::Writer& out,
            std::initializer_list<Option> options = {});

// Print into a new text; the text is returned also when the error is set.
std::pair<std::string, Error> PrintString(const ast::Document* document, const ast::Document* definition,
                                          std::initializer_list<Option> options = {});

}  // namespace quorb::pkg::astprinter

#endif  // QUORB_PKG_ASTPRINTER_PRINTER_H_
