#include "gql/query/query_sanitizer/query_sanitizer.h"

#include <algorithm>
#include <string>

#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::query::query_sanitizer {

namespace ast = pkg::ast;

namespace {

constexpr std::string_view kQueryPrefix = "query.";
constexpr std::string_view kMutationPrefix = "mutation.";

bool HasFieldDefinitions(ast::NodeKind kind) {
  switch (kind) {
    case ast::NodeKindObjectTypeDefinition:
    case ast::NodeKindObjectTypeExtension:
    case ast::NodeKindInterfaceTypeDefinition:
    case ast::NodeKindInterfaceTypeExtension:
    case ast::NodeKindUnionTypeDefinition:
      return true;
    default:
      return false;
  }
}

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
  removed_.assign(operation->Selections.size(), 0);
  dirty_.assign(operation->SelectionSets.size(), 0);
  usedBefore_.clear();
  for (const ast::Argument& arg : operation->Arguments) CollectVariables(*operation, arg.Value, usedBefore_);
  std::sort(usedBefore_.begin(), usedBefore_.end());
  usedBefore_.erase(std::unique(usedBefore_.begin(), usedBefore_.end()), usedBefore_.end());
  walker_.Walk(operation, definition, report);
  operation_ = nullptr;
  definition_ = nullptr;
  return std::move(pruned_);
}

void OperationSanitizer::EnterField(int ref) {
  const std::string_view name = operation_->FieldNameBytes(ref);
  if (name == "__typename") return;
  const ast::Node enclosing = walker_.EnclosingTypeDefinition;
  if (HasFieldDefinitions(enclosing.Kind) && definition_->NodeFieldDefinitionByName(enclosing, name).second) return;

  if (walker_.Ancestors.empty()) {
    auto [printed, err] = pkg::astprinter::PrintString(operation_, definition_, {pkg::astprinter::WithSpace});
    libs::log::Event event = libs::log::Error();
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
  MarkForRemoval(parent.Ref, walker_.SelectionsBefore.size(), ast::SelectionKindField, ref);

  std::string text = walker_.Path.DotDelimitedString();
  text.push_back('.');
  text.append(operation_->FieldAliasOrNameBytes(ref));
  std::string_view path = text;
  if (path.starts_with(kQueryPrefix)) path.remove_prefix(kQueryPrefix.size());
  if (path.starts_with(kMutationPrefix)) path.remove_prefix(kMutationPrefix.size());
  pruned_.push_back(gqltypes::MakePath(path));
  walker_.SkipNode();
}

void OperationSanitizer::LeaveField(int ref) {
  const ast::Field& field = operation_->Fields[ref];
  if (field.HasSelections) RemoveWhenEmptied(ast::SelectionKindField, ref, field.SelectionSet);
}

void OperationSanitizer::LeaveInlineFragment(int ref) {
  RemoveWhenEmptied(ast::SelectionKindInlineFragment, ref, operation_->InlineFragments[ref].SelectionSet);
}

void OperationSanitizer::RemoveWhenEmptied(ast::SelectionKind kind, int32_t ref, int32_t own_set) {
  if (own_set < 0 || !operation_->SelectionSets[own_set].SelectionRefs.empty()) return;
  // Only what this walk emptied goes: an empty set written in the query is
  // the parser's and the upstream's business.
  if (static_cast<size_t>(own_set) >= dirty_.size() || dirty_[own_set] != 2) return;
  if (walker_.Ancestors.empty()) return;
  const ast::Node parent = walker_.Ancestors.back();
  if (parent.Kind != ast::NodeKindSelectionSet) return;
  MarkForRemoval(parent.Ref, walker_.SelectionsBefore.size(), kind, ref);
}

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
  values_.clear();
  values_.push_back(value);
  while (!values_.empty()) {
    const ast::Value v = values_.back();
    values_.pop_back();
    switch (v.Kind) {
      case ast::ValueKindVariable:
        out.push_back(doc.VariableValueNameBytes(v.Ref));
        break;
      case ast::ValueKindList:
        for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) values_.push_back(doc.Values[item]);
        break;
      case ast::ValueKindObject:
        for (int32_t field : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) values_.push_back(doc.ObjectFields[field].Value);
        break;
      default:
        break;
    }
  }
}

void OperationSanitizer::CollectArguments(const ast::Document& doc, const ast::ArgumentList& args,
                                          std::vector<std::string_view>& out) {
  for (int32_t arg : doc.Refs.View(args.Refs)) CollectVariables(doc, doc.Arguments[arg].Value, out);
}

void OperationSanitizer::CollectDirectives(const ast::Document& doc, const ast::DirectiveList& directives,
                                           std::vector<std::string_view>& out) {
  for (int32_t directive : doc.Refs.View(directives.Refs)) CollectArguments(doc, doc.Directives[directive].Arguments, out);
}

void OperationSanitizer::DropVariablesLeftUnused(ast::Document* operation) {
  if (operation == nullptr || usedBefore_.empty()) return;
  ast::Document& doc = *operation;
  seen_.assign(doc.SelectionSets.size(), 0);
  for (size_t i = 0; i < doc.RootNodes.size(); ++i) {
    const ast::Node root = doc.RootNodes[i];
    if (root.Kind != ast::NodeKindOperationDefinition) continue;
    ast::OperationDefinition& op = doc.OperationDefinitions[root.Ref];
    if (op.VariableDefinitions.Refs.empty()) continue;
    // The uses left in this operation; sets shared with an operation walked
    // before are walked again for this one (each once).
    std::fill(seen_.begin(), seen_.end(), 0);
    usedAfter_.clear();
    CollectDirectives(doc, op.Directives, usedAfter_);
    sets_.clear();
    if (op.SelectionSet >= 0) sets_.push_back(op.SelectionSet);
    while (!sets_.empty()) {
      const int32_t set = sets_.back();
      sets_.pop_back();
      if (set < 0 || seen_[set] != 0) continue;
      seen_[set] = 1;
      for (int32_t sel : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
        const ast::Selection& s = doc.Selections[sel];
        if (s.Kind == ast::SelectionKindField) {
          const ast::Field& f = doc.Fields[s.Ref];
          CollectArguments(doc, f.Arguments, usedAfter_);
          CollectDirectives(doc, f.Directives, usedAfter_);
          if (f.HasSelections) sets_.push_back(f.SelectionSet);
        } else if (s.Kind == ast::SelectionKindInlineFragment) {
          const ast::InlineFragment& f = doc.InlineFragments[s.Ref];
          CollectDirectives(doc, f.Directives, usedAfter_);
          sets_.push_back(f.SelectionSet);
        }
      }
    }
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
