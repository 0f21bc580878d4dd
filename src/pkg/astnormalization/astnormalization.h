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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// What a walk before the normalizer learned of the selection sets of an
// operation document, for the set rules' walk (NormalizeMeasuredOperation):
// one byte per selection set, by ref, of these bits.
// - kSetRulesOwn: the set rules may change the set's own list: it lists an
//   inline fragment or a spread, a field aliased to its own name, or two
//   fields of equal names and equal aliases (SetRulesMayChange), or a field
//   the walk did not find with a known type;
// - kSetRulesBelow: kSetRulesOwn holds for the set or for a set reached
//   below it (through fields and inline fragments).
// A set without a byte (a set made after the walk) counts as both.
inline constexpr uint8_t kSetRulesOwn = 1;
inline constexpr uint8_t kSetRulesBelow = 2;
using SetRuleNeeds = std::vector<uint8_t>;

// Whether the set rules may change a set listing `selections`: see
// kSetRulesOwn. Only the names and aliases are compared: fields of one
// name and alias whose arguments or directives differ count too.
// `scratch` is the call's own.
bool SetRulesMayChange(const ast::Document& doc, std::span<const int32_t> selections,
                       std::vector<uint64_t>& scratch);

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
  // again. With `settled` as well, the caller vouches that no selection
  // set of `operation` holds an inline fragment or a spread, a field
  // aliased to its own name, or two fields of equal names and equal
  // aliases: the selection rules would change nothing, and their walk is
  // not taken when no walk before it ran. With `walked` and `needs` (see
  // SetRuleNeeds), the caller vouches for those bits: when no walk before
  // the set rules ran, their walk goes only where a set may change, runs
  // the rules only on sets that may, and leaves out a set below which
  // nothing may, unless an inline fragment spliced into a set above it
  // (its fields then are selected on another type and are typed again).
  void NormalizeMeasuredOperation(ast::Document* operation, ast::Document* definition,
                                  operationreport::Report* report, bool walked = false, bool settled = false,
                                  const SetRuleNeeds* needs = nullptr);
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
           bool measured = false, bool walked = false, bool settled = false,
           const SetRuleNeeds* needs = nullptr);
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

// What the stored text of a document takes from the document alone, made
// in the walk that prints it (PrintWithPlan): the extraction's rewrite of
// each operation's selection set (which never reads the variables JSON),
// kept as the stretches where it differs from the print, and the variables
// it generates. Only the operations' heads depend on the variables given
// (list coercion, moved defaults, non-null types). A plan refers to nodes
// of its document and of its schema document by ref: it serves only with
// both, and with the print it was made with. Immutable once made; any
// number of threads may read it.
struct ExtractionPlan {
  // A variable the rewrite generates: its name is `letter` written
  // `length` times; its type is a type of the schema; its value is
  // `value` of the document, or of the schema for an argument's default.
  struct Generated {
    ast::Value value;
    int32_t type = -1;
    uint32_t length = 0;
    char letter = 'a';
    bool of_schema = false;
  };
  // The print's bytes [print_begin, print_end) read in the rewrite as
  // rewrite[text_begin, text_end) with the names of `holes` up to
  // holes_end (from the previous edit's) inserted.
  struct Edit {
    uint32_t print_begin = 0;
    uint32_t print_end = 0;
    uint32_t text_begin = 0;
    uint32_t text_end = 0;
    uint32_t holes_end = 0;
  };
  // A generated name written at `at` in `rewrite`.
  struct Hole {
    uint32_t at = 0;
    uint32_t length = 0;
    char letter = 'a';
  };
  // The print's bytes [begin, end) hold a field's alias (the name before
  // its ": ").
  struct Alias {
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  struct Operation {
    int32_t ref = -1;
    // The selection set in the print.
    uint32_t body_begin = 0;
    uint32_t body_end = 0;
    // The rewritten selection set's length.
    uint64_t body_length = 0;
    uint32_t edits_end = 0;      // into `edits`, from the previous operation's
    uint32_t generated_end = 0;  // into `generated`, likewise
    uint32_t non_null_end = 0;   // into `non_null`, likewise
    // The variable definitions in the print, from their "(" to the end of
    // the last one (before ") "), and the operation's directives.
    uint32_t variables_begin = 0;
    uint32_t variables_end = 0;
    uint32_t directives_begin = 0;
    uint32_t directives_end = 0;
    // No variable definition has a default: the head writes them as the
    // print does (and the rules at them read only the variables given).
    bool variables_plain = false;
  };

  // The lists, all in one block of storage that the plan owns.
  std::span<const Operation> operations;
  std::span<const Edit> edits;
  std::span<const Hole> holes;
  // Every alias printed, in the print's order.
  std::span<const Alias> aliases;
  std::string_view rewrite;
  std::span<const Generated> generated;
  // Per operation, sorted: the names of variables that non-null places use
  // (views into the document's input).
  std::span<const std::string_view> non_null;
  // The values of generated variables go into the variables JSON (more
  // than one operation: a later operation's head reads them).
  bool render_values = false;

  size_t RetainedBytes() const { return sizeof(*this) + bytes_; }

 private:
  friend bool PrintWithPlan(const ast::Document&, const ast::Document&, std::string&, ExtractionPlan&);
  std::unique_ptr<std::byte[]> storage_;
  size_t bytes_ = 0;
};

// Prints `operation` into `printed` as astprinter's PrintString with
// WithSpace does, and in the same walk makes its plan for `definition` (the
// schema document). False wherever the plan cannot vouch for the
// extraction's outcome without the variables (PrintExtractedVariables
// below), with `printed` and `plan` unspecified: the caller prints with the
// printer and takes the long way for the stored text. Each thread keeps
// its own buffers.
bool PrintWithPlan(const ast::Document& operation, const ast::Document& definition, std::string& printed,
                   ExtractionPlan& plan);

// The text that ExtractVariables and then a print with a blank inside the
// braces of selection sets (astprinter::WithSpace) give for the document
// parsed from `printed`, the print of `operation` that PrintWithPlan made
// with `plan`, with `variables` (null, or a null or object value) as that
// document's variables JSON (MarshalJson's text of the object; none for
// null), worked out from the plan and `operation` alone: true with the
// text in `out`. `operation` is only read. False (and `out` unspecified)
// wherever the three steps would report a problem or end otherwise than
// with a text: the caller then parses `printed` and extracts from that.
// Each thread keeps its own buffers.
bool PrintExtractedVariables(const ExtractionPlan& plan, std::string_view printed, const ast::Document& operation,
                             const ast::Document& definition, const libs::base::JsonValue* variables,
                             std::string& out);

}  // namespace quorb::pkg::astnormalization

#endif  // QUORB_PKG_ASTNORMALIZATION_ASTNORMALIZATION_H_
