/*
 * Normalizes an operation through a chain of walks in a set order: spread inlining and
 * @include/@skip, variable extraction, selection rules, variable values. The two variable walks
 * exist only when extraction is asked for. The constructor turns the options into walkers and
 * rules once; the entry points all end in run, which may first normalize the definition and
 * measure the expansion, and then skips or replaces walks that a cheaper pass can settle. The
 * first step that leaves an error ends the run, with the operation possibly part rewritten.
 * Walkers and scratch state are reused, so a normalizer handles one call at a time.
 */
#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/extraction.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization {

Option WithInlineFragmentSpreads() {
  return [](options& o) { o.fragmentSpreadInline = true; };
}
Option WithRemoveFragmentDefinitions() {
  return [](options& o) { o.removeFragmentDefinitions = true; };
}
Option WithExtractVariables() {
  return [](options& o) { o.extractVariables = true; };
}
Option WithRemoveUnusedVariables() {
  return [](options& o) { o.removeUnusedVariables = true; };
}
Option WithNormalizeDefinition() {
  return [](options& o) { o.normalizeDefinition = true; };
}

OperationNormalizer::OperationNormalizer(std::initializer_list<Option> opts)
    : OperationNormalizer(std::vector<Option>(opts)) {}

OperationNormalizer::OperationNormalizer(const std::vector<Option>& opts)
    : expansion_(std::make_unique<internal::ExpansionCheck>()),
      extraction_(std::make_unique<internal::ExtractionState>()),
      selectionWalk_(std::make_unique<internal::SelectionRulesWalk>()) {
  // The options must be complete before setupOperationWalkers, which reads them to choose walks
  // and rules. An empty Option is passed over.
  options o;
  for (const Option& opt : opts) {
    if (opt) opt(o);
  }
  options_ = o;
  setupOperationWalkers();
  if (options_.normalizeDefinition) definitionNormalizer_ = std::make_unique<DefinitionNormalizer>();
}

OperationNormalizer::~OperationNormalizer() = default;

void OperationNormalizer::setupOperationWalkers() {
  operationWalkers_.clear();
  operationWalkers_.reserve(4);
  rules_.clear();

  // Must stay at index 0: run asks firstWalkIsIdle about that walk, and the answer covers just the
  // rules registered here.
  auto first = std::make_unique<astvisitor::Walker>(48);
  if (options_.fragmentSpreadInline) internal::fragmentSpreadInline(first.get(), rules_);
  internal::directiveIncludeSkip(first.get(), rules_);
  operationWalkers_.push_back(std::move(first));

  if (options_.extractVariables) {
    auto extraction = std::make_unique<astvisitor::Walker>(48);
    // The later variable walk has a session of its own on the same state, so it starts from the
    // variables as the walks before it left them.
    internal::variablesSessionEnter(extraction.get(), rules_, extraction_.get());
    variablesExtraction_ = internal::extractVariables(extraction.get(), rules_, extraction_.get());
    internal::variablesSessionLeave(extraction.get(), rules_, extraction_.get());
    operationWalkers_.push_back(std::move(extraction));
  }

  auto selections = std::make_unique<astvisitor::Walker>(48);
  // The walker's index (1 without extraction, 2 with it) and its slice of rules_ let run hand the
  // same rules to the lean walk. Rules of another walker must not be pushed before the count is
  // taken.
  selectionWalker_ = operationWalkers_.size();
  selectionRulesFirst_ = rules_.size();
  internal::removeSelfAliasing(selections.get(), rules_);
  internal::mergeInlineFragments(selections.get(), rules_);
  internal::mergeFieldSelections(selections.get(), rules_);
  internal::deduplicateFields(selections.get(), rules_);
  if (options_.removeFragmentDefinitions) internal::removeFragmentDefinitions(selections.get(), rules_);
  if (options_.removeUnusedVariables) internal::deleteUnusedVariables(selections.get(), rules_);
  // The shortcut in run for a settled document asks for a count of exactly 4, so an optional rule
  // in this walk turns it off.
  selectionRulesCount_ = rules_.size() - selectionRulesFirst_;
  operationWalkers_.push_back(std::move(selections));

  if (options_.extractVariables) {
    auto values = std::make_unique<astvisitor::Walker>(48);
    internal::variablesSessionEnter(values.get(), rules_, extraction_.get());
    internal::inputCoercionForList(values.get(), rules_, extraction_.get());
    internal::extractVariablesDefaultValue(values.get(), rules_, extraction_.get());
    internal::injectInputFieldDefaults(values.get(), rules_, extraction_.get());
    internal::variablesSessionLeave(values.get(), rules_, extraction_.get());
    operationWalkers_.push_back(std::move(values));
  }
}

void OperationNormalizer::NormalizeOperation(ast::Document* operation, ast::Document* definition,
                                             operationreport::Report* report) {
  run(operation, definition, report);
}

void OperationNormalizer::NormalizeMeasuredOperation(ast::Document* operation, ast::Document* definition,
                                                     operationreport::Report* report, bool walked,
                                                     bool settled, const SetRuleNeeds* needs) {
  // Passing true for measured skips the expansion check, so the caller must have made it. walked
  // claims that a typed walk over the selections completes, settled that the selection rules would
  // change nothing; run relies on both.
  run(operation, definition, report, true, walked, settled, needs);
}

