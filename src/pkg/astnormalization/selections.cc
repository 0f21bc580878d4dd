// The selection rules: include/skip, self-alias removal, inline fragment
// merging, field selection merging and field deduplication.
//
// The set rules settle a selection set in one pass each, when the walker
// enters it and before its selections are walked, and write its new list
// once. Their results are those of applying the rule one change at a time
// until nothing changes (first candidate first), which the package's tests
// check against such a loop on random sets.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "libs/pkgerrors/error.h"

#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;
using ast::Node;

namespace {

// Below this many selections the set rules compare pairwise; above, they
// hash.
constexpr size_t kHashFrom = 8;

class DocumentRule : public Rule, public astvisitor::EnterDocumentVisitor {
 public:
  explicit DocumentRule(astvisitor::Walker* walker) : walker_(walker) {}
  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
  }

 protected:
  // Replaces the set's list by `refs` in new storage: other holders of the
  // old storage keep seeing what they saw.
  void SetSelections(int32_t set, const std::vector<int32_t>& refs) {
    operation_->SelectionSets[set].SelectionRefs = operation_->Refs.NewList(refs);
  }

  astvisitor::Walker* walker_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
};

// ---------------------------------------------------------------------------
// Include and skip.

enum class Decision { kNone, kKeep, kDrop };

Decision Decide(const Document& doc, int32_t directive) {
  const std::string_view name = doc.DirectiveNameBytes(directive);
  const bool include = name == "include";
  if (!include && name != "skip") return Decision::kNone;
  const std::span<const int32_t> args = doc.DirectiveArgumentSet(directive);
  if (args.size() != 1 || doc.ArgumentNameBytes(args[0]) != "if") return Decision::kNone;
  const ast::Value& v = doc.ArgumentValue(args[0]);
  if (v.Kind != ast::ValueKindBoolean) return Decision::kNone;
  const bool condition = doc.BooleanValue(v.Ref);
  return condition == include ? Decision::kKeep : Decision::kDrop;
}

class DirectiveIncludeSkipVisitor final : public DocumentRule,
                                          public astvisitor::EnterSelectionSetVisitor,
                                          public astvisitor::EnterDirectiveVisitor {
 public:
  using DocumentRule::DocumentRule;

  // The directives of a set's fields and inline fragments are decided here,
  // all at once, so that dropping a selection never makes the walker go
  // over the set's earlier selections again.
  void EnterSelectionSet(int ref) override {
    Document& doc = *operation_;
    const std::span<const int32_t> view = doc.Refs.View(doc.SelectionSets[ref].SelectionRefs);
    bool any = false;
    for (int32_t sel : view) {
      if (!NodeDirectives(doc, doc.Selections[sel]).empty()) {
        any = true;
        break;
      }
    }
    if (!any) return;
    out_.clear();
    bool dropped = false;
    for (int32_t sel : view) {
      const ast::Selection s = doc.Selections[sel];
      const std::span<const int32_t> dirs = NodeDirectives(doc, s);
      bool drop = false;
      if (!dirs.empty()) {
        // Those that keep the selection go, all at once.
        drop = DecideAll(doc, dirs);
        const Node node{s.Kind == ast::SelectionKindField ? ast::NodeKindField : ast::NodeKindInlineFragment, s.Ref};
        doc.RemoveDirectivesFromNode(node, directives_);
      }
      if (drop) {
        dropped = true;
      } else {
        out_.push_back(sel);
      }
    }
    if (dropped) SetSelections(ref, out_);
  }

  // Directives of operations and variable definitions; those of fields and
  // inline fragments were decided with their set. The walk meets each of a
  // holder's directives (from a copy of its list); all of them are decided
  // at the first, and acted on at once: those that keep the holder are
  // removed in one pass, and one that drops it drops it.
  void EnterDirective(int) override {
    const Node holder = walker_->Ancestor();
    if (holder.Kind != ast::NodeKindOperationDefinition && holder.Kind != ast::NodeKindVariableDefinition) return;
    Document& doc = *operation_;
    if (holder.Kind == decided_.Kind && holder.Ref == decided_.Ref && &doc == decided_in_) return;
    decided_ = holder;
    decided_in_ = &doc;
    const bool drop = DecideAll(doc, doc.NodeDirectives(holder));
    doc.RemoveDirectivesFromNode(holder, directives_);
    if (drop && walker_->Ancestors.size() >= 2) {
      doc.RemoveNodeFromNode(holder, walker_->Ancestors[walker_->Ancestors.size() - 2]);
    }
  }

 private:
  // Decides each of a holder's directives: those that keep the holder are
  // listed in directives_; true when one drops it.
  bool DecideAll(const Document& doc, const auto& dirs) {
    directives_.clear();
    bool drop = false;
    for (int32_t d : dirs) {
      switch (Decide(doc, d)) {
        case Decision::kKeep:
          directives_.push_back(d);
          break;
        case Decision::kDrop:
          drop = true;
          break;
        case Decision::kNone:
          break;
      }
    }
    return drop;
  }

  static std::span<const int32_t> NodeDirectives(const Document& doc, const ast::Selection& s) {
    switch (s.Kind) {
      case ast::SelectionKindField:
        return doc.FieldDirectives(s.Ref);
      case ast::SelectionKindInlineFragment:
        return doc.Refs.View(doc.InlineFragments[s.Ref].Directives.Refs);
      default:
        return {};  // spreads keep theirs
    }
  }

  std::vector<int32_t> out_;
  std::vector<int32_t> directives_;
  // The holder whose directives were decided last, and in which document.
  Node decided_ = ast::InvalidNode;
  const Document* decided_in_ = nullptr;
};

