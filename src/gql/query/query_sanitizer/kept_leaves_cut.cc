// The sanitizer's walk past the ceiling of kept leaves (CutPastKeptLeaves).
#include <fmt/format.h>

#include <span>
#include <string_view>

#include "gql/query/query_sanitizer/field_kinds.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "gql/query/query_sanitizer/walk_selections_inl.h"

namespace quorb::gql::query::query_sanitizer {

namespace ast = pkg::ast;
using internal::HasFieldDefinitions;

// The walk that counts kept leaves: documents past the ceiling only.
template bool OperationSanitizer::walkSelectionsCounting<true, false>(pkg::operationreport::Report* report);

// walkSelections' walk for its errors alone: the same roots, sets, lookups
// and failures, the same vouching for the lean walk; nothing recorded,
// pruned or weighed. Lists are not changed on the way, so each is walked
// once. A leaf of the name and enclosing type of the last leaf looked up
// would be kept or pruned, and typed, as that one was: it is passed over.
// A unit of its own, out of line and cold: beside the walk that prunes, a
// second caller of the lookups, the list check and the stack's growth
// would take them out of line there.
[[gnu::cold]] void OperationSanitizer::checkPastCeiling(size_t next_root) {
  constexpr std::string_view kTypename = "__typename";
  ast::Document& doc = *operation_;
  ast::Node checked_type = ast::InvalidNode;
  std::string_view checked_name;
  const auto enter_set = [&](int32_t set, int32_t owner_depth, ast::Node type, ast::SelectionKind owner,
                             int32_t owner_ref) {
    if (owner_depth >= pkg::astvisitor::kMaxWalkDepth - 8) spreadsHold_ = false;
    if (owner_depth >= pkg::astvisitor::kMaxWalkDepth) {
      fail(pkg::operationreport::ExternalError{
               fmt::format("nesting deeper than {} levels", pkg::astvisitor::kMaxWalkDepth), {}, {}},
           owner == ast::SelectionKindField ? owner_ref : -1);
      return;
    }
    frames_.push_back(Frame{pkg::astvisitor::SetListPass::Begin(doc, set), owner_depth + 1, type, owner,
                            owner_ref, -1, 0, 0, false, false, false});
  };
  // The sets on the stack (of the root the walk was in), then each root
  // after it.
  for (size_t r = next_root;; ++r) {
    while (!stopped_ && !frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next > 0 && !pkg::astvisitor::WalkerTypes::FollowList(doc, top, *report_)) {
        stopped_ = true;
        break;
      }
      if (top.passes != 0) spreadsHold_ = false;
      if (top.next >= top.view.size()) {
        frames_.pop_back();
        continue;
      }
      const int32_t depth = top.depth + 1;
      const ast::Node enclosing = top.type;
      const ast::Selection selection = doc.Selections[top.view[top.next++]];
      if (selection.Kind == ast::SelectionKindField) {
        const ast::Field& field = doc.Fields[selection.Ref];
        const std::string_view name = doc.Input.ByteSlice(field.Name);
        const bool has_set = field.HasSelections && field.SelectionSet >= 0;
        if (!has_set && enclosing == checked_type && name == checked_name) {
          // And the leaves like it that follow, in one loop: nothing is
          // written on the way, so the list the walker would follow after
          // each of them stays the one read here.
          const std::span<const int32_t> view = top.view;
          auto next = top.next;
          while (next < view.size()) {
            const ast::Selection like = doc.Selections[view[next]];
            if (like.Kind != ast::SelectionKindField) break;
            const ast::Field& leaf = doc.Fields[like.Ref];
            if ((leaf.HasSelections && leaf.SelectionSet >= 0) ||
                doc.Input.ByteSlice(leaf.Name) != checked_name)
              break;
            ++next;
          }
          top.next = next;
          continue;
        }
        pkg::astvisitor::DefinitionFields::Field found;
        pkg::astvisitor::DefinitionFields::Result result =
            pkg::astvisitor::DefinitionFields::Result::kUnknown;
        const bool is_typename = name == kTypename;
        const bool defines = HasFieldDefinitions(enclosing.Kind);
        if (is_typename || defines) result = types_.Fields().FindBuilt(*definition_, enclosing, name, &found);
        const bool keep = is_typename || result == pkg::astvisitor::DefinitionFields::Result::kFound ||
                          (defines && result == pkg::astvisitor::DefinitionFields::Result::kUnknown &&
                           definition_->NodeFieldDefinitionByName(enclosing, name).second);
        if (keep) {
          if (!(result == pkg::astvisitor::DefinitionFields::Result::kFound &&
                found.type.Kind != ast::NodeKindUnknown) &&
              !(result == pkg::astvisitor::DefinitionFields::Result::kAbsent && is_typename &&
                types_.Fields().TypenameType().Kind != ast::NodeKindUnknown)) {
            spreadsHold_ = false;
          }
          ast::Node type;
          if (!types_.FieldType(name, enclosing, result, found, &type, &error_)) {
            fail(std::move(error_), selection.Ref);
            break;
          }
          if (has_set) {
            enter_set(field.SelectionSet, depth, type, ast::SelectionKindField, selection.Ref);
            continue;
          }
        }
        if (!has_set) {
          checked_type = enclosing;
          checked_name = name;
        }
      } else if (selection.Kind == ast::SelectionKindInlineFragment) {
        const ast::InlineFragment& fragment = doc.InlineFragments[selection.Ref];
        ast::Node type = enclosing;
        if (fragment.TypeCondition.Type != -1 &&
            !lookupType(doc.InlineFragmentTypeConditionName(selection.Ref), &type)) {
          break;
        }
        if (fragment.HasSelections && fragment.SelectionSet >= 0) {
          enter_set(fragment.SelectionSet, depth, type, ast::SelectionKindInlineFragment, selection.Ref);
        }
      }
      // No spread: the cut is taken only in documents without any.
    }
    if (stopped_) return;
    path_.Items.pop_back();
    // The next root the walk takes.
    for (; r < doc.RootNodes.size(); ++r) {
      const ast::Node root = doc.RootNodes[r];
      if (root.Kind == ast::NodeKindOperationDefinition || root.Kind == ast::NodeKindFragmentDefinition)
        break;
    }
    if (r >= doc.RootNodes.size()) return;
    const ast::Node root = doc.RootNodes[r];
    ast::Node type;
    int32_t set = -1;
    frames_.clear();
    bool indexed = false;
    if (!types_.Root(doc, root, path_, &type, &set, &error_, &indexed)) {
      fail(std::move(error_), -1);
      return;
    }
    spreadsHold_ = spreadsHold_ && indexed;
    if (set >= 0) enter_set(set, 1, type, ast::SelectionKindUnknown, root.Ref);
  }
}

}  // namespace quorb::gql::query::query_sanitizer
