// Normalization of GraphQL operations and schema documents.
//
// Design. An `OperationNormalizer` rewrites a parsed operation document in
// place, against its schema document, with a fixed pipeline of two to four
// walkers chosen once by its options:
//   1. include/skip with literal conditions resolved (and, optionally,
//      fragment spreads inlined);
//   2. optionally, literal field arguments turned into variables;
//   3. the selection rules: self-aliases dropped, inline fragments that add
//      nothing spliced into their parent, fields of one response name with
//      equal arguments and directives merged, equal leaf fields
//      deduplicated (and, optionally, fragment definitions and unused
//      variable definitions removed);
//   4. optionally, the variables JSON coerced to the declared list types,
//      completed with variable and argument defaults and input-field
//      defaults.
// Each walker goes over the whole document before the next starts; the
// pipeline stops after the first walker that leaves an error in the report
// (errors already there count too).
//
// Documents whose selections are shared between places (fragment inlining
// copies selection refs, not nodes) are handled as such: no rule changes a
// node in one place through a node it shares with another, and before any
// walk the size the selections expand to is bounded, so that a document of
// nested shared fragments fails at once instead of being walked in
// exponential time. Every rule over a selection set settles in one pass.
//
// `ExtractVariables` turns an operation into its value-free form: literal
// field arguments become generated variables ($a, $b, ... $z, $aa, ...)
// whose values, together with variable and argument defaults, move into
// the variables JSON of the document's input.
//
// Ownership and threads: a normalizer is built once and serves one call at
// a time; pools hand one to each request. The schema document is only read
// and may be shared by any number of calls at once. After warm-up a call on
// a normalizer without options allocates nothing. No exception leaves this
// package: failures, also a document that outgrows the 32-bit offsets of
// the document model, end in the report.
#ifndef QUORB_PKG_ASTNORMALIZATION_ASTNORMALIZATION_H_
#define QUORB_PKG_ASTNORMALIZATION_ASTNORMALIZATION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "pkg/ast/document.h"
#include "pkg/astvisitor/definition_fields.h"
#include "pkg/astvisitor/selection_walk.h"
#include "pkg/astvisitor/walker.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::astnormalization {

namespace internal {
class Rule;
class VariablesExtractionVisitor;
class ExpansionCheck;
struct ExtractionState;
struct SelectionRulesWalk;
}  // namespace internal

struct options {
  bool fragmentSpreadInline = false;
  bool removeFragmentDefinitions = false;
  bool extractVariables = false;
  bool removeUnusedVariables = false;
  bool normalizeDefinition = false;
};

using Option = std::function<void(options&)>;

// One option function per flag.
Option WithInlineFragmentSpreads();
Option WithRemoveFragmentDefinitions();
Option WithExtractVariables();
Option WithRemoveUnusedVariables();
Option WithNormalizeDefinition();

// The selections of one document may expand (shared selection sets and, when
// spreads are followed, fragments counted wherever they are used) to at most
// this many selections, or this many per selection record when that is more.
inline constexpr uint64_t kMinExpansionLimit = uint64_t{1} << 20;
inline constexpr uint64_t kExpansionPerSelection = 16;

// Folds type extensions into their definitions and supplies a schema
// definition from the conventional root type names when a schema document
// lacks one.
class DefinitionNormalizer {
 public:
  DefinitionNormalizer();
  ~DefinitionNormalizer();
  DefinitionNormalizer(const DefinitionNormalizer&) = delete;
  DefinitionNormalizer& operator=(const DefinitionNormalizer&) = delete;

  void NormalizeDefinition(ast::Document* definition, operationreport::Report* report);

 private:
  std::unique_ptr<astvisitor::Walker> walker_;
  std::vector<std::unique_ptr<internal::Rule>> rules_;
};

std::unique_ptr<DefinitionNormalizer> NewDefinitionNormalizer();

class OperationNormalizer {
 public:
  explicit OperationNormalizer(std::initializer_list<Option> opts = {});
  explicit OperationNormalizer(const std::vector<Option>& opts);
  ~OperationNormalizer();
  OperationNormalizer(const OperationNormalizer&) = delete;
  OperationNormalizer& operator=(const OperationNormalizer&) = delete;