// ---------------------------------------------------------------------------
// Self-alias removal.

class RemoveSelfAliasingVisitor final : public DocumentRule, public astvisitor::EnterFieldVisitor {
 public:
  using DocumentRule::DocumentRule;
  void EnterField(int ref) override {
    Document& doc = *operation_;
    if (doc.Fields[ref].Alias.IsDefined && doc.FieldAliasBytes(ref) == doc.FieldNameBytes(ref)) {
      doc.RemoveFieldAlias(ref);
    }
  }
};

// ---------------------------------------------------------------------------
// Inline fragment merging.

class MergeInlineFragmentsVisitor final : public DocumentRule, public astvisitor::EnterSelectionSetVisitor {
 public:
  using DocumentRule::DocumentRule;

  void EnterSelectionSet(int ref) override { Merge(ref, walker_->EnclosingTypeDefinition); }

  // The set's rule where its selections are selected on `enclosing`;
  // true when it spliced an inline fragment into the set.
  bool Merge(int32_t ref, Node enclosing) {
    Document& doc = *operation_;
    enclosing_name_ = enclosing.Kind == ast::NodeKindUnknown || definition_ == nullptr
                          ? std::string_view()
                          : definition_->NodeNameBytes(enclosing);
    const std::span<const int32_t> view = doc.Refs.View(doc.SelectionSets[ref].SelectionRefs);
    bool any = false;
    for (int32_t sel : view) {
      if (CanInline(doc.Selections[sel])) {
        any = true;
        break;
      }
    }
    if (!any) return false;
    // Splices depth first: the selections of an inlinable fragment stand in
    // its place and are examined in turn.
    out_.clear();
    stack_.clear();
    stack_.push_back(Cursor{view, 0});
    while (!stack_.empty()) {
      Cursor& top = stack_.back();
      if (top.next >= top.refs.size()) {
        stack_.pop_back();
        continue;
      }
      const int32_t sel = top.refs[top.next++];
      const ast::Selection s = doc.Selections[sel];
      if (CanInline(s)) {
        const ast::InlineFragment& f = doc.InlineFragments[s.Ref];
        stack_.push_back(Cursor{doc.Refs.View(doc.SelectionSets[f.SelectionSet].SelectionRefs), 0});
      } else {
        out_.push_back(sel);
      }
    }
    SetSelections(ref, out_);
    return true;
  }

 private:
  struct Cursor {
    std::span<const int32_t> refs;
    size_t next;
  };

  bool CanInline(const ast::Selection& s) const {
    if (s.Kind != ast::SelectionKindInlineFragment) return false;
    const Document& doc = *operation_;
    const ast::InlineFragment& f = doc.InlineFragments[s.Ref];
    if (!f.Directives.Refs.empty() || f.SelectionSet < 0) return false;
    if (f.TypeCondition.Type == -1) return true;
    const std::string_view condition = doc.InlineFragmentTypeConditionName(s.Ref);
    if (condition == enclosing_name_) return true;
    return definition_ != nullptr && definition_->TypeDefinitionContainsImplementsInterface(enclosing_name_, condition);
  }

