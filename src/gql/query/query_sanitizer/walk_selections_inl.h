// The sanitizer's walk of the selections (OperationSanitizer::walkSelections),
// for the three units that compile it: query_sanitizer.cc without the count
// of kept leaves, kept_leaves_cut.cc with it, summed_sets.cc with the sums
// of the sets for the inlining (documents with spreads). Apart, each unit's compiler
// reads in line what its walk calls, as for a walk with a single caller.
#ifndef QUORB_GQL_QUERY_QUERY_SANITIZER_WALK_SELECTIONS_INL_H_
#define QUORB_GQL_QUERY_QUERY_SANITIZER_WALK_SELECTIONS_INL_H_

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "gql/query/query_sanitizer/field_kinds.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"

namespace quorb::gql::query::query_sanitizer {

template <bool kCounts, bool kSums>
bool OperationSanitizer::walkSelectionsCounting(pkg::operationreport::Report* report) {
  constexpr std::string_view kTypename = "__typename";
  if (!types_.Begin(*definition_) || !takesOn()) return false;
  report_ = report;
  stopped_ = false;
  spreadsHold_ = true;
  settled_ = true;
  needsHold_ = true;
  if (stamps_.size() != definition_->FieldDefinitions.size() + 1) {
    stamps_.assign(definition_->FieldDefinitions.size() + 1, 0);
  }
  const size_t typename_slot = stamps_.size() - 1;
  path_.Items.clear();
  pkg::ast::Document& doc = *operation_;
  [[maybe_unused]] size_t kept_leaves = 0;  // in the operations, while kCounts
  // SetsBelow is summed up where the inlining has spreads to measure (the
  // counting walk meets none).
  static_assert(!(kCounts && kSums));
  const bool sums = kSums;
  summed_ = sums;
  if (sums) below_.assign(doc.SelectionSets.size(), {kUnsummed, -1});
  static_assert(kUnsummed == 1u << 31, "sizes below it, of at most a parse's selections, keep the mark apart");
  // Set once the first field found has been recorded (the record then
  // stands against the index's state and has a slot per field, and the
  // walk adds no field): the next ones are written in place.
  bool recording = false;
  // A node enters at its parent's depth plus one; a set deeper than the
  // walker follows is an error at that point. Read in line where it is
  // called: for most sets the call cost more than the entering.
  const auto enter_set = [&](int32_t set, int32_t owner_depth, pkg::ast::Node type,
                             pkg::ast::SelectionKind owner, int32_t owner_ref, int32_t parent_set,
                             uint32_t position) __attribute__((always_inline)) {
    // The lean walk falls back from here on.
    if (owner_depth >= pkg::astvisitor::kMaxWalkDepth - 8) spreadsHold_ = false;
    if (owner_depth >= pkg::astvisitor::kMaxWalkDepth) {
      fail(pkg::operationreport::ExternalError{
               fmt::format("nesting deeper than {} levels", pkg::astvisitor::kMaxWalkDepth), {}, {}},
           owner == pkg::ast::SelectionKindField ? owner_ref : -1);
      return;
    }
    if (++serial_ == 0) {
      // The sets on the stack keep their serials from before the wrap,
      // which no longer compare with the new ones: this document's sets are
      // left to the set rules.
      std::fill(stamps_.begin(), stamps_.end(), 0);
      serial_ = 1;
      settled_ = false;
      needsHold_ = false;
    }
    frames_.push_back(Frame{pkg::astvisitor::SetListPass::Begin(doc, set), owner_depth + 1, type, owner,
                            owner_ref, parent_set, position, serial_, false, false, false});
  };
  for (const pkg::ast::Node& root : doc.RootNodes) {
    if (root.Kind != pkg::ast::NodeKindOperationDefinition &&
        root.Kind != pkg::ast::NodeKindFragmentDefinition)
      continue;
    const int32_t holder = root.Kind == pkg::ast::NodeKindFragmentDefinition
                               ? root.Ref
                               : pkg::astvisitor::SpreadVisit::kInOperation;
    [[maybe_unused]] const bool counts_here = kCounts && root.Kind == pkg::ast::NodeKindOperationDefinition &&
                                              doc.OperationDefinitions[root.Ref].HasSelections;
    pkg::ast::Node type;
    int32_t set = -1;
    frames_.clear();
    bool indexed = false;
    if (!types_.Root(doc, root, path_, &type, &set, &error_, &indexed)) {
      fail(std::move(error_), -1);
      break;
    }
    spreadsHold_ = spreadsHold_ && indexed;
    if (set >= 0) enter_set(set, 1, type, pkg::ast::SelectionKindUnknown, root.Ref, -1, 0);
    while (!stopped_ && !frames_.empty()) {
      Frame& top = frames_.back();
      // After each visit, as the walker does.
      if (top.next > 0 && !pkg::astvisitor::WalkerTypes::FollowList(doc, top, *report_)) {
        stopped_ = true;
        break;
      }
      // A list walked again would meet its spreads again.
      if (top.passes != 0) spreadsHold_ = false;
      if (top.next >= top.view.size()) {
        const Frame done = top;
        frames_.pop_back();
        LeaveSelectionSet(done.set);
        // What the set rules may change here, with the list as pruned.
        const bool own =
            done.own ||
            (done.repeats && pkg::astnormalization::SetRulesMayChange(
                                 doc, doc.Refs.View(doc.SelectionSets[done.set].SelectionRefs), names_));
        if (own) settled_ = false;
        uint8_t need = 0;
        if (own) need = pkg::astnormalization::kSetRulesOwn;
        if (own || done.below) need |= pkg::astnormalization::kSetRulesBelow;
        if (static_cast<size_t>(done.set) < needs_.size()) needs_[static_cast<size_t>(done.set)] = need;
        if (need != 0 && !frames_.empty()) frames_.back().below = true;
        if (sums) {
          // The list as pruned; an emptied set's owner goes from its
          // parent's list, which is then not summed up. (A set's reach is
          // at least -1: the walk of it gives its owner's set 2 + reach.)
          const uint32_t listed = doc.SelectionSets[done.set].SelectionRefs.len;
          const uint32_t size = (listed + done.size_below) | (listed == 0 ? kUnsummed : 0);
          below_[static_cast<size_t>(done.set)] = {size, done.reach};
          if (!frames_.empty()) {
            Frame& up = frames_.back();
            up.size_below = (up.size_below + size) | (size & kUnsummed);
            up.reach = std::max(up.reach, 2 + done.reach);
          }
        }
        if (done.owner == pkg::ast::SelectionKindField) {
          if (!frames_.empty()) {
            RemoveWhenEmptied(pkg::ast::SelectionKindField, done.owner_ref, done.set, done.parent_set,
                              done.position);
          }
        } else if (done.owner == pkg::ast::SelectionKindInlineFragment && !frames_.empty()) {
          RemoveWhenEmptied(pkg::ast::SelectionKindInlineFragment, done.owner_ref, done.set, done.parent_set,
                            done.position);
        }
        continue;
      }
      const uint32_t position = top.next++;
      const int32_t parent = top.set;
      const int32_t depth = top.depth + 1;
      const pkg::ast::Node enclosing = top.type;
      const int32_t selection_ref = top.view[position];
      const pkg::ast::Selection selection = doc.Selections[selection_ref];
      if (selection.Kind == pkg::ast::SelectionKindField) {
        const pkg::ast::Field& field = doc.Fields[selection.Ref];
        const std::string_view name = doc.Input.ByteSlice(field.Name);
        // Kept: "__typename", and a field its enclosing type defines, as
        // the index finds it (the document's own lookup when the index
        // does not answer); the walker then types it from the same answer.
        pkg::astvisitor::DefinitionFields::Field found;
        pkg::astvisitor::DefinitionFields::Result result =
            pkg::astvisitor::DefinitionFields::Result::kUnknown;
        // The index's answer (asked for "__typename" and on the types that
        // define fields), recorded in the document for the walks after
        // this one. (A record of the field, which a document this walk
        // starts on rarely holds, would give the same answer.) Asked in
        // one place, so that it is read in line.
        const bool is_typename = name == kTypename;
        const bool defines = internal::HasFieldDefinitions(enclosing.Kind);
        if (is_typename || defines) {
          const pkg::astvisitor::DefinitionFields& fields = types_.Fields();
          result = fields.FindBuilt(*definition_, enclosing, name, &found);
          if (result == pkg::astvisitor::DefinitionFields::Result::kFound) {
            const auto at = static_cast<size_t>(selection.Ref);
            if (recording && at < doc.ResolvedFields.size()) [[likely]] {
              // What Record writes for a field found with a known type.
              if (found.type.Kind != pkg::ast::NodeKindUnknown) {
                doc.ResolvedFields[at] =
                    pkg::ast::ResolvedField{enclosing, field.Name, found.field_definition, found.type};
              }
            } else if constexpr (kCounts) {
              // A document of more fields than the ceiling, which the walk
              // may leave past it after a small part (the request is then
              // refused): the record grows with the fields met, doubling,
              // rather than taking a slot for every field at once. A field
              // past its end has no record, and the walks after this one
              // ask the index for it.
              if (found.type.Kind != pkg::ast::NodeKindUnknown && fields.StateKey() != 0) {
                if (doc.ResolvedAgainst != fields.StateKey()) {
                  doc.ResolvedFields.clear();
                  doc.ResolvedAgainst = fields.StateKey();
                }
                if (at >= doc.ResolvedFields.size()) doc.ResolvedFields.resize(at + 1);
                doc.ResolvedFields[at] =
                    pkg::ast::ResolvedField{enclosing, field.Name, found.field_definition, found.type};
                recording = true;
              }
            } else {
              fields.Record(doc, selection.Ref, enclosing, found);
              recording = fields.StateKey() != 0 && doc.ResolvedAgainst == fields.StateKey() &&
                          doc.ResolvedFields.size() >= doc.Fields.size();
            }
          }
        }
        const bool keep = is_typename || result == pkg::astvisitor::DefinitionFields::Result::kFound ||
                          (defines && result == pkg::astvisitor::DefinitionFields::Result::kUnknown &&
                           definition_->NodeFieldDefinitionByName(enclosing, name).second);
        if (!keep) {
          Prune(selection.Ref, parent, position, pathAt(-1));
          continue;
        }
        // The lean walk takes a field found with its type, and "__typename"
        // where the schema has the type it names.
        if (!(result == pkg::astvisitor::DefinitionFields::Result::kFound &&
              found.type.Kind != pkg::ast::NodeKindUnknown) &&
            !(result == pkg::astvisitor::DefinitionFields::Result::kAbsent && is_typename &&
              types_.Fields().TypenameType().Kind != pkg::ast::NodeKindUnknown)) {
          spreadsHold_ = false;
        }
        pkg::ast::Node type;
        if (!types_.FieldType(name, enclosing, result, found, &type, &error_)) {
          fail(std::move(error_), selection.Ref);
          break;
        }
        // Fields of one set are selected on one type: equal names are
        // found as one definition, and "__typename" has a slot of its own.
        bool plain = true;
        size_t slot = typename_slot;
        if (result == pkg::astvisitor::DefinitionFields::Result::kFound) {
          slot = static_cast<size_t>(static_cast<uint32_t>(found.field_definition));
          if (slot >= typename_slot) plain = false;
        } else if (result != pkg::astvisitor::DefinitionFields::Result::kAbsent || !is_typename) {
          plain = false;
        }
        if (field.Alias.IsDefined && doc.Input.ByteSlice(field.Alias.Name) == name) plain = false;
        if (!plain) {
          top.own = true;
          settled_ = false;
        } else {
          // The sets entered while this one is walked are the sets below
          // it, and their serials are above its own: a mark at or above
          // it was left by this set or by one below it on the same type,
          // which may have taken the mark of a field this set kept
          // before. Either way the set's names are compared as it is left.
          uint32_t& stamp = stamps_[slot];
          if (stamp >= top.serial) top.repeats = true;
          stamp = top.serial;
        }
        // A leaf is left at once, with nothing to remove.
        if (field.HasSelections && field.SelectionSet >= 0) {
          enter_set(field.SelectionSet, depth, type, pkg::ast::SelectionKindField, selection.Ref, parent,
                    position);
        } else if constexpr (kCounts) {
          if (counts_here && ++kept_leaves > leafCeiling_) {
            over_ = true;
            break;
          }
        }
      } else if (selection.Kind == pkg::ast::SelectionKindInlineFragment) {
        settled_ = false;
        top.own = true;
        const pkg::ast::InlineFragment& fragment = doc.InlineFragments[selection.Ref];
        pkg::ast::Node type = enclosing;
        if (fragment.TypeCondition.Type != -1 &&
            !lookupType(doc.InlineFragmentTypeConditionName(selection.Ref), &type)) {
          break;
        }
        if (fragment.HasSelections && fragment.SelectionSet >= 0) {
          enter_set(fragment.SelectionSet, depth, type, pkg::ast::SelectionKindInlineFragment, selection.Ref,
                    parent, position);
        } else {
          RemoveWhenEmptied(pkg::ast::SelectionKindInlineFragment, selection.Ref, fragment.SelectionSet,
                            parent, position);
          // A set the walk does not enter is not summed up, nor what lists
          // it.
          if (sums) {
            top.size_below |= kUnsummed;
            if (fragment.SelectionSet >= 0) below_[static_cast<size_t>(fragment.SelectionSet)].first = kUnsummed;
          }
        }
      } else if (selection.Kind == pkg::ast::SelectionKindFragmentSpread) {
        settled_ = false;
        top.size_below |= kUnsummed;
        spreads_.push_back(
            pkg::astvisitor::SpreadVisit{selection.Ref, parent, selection_ref, enclosing, holder});
      }
    }
    if (stopped_) break;
    if constexpr (kCounts) {
      if (over_) {
        checkPastCeiling(static_cast<size_t>(&root - doc.RootNodes.data()) + 1);
        break;
      }
    }
    path_.Items.pop_back();
  }
  if (stopped_) spreadsHold_ = false;
  report_ = nullptr;
  return true;
}

}  // namespace quorb::gql::query::query_sanitizer

#endif  // QUORB_GQL_QUERY_QUERY_SANITIZER_WALK_SELECTIONS_INL_H_
