#include "gql/query/query_sanitizer/query_sanitizer.h"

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

}  // namespace quorb::gql::query::query_sanitizer
