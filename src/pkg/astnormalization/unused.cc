// Unused-variable deletion: variable definitions that no argument of their
// operation uses are removed, with their members of the variables JSON.
//
// Uses count wherever the operation's walk meets them: in its own
// arguments, in directive arguments, and in the fragment definitions that
// the operation spreads (directly or through other fragments), since those
// arguments are evaluated with the operation's variables.
#include <algorithm>

#include "libs/jsonw/jsonw.h"
#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;
using ast::Node;

namespace {

// Works by elimination: defined_ starts with all variables of the operation, every use found
// strikes one out, and what remains on leaving the operation is unused. Arguments met by the walk
// are counted as they come; those inside spread fragments are added at the end.
class DeleteUnusedVariablesVisitor final : public Rule,
                                           public astvisitor::EnterDocumentVisitor,
                                           public astvisitor::OperationDefinitionVisitor,
                                           public astvisitor::EnterVariableDefinitionVisitor,
                                           public astvisitor::EnterArgumentVisitor {
 public:
  DeleteUnusedVariablesVisitor() = default;

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
  }

  void EnterOperationDefinition(int) override {
    defined_.clear();
    skip_ = false;
  }

  void EnterVariableDefinition(int ref) override {
    // skip_ is set from the end of one operation to the start of the next, so that what the walk
    // meets in between is not taken for part of an operation.
    if (!skip_) defined_.push_back(ref);
  }

  void EnterArgument(int ref) override {
    // Arguments of a fragment definition walked outside an operation are ignored here;
    // MarkFragmentUses counts them for the operations that reach the fragment.
    if (skip_ || defined_.empty()) return;
    MarkUses(operation_->ArgumentValue(ref));
  }

  void LeaveOperationDefinition(int ref) override {
    Document& doc = *operation_;
    // Arguments inside the fragments that the operation spreads count too.
    if (!defined_.empty()) MarkFragmentUses(ref);
    // Tested again because MarkFragmentUses may have struck out the last candidate, and then
    // nothing is to be removed.
    if (!defined_.empty()) {
      ast::OperationDefinition& op = doc.OperationDefinitions[ref];
      remaining_.clear();
      for (int32_t var : doc.Refs.View(op.VariableDefinitions.Refs)) {
        // Keeps the definitions that are not in defined_, in their old order. With $a, $b and $c
        // defined and only $b used, defined_ holds $a and $c, and remaining_ gets $b.
        if (std::find(defined_.begin(), defined_.end(), var) == defined_.end()) remaining_.push_back(var);
      }
      op.VariableDefinitions.Refs = doc.Refs.NewList(remaining_);
      // The flag has to follow the list, which is empty when no variable was used.
      op.HasVariableDefinitions = !op.VariableDefinitions.Refs.empty();
      for (int32_t var : defined_) {
        const std::string_view name = doc.VariableDefinitionNameBytes(var);
        auto edited = libs::jsonw::Delete(doc.Input.Variables, libs::jsonw::Path{libs::jsonw::Segment::Name(name)});
        // If the deletion yields no result, the variables JSON stays as it was and the loop goes
        // on with the next name.
        if (edited) doc.Input.Variables = std::move(*edited);
      }
    }
    defined_.clear();
    skip_ = true;
  }

 private:
  // Removes from defined_ every variable used in the value.
  void MarkUses(const ast::Value& value) {
    // Goes through nested lists and objects with a stack of its own instead of recursion. For
    // `[$x, {b: $y}]` the list pushes $x and the object, the object is popped and pushes $y, then
    // $y and $x are struck out. It stops early once no candidate is left.
    const Document& doc = *operation_;
    values_.clear();
    values_.push_back(value);
    while (!values_.empty() && !defined_.empty()) {
      // Copied before the pop, since the pushes below reuse the vector's storage.
      const ast::Value v = values_.back();
      values_.pop_back();
      switch (v.Kind) {
        case ast::ValueKindVariable: {
          const std::string_view name = doc.VariableValueNameBytes(v.Ref);
          std::erase_if(defined_, [&](int32_t d) { return doc.VariableDefinitionNameBytes(d) == name; });
          break;
        }
        case ast::ValueKindList:
          for (int32_t item : doc.Refs.View(doc.ListValues[v.Ref].Refs)) values_.push_back(doc.Values[item]);
          break;
        case ast::ValueKindObject:
          for (int32_t f : doc.Refs.View(doc.ObjectValues[v.Ref].Refs)) values_.push_back(doc.ObjectFields[f].Value);
          break;
        default:
          break;
      }
    }
  }

