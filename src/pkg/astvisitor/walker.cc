/*
 * Walks a document depth first, calls the registered visitors and keeps the path and the schema
 * type of the current position. Walk resets the state and WalkDocument goes through the root
 * nodes; Visit then runs a node's enter visitors, pushes its ancestor and types, walks its
 * children, pops what it pushed and runs the leave visitors. Visitors steer through bits in
 * control_, which the visitor loop turns into a Flow result. A stop returns at once through the
 * recursion without popping, so the state of the stopping point stays until the next Walk clears
 * it.
 */
#include "pkg/astvisitor/walker.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorb::pkg::astvisitor {

using ast::Node;
using operationreport::ExternalError;

// Never destroyed: host threads may still meet them while the host exits.
const Error& ErrDocumentMustNotBeNil = *new Error(libs::pkgerrors::New("document must not be nil"));
// Reported when an operation or fragment comes up without a schema; type-system nodes are walked
// without one.
const Error& ErrDefinitionMustNotBeNil =
    *new Error(libs::pkgerrors::New("definition must not be nil when walking operations"));

std::string String(VisitorKind kind) {
  switch (kind) {
#define QUORB_ASTVISITOR_KIND_NAME(Stem, List, PARAMS, ARGS) \
  case VisitorKind::Enter##List:                             \
    return "Enter" #List;                                    \
  case VisitorKind::Leave##List:                             \
    return "Leave" #List;
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_KIND_NAME)
#undef QUORB_ASTVISITOR_KIND_NAME
    default:
      break;
  }
  return fmt::format("VisitorKind({})", static_cast<int32_t>(kind));
}

namespace {

// The node ref a filter is given: 0 for documents and directive locations.
constexpr int FilterRef(WalkKind kind, int32_t ref) {
  // A directive location travels through the walk in the ref parameter, but its value is an enum
  // number and not a ref into the document.
  return kind == WalkKind::Document || kind == WalkKind::DirectiveLocation ? 0 : ref;
}

// Fixed path item names of the three operation types; the path items view
// them, so they live for the process.
constexpr std::string_view kQueryPathName = "query";
constexpr std::string_view kMutationPathName = "mutation";
constexpr std::string_view kSubscriptionPathName = "subscription";
// "__typename" is a field of every type, of type "String".
constexpr std::string_view kTypenameField = "__typename";
constexpr std::string_view kTypenameType = "String";

// Rewalk and revisit budgets: a visitor that settles changes a set at most
// about once per selection record of the document.
constexpr size_t kRewalkBudgetBase = 64;
constexpr size_t kRewalkBudgetPerSelection = 4;

// The name must outlive the item, because path items view their names.
ast::PathItem FieldNameItem(std::string_view name) {
  ast::PathItem item;
  item.Kind = ast::FieldName;
  item.ArrayIndex = 0;
  item.FieldName = ast::ByteSlice(name);
  return item;
}

}  // namespace

// The sizes are starting capacities and no limits; deeper documents make the vectors grow.
Walker::Walker(size_t ancestor_size) {
  Ancestors.reserve(ancestor_size);
  Path.Items.reserve(ancestor_size);
  typeDefinitions_.reserve(ancestor_size);
  deferred_.reserve(8);
  scratch_.reserve(64);
}

// The walker's own report lives on the heap, so a Report pointer to it stays valid when the walker
// is moved.
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
Walker::~Walker() = default;

Walker NewWalker(size_t ancestor_size) { return Walker(ancestor_size); }

// ---- Control and errors ------------------------------------------------------------

void Walker::StopWithInternalErr(Error err) {
  Stop();
  Report->AddInternalError(std::move(err));
}

// The result tells the caller whether there was an error, so that a visitor can return at once
// when it is true. An empty error changes nothing.
bool Walker::HandleInternalErr(Error err) {
  if (!err) return false;
  StopWithInternalErr(std::move(err));
  return true;
}

// Replaces a path the error already carries with the walker's current one, so the call must come
// while Path still describes the failing position.
void Walker::RecordExternal(ExternalError err) {
  err.Path = Path;
  Report->AddExternalError(std::move(err));
}

void Walker::StopWithExternalErr(ExternalError err) {
  Stop();
  RecordExternal(std::move(err));
}

// Records both errors for one failure; the external one gets the current path, the internal one
// has none added.
void Walker::StopWithErr(Error internal, ExternalError external) {
  Stop();
  Report->AddInternalError(std::move(internal));
  RecordExternal(std::move(external));
}

// Grows with the document: with 10 selections it is 64 + 4 * 10 = 104. Without a document only the
// base of 64 is left.
size_t Walker::RewalkBudget() const {
  const size_t selections = document_ != nullptr ? document_->Selections.size() : 0;
  return kRewalkBudgetBase + kRewalkBudgetPerSelection * selections;
}

// ---- Registration ------------------------------------------------------------------