  std::string_view enclosing_name_;
  std::vector<int32_t> out_;
  std::vector<Cursor> stack_;
};

// ---------------------------------------------------------------------------
// Field merging and deduplication share the search for an earlier equal
// field.

class FieldGroups {
 public:
  // Starts a pass over a set of `n` selections.
  void Start(size_t n) {
    hashed_ = n >= kHashFrom;
    if (hashed_) table_.Start(n);
    kept_.clear();
  }

  // The selections of set `ref` when it has two or more, the pass over
  // them started and `out` (the list the pass writes) emptied; none when
  // there is nothing to compare.
  std::span<const int32_t> StartSet(const Document& doc, int ref, std::vector<int32_t>& out) {
    const std::span<const int32_t> view = doc.Refs.View(doc.SelectionSets[ref].SelectionRefs);
    if (view.size() < 2) return {};
    Start(view.size());
    out.clear();
    return view;
  }

  // The index (into the kept list) of an earlier kept field equal to
  // `field` by `same`, or -1; `field` is then kept under that key. Fields
  // that `same` finds equal have equal names and aliases.
  template <class Same>
  int32_t FindOrKeep(const Document& doc, int32_t field, int32_t kept_index, Same&& same) {
    if (!hashed_) {
      const uint64_t shape = Shape(doc, field);
      for (const Kept& k : kept_) {
        if (k.shape == shape && same(k.field, field)) return k.index;
      }
      kept_.push_back(Kept{field, kept_index, shape});
      return -1;
    }
    const uint64_t key = Key(doc, field);
    const int32_t found = table_.Find(key, [&](int32_t slot) { return same(kept_[slot].field, field); });
    if (found >= 0) return kept_[found].index;
    table_.Insert(key, static_cast<int32_t>(kept_.size()));
    kept_.push_back(Kept{field, kept_index, 0});
    return -1;
  }

 private:
  struct Kept {
    int32_t field;
    int32_t index;
    uint64_t shape;  // Shape, in a set compared pairwise
  };

  // The lengths of the field's name and alias and the last byte of each:
  // equal for fields with equal names and aliases, and cheaper to compare
  // than the names.
  static uint64_t Shape(const Document& doc, int32_t field) {
    const std::string_view name = doc.FieldNameBytes(field);
    const std::string_view alias = doc.FieldAliasBytes(field);
    uint64_t shape = (uint64_t{name.size()} << 32) | (uint64_t{alias.size()} << 16);
    if (!name.empty()) shape |= static_cast<uint64_t>(static_cast<uint8_t>(name.back())) << 8;
    if (!alias.empty()) shape |= static_cast<uint8_t>(alias.back());
    return shape;
  }

  uint64_t Key(const Document& doc, int32_t field) {
    const std::span<const int32_t> arguments = doc.FieldArguments(field);
    const std::span<const int32_t> directives = doc.FieldDirectives(field);
    uint64_t h = HashBytes(doc.FieldNameBytes(field), 11);
    h = Mix(h, HashBytes(doc.FieldAliasBytes(field), 12));
    // Fields without arguments or directives are the most.
    if (!arguments.empty()) h = Mix(h, hasher_.Arguments(doc, arguments));
    if (!directives.empty()) h = Mix(h, hasher_.Directives(doc, directives));
    return h;
  }

  bool hashed_ = false;
  KeyTable table_;
  Hasher hasher_;
  std::vector<Kept> kept_;
};

// Fields of one response name merge when their names, aliases, arguments
// and directives are equal and both have selections. The earliest field
// survives, with a selection set of its own holding its selections followed
// by those of the merged fields; the survivor is a copy, so that a field or
// selection set listed in other places too stays as it was there.
class FieldSelectionMergeVisitor final : public DocumentRule, public astvisitor::EnterSelectionSetVisitor {
 public:
  using DocumentRule::DocumentRule;

