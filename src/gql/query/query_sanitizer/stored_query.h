// The query texts kept for analytics, and the variables that go with them.
//
// `ExtractVariables` moves every literal field argument of a parsed
// operation into a generated variable and prints the operation on one line,
// so that requests differing only in literal values share one text.
// `ParseAndExtractVariables` does the same from query text and falls back to
// the text it was given whenever a step fails. `PruneArgumentValues` works
// on the characters alone, without a schema: it drops comments, string
// literals and argument values (the variable definitions' types and
// defaults with them) and collapses white space, leaving the query's shape.
//
// Pruning reads the text one Unicode code point at a time: a byte that is
// not part of valid UTF-8 counts as U+FFFD and is written as U+FFFD, white
// space is Unicode white space, and positions are byte offsets. A backslash
// drops the next character anywhere; a double quote opens or closes a
// string anywhere, also inside a comment; "#" outside a string opens a
// comment that a white-space character ends. Outside argument values the
// first white space of a run is written as one blank (nothing at offset 0);
// after a top-level closing brace, the first white space that differs from
// the text's last character is written as a line feed instead, so that
// operations keep their own lines. Inside parentheses a colon opens an
// argument value, dropped up to the comma (outside brackets) or closing
// parenthesis that ends it.
//
// None of them keeps state between calls; documents come from and go
// back to a process-wide pool. `ExtractVariables` rewrites the document it
// is given, which belongs to the caller. Any thread may call them.
#ifndef QUORB_GQL_QUERY_QUERY_SANITIZER_STORED_QUERY_H_
#define QUORB_GQL_QUERY_QUERY_SANITIZER_STORED_QUERY_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/json_value.h"
#include "pkg/ast/document.h"
#include "pkg/astnormalization/astnormalization.h"