  // Rewrites `operation` against `definition`; problems go into `report`.
  void NormalizeOperation(ast::Document* operation, ast::Document* definition, operationreport::Report* report);
  // The same; with extraction on, literal arguments are extracted only in
  // the operation of that name (every operation for an empty name) from now
  // on, until the next call of this function.
  void NormalizeNamedOperation(ast::Document* operation, ast::Document* definition, std::string_view operation_name,
                               operationreport::Report* report);
  // NormalizeOperation for an operation whose caller has measured its
  // selections already, shared sets counted at each place (as
  // `ExpansionCheck` counts them), and found fewer than kMinExpansionLimit:
  // the measure that guards the walks against shared sets is not taken
  // again. The query parser's fragment inlining keeps at most 100,000.
  // With `walked`, the caller vouches that the lean selection walk
  // (astvisitor/selection_walk.h) against `definition` goes over
  // `operation` to its end without a fallback: that walk is not taken
  // again.
  void NormalizeMeasuredOperation(ast::Document* operation, ast::Document* definition,
                                  operationreport::Report* report, bool walked = false);
  // NormalizeOperation with every walk made by the walker (tests compare
  // the two).
  void NormalizeOperationWithWalker(ast::Document* operation, ast::Document* definition,
                                    operationreport::Report* report);

  // The walkers of the pipeline, in order (for inspection).
  size_t WalkerCount() const { return operationWalkers_.size(); }
  const options& Options() const { return options_; }
  bool HasVariablesExtraction() const { return variablesExtraction_ != nullptr; }
  bool HasDefinitionNormalizer() const { return definitionNormalizer_ != nullptr; }


 private:
  void setupOperationWalkers();
  void run(ast::Document* operation, ast::Document* definition, operationreport::Report* report,
           bool measured = false, bool walked = false);
  // Whether the first walk (the @include/@skip rule alone) would leave the
  // document and the report as they are: no directive of the document is
  // named "include" or "skip", and the lean selection walk meets nothing the
  // walker would report. That walk records the fields it finds in the
  // document, for the selection rules' walk after it; with `walked` it is
  // known to meet nothing (see NormalizeMeasuredOperation) and not taken.
  bool firstWalkIsIdle(ast::Document& operation, const ast::Document* definition, bool walked);

  std::vector<std::unique_ptr<astvisitor::Walker>> operationWalkers_;
  internal::VariablesExtractionVisitor* variablesExtraction_ = nullptr;
  options options_;
  std::unique_ptr<DefinitionNormalizer> definitionNormalizer_;
  std::vector<std::unique_ptr<internal::Rule>> rules_;
  std::unique_ptr<internal::ExpansionCheck> expansion_;
  std::unique_ptr<internal::ExtractionState> extraction_;
  astvisitor::DefinitionFields fields_;
  std::vector<astvisitor::SelectionFrame> frames_;
  // The selection rules' walker, its rules in rules_, and the state of
  // their walk without the walker.
  size_t selectionWalker_ = 0;
  size_t selectionRulesFirst_ = 0;
  size_t selectionRulesCount_ = 0;
  std::unique_ptr<internal::SelectionRulesWalk> selectionWalk_;
  bool lean_ = true;  // false: every walk with the walker
};

// Same as OperationNormalizer(opts).
std::unique_ptr<OperationNormalizer> NewWithOpts(std::initializer_list<Option> opts = {});

// Extracts the literal field arguments and defaults of every operation of
// `operation` into variables (the document's Input.Variables); problems go
// into `report`, and a caller discards the result when it holds any. The
// generated names grow with the number of literals: once they would add
// more than a bound proportional to the query, extraction stops with an
// internal error. Each thread keeps its own extraction walker.
void ExtractVariables(ast::Document* operation, ast::Document* definition, operationreport::Report* report);

// The text that ExtractVariables and then a print with a blank inside the
// braces of selection sets (astprinter::WithSpace) give for the document
// parsed from `printed`, itself such a print of `operation`, with
// `variables` (null, or a null or object value) as that document's variables
// JSON (MarshalJson's text of the object; none for null), worked out
// from `operation` alone: true with the text in `out`. `operation` is only
// read; `printed_length` is the length of that print, which bounds the
// generated names. False (and `out` unspecified) wherever the three steps
// would report a problem or end otherwise than with a text, and wherever the
// document holds what this reading does not take on (anything but
// operations, fragment spreads, lists whose print repeats an entry, flags
// that disagree with their lists, nesting near the parser's bound): the
// caller then parses `printed` and extracts from that. Each thread keeps
// its own buffers.
bool PrintExtractedVariables(const ast::Document& operation, const ast::Document& definition,
                             const libs::base::JsonValue* variables, size_t printed_length, std::string& out);

}  // namespace quorb::pkg::astnormalization

#endif  // QUORB_PKG_ASTNORMALIZATION_ASTNORMALIZATION_H_