  void EnterSelectionSet(int ref) override {
    Document& doc = *operation_;
    const std::span<const int32_t> view = groups_.StartSet(doc, ref, out_);
    if (view.empty()) return;
    merges_.clear();
    for (int32_t sel : view) {
      const ast::Selection s = doc.Selections[sel];
      if (s.Kind == ast::SelectionKindField && doc.Fields[s.Ref].HasSelections) {
        const int32_t survivor = groups_.FindOrKeep(doc, s.Ref, static_cast<int32_t>(out_.size()),
                                                    [&](int32_t a, int32_t b) { return CanMerge(doc, a, b); });
        if (survivor >= 0) {
          merges_.push_back(Merge{survivor, s.Ref, static_cast<uint32_t>(merges_.size())});
          continue;
        }
      }
      out_.push_back(sel);
    }
    if (merges_.empty()) return;
    writeMerged(doc, ref);
  }

  // This rule and then the deduplication of leaf fields, in one pass over
  // the set: the two act on different fields (those with selections and
  // those without), so neither changes what the other finds.
  void MergeAndDeduplicate(int ref) {
    Document& doc = *operation_;
    const std::span<const int32_t> view = groups_.StartSet(doc, ref, out_);
    if (view.empty()) return;
    merges_.clear();
    bool removed = false;
    for (int32_t sel : view) {
      const ast::Selection s = doc.Selections[sel];
      if (s.Kind == ast::SelectionKindField) {
        const bool parent = doc.Fields[s.Ref].HasSelections;
        const auto same = [&](int32_t a, int32_t b) {
          if (doc.Fields[a].HasSelections != parent) return false;
          return parent ? CanMerge(doc, a, b) : doc.FieldsAreEqualFlat(a, b);
        };
        const int32_t earlier = groups_.FindOrKeep(doc, s.Ref, static_cast<int32_t>(out_.size()), same);
        if (earlier >= 0) {
          if (parent) {
            merges_.push_back(Merge{earlier, s.Ref, static_cast<uint32_t>(merges_.size())});
          } else {
            removed = true;
          }
          continue;
        }
      }
      out_.push_back(sel);
    }
    if (!merges_.empty()) {
      writeMerged(doc, ref);
    } else if (removed) {
      SetSelections(ref, out_);
    }
  }

 private:
  // Writes out_ as the set's list, each survivor replaced by its copy with
  // the selections of the fields merged into it.
  void writeMerged(Document& doc, int ref) {
    // Merges of one survivor stand in order; survivors in any order. (A
    // plain sort on both keys: a stable one takes a buffer from the heap.)
    std::sort(merges_.begin(), merges_.end(), [](const Merge& a, const Merge& b) {
      return a.survivor != b.survivor ? a.survivor < b.survivor : a.order < b.order;
    });
    for (size_t i = 0; i < merges_.size();) {
      const int32_t position = merges_[i].survivor;
      const int32_t field = doc.Selections[out_[position]].Ref;
      subs_.clear();
      Append(doc, field);
      for (; i < merges_.size() && merges_[i].survivor == position; ++i) Append(doc, merges_[i].field);
      out_[position] = CopyWithSelections(doc, field);
    }
    SetSelections(ref, out_);
  }

  struct Merge {
    int32_t survivor;  // position in out_
    int32_t field;
    uint32_t order;  // place among the set's merges
  };

  static bool CanMerge(const Document& doc, int32_t a, int32_t b) {
    return doc.FieldNameBytes(a) == doc.FieldNameBytes(b) && doc.FieldAliasBytes(a) == doc.FieldAliasBytes(b) &&
           doc.DirectiveSetsAreEqual(doc.FieldDirectives(a), doc.FieldDirectives(b)) &&
           doc.ArgumentSetsAreEquals(doc.FieldArguments(a), doc.FieldArguments(b));
  }

  void Append(const Document& doc, int32_t field) {
    const int32_t set = doc.Fields[field].SelectionSet;
    if (set < 0) return;
    const std::span<const int32_t> v = doc.Refs.View(doc.SelectionSets[set].SelectionRefs);
    subs_.insert(subs_.end(), v.begin(), v.end());
  }