namespace quorb::gql::query::query_sanitizer {

// Gives a document back to the process-wide pool.
struct DocumentRecycler {
  void operator()(pkg::ast::Document* doc) const;
};
using StoredDocument = std::unique_ptr<pkg::ast::Document, DocumentRecycler>;

struct ExtractedVariables {
  // The printed operation; empty when a step failed.
  std::string Text;
  // The variables that go with the text: on success exactly the
  // operation's variables JSON (an object, empty when the JSON is);
  // otherwise the variables given (none when none were). Always none when
  // the caller asked for `Variables::kChecked`.
  std::optional<libs::base::JsonValue> Variables;
};

// What becomes of the variables JSON that extraction writes: decoded into
// `Variables`, or only checked as the decoding would check it (the text is
// the same either way; a caller that does not use the variables skips
// building them).
enum class Variables { kDecoded, kChecked };

// Extracts the literal arguments of `operation` (rewritten in place) into
// variables against the schema's `definition` and prints it with a blank
// inside the braces of non-empty selection sets. A failing step logs a
// warning ("error extracting variables from query", "error unmarshalling
// variables", "error printing normalized query") and gives an empty text.
ExtractedVariables ExtractVariables(pkg::ast::Document* operation, const std::optional<libs::base::JsonValue>& variables,
                                    const pkg::ast::Document& definition, Variables want = Variables::kDecoded);

struct ParsedAndExtracted {
  // Never empty when the query text is not: the extracted text, else the
  // query text unchanged.
  std::string Text;
  // The new document: parsed from the query text (only parsed: nothing is
  // pruned, inlined or normalized beyond the extraction).
  StoredDocument Operation;
  // None on every path with `Variables::kChecked`.
  std::optional<libs::base::JsonValue> Variables;
  // The text is the extraction's: every step ran through and nothing was
  // logged.
  bool Extracted = false;
};

// The most selections a query text may hold for ParseAndExtractVariables:
// the ceiling of the request path's own reading of a query
// (query_normalizer::kMaxExpandedSelections), so that a text the request
// path refuses for its size is not read in full a second time.
inline constexpr size_t kMaxSelections = 100000;

// Parses the query text (with `variables` as the document's variables
// JSON) and extracts its variables. Text that does not parse ("error
// parsing query" at warning level), also text of more than kMaxSelections
// selections, text without an operation holding a selection, and a failed
// extraction give the query text unchanged with the variables given.
ParsedAndExtracted ParseAndExtractVariables(std::string_view query,
                                            const std::optional<libs::base::JsonValue>& variables,
                                            const pkg::ast::Document& definition,
                                            Variables want = Variables::kDecoded);

// The text ParseAndExtractVariables gives for `printed` with
// `Variables::kChecked` when every step runs through, where `printed` is the
// print with astprinter::WithSpace of `operation` (one that ran through),
// worked out from `operation` itself without parsing `printed`; none
// wherever that cannot vouch for the same outcome, and the caller then
// calls ParseAndExtractVariables. Nothing is logged; `operation` is only
// read. It prints `operation` again for its plan (below): a caller that
// keeps the plan of the print calls ExtractedTextOfPlan instead.
std::optional<std::string> ExtractedTextOfPrint(const pkg::ast::Document& operation, std::string_view printed,
                                                const std::optional<libs::base::JsonValue>& variables,
                                                const pkg::ast::Document& definition);

// The print with astprinter::WithSpace of `operation` and, from the same
// walk, what its stored text takes from the document alone under the
// schema's `definition` (pkg::astnormalization::PrintWithPlan); none where
// the plan cannot be made, and the caller prints with the printer.
struct PrintedWithPlan {
  std::string printed;
  pkg::astnormalization::ExtractionPlan plan;
};
std::optional<PrintedWithPlan> PrintWithPlan(const pkg::ast::Document& operation,
                                             const pkg::ast::Document& definition);

// ExtractedTextOfPrint for the print and plan that PrintWithPlan made of
// `operation` under the same `definition`: only the operations' heads are
// worked out for `variables`.
std::optional<std::string> ExtractedTextOfPlan(const pkg::astnormalization::ExtractionPlan& plan,
                                               const pkg::ast::Document& operation, std::string_view printed,
                                               const std::optional<libs::base::JsonValue>& variables,
                                               const pkg::ast::Document& definition);
// The same written into `out`, whose storage is reused: true with the text
// there, false where the above gives none (`out` then holds no text).
bool ExtractedTextOfPlanInto(const pkg::astnormalization::ExtractionPlan& plan, const pkg::ast::Document& operation,
                             std::string_view printed, const std::optional<libs::base::JsonValue>& variables,
                             const pkg::ast::Document& definition, std::string& out);

// The text's shape (see above) and true; the empty text and false when its
// parentheses and braces do not balance (a closing bracket without its
// opener, or openers left open at the end). The empty text gives the empty
// text and true.
std::pair<std::string, bool> PruneArgumentValues(std::string_view text);

// PruneArgumentValues(text).second, without writing the pruned text.
// Reads 64 bytes at a time, 32 per comparison on x86-64 processors with
// AVX2 (chosen once at start-up).
bool ArgumentValuesBalance(std::string_view text);

namespace internal {
// ArgumentValuesBalance without the paths for particular processors: the
// same verdicts, so that tests can hold both to the pruning.
bool ArgumentValuesBalancePortable(std::string_view text);

// The report's text (Report::Error) of a parse of `text` with
// Parser::maxSelections at `ceiling`, where a scan of the text vouches that
// the parse is refused past the ceiling: a first definition of a set of
// fields (aliases maybe, no arguments, directives, fragments or values),
// alone or after "query", "mutation" or "subscription" and a name maybe,
// that reaches ceiling + 1 selections before it ends, written in letters,
// digits, '_', braces, colons, spaces, commas and line feeds up to the
// first byte after its last field. None wherever the scan cannot vouch so:
// the parse then answers.
std::optional<std::string> SelectionCeilingError(std::string_view text, size_t ceiling);
}  // namespace internal

// False where the text PruneArgumentValues gave (`pruned`) is known not to
// parse without parsing it: a pair of its parentheses holds more than
// blanks and commas. Parentheses that hold anything open arguments or
// definitions, each starting with a name and a colon, and pruning drops
// every colon inside parentheses with the value after it (the argument's
// value, the variable's type and default), so ParseAndExtractVariables
// gives such a text back unchanged. True says nothing: the text may or may
// not parse.
bool PrunedTextMayParse(std::string_view pruned);

}  // namespace quorb::gql::query::query_sanitizer

#endif  // QUORB_GQL_QUERY_QUERY_SANITIZER_STORED_QUERY_H_
