#include "gql/query/query_sanitizer/query_sanitizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "gql/query/query_sanitizer/field_kinds.h"
#include "gql/query/query_sanitizer/walk_selections_inl.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::query::query_sanitizer {

namespace ast = pkg::ast;
using internal::HasFieldDefinitions;

namespace {

constexpr std::string_view kQueryPrefix = "query.";
constexpr std::string_view kMutationPrefix = "mutation.";

}  // namespace

OperationSanitizer::OperationSanitizer() : walker_(48) {
  walker_.RegisterEnterFieldVisitor(this);
  walker_.RegisterLeaveFieldVisitor(this);
  walker_.RegisterLeaveInlineFragmentVisitor(this);
  walker_.RegisterLeaveSelectionSetVisitor(this);
}

std::optional<std::vector<gqltypes::Path>> OperationSanitizer::Run(ast::Document* definition,
                                                                   ast::Document* operation,
                                                                   pkg::operationreport::Report* report) {
  if (report == nullptr) {
    own_report_.Reset();
    report = &own_report_;
  }
  if (definition == nullptr) {
    report->AddInternalError(libs::pkgerrors::New("definition is nil. Aborting sanitation"));
    return std::nullopt;
  }
  if (operation == nullptr) {
    report->AddInternalError(libs::pkgerrors::New("operation is nil. Aborting sanitation"));
    return std::nullopt;
  }
  operation_ = operation;
  definition_ = definition;
  pruned_.clear();
  spreads_.clear();
  spreadsHold_ = false;
  settled_ = false;
  needsHold_ = false;
  needs_.assign(operation->SelectionSets.size(),
                pkg::astnormalization::kSetRulesOwn | pkg::astnormalization::kSetRulesBelow);
  removed_any_ = false;
  over_ = false;
  removed_.assign(operation->Selections.size(), 0);
  dirty_.assign(operation->SelectionSets.size(), 0);
  argumentsBefore_ = operation->Arguments.size();
  if (!lean_ || !walkSelections(report)) walker_.Walk(operation, definition, report);
  operation_ = nullptr;
  definition_ = nullptr;
  return std::move(pruned_);
}

std::optional<std::vector<gqltypes::Path>> OperationSanitizer::RunWithWalker(ast::Document* definition,
                                                                             ast::Document* operation,
                                                                             pkg::operationreport::Report* report) {
  lean_ = false;
  auto pruned = Run(definition, operation, report);
  lean_ = true;
  return pruned;
}

void OperationSanitizer::EnterField(int ref) {
  const std::string_view name = operation_->FieldNameBytes(ref);
  if (name == "__typename") return;
  const ast::Node enclosing = walker_.EnclosingTypeDefinition;
  if (HasFieldDefinitions(enclosing.Kind) && definition_->NodeFieldDefinitionByName(enclosing, name).second) return;

  if (walker_.Ancestors.empty()) {
    auto [printed, err] = pkg::astprinter::PrintString(operation_, definition_, {pkg::astprinter::WithSpace});
    libs::log::Event event = libs::log::Error(libs::log::kLimited);
    event.Str("request", printed).Str("current field", name);
    if (err) event.Str("printer error", err.Text());
    event.Msg("ancestors are empty.");
    walker_.StopWithInternalErr(libs::pkgerrors::New("s.Ancestors slice is empty, though ancestors are expected"));
    return;
  }
  const ast::Node parent = walker_.Ancestors.back();
  if (parent.Kind != ast::NodeKindSelectionSet) {
    walker_.StopWithInternalErr(
        libs::pkgerrors::New("last ancestor type does not match the expected: ast.NodeKindSelectionSet"));
    return;
  }
  Prune(ref, parent.Ref, walker_.SelectionsBefore.size(), walker_.Path);
  walker_.SkipNode();
}

void OperationSanitizer::Prune(int32_t ref, int32_t set, size_t position, const ast::Path& at) {
  MarkForRemoval(set, position, ast::SelectionKindField, ref);
  std::string text = at.DotDelimitedString();
  text.push_back('.');
  text.append(operation_->FieldAliasOrNameBytes(ref));
  std::string_view path = text;
  if (path.starts_with(kQueryPrefix)) path.remove_prefix(kQueryPrefix.size());
  if (path.starts_with(kMutationPrefix)) path.remove_prefix(kMutationPrefix.size());
  pruned_.push_back(gqltypes::MakePath(path));
}

void OperationSanitizer::LeaveField(int ref) {
  const ast::Field& field = operation_->Fields[ref];
  if (!field.HasSelections || walker_.Ancestors.empty()) return;
  const ast::Node parent = walker_.Ancestors.back();
  if (parent.Kind != ast::NodeKindSelectionSet) return;
  RemoveWhenEmptied(ast::SelectionKindField, ref, field.SelectionSet, parent.Ref, walker_.SelectionsBefore.size());
}

