// The GraphQL printer: a document of the document model back into text.
//
// The printer follows the document itself: from each root definition down
// through the kinds and child lists of the document's arrays, it writes
// fixed literals, names straight from the document's input bytes, and the
// text of values, types, descriptions and directives. It keeps no text of
// its own and never changes the document.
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
// document nested too deep (below) "nesting deeper than 512 levels", a
// selection set without selections kErrEmptySelectionSet (below), and else
// the writer's; on an error the writer gets nothing. The printer does not
// validate the document otherwise: names and values are written as the
// document holds them.
//
// Depth. The printer recurses once per level of selection sets. It follows
// the walkers' bound (astvisitor's kMaxWalkDepth, 512 levels, counted as
// they count them: the operation or fragment definition, and then each
// selection set and each field or inline fragment that holds one), so that
// a document that a walk accepted prints, and a deeper one (fragment
// inlining and other rewrites can nest deeper than the parser allows; a
// rewritten document can even select its own enclosing set) stops the print
// with the error above, its text written up to there. Values and types
// recurse once per level too, as deep as the document nests them: the
// parser bounds that nesting, rewrites copy parsed values and types, and
// input coercion wraps a value in no more lists than a parsed type nests.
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
  // store or two. The position is read once and written once: a store of
  // text bytes may alias any member, so nothing is read back after it.
  [[gnu::always_inline]] void Append(std::string_view bytes) {
    const size_t n = bytes.size();
    char* dst = pos_;
    if (n > static_cast<size_t>(end_ - dst)) dst = Grow(n);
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
    } else if (n > 16) {
      std::memcpy(dst, src, n);
    } else if (n > 0) {  // 1 to 3 bytes: first, middle and last
      const char first = src[0];
      const char middle = src[n >> 1];
      const char last = src[n - 1];
      dst[0] = first;
      dst[n >> 1] = middle;
      dst[n - 1] = last;
    }
    pos_ = dst + n;
  }
  [[gnu::always_inline]] void Append(char c) {
    char* dst = pos_;
    if (dst == end_) dst = Grow(1);
    *dst = c;
    pos_ = dst + 1;
  }
  // `n` copies of `c`.
  void AppendRepeated(char c, size_t n) {
    char* dst = pos_;
    if (n > static_cast<size_t>(end_ - dst)) dst = Grow(n);
    std::memset(dst, c, n);
    pos_ = dst + n;
  }
  [[gnu::always_inline]] Error Write(std::string_view bytes) override {
    Append(bytes);
    return Error();
  }
  // Block string content that stands between no quotes in the input
  // (ast::AppendValue).
  void AppendFreeBlockString(std::string_view content);
  // Length 0, with room allocated.
  void Clear();
  std::string_view View() const { return std::string_view(data_.get(), static_cast<size_t>(pos_ - data_.get())); }
  size_t Size() const { return static_cast<size_t>(pos_ - data_.get()); }
  // Drops what stands past the first `n` bytes (n <= Size()).
  void Truncate(size_t n) { pos_ = data_.get() + n; }
  // Room for `n` bytes in all, made at once: exactly that much where the
  // buffer has less (not the next doubling of its room, which for a print
  // reserved at about its input's size is up to twice what it takes).
  void Reserve(size_t n) {
    if (n > static_cast<size_t>(end_ - data_.get())) Reallocate(n);
  }

 private:
  // Room for `n` more bytes; the new position.
  [[gnu::noinline]] char* Grow(size_t n);
  // The room made `cap` bytes (at least the text's size), the text kept.
  void Reallocate(size_t cap);

  std::unique_ptr<char[]> data_;
  char* pos_ = nullptr;  // the end of the text
  char* end_ = nullptr;  // the end of the room
};

class Printer {
 public:
  Printer() = default;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Prints the document to the writer with this printer's options; the
  // definition is accepted and not used. Returns the print's error, else
  // the writer's.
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