void Walker::RegisterExecutableVisitor(ExecutableVisitor* visitor) {
  // Null is ignored as a whole here, before it can reach the single registrations.
  if (visitor == nullptr) return;
  RegisterOperationDefinitionVisitor(visitor);
  RegisterSelectionSetVisitor(visitor);
  RegisterFieldVisitor(visitor);
  RegisterArgumentVisitor(visitor);
  RegisterFragmentSpreadVisitor(visitor);
  RegisterInlineFragmentVisitor(visitor);
  RegisterFragmentDefinitionVisitor(visitor);
  RegisterVariableDefinitionVisitor(visitor);
  RegisterDirectiveVisitor(visitor);
}

void Walker::RegisterTypeSystemVisitor(TypeSystemVisitor* visitor) {
  if (visitor == nullptr) return;
  RegisterObjectTypeDefinitionVisitor(visitor);
  RegisterObjectTypeExtensionVisitor(visitor);
  RegisterFieldDefinitionVisitor(visitor);
  RegisterInputValueDefinitionVisitor(visitor);
  RegisterInterfaceTypeDefinitionVisitor(visitor);
  RegisterInterfaceTypeExtensionVisitor(visitor);
  RegisterScalarTypeDefinitionVisitor(visitor);
  RegisterScalarTypeExtensionVisitor(visitor);
  RegisterUnionTypeDefinitionVisitor(visitor);
  RegisterUnionTypeExtensionVisitor(visitor);
  RegisterUnionMemberTypeVisitor(visitor);
  RegisterEnumTypeDefinitionVisitor(visitor);
  RegisterEnumTypeExtensionVisitor(visitor);
  RegisterEnumValueDefinitionVisitor(visitor);
  RegisterInputObjectTypeDefinitionVisitor(visitor);
  RegisterInputObjectTypeExtensionVisitor(visitor);
  RegisterDirectiveDefinitionVisitor(visitor);
  RegisterDirectiveLocationVisitor(visitor);
  RegisterSchemaDefinitionVisitor(visitor);
  RegisterSchemaExtensionVisitor(visitor);
  RegisterRootOperationTypeDefinitionVisitor(visitor);
}

void Walker::RegisterAllNodesVisitor(AllNodesVisitor* visitor) {
  if (visitor == nullptr) return;
  // The document kind is in neither of the two group interfaces, so its two lists are filled
  // separately. Together this makes 2 + 18 + 42 = 62 callbacks.
  RegisterEnterDocumentVisitor(visitor);
  RegisterLeaveDocumentVisitor(visitor);
  RegisterExecutableVisitor(visitor);
  RegisterTypeSystemVisitor(visitor);
}

// Empties the lists and the queue of deferred functions; the filter stays set.
void Walker::ResetVisitors() {
#define QUORB_ASTVISITOR_CLEAR(Stem, List, PARAMS, ARGS) \
  visitors_.enter##List.clear();                         \
  visitors_.leave##List.clear();
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_CLEAR)
#undef QUORB_ASTVISITOR_CLEAR
  deferred_.clear();
}

// Returns 0 for a number that names no list, such as 0 or 63.
size_t Walker::VisitorCount(VisitorKind kind) const {
  switch (kind) {
#define QUORB_ASTVISITOR_COUNT(Stem, List, PARAMS, ARGS) \
  case VisitorKind::Enter##List:                         \
    return visitors_.enter##List.size();                 \
  case VisitorKind::Leave##List:                         \
    return visitors_.leave##List.size();
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_COUNT)
#undef QUORB_ASTVISITOR_COUNT
    default:
      return 0;
  }
}

// ---- Visitor loop ------------------------------------------------------------------

template <class V, class Call>
[[gnu::always_inline]] inline Walker::Flow Walker::RunVisitors(const std::vector<Registered<V>>& list,
                                                               VisitorKind kind, int filter_ref, Call&& call) {
  // With a filter the general loop does the whole job, starting at the first visitor with nothing
  // called yet. Without one the short loop below suffices until a visitor asks for something.
  if (filter_ != nullptr) [[unlikely]] {
    return RunVisitorsFrom(list, kind, filter_ref, call, 0, false);
  }
  // The list is read again after every call: a visitor may register others.
  for (size_t i = 0; i < list.size(); ++i) {
    call(list[i].visitor);
    // One test covers revisit, skip and stop alike. The general loop takes over at the same index
    // with called set to true, so that it first handles this visitor's request instead of calling
    // it a second time.
    if (control_ != 0) [[unlikely]] {
      return RunVisitorsFrom(list, kind, filter_ref, call, i, true);
    }
  }
  return Flow::kGoOn;
}

