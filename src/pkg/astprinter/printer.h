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
// Output. The text is written into a byte buffer that the printer keeps
// from print to print, and handed to the writer in one Write at the end of
// the print, so the writer's error is checked once per print. `Print` returns
// the first error: a missing document gives "document must not be nil", a
// document nested deeper than the walker follows the walker's error, a
// value the document model cannot print its error, a selection set without
// selections kErrEmptySelectionSet (below), and else the writer's; on an
// error the writer gets nothing. The printer does not validate the
// document otherwise: names and values are written as the document holds
// them.
//
// Selection sets. GraphQL has no text for a selection set that selects
// nothing (the parser refuses `{}` as the reference implementation does),
// yet rewrites of a document may leave one: an operation, fragment
// definition or field whose selections were all removed. Such a set prints
// as "{}" and `Print` reports kErrEmptySelectionSet (`PrintString` still
// returns the text), so that no caller passes the text on as a query.
//
// A query in short form that follows a type, interface, enum or input
// object printed without braces (it has no members) gets the keyword
// "query", so that its selection set does not read back as their body.
//
// Thread safety: a `Printer` serves one print at a time; `Print` and
// `PrintString` make their own printer, so any number of threads may call
// them at once on documents that nobody changes meanwhile.
#ifndef QUORB_PKG_ASTPRINTER_PRINTER_H_
#define QUORB_PKG_ASTPRINTER_PRINTER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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

// The error of a print that met a selection set without selections.
inline constexpr std::string_view kErrEmptySelectionSet =
    "empty selection set: GraphQL has no text for a selection set that selects nothing";

// An option changes a printer before it prints.
using Option = std::function<void(Printer&)>;

// The blank option (see above).
void WithSpace(Printer& printer);
// Descriptions of type-system definitions are not written.
void WithSkipDescription(Printer& printer);
// Multi-line text indented with `indent` per level.
Option WithIndent(std::string_view indent);

// The text of a print: appends inline, grows by doubling, and keeps its
// storage from print to print. It is also the writer the document model's
// value, type and description printers append to; that never fails.
class TextBuffer final : public ast::Writer {
 public:
  // Always inlined: most pieces are literals, whose copy then folds to a
  // store or two.
  [[gnu::always_inline]] void Append(std::string_view bytes) {
    const size_t n = bytes.size();
    if (n > cap_ - len_) Grow(n);
    char* dst = data_.get() + len_;
    const char* src = bytes.data();
    // Names and punctuation are short: copied by two overlapping loads,
    // never reading or writing outside either range.
    if (n >= 8 && n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
      std::memcpy(dst, src, n);
    }
    len_ += n;
  }
  [[gnu::always_inline]] void Append(char c) {
    if (len_ == cap_) Grow(1);
    data_[len_++] = c;
  }
  [[gnu::always_inline]] Error Write(std::string_view bytes) override {
    Append(bytes);
    return Error();
  }
  // Length 0, with room allocated.
  void Clear();
  std::string_view View() const { return std::string_view(data_.get(), len_); }

 private:
  void Grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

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

  [[gnu::always_inline]] void write(std::string_view bytes) { buf_->Append(bytes); }
  [[gnu::always_inline]] void write(char c) { buf_->Append(c); }
  void must(Error err);
  // Records kErrEmptySelectionSet unless an error is recorded already.
  void mustHaveSelections();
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
  // The text of the print; also the writer of the document model's value,
  // type and description printers.
  TextBuffer* buf_ = nullptr;
  TextBuffer* out_ = nullptr;
  Error err_;
  std::string_view indent_;
  bool has_indent_ = false;
  std::string_view inputValueDefinitionOpener_;
  std::string_view inputValueDefinitionCloser_;
  // The root definition printed last ends where braces would continue it.
  bool openRootBefore_ = false;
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
  friend std::pair<std::string, Error> PrintString(const ast::Document*, const ast::Document*,
                                                   std::initializer_list<Option>);
  friend void WithSpace(Printer&);
  friend void WithSkipDescription(Printer&);
  friend Option WithIndent(std::string_view);

  std::string indent_;
  bool has_indent_ = false;
  bool space_ = false;
  bool skipDescription_ = false;
  printVisitor visitor_;
  astvisitor::SimpleWalker walker_;
  TextBuffer buf_;  // the text of the last print

  // Prints into buf_; the first error of the print.
  Error PrintToBuffer(const ast::Document* document);
};

// A fresh printer with the options applied in order, then its Print.
Error Print(const ast::Document* document, const ast::Document* definition, ast::Writer& out,
            std::initializer_list<Option> options = {});

// Print into a new text; the text is returned also when the error is set.
std::pair<std::string, Error> PrintString(const ast::Document* document, const ast::Document* definition,
                                          std::initializer_list<Option> options = {});

}  // namespace quorb::pkg::astprinter

#endif  // QUORB_PKG_ASTPRINTER_PRINTER_H_