  // A new selection of a copy of the field whose selection set is a new set
  // holding subs_; the copy's lists have storage of their own.
  int32_t CopyWithSelections(Document& doc, int32_t field) {
    ast::SelectionSet set = doc.SelectionSets[doc.Fields[field].SelectionSet];
    set.SelectionRefs = doc.Refs.NewList(subs_);
    const int32_t set_ref = doc.AddSelectionSetToDocument(set);
    ast::Field copy = doc.Fields[field];
    if (copy.Lists >= 0) {
      const ast::RefList arguments = doc.Refs.NewList(doc.FieldArguments(field));
      const ast::RefList directives = doc.Refs.NewList(doc.FieldDirectives(field));
      copy.Lists = doc.AddFieldLists(arguments, directives);
    }
    copy.SelectionSet = set_ref;
    copy.HasSelections = true;
    const int32_t field_ref = doc.AddField(copy).Ref;
    // The copy, of the same name, resolves as the field does wherever it
    // is selected on the same type (ast::Document::ResolvedFields): the
    // walks after this one read the record instead of the index.
    if (static_cast<size_t>(field) < doc.ResolvedFields.size()) {
      const ast::ResolvedField resolved = doc.ResolvedFields[static_cast<size_t>(field)];
      if (doc.ResolvedFields.size() < doc.Fields.size()) doc.ResolvedFields.resize(doc.Fields.size());
      doc.ResolvedFields[static_cast<size_t>(field_ref)] = resolved;
    }
    return doc.AddSelectionToDocument(ast::Selection{ast::SelectionKindField, field_ref});
  }

  FieldGroups groups_;
  std::vector<int32_t> out_;
  std::vector<Merge> merges_;
  std::vector<int32_t> subs_;
};

// Equal leaf fields (same name, alias, arguments and directives, neither
// with selections) stand once, at the first one's place.
class DeduplicateFieldsVisitor final : public DocumentRule, public astvisitor::EnterSelectionSetVisitor {
 public:
  using DocumentRule::DocumentRule;

  void EnterSelectionSet(int ref) override {
    Document& doc = *operation_;
    const std::span<const int32_t> view = groups_.StartSet(doc, ref, out_);
    if (view.empty()) return;
    bool removed = false;
    for (int32_t sel : view) {
      const ast::Selection s = doc.Selections[sel];
      if (s.Kind == ast::SelectionKindField && !doc.Fields[s.Ref].HasSelections) {
        const int32_t earlier = groups_.FindOrKeep(doc, s.Ref, static_cast<int32_t>(out_.size()),
                                                   [&](int32_t a, int32_t b) { return doc.FieldsAreEqualFlat(a, b); });
        if (earlier >= 0) {
          removed = true;
          continue;
        }
      }
      out_.push_back(sel);
    }
    if (removed) SetSelections(ref, out_);
  }

 private:
  FieldGroups groups_;
  std::vector<int32_t> out_;
};

template <class V>
V* Make(astvisitor::Walker* walker, RuleList& rules) {
  auto v = std::make_unique<V>(walker);
  V* raw = v.get();
  rules.push_back(std::move(v));
  walker->RegisterEnterDocumentVisitor(raw);
  return raw;
}

// A set's byte of `needs` (both bits for a set without one).
uint8_t NeedsOf(const SetRuleNeeds& needs, int32_t set) {
  return static_cast<size_t>(set) < needs.size() ? needs[static_cast<size_t>(set)]
                                                 : static_cast<uint8_t>(kSetRulesOwn | kSetRulesBelow);
}

// The rule as the class `R` when it is one, else null: what a dynamic_cast
// finds for a final class, without its search of the class graph.
template <class R>
R* RuleAs(Rule* rule) {
  static_assert(std::is_final_v<R>);
  return rule != nullptr && typeid(*rule) == typeid(R) ? static_cast<R*>(rule) : nullptr;
}

}  // namespace