template <class V, class Call>
[[gnu::noinline]] Walker::Flow Walker::RunVisitorsFrom(const std::vector<Registered<V>>& list, VisitorKind kind,
                                                       int filter_ref, Call& call, size_t i, bool called) {
  // Counts the repeats of the current visitor alone; it goes back to zero when the loop gets past
  // that visitor's revisit requests.
  size_t revisits = 0;
  for (;;) {
    // False means that visitor i is still to be called; true means that the caller has just called
    // it and only its control bits are left to handle.
    if (!called) {
      if (i >= list.size()) return Flow::kGoOn;
      const Registered<V> entry = list[i];  // a copy: a visitor may register others
      // A visitor the filter leaves out is passed over and the loop goes on with the next one.
      if (filter_ == nullptr || filter_->AllowVisitor(kind, filter_ref, entry.identity)) call(entry.visitor);
    }
    called = false;
    if ((control_ & kRevisitBit) != 0) {
      // Cleared before the repeat, otherwise the next round would take the old request for a new
      // one.
      control_ &= static_cast<uint8_t>(~kRevisitBit);
      // Ends a visitor that keeps asking. With a budget of 104, 104 repeats are granted and the
      // 105th request stops the walk with an internal error.
      if (++revisits > RewalkBudget()) {
        StopWithInternalErr(libs::pkgerrors::Errorf(
            "walker: a {} visitor asked to revisit node {} more than {} times", String(kind), filter_ref,
            RewalkBudget()));
        return Flow::kStop;
      }
      // Goes back to the same visitor, since i is unchanged; a filter is asked again as well.
      continue;
    }
    revisits = 0;
    if (stopped()) return Flow::kStop;
    // The skip ends the list, so the visitors after this one are not called for the node. Clearing
    // the bit confines the request to this node.
    if ((control_ & kSkipBit) != 0) {
      control_ &= static_cast<uint8_t>(~kSkipBit);
      return Flow::kSkip;
    }
    ++i;
  }
}