  // Marks the uses in the fragment definitions reachable from the operation
  // through spreads (their fields' and directives' arguments and their own
  // directives), and in the directives of spreads, which the walk does not
  // visit. Each selection set is looked at most twice: once as part of the
  // operation, whose arguments the walk has counted, once as part of a
  // fragment.
  void MarkFragmentUses(int32_t operation) {
    const Document& doc = *operation_;
    // Both tables start afresh for each operation, because a fragment may be reached from several
    // operations and counts for each of them.
    set_state_.assign(doc.SelectionSets.size(), 0);
    seen_fragments_.assign(doc.FragmentDefinitions.size(), 0);
    queue_.clear();
    // The operation's own sets are queued with counts false: they are searched for spreads, while
    // the arguments of their fields and inline fragments were already seen by the walk.
    Push(doc.OperationDefinitions[operation].SelectionSet, false);
    for (size_t next = 0; next < queue_.size() && !defined_.empty(); ++next) {
      // A copy, not a reference: Push appends to queue_ during this loop and may move its
      // elements. The outer loop goes by index for the same reason.
      const auto [set, counts] = queue_[next];
      for (int32_t sel : doc.Refs.View(doc.SelectionSets[set].SelectionRefs)) {
        const ast::Selection s = doc.Selections[sel];
        switch (s.Kind) {
          case ast::SelectionKindField: {
            const ast::Field& f = doc.Fields[s.Ref];
            if (counts) {
              for (int32_t a : doc.FieldArguments(s.Ref)) MarkUses(doc.ArgumentValue(a));
              for (int32_t d : doc.FieldDirectives(s.Ref)) MarkDirective(d);
            }
            // A nested set inherits counts, so everything below a fragment definition is counted.
            if (f.HasSelections) Push(f.SelectionSet, counts);
            break;
          }
          case ast::SelectionKindInlineFragment: {
            const ast::InlineFragment& f = doc.InlineFragments[s.Ref];
            if (counts) {
              for (int32_t d : doc.Refs.View(f.Directives.Refs)) MarkDirective(d);
            }
            Push(f.SelectionSet, counts);
            break;
          }
          case ast::SelectionKindFragmentSpread: {
            for (int32_t d : doc.Refs.View(doc.FragmentSpreads[s.Ref].Directives.Refs)) MarkDirective(d);
            auto [frag, found] = FragmentByName(doc.FragmentSpreadNameBytes(s.Ref));
            // A fragment is entered once per operation, which also ends the search when fragments
            // spread each other in a circle. A spread whose name has no definition is passed over.
            if (found && !seen_fragments_[frag]) {
              seen_fragments_[frag] = 1;
              for (int32_t d : doc.Refs.View(doc.FragmentDefinitions[frag].Directives.Refs)) MarkDirective(d);
              Push(doc.FragmentDefinitions[frag].SelectionSet, true);
            }
            break;
          }
          default:
            break;
        }
      }
    }
  }

  // Queues a set unless it was queued before in the same role. Bit 1 stands for the operation, bit
  // 2 for a fragment: a set reached in both roles goes from 0 to 1 to 3 and is queued twice, and
  // later pushes do nothing. A set number out of range is ignored.
  void Push(int32_t set, bool counts) {
    if (set < 0 || static_cast<size_t>(set) >= set_state_.size()) return;
    const uint8_t bit = counts ? 2 : 1;
    if (set_state_[set] & bit) return;
    set_state_[set] |= bit;
    queue_.emplace_back(set, counts);
  }

  void MarkDirective(int32_t d) {
    for (int32_t a : operation_->DirectiveArgumentSet(d)) MarkUses(operation_->ArgumentValue(a));
  }

  std::pair<int32_t, bool> FragmentByName(std::string_view name) const {
    if (fragment_index_doc_ != operation_ || fragment_index_size_ != operation_->FragmentDefinitions.size()) {
      auto& self = const_cast<DeleteUnusedVariablesVisitor&>(*this);
      self.fragment_index_.clear();
      for (size_t i = 0; i < operation_->FragmentDefinitions.size(); ++i) {
        self.fragment_index_.emplace_back(HashBytes(operation_->FragmentDefinitionNameBytes(static_cast<int32_t>(i)), 0),
                                          static_cast<int32_t>(i));
      }
      // Ordered by hash and then by number, as the binary search below requires; of two
      // definitions with one name, the earlier is found first.
      std::sort(self.fragment_index_.begin(), self.fragment_index_.end());
      self.fragment_index_doc_ = operation_;
      self.fragment_index_size_ = operation_->FragmentDefinitions.size();
    }
    const uint64_t h = HashBytes(name, 0);
    // Definition numbers start at 0, so a pair with -1 sorts before all entries of the same hash
    // and the search lands on the first of them.
    auto it = std::lower_bound(fragment_index_.begin(), fragment_index_.end(), std::make_pair(h, int32_t{-1}));
    for (; it != fragment_index_.end() && it->first == h; ++it) {
      // Different names can share a hash, so the name itself decides.
      if (operation_->FragmentDefinitionNameBytes(it->second) == name) return {it->second, true};
    }
    return {-1, false};
  }

  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
  // Definitions of the current operation for which no use has been found yet. Once it is empty,
  // the searches stop early.
  std::vector<int32_t> defined_;
  bool skip_ = false;
  std::vector<ast::Value> values_;
  std::vector<int32_t> remaining_;
  std::vector<uint8_t> seen_fragments_;
  std::vector<uint8_t> set_state_;
  // Pairs of a selection set and whether the arguments in it are still to be counted.
  std::vector<std::pair<int32_t, bool>> queue_;
  std::vector<std::pair<uint64_t, int32_t>> fragment_index_;
  const Document* fragment_index_doc_ = nullptr;
  size_t fragment_index_size_ = 0;
};

}  // namespace

// The walker gets plain pointers while rules takes ownership, so rules must live as long as the
// walker may run. Moving the unique_ptr leaves the visitor at its address, and the registered
// pointers stay valid.
void deleteUnusedVariables(astvisitor::Walker* walker, RuleList& rules) {
  auto v = std::make_unique<DeleteUnusedVariablesVisitor>();
  walker->RegisterEnterDocumentVisitor(v.get());
  walker->RegisterOperationDefinitionVisitor(v.get());
  walker->RegisterEnterVariableDefinitionVisitor(v.get());
  walker->RegisterEnterArgumentVisitor(v.get());
  rules.push_back(std::move(v));
}

}  // namespace quorb::pkg::astnormalization::internal