bool WalkSelectionRules(const std::vector<std::unique_ptr<Rule>>& rules, size_t first, size_t count,
                        ast::Document* operation, ast::Document* definition, operationreport::Report* report,
                        SelectionRulesWalk& state, bool vouched, const SetRuleNeeds* needs) {
  if (count != 4 || operation == nullptr || definition == nullptr) return false;
  auto* self_alias = RuleAs<RemoveSelfAliasingVisitor>(rules[first].get());
  auto* inline_fragments = RuleAs<MergeInlineFragmentsVisitor>(rules[first + 1].get());
  auto* field_merge = RuleAs<FieldSelectionMergeVisitor>(rules[first + 2].get());
  auto* dedupe = RuleAs<DeduplicateFieldsVisitor>(rules[first + 3].get());
  if (self_alias == nullptr || inline_fragments == nullptr || field_merge == nullptr || dedupe == nullptr) return false;
  Document& doc = *operation;
  for (const ast::Node& root : doc.RootNodes) {
    astvisitor::WalkKind kind;
    if (!astvisitor::RootWalkKind(root.Kind, &kind) || kind == astvisitor::WalkKind::FragmentDefinition) continue;
    if (kind != astvisitor::WalkKind::OperationDefinition) return false;
    const ast::OperationType type = doc.OperationDefinitions[root.Ref].OperationType;
    if (type != ast::OperationTypeQuery && type != ast::OperationTypeMutation &&
        type != ast::OperationTypeSubscription) {
      return false;
    }
  }
  astvisitor::WalkerTypes& types = state.types;
  if (!types.Begin(*definition)) return false;
  // The types only serve the inline fragment rule and the errors (above).
  const bool typed = !vouched || !doc.InlineFragments.empty();

  // Every rule sees the document first, in registration order.
  self_alias->EnterDocument(operation, definition);
  inline_fragments->EnterDocument(operation, definition);
  field_merge->EnterDocument(operation, definition);
  dedupe->EnterDocument(operation, definition);

  bool stopped = false;
  ast::Path& path = state.path;
  path.Items.clear();
  // Records the error at the walker's path at this point: the root node's
  // item, one item per field whose set is on the stack, and `pending`, a
  // field whose item the walker holds already (-1: none). The fields keep
  // their names and aliases while their sets are walked: the rules change
  // the lists of the sets they enter, and the alias of a field only as it
  // is entered, before its item is taken.
  const auto fail = [&](operationreport::ExternalError error, int32_t pending) {
    stopped = true;
    error.Path = path;
    const auto item = [&](int32_t ref) {
      const ast::Field& field = doc.Fields[ref];
      error.Path.Items.push_back(astvisitor::WalkerTypes::PathItem(
          doc.Input.ByteSlice(field.Alias.IsDefined ? field.Alias.Name : field.Name)));
    };
    for (const SelectionRulesWalk::Frame& frame : state.frames) {
      if (frame.field >= 0) item(frame.field);
    }
    if (pending >= 0) item(pending);
    report->AddExternalError(std::move(error));
  };
  operationreport::ExternalError& error = state.error;
  if (!vouched) needs = nullptr;
  // A set is entered at its owner's depth plus one: its rules run, then its
  // selections are walked. `met`: the types on the way to the set are
  // those the vouched walk met.
  const auto enter_set = [&](int32_t set, int32_t owner_depth, Node type, int32_t field, bool met) {
    const uint8_t need =
        needs == nullptr ? static_cast<uint8_t>(kSetRulesOwn | kSetRulesBelow) : NeedsOf(*needs, set);
    // Nothing in or below the set changes, and on those types nothing
    // fails (nor nests too deep).
    if (met && need == 0) return true;
    if (owner_depth >= astvisitor::kMaxWalkDepth) {
      fail(operationreport::ExternalError{fmt::format("nesting deeper than {} levels", astvisitor::kMaxWalkDepth),
                                          {},
                                          {}},
           field);
      return false;
    }
    const bool rules = (need & kSetRulesOwn) != 0;
    bool spliced = false;
    if (rules) {
      if (typed) spliced = inline_fragments->Merge(set, type);
      field_merge->MergeAndDeduplicate(set);
    }
    state.frames.push_back(SelectionRulesWalk::Frame{astvisitor::SetListPass::Begin(doc, set),
                                                     owner_depth + 1, type, field, rules, met && !spliced});
    return true;
  };
  for (const ast::Node& root : doc.RootNodes) {
    if (root.Kind != ast::NodeKindOperationDefinition && root.Kind != ast::NodeKindFragmentDefinition) continue;
    Node type;
    int32_t set = -1;
    state.frames.clear();
    if (!types.Root(doc, root, path, &type, &set, &error)) {
      fail(std::move(error), -1);
      break;
    }
    if (set >= 0 && !enter_set(set, 1, type, -1, true)) break;
    while (!stopped && !state.frames.empty()) {
      SelectionRulesWalk::Frame& top = state.frames.back();
      // After each visit, as the walker does.
      if (top.next > 0 && !astvisitor::WalkerTypes::FollowList(doc, top, *report)) {
        stopped = true;
        break;
      }
      if (top.next >= top.view.size()) {
        state.frames.pop_back();
        continue;
      }
      const uint32_t position = top.next++;
      const int32_t depth = top.depth + 1;
      const Node enclosing = top.type;
      const bool met = top.met;
      const ast::Selection selection = doc.Selections[top.view[position]];
      if (selection.Kind == ast::SelectionKindField) {
        if (top.rules) self_alias->EnterField(selection.Ref);
        const ast::Field& field = doc.Fields[selection.Ref];
        Node field_type = ast::InvalidNode;
        if (typed && !types.FieldTypeOf(doc, &doc, selection.Ref, enclosing, &field_type, &error)) {
          fail(std::move(error), selection.Ref);
          break;
        }
        if (field.HasSelections && field.SelectionSet >= 0 &&
            !enter_set(field.SelectionSet, depth, field_type, selection.Ref, met)) {
          break;
        }
      } else if (selection.Kind == ast::SelectionKindInlineFragment) {
        const ast::InlineFragment& fragment = doc.InlineFragments[selection.Ref];
        Node fragment_type = enclosing;
        if (fragment.TypeCondition.Type != -1 &&
            !types.Type(doc.InlineFragmentTypeConditionName(selection.Ref), &fragment_type, &error)) {
          fail(std::move(error), -1);
          break;
        }
        if (fragment.HasSelections && fragment.SelectionSet >= 0 &&
            !enter_set(fragment.SelectionSet, depth, fragment_type, -1, met)) {
          break;
        }
      }
    }
    if (stopped) break;
    path.Items.pop_back();
  }
  return true;
}