void OperationSanitizer::LeaveInlineFragment(int ref) {
  if (walker_.Ancestors.empty()) return;
  const ast::Node parent = walker_.Ancestors.back();
  if (parent.Kind != ast::NodeKindSelectionSet) return;
  RemoveWhenEmptied(ast::SelectionKindInlineFragment, ref, operation_->InlineFragments[ref].SelectionSet, parent.Ref,
                    walker_.SelectionsBefore.size());
}

void OperationSanitizer::RemoveWhenEmptied(ast::SelectionKind kind, int32_t ref, int32_t own_set, int32_t parent_set,
                                           size_t position) {
  if (own_set < 0 || !operation_->SelectionSets[own_set].SelectionRefs.empty()) return;
  // Only what this walk emptied goes: an empty set written in the query is
  // the parser's and the upstream's business.
  if (static_cast<size_t>(own_set) >= dirty_.size() || dirty_[own_set] != 2) return;
  MarkForRemoval(parent_set, position, kind, ref);
}

// ---- The walk without the walker ------------------------------------------

bool OperationSanitizer::takesOn() const {
  for (const ast::Node& root : operation_->RootNodes) {
    pkg::astvisitor::WalkKind kind;
    if (!pkg::astvisitor::RootWalkKind(root.Kind, &kind)) continue;
    if (kind == pkg::astvisitor::WalkKind::FragmentDefinition) continue;
    if (kind != pkg::astvisitor::WalkKind::OperationDefinition) return false;
    switch (operation_->OperationDefinitions[root.Ref].OperationType) {
      case ast::OperationTypeQuery:
      case ast::OperationTypeMutation:
      case ast::OperationTypeSubscription:
        break;
      default:
        return false;
    }
  }
  return true;
}

void OperationSanitizer::fail(pkg::operationreport::ExternalError error, int32_t pending) {
  stopped_ = true;
  error.Path = pathAt(pending);
  report_->AddExternalError(std::move(error));
}

const ast::Path& OperationSanitizer::pathAt(int32_t pending) {
  const ast::Document& doc = *operation_;
  const auto item = [&](int32_t ref) {
    const ast::Field& field = doc.Fields[ref];
    at_.Items.push_back(
        pkg::astvisitor::WalkerTypes::PathItem(doc.Input.ByteSlice(field.Alias.IsDefined ? field.Alias.Name : field.Name)));
  };
  at_.Items.assign(path_.Items.begin(), path_.Items.end());
  for (const Frame& frame : frames_) {
    if (frame.owner == ast::SelectionKindField) item(frame.owner_ref);
  }
  if (pending >= 0) item(pending);
  return at_;
}

bool OperationSanitizer::lookupType(std::string_view name, ast::Node* out) {
  bool indexed = false;
  if (types_.Type(name, out, &error_, &indexed)) {
    spreadsHold_ = spreadsHold_ && indexed;
    return true;
  }
  fail(std::move(error_), -1);
  return false;
}

// The walker's protocol for this sanitizer's visitors: a root node, then
// each selection set depth first; a field is kept or pruned (and then
// neither typed, walked nor left), a kept field and an inline fragment get
// their type, their set is walked and left, then they are left; a set whose
// list changed under a visit is walked again from its start.
bool OperationSanitizer::walkSelections(pkg::operationreport::Report* report) {
  // Kept leaves are counted in the operations of a document without
  // spreads, whose sets nothing but this walk's pruning changes before the
  // inlining measures them, and only where it has more fields than the
  // ceiling: by a walk of its own, so that the common walk holds nothing
  // for the count.
  const ast::Document& doc = *operation_;
  if (leafCeiling_ > 0 && doc.FragmentSpreads.empty() && doc.Fields.size() > leafCeiling_) [[unlikely]] {
    return walkSelectionsCounting<true, false>(report);
  }
  // Only the inlining's measure of a document with spreads takes the sums.
  if (!doc.FragmentSpreads.empty()) return walkSelectionsCounting<false, true>(report);
  return walkSelectionsCounting<false, false>(report);
}

// The walk without the count or the sums is read here; the one with the
// count and the one with the sums are each compiled in a unit of their own
// (kept_leaves_cut.cc, summed_sets.cc).
extern template bool OperationSanitizer::walkSelectionsCounting<true, false>(pkg::operationreport::Report* report);
extern template bool OperationSanitizer::walkSelectionsCounting<false, true>(pkg::operationreport::Report* report);
template bool OperationSanitizer::walkSelectionsCounting<false, false>(pkg::operationreport::Report* report);