void OperationNormalizer::NormalizeOperationWithWalker(ast::Document* operation, ast::Document* definition,
                                                       operationreport::Report* report) {
  // Turns the shortcuts off, so that each walk goes through its walker. run catches
  // std::exception, so the flag is restored after such a failure too.
  lean_ = false;
  run(operation, definition, report);
  lean_ = true;
}

void OperationNormalizer::NormalizeNamedOperation(ast::Document* operation, ast::Document* definition,
                                                  std::string_view operation_name, operationreport::Report* report) {
  // Without extraction there is no visitor to tell, and the name has no effect.
  if (variablesExtraction_ != nullptr) internal::SetOperationName(variablesExtraction_, operation_name);
  run(operation, definition, report);
}

void OperationNormalizer::run(ast::Document* operation, ast::Document* definition, operationreport::Report* report,
                              bool measured, bool walked, bool settled, const SetRuleNeeds* needs) {
  operationreport::Report own;
  if (report == nullptr) report = &own;
  try {
    if (options_.normalizeDefinition) {
      if (definitionNormalizer_) definitionNormalizer_->NormalizeDefinition(definition, report);
      if (report->HasErrors()) return;
    }
    if (operation != nullptr && !measured) {
      // Shared selections (and, when spreads are inlined, fragments) are
      // measured before any walk: a document that expands too far fails
      // here instead of being walked for an exponential time.
      const uint64_t limit = internal::ExpansionLimit(*operation);
      // Spreads are followed only if they will be inlined; otherwise each stays one selection.
      // Only the size is judged here: a cycle is refused by the inlining rule when the first walk
      // enters the document.
      const auto measured = expansion_->Measure(*operation, options_.fragmentSpreadInline, limit);
      if (measured.too_large) {
        report->AddExternalError(operationreport::ExternalError{
            fmt::format("selections expand to more than {} selections", limit), {}, {}});
        return;
      }
    }
    // Whether the vouched walk still holds for the selection rules: no
    // walk before them changed the document.
    bool vouched = walked;
    for (size_t i = 0; i < operationWalkers_.size(); ++i) {
      const bool passed_over =
          lean_ && i == 0 && operation != nullptr && firstWalkIsIdle(*operation, definition, walked);
      // A walk that ran may have changed the document, so the caller's claim lapses. With
      // extraction, walk 1 runs before the selection rules at index 2; the claim therefore
      // survives only without extraction and with walk 0 passed over.
      if (!passed_over && i != selectionWalker_) vouched = false;
      // Vouched and settled, with the four rules of the lean walk, that
      // walk would be untyped, meet no error and change nothing.
      const bool settled_walk = vouched && settled && selectionRulesCount_ == 4 && operation != nullptr &&
                                definition != nullptr && operation->InlineFragments.empty();
      // A settled document is finished without any walk. Otherwise the lean walk is tried, and a
      // false from it leaves the work to the full walker below.
      const bool walked_lean =
          !passed_over && lean_ && i == selectionWalker_ &&
          (settled_walk || internal::WalkSelectionRules(rules_, selectionRulesFirst_, selectionRulesCount_, operation,
                                                        definition, report, *selectionWalk_, vouched, needs));
      if (!passed_over && !walked_lean) operationWalkers_[i]->Walk(operation, definition, report);
      // Later walks must not build on a failed one. An error the caller's report held on entry
      // also ends the run here, after the first walk.
      if (report->HasErrors()) return;
    }
  } catch (const std::exception& e) {
    // Text past the document model's 32-bit offsets, or no memory: the
    // operation is left as far as it got and the caller sees the error.
    report->AddInternalError(libs::pkgerrors::Errorf("normalize operation: {}", e.what()));
  }
}

namespace {

// Meets the selections and does nothing.
struct NoVisit {
  bool EnterOperation(int32_t) { return true; }
  bool EnterField(int32_t, ast::Node, int32_t) { return true; }
  bool EnterInlineFragment(int32_t) { return true; }
  bool EnterFragmentSpread(int32_t, int32_t, size_t, ast::Node) { return true; }
};

// Whether a directive's name is include or skip: the length first, then
// the bytes as a compare of known size, which the compiler writes out (a
// view's == with a literal calls memcmp for every name of its length).
bool IsIncludeOrSkip(std::string_view name) {
  return (name.size() == 7 && std::memcmp(name.data(), "include", 7) == 0) ||
         (name.size() == 4 && std::memcmp(name.data(), "skip", 4) == 0);
}

}  // namespace

bool OperationNormalizer::firstWalkIsIdle(ast::Document& operation, const ast::Document* definition, bool walked) {
  // With spreads to inline, the first walk does more than @include/@skip.
  if (options_.fragmentSpreadInline || definition == nullptr) return false;
  // Looks at all directives the document stores, wherever they stand: a single @skip is enough to
  // have the walker run.
  for (size_t i = 0; i < operation.Directives.size(); ++i) {
    const std::string_view name = operation.DirectiveNameBytes(static_cast<int32_t>(i));
    if (IsIncludeOrSkip(name)) return false;
  }
  if (walked) return true;
  NoVisit visit;
  // The skipped walker would also have failed on selections that cannot be walked with types, so
  // that is tested here. A result other than kDone sends the document to the full walker.
  return astvisitor::WalkSelections(operation, *definition, fields_, frames_, visit, &operation) ==
         astvisitor::SelectionWalkResult::kDone;
}

std::unique_ptr<OperationNormalizer> NewWithOpts(std::initializer_list<Option> opts) {
  return std::make_unique<OperationNormalizer>(opts);
}

}  // namespace quorb::pkg::astnormalization