void directiveIncludeSkip(astvisitor::Walker* walker, RuleList& rules) {
  auto* v = Make<DirectiveIncludeSkipVisitor>(walker, rules);
  walker->RegisterEnterSelectionSetVisitor(v);
  walker->RegisterEnterDirectiveVisitor(v);
}

void removeSelfAliasing(astvisitor::Walker* walker, RuleList& rules) {
  walker->RegisterEnterFieldVisitor(Make<RemoveSelfAliasingVisitor>(walker, rules));
}

void mergeInlineFragments(astvisitor::Walker* walker, RuleList& rules) {
  walker->RegisterEnterSelectionSetVisitor(Make<MergeInlineFragmentsVisitor>(walker, rules));
}

void mergeFieldSelections(astvisitor::Walker* walker, RuleList& rules) {
  walker->RegisterEnterSelectionSetVisitor(Make<FieldSelectionMergeVisitor>(walker, rules));
}

void deduplicateFields(astvisitor::Walker* walker, RuleList& rules) {
  walker->RegisterEnterSelectionSetVisitor(Make<DeduplicateFieldsVisitor>(walker, rules));
}

}  // namespace quorb::pkg::astnormalization::internal

namespace quorb::pkg::astnormalization {

namespace {

// Below this many fields a set's names and aliases are compared pairwise;
// from it on, through a table.
constexpr size_t kNamesTableFrom = 17;

// A word of every byte of `text` mixed into `h`: eight bytes a step, the
// last step's bytes past the end left zero.
uint64_t MixBytes(uint64_t h, std::string_view text) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

bool SetRulesMayChange(const ast::Document& doc, std::span<const int32_t> selections,
                       std::vector<uint64_t>& scratch) {
  const size_t n = selections.size();
  const auto same = [&](int32_t x, int32_t y) {
    return doc.FieldNameBytes(x) == doc.FieldNameBytes(y) && doc.FieldAliasBytes(x) == doc.FieldAliasBytes(y);
  };
  if (n < kNamesTableFrom) {
    // Per field, the lengths of its name and alias and their end bytes:
    // cheap to make, and pairs that differ in them are never compared.
    // Each also marks one of 128 bits; a set where no two fields mark the
    // same bit has no two alike, and no pair is compared at all.
    scratch.clear();
    uint64_t marks[2] = {0, 0};
    bool marked_twice = false;
    for (const int32_t selection : selections) {
      const ast::Selection s = doc.Selections[selection];
      if (s.Kind != ast::SelectionKindField) return true;
      const ast::Field& field = doc.Fields[s.Ref];
      const std::string_view name = doc.Input.ByteSlice(field.Name);
      std::string_view alias;
      if (field.Alias.IsDefined) {
        alias = doc.Input.ByteSlice(field.Alias.Name);
        if (alias == name) return true;
      }
      uint64_t shape = (uint64_t{name.size()} << 40) | (uint64_t{alias.size()} << 24);
      if (!name.empty()) {
        shape |= uint64_t{static_cast<uint8_t>(name.front())};
        shape |= uint64_t{static_cast<uint8_t>(name.back())} << 8;
      }
      if (!alias.empty()) shape |= uint64_t{static_cast<uint8_t>(alias.back())} << 16;
      scratch.push_back(shape);
      const uint64_t bit = (shape * 0x9E3779B97F4A7C15ull) >> 57;
      uint64_t& mark = marks[bit >> 6];
      const uint64_t one = uint64_t{1} << (bit & 63);
      marked_twice = marked_twice || (mark & one) != 0;
      mark |= one;
    }
    if (!marked_twice) return false;
    const auto field = [&](size_t a) { return doc.Selections[selections[a]].Ref; };
    for (size_t a = 1; a < n; ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (scratch[a] == scratch[b] && same(field(a), field(b))) return true;
      }
    }
    return false;
  }
  // More: the fields go, one by one, into a table of positions plus one
  // (32 bits each, two to a word of the scratch) by a word of every byte of
  // their name and alias, so that fields whose names and aliases differ
  // only inside (list1: products, list2: products, ...) seldom share a word
  // and the probes stay short. The table doubles and is filled again from
  // the fields met so far once it is half full, the old one let go first:
  // a set whose repeat comes early is settled with a small table, and a set
  // without one ends with 8 to 16 bytes a field.
  const auto word = [&](int32_t ref) {
    const std::string_view name = doc.FieldNameBytes(ref);
    const std::string_view alias = doc.FieldAliasBytes(ref);
    return MixBytes(MixBytes((uint64_t{name.size()} << 40) | (uint64_t{alias.size()} << 24), name), alias);
  };
  int shift = 58;  // 64 slots
  size_t mask = 63;
  const auto get = [&](size_t i) { return static_cast<uint32_t>(scratch[i >> 1] >> ((i & 1) * 32)); };
  const auto put = [&](size_t i, uint32_t v) { scratch[i >> 1] |= uint64_t{v} << ((i & 1) * 32); };
  const auto first = [&](int32_t ref) { return static_cast<size_t>((word(ref) * 0x9E3779B97F4A7C15ull) >> shift); };
  scratch.assign((mask + 1) / 2, 0);
  for (size_t a = 0; a < n; ++a) {
    const ast::Selection s = doc.Selections[selections[a]];
    if (s.Kind != ast::SelectionKindField) return true;
    const ast::Field& field = doc.Fields[s.Ref];
    if (field.Alias.IsDefined && doc.Input.ByteSlice(field.Alias.Name) == doc.Input.ByteSlice(field.Name)) return true;
    if (2 * (a + 1) > mask + 1) {
      // The fields met so far are distinct: each takes the first free slot.
      --shift;
      mask = 2 * mask + 1;
      if ((mask + 1) / 2 > scratch.capacity()) std::vector<uint64_t>().swap(scratch);
      scratch.assign((mask + 1) / 2, 0);
      for (size_t b = 0; b < a; ++b) {
        size_t i = first(doc.Selections[selections[b]].Ref);
        while (get(i) != 0) i = (i + 1) & mask;
        put(i, static_cast<uint32_t>(b + 1));
      }
    }
    for (size_t i = first(s.Ref);; i = (i + 1) & mask) {
      const uint32_t at = get(i);
      if (at == 0) {
        put(i, static_cast<uint32_t>(a + 1));
        break;
      }
      if (same(s.Ref, doc.Selections[selections[at - 1]].Ref)) return true;
    }
  }
  return false;
}

}  // namespace quorb::pkg::astnormalization