void OperationSanitizer::MarkForRemoval(int32_t set, size_t position, ast::SelectionKind kind, int32_t ref) {
  const std::span<const int32_t> view = operation_->Refs.View(operation_->SelectionSets[set].SelectionRefs);
  auto matches = [&](int32_t sel) {
    const ast::Selection& s = operation_->Selections[sel];
    return s.Kind == kind && s.Ref == ref;
  };
  int32_t found = -1;
  if (position < view.size() && matches(view[position])) {
    found = view[position];
  } else {
    for (int32_t sel : view) {
      if (matches(sel)) {
        found = sel;
        break;
      }
    }
  }
  if (found < 0 || static_cast<size_t>(found) >= removed_.size()) return;
  removed_[found] = 1;
  removed_any_ = true;
  if (static_cast<size_t>(set) < dirty_.size()) dirty_[set] = 1;
}

void OperationSanitizer::LeaveSelectionSet(int ref) {
  if (static_cast<size_t>(ref) >= dirty_.size() || dirty_[ref] == 0) return;
  ast::SelectionSet& set = operation_->SelectionSets[ref];
  scratch_.clear();
  for (int32_t sel : operation_->Refs.View(set.SelectionRefs)) {
    if (static_cast<size_t>(sel) >= removed_.size() || removed_[sel] == 0) scratch_.push_back(sel);
  }
  set.SelectionRefs = operation_->Refs.NewList(scratch_);
  dirty_[ref] = 2;  // had removals: emptied by this walk when nothing is left
}

void OperationSanitizer::CollectVariables(const ast::Document& doc, ast::Value value,
                                          std::vector<std::string_view>& out) {
  // Depth first, each container's items from the last to the first. The
  // stack holds one entry per open list or object, never their items: a
  // long list of scalars costs no memory here.
  open_.clear();
  auto meet = [&](const ast::Value& v) {
    switch (v.Kind) {
      case ast::ValueKindVariable:
        out.push_back(doc.VariableValueNameBytes(v.Ref));
        break;
      case ast::ValueKindList:
        open_.push_back(OpenValue{doc.Refs.View(doc.ListValues[v.Ref].Refs), true});
        break;
      case ast::ValueKindObject:
        open_.push_back(OpenValue{doc.Refs.View(doc.ObjectValues[v.Ref].Refs), false});
        break;
      default:
        break;
    }
  };
  meet(value);
  while (!open_.empty()) {
    OpenValue& top = open_.back();
    if (top.items.empty()) {
      open_.pop_back();
      continue;
    }
    const int32_t item = top.items.back();
    top.items = top.items.first(top.items.size() - 1);
    const bool list = top.list;  // `meet` may move the stack
    meet(list ? doc.Values[item] : doc.ObjectFields[item].Value);
  }
}

void OperationSanitizer::CollectArguments(const ast::Document& doc, const ast::ArgumentList& args,
                                          std::vector<std::string_view>& out) {
  for (int32_t arg : doc.Refs.View(args.Refs)) CollectVariables(doc, doc.Arguments[arg].Value, out);
}

void OperationSanitizer::CollectDirectives(const ast::Document& doc, const ast::DirectiveList& directives,
                                           std::vector<std::string_view>& out) {
  for (int32_t directive : doc.Refs.View(directives.Refs)) CollectArguments(doc, ast::ArgumentList{doc.DirectiveArgumentRefs(doc.Directives[directive])}, out);
}

namespace {

// Whether every variable the document used before it was pruned, inlined
// and normalized is still used by its operation, given that no selection
// was removed but by include/skip: the uses were in field arguments and in
// the directives of operations, fields, inline fragments and spreads (which
// stay, a spread's on the inline fragment made for it) when no fragment or
// variable definition has directives; the one operation now reaches them
// all; merging and deduplication keep a field of equal arguments and
// directives.
// Whether a directive's name is include or skip: the length first, then the
// bytes as a compare of known size (a view's == with a literal calls memcmp
// for every name of its length, and a document may hold millions).
bool IsIncludeOrSkip(std::string_view name) {
  return (name.size() == 7 && std::memcmp(name.data(), "include", 7) == 0) ||
         (name.size() == 4 && std::memcmp(name.data(), "skip", 4) == 0);
}

bool EveryUseStays(const ast::Document& doc) {
  size_t operations = 0;
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind == ast::NodeKindOperationDefinition) {
      ++operations;
    } else if (root.Kind != ast::NodeKindUnknown) {
      return false;
    }
  }
  if (operations != 1) return false;
  for (size_t i = 0; i < doc.Directives.size(); ++i) {
    const std::string_view name = doc.DirectiveNameBytes(static_cast<int32_t>(i));
    if (IsIncludeOrSkip(name)) return false;
  }
  for (const ast::FragmentDefinition& fragment : doc.FragmentDefinitions) {
    if (!fragment.Directives.Refs.empty()) return false;
  }
  for (const ast::VariableDefinition& variable : doc.VariableDefinitions) {
    if (!doc.VariableDefinitionDirectiveRefs(variable).empty()) return false;
  }
  return true;
}

}  // namespace