// The arguments the visitor methods take are named as in the kinds list.
#define QUORB_ASTVISITOR_RUN(Stem, List, PARAMS, ARGS)                                                      \
  inline Walker::Flow Walker::RunEnter(KindTag<WalkKind::Stem>, int32_t ref) {                              \
    [[maybe_unused]] ast::Document* const operation = document_;                                            \
    [[maybe_unused]] ast::Document* const definition = definition_;                                         \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref);                        \
    if (visitors_.enter##List.empty()) return Flow::kGoOn;                                                  \
    return RunVisitors(visitors_.enter##List, VisitorKind::Enter##List, FilterRef(WalkKind::Stem, ref),     \
                       [=](Enter##Stem##Visitor* v) { v->Enter##Stem ARGS; });                              \
  }                                                                                                         \
  inline Walker::Flow Walker::RunLeave(KindTag<WalkKind::Stem>, int32_t ref) {                              \
    [[maybe_unused]] ast::Document* const operation = document_;                                            \
    [[maybe_unused]] ast::Document* const definition = definition_;                                         \
    [[maybe_unused]] const auto location = static_cast<ast::DirectiveLocation>(ref);                        \
    if (visitors_.leave##List.empty()) return Flow::kGoOn;                                                  \
    return RunVisitors(visitors_.leave##List, VisitorKind::Leave##List, FilterRef(WalkKind::Stem, ref),     \
                       [=](Leave##Stem##Visitor* v) { v->Leave##Stem ARGS; });                              \
  }
// Generates one RunEnter and one RunLeave per node kind. The three locals give the argument lists
// their names: the document kind uses operation and definition, the directive location kind uses
// location, and the others take the plain ref. An empty list returns before the visitor loop is
// entered.
QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_RUN)
#undef QUORB_ASTVISITOR_RUN

// ---- Document ----------------------------------------------------------------------

void Walker::Walk(ast::Document* document, ast::Document* definition, operationreport::Report* report) {
  if (report != nullptr) {
    Report = report;
  } else {
    // A fresh report for each walk without one from the caller; it replaces the walker's earlier
    // own report and its errors.
    own_report_ = std::make_unique<operationreport::Report>();
    Report = own_report_.get();
  }
  // A stopped walk leaves its stacks filled, so they are cleared at the start and not at the end.
  Ancestors.clear();
  Path.Items.clear();
  typeDefinitions_.clear();
  scratch_.clear();
  document_ = document;
  definition_ = definition;
  Depth = 0;
  control_ = 0;
  deferred_.clear();
  EnclosingTypeDefinition = ast::InvalidNode;
  // No field has the ref -1, so the remembered field matches nothing until a lookup succeeds.
  entered_field_.field = -1;
  // The field index must be synced before it is asked whether it is built for this schema. The
  // answer is kept for the walk, and EnterFieldType reads it for each field.
  if (definition_ != nullptr) fields_.Sync(definition_);
  fields_built_ = fields_.BuiltFor(definition_);
  WalkDocument();
}

void Walker::WalkDocument() {
  if (document_ == nullptr) {
    Report->AddInternalError(ErrDocumentMustNotBeNil);
    return;
  }
  // A skip counts like a stop here: the root nodes and the leave visitors of the document are both
  // left out.
  if (RunEnter(KindTag<WalkKind::Document>{}, 0) != Flow::kGoOn) return;
  // Root nodes that visitors append during the walk are not visited, because the count is fixed
  // here. The second bound in the loop covers visitors that shorten the list.
  const size_t count = document_->RootNodes.size();
  for (size_t i = 0; i < count && i < document_->RootNodes.size(); ++i) {
    // A copy, since a visitor may make RootNodes move while this node is being walked.
    const Node node = document_->RootNodes[i];
    WalkKind kind;
    if (!RootWalkKind(node.Kind, &kind)) continue;  // removed definitions among others
    // Type tracking reads the schema's index for these two kinds. Root nodes before this one have
    // been visited by then, and the document's leave visitors do not run.
    if ((kind == WalkKind::OperationDefinition || kind == WalkKind::FragmentDefinition) && definition_ == nullptr) {
      Report->AddInternalError(ErrDefinitionMustNotBeNil);
      return;
    }
    VisitAny(kind, node.Ref);
    if (stopped()) return;
    // Visitor loops clear the skip bits they act on, so one found here is still waiting. It ends
    // the walk before the remaining root nodes and the document's leave visitors.
    if ((control_ & kSkipBit) != 0) {
      control_ &= static_cast<uint8_t>(~kSkipBit);
      return;
    }
  }
  RunLeave(KindTag<WalkKind::Document>{}, 0);
}

// ---- Nodes -------------------------------------------------------------------------

template <WalkKind K>
void Walker::Visit(int32_t ref) {
  constexpr NodeTraits kTraits = TraitsOf(K);
  if constexpr (K == WalkKind::SelectionSet) {
    // Fields and inline fragments nest through selection sets, so checking at sets bounds the
    // recursion they cause. The set is refused before its enter visitors run and before Depth is
    // raised.
    if (Depth >= kMaxWalkDepth) {
      StopWithExternalErr(ExternalError{fmt::format("nesting deeper than {} levels", kMaxWalkDepth), {}, {}});
      return;
    }
  }
  // Raised before the enter visitors, so that a root node sees depth 1.
  ++Depth;
  // Fields and inline fragments give their leave visitors the selection
  // views their enter visitors saw.
  [[maybe_unused]] const KeptSelectionViews<K> kept(SelectionsBefore, SelectionsAfter);
  if constexpr (kTraits.reports) SetCurrent(kTraits.ast_kind, ref);

  const Flow entered = RunEnter(KindTag<K>{}, ref);
  if (entered == Flow::kStop) return;
  // Nothing but Depth has been changed yet, so that is all there is to undo. The children and the
  // leave visitors of the node are left out.
  if (entered == Flow::kSkip) {
    --Depth;
    return;
  }
  if constexpr (K == WalkKind::Field) {
    // Deferred functions run after the field's enter visitors and before the field is pushed, so
    // Ancestors and Path still describe its parent. A skipped field returns above, and its
    // deferred functions wait for the next field that is entered.
    if (!deferred_.empty()) RunDeferred();
    if (stopped()) return;
  }

  if constexpr (kTraits.pushed) {
    // Pushed after the enter visitors and popped before the leave visitors, so both see the
    // enclosing nodes without the node itself.
    Ancestors.push_back(Node{kTraits.ast_kind, ref});
    // Types change after the enter visitors for the same reason. For { a { b } } with a field a of
    // type A on Query, the enter visitors of a see Query as the enclosing type, those of b see A,
    // and the leave visitors of a see Query again.
    const bool tracked = EnterTypes(K, ref);
    if (stopped()) return;
    if constexpr (K == WalkKind::SelectionSet) {
      WalkSelections(ref);
    } else {
      WalkChildren<K>(ref);
    }
    if (stopped()) return;
    Ancestors.pop_back();
    LeaveTypes(K, tracked);
    kept.Restore(SelectionsBefore, SelectionsAfter);
    // The children have set themselves as current in the meantime, so the node is put back before
    // its leave visitors run.
    if constexpr (kTraits.reports) SetCurrent(kTraits.ast_kind, ref);
  }

  // A skip asked for by a leave visitor has ended the leave list and has no further effect, so
  // Depth still goes down.
  if (RunLeave(KindTag<K>{}, ref) == Flow::kStop) return;
  --Depth;
}

// Inlined where the kind is known, so that the switch folds to one call.
[[gnu::always_inline]] inline void Walker::VisitAny(WalkKind kind, int32_t ref) {
  switch (kind) {
#define QUORB_ASTVISITOR_VISIT(Stem, List, PARAMS, ARGS) \
  case WalkKind::Stem:                                   \
    Visit<WalkKind::Stem>(ref);                          \
    break;
    QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_VISIT)
#undef QUORB_ASTVISITOR_VISIT
  }
}

// The && fold ends at the first group that returns false, which happens when the walk is stopped,
// so later groups are not even read.
template <WalkKind K>
void Walker::WalkChildren(int32_t ref) {
  // Group by group, each read with its number known here, so that the
  // children's kind is known and each child visit is a direct call.
  [&]<int... G>(std::integer_sequence<int, G...>) {
    (WalkGroup<K, G>(ref) && ...);
  }(std::make_integer_sequence<int, TraitsOf(K).groups>{});
}

template <WalkKind K, int G>
[[gnu::always_inline]] inline bool Walker::WalkGroup(int32_t ref) {
  // Read when the walk gets to the group, so changes that visitors made while an earlier group was
  // walked are seen here.
  const ChildGroup group = ChildGroupOf(*document_, K, ref, G);
  switch (group.form) {
    case ChildGroup::Form::kList: {
      if (group.refs.empty()) break;
      // Walked from a copy: visitors may edit the list without changing
      // which refs the walk meets.
      const size_t start = PushScratch(document_->Refs.View(group.refs));
      const size_t end = scratch_.size();
      // Read by index and not through a pointer, because nested lists are pushed on the same
      // scratch stack and can make its storage move. The end is fixed beforehand, since the stack
      // grows past it during the child visits.
      for (size_t i = start; i < end; ++i) {
        VisitAny(group.kind, scratch_[i]);
        if (stopped()) return false;
      }
      // Drops this list's refs; the nested walks have dropped theirs already. A stopped walk skips
      // this, and the next Walk clears the stack.
      PopScratch(start);
      break;
    }
    case ChildGroup::Form::kSelectionSet:
      // A negative ref stands for a node without a selection set.
      if (group.selection_set < 0) break;
      Visit<WalkKind::SelectionSet>(group.selection_set);
      if (stopped()) return false;
      break;
    case ChildGroup::Form::kLocations: {
      // A copy: the locations are walked as they were when reached.
      ast::DirectiveLocationIterable locations = document_->DirectiveDefinitions[ref].DirectiveLocations.Iterable();
      while (locations.Next()) {
        if (locations.Value() == ast::DirectiveLocationUnknown) continue;
        // The location itself is passed in place of a ref; the generated run functions cast it
        // back.
        Visit<WalkKind::DirectiveLocation>(static_cast<int32_t>(locations.Value()));
        if (stopped()) return false;
      }
      break;
    }
  }
  return true;
}

// A selection set's list is not copied: when a visitor changes it, the set
// is walked again from its first selection.
void Walker::WalkSelections(int32_t set) {
  // Fixed at the start of the set, so selections that visitors add do not extend the limit while
  // the set is being walked.
  const size_t budget = RewalkBudget();
  size_t passes = 0;
  for (;;) {
    std::span<const int32_t> view = document_->Refs.View(document_->SelectionSets[set].SelectionRefs);
    bool changed = false;
    for (size_t i = 0; i < view.size(); ++i) {
      // Both views lie in the list being walked and leave out the current selection: for three
      // selections, the second one has one before and one after it. They are set anew for each
      // selection, since the visits inside it have set their own.
      SelectionsBefore = view.first(i);
      SelectionsAfter = view.subspan(i + 1);
      // Copied, because visitors may add selections and make the array move during the visit.
      const ast::Selection selection = document_->Selections[view[i]];
      switch (selection.Kind) {
        [[likely]] case ast::SelectionKindField:
          Visit<WalkKind::Field>(selection.Ref);
          break;
        case ast::SelectionKindFragmentSpread:
          Visit<WalkKind::FragmentSpread>(selection.Ref);
          break;
        case ast::SelectionKindInlineFragment:
          Visit<WalkKind::InlineFragment>(selection.Ref);
          break;
        default:
          break;  // passed over
      }
      if (stopped()) return;
      // Fetched again after each child, since its visitors may have edited the set that is being
      // walked.
      const std::span<const int32_t> now = document_->Refs.View(document_->SelectionSets[set].SelectionRefs);
      // The cheap test comes first: the same address and length count as unchanged, without a look
      // at the refs.
      if (now.data() == view.data() && now.size() == view.size()) continue;
      // A different length or different refs end this pass, and the set is walked again from its
      // first selection. If a visitor removes one of three selections, the length goes from 3 to 2
      // and the remaining two are visited in a new pass, even if one of them was visited before.
      if (now.size() != view.size() || !std::equal(now.begin(), now.end(), view.begin())) {
        changed = true;
        break;
      }
      view = now;  // same refs in new storage: follow the live list
    }
    if (!changed) break;
    // Counts passes that ended in a change. With a budget of 104 the 105th such pass stops the
    // walk, which keeps visitors that undo each other's edits from looping without end.
    if (++passes > budget) {
      StopWithInternalErr(libs::pkgerrors::Errorf(
          "walker: selection set {} changed on more than {} walks over it: its visitors do not settle", set, budget));
      return;
    }
  }
}

// ---- Type tracking -----------------------------------------------------------------

[[gnu::always_inline]] inline bool Walker::EnterTypes(WalkKind kind, int32_t ref) {
  // Returns true when something was pushed that LeaveTypes has to pop for this node. The callers
  // must check for a stop first, because a failed type lookup also ends in true.
  switch (kind) {
    case WalkKind::OperationDefinition: {
      std::string_view path_name;
      std::string_view type_name;
      // The root type's name comes from the schema's index, so a schema whose query type is called
      // Root has Root looked up here. The path item is the fixed operation word in either case.
      switch (document_->OperationDefinitions[ref].OperationType) {
        case ast::OperationTypeQuery:
          path_name = kQueryPathName;
          type_name = definition_->Index.QueryTypeName;
          break;
        case ast::OperationTypeMutation:
          path_name = kMutationPathName;
          type_name = definition_->Index.MutationTypeName;
          break;
        case ast::OperationTypeSubscription:
          path_name = kSubscriptionPathName;
          type_name = definition_->Index.SubscriptionTypeName;
          break;
        default:
          return false;  // neither a path item nor a type
      }
      // Pushed before the lookup, so an error about an undefined root type already carries the
      // operation in its path.
      Path.Items.push_back(FieldNameItem(path_name));
      LookupAndPushType(type_name);
      return true;
    }
    case WalkKind::FragmentDefinition: {
      // Paths inside a fragment start with its type condition's name.
      const int32_t condition = document_->FragmentDefinitions[ref].TypeCondition.Type;
      const std::string_view type_name =
          condition >= 0 ? document_->ResolveTypeNameBytes(condition) : std::string_view();
      Path.Items.push_back(FieldNameItem(type_name));
      LookupAndPushType(type_name);
      return true;
    }
    case WalkKind::InlineFragment:
      // Without a type condition the enclosing type stays as it is and the children are looked up
      // on it; false tells LeaveTypes that there is nothing to pop.
      if (!document_->InlineFragmentHasTypeCondition(ref)) return false;
      LookupAndPushType(document_->InlineFragmentTypeConditionName(ref));
      return true;
    case WalkKind::Field:
      EnterFieldType(ref);
      return true;
    case WalkKind::ObjectTypeDefinition:
      // Type definitions set the enclosing type directly and leave the type stack alone, hence the
      // false.
      EnclosingTypeDefinition = Node{ast::NodeKindObjectTypeDefinition, ref};
      return false;
    case WalkKind::InterfaceTypeDefinition:
      EnclosingTypeDefinition = Node{ast::NodeKindInterfaceTypeDefinition, ref};
      return false;
    case WalkKind::UnionTypeDefinition:
      // The union stays the enclosing type after it is left, until the next
      // object, interface or union type definition.
      EnclosingTypeDefinition = Node{ast::NodeKindUnionTypeDefinition, ref};
      return false;
    default:
      return false;
  }
}

[[gnu::always_inline]] inline void Walker::LeaveTypes(WalkKind kind, bool tracked) {
  switch (kind) {
    case WalkKind::OperationDefinition:
    case WalkKind::FragmentDefinition:
      // An operation of another type pushed neither a path item nor a type, and popping here would
      // take away entries that are not its own.
      if (tracked) {
        Path.Items.pop_back();
        if (!typeDefinitions_.empty()) typeDefinitions_.pop_back();
      }
      EnclosingTypeDefinition = ast::InvalidNode;
      break;
    case WalkKind::InlineFragment:
      if (tracked) PopType();
      break;
    case WalkKind::Field:
      // Needs no look at tracked: EnterFieldType pushes one path item and one type or else stops
      // the walk, and a stopped walk does not get here.
      Path.Items.pop_back();
      PopType();
      break;
    case WalkKind::ObjectTypeDefinition:
    case WalkKind::InterfaceTypeDefinition:
      EnclosingTypeDefinition = ast::InvalidNode;
      break;
    default:
      break;
  }
}

// The field's path item, then its type from the schema: the field is looked
// up on the type last on the stack (its declaring type).
[[gnu::always_inline]] inline void Walker::EnterFieldType(int32_t ref) {
  const ast::Field& record = document_->Fields[ref];
  const std::string_view name = document_->Input.ByteSlice(record.Name);
  // The path shows the alias when there is one, while the lookups use the field's name: x: a adds
  // "x" to the path and searches the schema for "a". The item goes in first so that the errors
  // below include this field in their path.
  Path.Items.push_back(FieldNameItem(record.Alias.IsDefined ? document_->Input.ByteSlice(record.Alias.Name) : name));
  // Happens below an operation whose type is none of the three known ones, since no root type was
  // pushed for it. The error then has no type name to give.
  if (typeDefinitions_.empty()) {
    StopWithExternalErr(operationreport::ErrFieldUndefinedOnType(name, ""));
    return;
  }
  const Node declaring = typeDefinitions_.back();
  DefinitionFields::Field field;
  // Forgotten before the lookup, so that a failure or a fallback below cannot leave the data of an
  // earlier field in place.
  entered_field_.field = -1;
  // An index not built for this schema answers unknown, which leads to the search at the end of
  // the function.
  const DefinitionFields::Result result =
      fields_built_ ? fields_.FindBuilt(*definition_, declaring, name, &field) : DefinitionFields::Result::kUnknown;
  switch (result) {
    case DefinitionFields::Result::kFound:
      // Remembered for ArgumentInputValueDefinition, which can then skip the lookup for the
      // field's arguments. The two names let it notice later changes to either document.
      entered_field_.field = ref;
      entered_field_.name = record.Name;
      entered_field_.declaring = declaring;
      entered_field_.field_definition = field.field_definition;
      entered_field_.definition_name = definition_->FieldDefinitions[field.field_definition].Name;
      // The index may already hold the node of the field's type; otherwise the type is resolved by
      // name.
      if (field.type.Kind != ast::NodeKindUnknown) {
        PushType(field.type);
      } else {
        LookupAndPushType(definition_->ResolveTypeNameBytes(definition_->FieldDefinitions[field.field_definition].Type));
      }
      return;
    case DefinitionFields::Result::kAbsent:
      // Tested after the lookup has failed, so a type that declares a field of this name itself
      // takes precedence.
      if (name == kTypenameField) {
        if (fields_.TypenameType().Kind != ast::NodeKindUnknown) {
          PushType(fields_.TypenameType());
        } else {
          LookupAndPushType(kTypenameType);
        }
        return;
      }
      StopWithExternalErr(operationreport::ErrFieldUndefinedOnType(name, definition_->NodeNameBytes(declaring)));
      return;
    case DefinitionFields::Result::kUnknown:
      break;
  }
  // The definition changed since the index was built: search its list.
  const auto [field_definition, found] = definition_->NodeFieldDefinitionByName(declaring, name);
  if (found) {
    LookupAndPushType(definition_->ResolveTypeNameBytes(definition_->FieldDefinitions[field_definition].Type));
  } else if (name == kTypenameField) {
    LookupAndPushType(kTypenameType);
  } else {
    StopWithExternalErr(operationreport::ErrFieldUndefinedOnType(name, definition_->NodeNameBytes(declaring)));
  }
}

// ---- Helpers -----------------------------------------------------------------------

[[gnu::always_inline]] inline size_t Walker::PushScratch(std::span<const int32_t> refs) {
  // The old size is the position the caller later hands to PopScratch.
  const size_t start = scratch_.size();
  scratch_.insert(scratch_.end(), refs.begin(), refs.end());
  return start;
}

void Walker::LookupAndPushType(std::string_view name) {
  Node known;
  // Whatever the field index does not find, for lack of an entry or because it cannot tell, is
  // looked up in the schema's own index below.
  if (fields_.FindType(definition_, name, &known) == DefinitionFields::Result::kFound) {
    PushType(known);
    return;
  }
  const auto [node, found] = definition_->Index.FirstNonExtensionNodeByNameBytes(name);
  // Assigned before the result is known; when the name is not found the walk stops right after, so
  // no child is walked with this value.
  EnclosingTypeDefinition = node;
  if (found) {
    typeDefinitions_.push_back(node);
    return;
  }
  StopWithExternalErr(operationreport::ErrTypeUndefined(name));
}

[[gnu::always_inline]] inline void Walker::PopType() {
  if (!typeDefinitions_.empty()) typeDefinitions_.pop_back();
  // The enclosing type goes back to the one below on the stack, or to the invalid node when the
  // outermost type has been popped.
  EnclosingTypeDefinition = typeDefinitions_.empty() ? ast::InvalidNode : typeDefinitions_.back();
}

void Walker::RunDeferred() {
  if (deferred_.empty()) return;
  const size_t count = deferred_.size();
  // A stop requested by one function keeps the later ones from running, and the queue is emptied
  // all the same.
  for (size_t i = 0; i < count && !stopped(); ++i) {
    // Moved out first: a function may queue another and grow the list.
    std::function<void()> fn = std::move(deferred_[i]);
    if (fn) fn();
  }
  deferred_.clear();
}

// ---- Lookups -----------------------------------------------------------------------

std::pair<int, bool> Walker::ArgumentInputValueDefinition(int argument_ref) const {
  // Meant for the time an argument is visited, when the last ancestor is the field or directive
  // that carries it.
  if (Ancestors.empty() || document_ == nullptr || definition_ == nullptr) return {-1, false};
  const std::string_view argument_name = document_->ArgumentNameBytes(argument_ref);
  const Node ancestor = Ancestors.back();
  if (ancestor.Kind == ast::NodeKindField) {
    // Entering the field pushed its own type, so the type that declares it is one below the top.
    // For { a(x: 1) } with a of type A, the stack is Query, A, and a must be searched on Query.
    if (typeDefinitions_.size() < 2) return {-1, false};
    const Node declaring = typeDefinitions_[typeDefinitions_.size() - 2];
    // Tries the definition remembered on entry first and searches by name only if that no longer
    // applies.
    int32_t field_definition = EnteredFieldDefinition(ancestor.Ref, declaring);
    if (field_definition < 0) {
      const auto [looked_up, found] = FieldOnType(declaring, document_->FieldNameBytes(ancestor.Ref));
      if (!found) return {-1, false};
      field_definition = looked_up;
    }
    const ast::Document& d = *definition_;
    for (const int32_t argument : d.Refs.View(d.FieldDefinitions[field_definition].ArgumentsDefinition.Refs)) {
      if (d.Input.ByteSlice(d.InputValueDefinitions[argument].Name) == argument_name) return {argument, true};
    }
    return {-1, false};
  }
  if (ancestor.Kind == ast::NodeKindDirective) {
    const int32_t ref = definition_->DirectiveArgumentInputValueDefinition(
        document_->DirectiveNameBytes(ancestor.Ref), argument_name);
    return {ref, ref != -1};
  }
  // The ref is 0 here and not -1, so callers have to go by the flag: 0 can also be a real ref.
  return {0, false};
}

int32_t Walker::EnteredFieldDefinition(int32_t field, Node declaring) const {
  const EnteredField& entered = entered_field_;
  // Another field entered since then has overwritten the entry, so the ref must match, and so must
  // the declaring type and the field's name. On a mismatch the -1 sends the caller to the ordinary
  // lookup.
  if (entered.field != field || !(entered.declaring == declaring) ||
      !(document_->Fields[field].Name == entered.name)) {
    return -1;
  }
  // The definition may have changed since: the entry must still be the
  // field definition of that name.
  const int32_t ref = entered.field_definition;
  // The bound is checked before the record is read, since the schema's array may have become
  // shorter.
  if (static_cast<size_t>(ref) >= definition_->FieldDefinitions.size() ||
      !(definition_->FieldDefinitions[ref].Name == entered.definition_name)) {
    return -1;
  }
  return ref;
}

// Searches the enclosing type, which is the field's declaring type while its own enter and leave
// visitors run. Once the walk is among the field's children, the enclosing type is that of the
// field, and the same call would search there.
std::pair<int, bool> Walker::FieldDefinition(int field_ref) const {
  if (document_ == nullptr || definition_ == nullptr) return {-1, false};
  return FieldOnType(EnclosingTypeDefinition, document_->FieldNameBytes(field_ref));
}

std::pair<int, bool> Walker::FieldOnType(Node type, std::string_view name) const {
  DefinitionFields::Field field;
  // Absent is a final answer; the schema's list is searched only when the index cannot tell.
  switch (fields_.Find(definition_, type, name, &field)) {
    case DefinitionFields::Result::kFound:
      return {field.field_definition, true};
    case DefinitionFields::Result::kAbsent:
      return {-1, false};
    case DefinitionFields::Result::kUnknown:
      break;
  }
  const auto [ref, found] = definition_->NodeFieldDefinitionByName(type, name);
  // Gives -1 for a missing field whatever ref the search returned, to match the indexed route.
  return {found ? ref : -1, found};
}

// In enter and leave visitors this is the parent, as the node itself is not on the stack then; at
// root level it is the invalid node.
Node Walker::Ancestor() const { return Ancestors.empty() ? ast::InvalidNode : Ancestors.back(); }

std::string_view Walker::AncestorNameBytes() const {
  if (Ancestors.empty() || document_ == nullptr) return {};
  return document_->NodeNameBytes(Ancestors.back());
}

std::pair<ast::Value, bool> Walker::FieldDefinitionDirectiveArgumentValueByName(int field_ref,
                                                                                std::string_view directive_name,
                                                                                std::string_view argument_name) const {
  // Goes from the field to its definition, on to the directive there and then to the argument. The
  // first step that finds nothing ends the search with an empty value and false. A found
  // definition also proves that the schema is not null for the steps after it.
  const auto [field_definition, found] = FieldDefinition(field_ref);
  if (!found) return {ast::Value{}, false};
  const auto [directive, has_directive] = definition_->FieldDefinitionDirectiveByName(field_definition, directive_name);
  if (!has_directive) return {ast::Value{}, false};
  const auto [value, has_argument] = definition_->DirectiveArgumentValueByName(directive, argument_name);
  if (!has_argument) return {ast::Value{}, false};
  return {value, true};
}

}  // namespace quorb::pkg::astvisitor