void OperationSanitizer::DropVariablesLeftUnused(ast::Document* operation, bool every_selection_kept) {
  if (operation == nullptr) return;
  ast::Document& doc = *operation;
  if (every_selection_kept && !removed_any_ && EveryUseStays(doc)) return;
  // The uses before Run: its arguments, which nothing changed since.
  usedBefore_.clear();
  const size_t before = std::min(argumentsBefore_, doc.Arguments.size());
  for (size_t i = 0; i < before; ++i) CollectVariables(doc, doc.Arguments[i].Value, usedBefore_);
  if (usedBefore_.empty()) return;
  std::sort(usedBefore_.begin(), usedBefore_.end());
  usedBefore_.erase(std::unique(usedBefore_.begin(), usedBefore_.end()), usedBefore_.end());
  seen_.assign(doc.SelectionSets.size(), 0);
  for (size_t i = 0; i < doc.RootNodes.size(); ++i) {
    const ast::Node root = doc.RootNodes[i];
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    if (op.VariableDefinitions.Refs.empty()) continue;
    // Only definitions with a use before may go; the walk ends once each of
    // them has a use left.
    candidates_.clear();
    for (int32_t def : doc.Refs.View(op.VariableDefinitions.Refs)) {
      const std::string_view name = doc.VariableValueNameBytes(doc.VariableDefinitions[def].VariableValue.Ref);
      if (std::binary_search(usedBefore_.begin(), usedBefore_.end(), name)) candidates_.push_back(name);
    }
    if (candidates_.empty()) continue;
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    size_t missing = candidates_.size();
    found_.assign(candidates_.size(), 0);
    size_t checked = 0;
    // Marks the candidates among the uses found since the last call; true
    // when every candidate has one.
    const auto all_used = [&] {
      for (; checked < usedAfter_.size(); ++checked) {
        const auto it = std::lower_bound(candidates_.begin(), candidates_.end(), usedAfter_[checked]);
        if (it == candidates_.end() || *it != usedAfter_[checked]) continue;
        uint8_t& found = found_[static_cast<size_t>(it - candidates_.begin())];
        if (found == 0) {
          found = 1;
          --missing;
        }
      }
      return missing == 0;
    };
    // The uses left in this operation; sets shared with an operation walked
    // before are walked again for this one (each once).
    std::fill(seen_.begin(), seen_.end(), 0);
    usedAfter_.clear();
    CollectDirectives(doc, op.Directives, usedAfter_);
    sets_.clear();
    if (op.SelectionSet >= 0) sets_.push_back(op.SelectionSet);
    bool used = all_used();
    while (!used && !sets_.empty()) {
      const int32_t set = sets_.back();
      sets_.pop_back();
      if (set < 0 || seen_[set] != 0) continue;
      seen_[set] = 1;
      for (int32_t sel : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
        const ast::Selection& s = doc.Selections[sel];
        if (s.Kind == ast::SelectionKindField) {
          const ast::Field& f = doc.Fields[s.Ref];
          CollectArguments(doc, ast::ArgumentList{doc.FieldArgumentRefs(f)}, usedAfter_);
          CollectDirectives(doc, ast::DirectiveList{doc.FieldDirectiveRefs(f)}, usedAfter_);
          if (f.HasSelections) sets_.push_back(f.SelectionSet);
        } else if (s.Kind == ast::SelectionKindInlineFragment) {
          const ast::InlineFragment& f = doc.InlineFragments[s.Ref];
          CollectDirectives(doc, f.Directives, usedAfter_);
          sets_.push_back(f.SelectionSet);
        }
      }
      used = all_used();
    }
    if (used) continue;
    std::sort(usedAfter_.begin(), usedAfter_.end());
    scratch_.clear();
    bool dropped = false;
    for (int32_t def : doc.Refs.View(op.VariableDefinitions.Refs)) {
      const std::string_view name = doc.VariableValueNameBytes(doc.VariableDefinitions[def].VariableValue.Ref);
      if (std::binary_search(usedBefore_.begin(), usedBefore_.end(), name) &&
          !std::binary_search(usedAfter_.begin(), usedAfter_.end(), name)) {
        dropped = true;
        continue;
      }
      scratch_.push_back(def);
    }
    if (!dropped) continue;
    op.VariableDefinitions.Refs = doc.Refs.NewList(scratch_);
    op.HasVariableDefinitions = !scratch_.empty();
  }
}

}  // namespace quorb::gql::query::query_sanitizer
