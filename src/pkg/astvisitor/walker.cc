#include "pkg/astvisitor/walker.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace quorb::pkg::astvisitor {

using ast::Node;
using operationreport::ExternalError;

const Error ErrDocumentMustNotBeNil = libs::pkgerrors::New("document must not be nil");
const Error ErrDefinitionMustNotBeNil =
    libs::pkgerrors::New("definition must not be nil when walking operations");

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

// Fixed path item names of the three operation types; the path items view
// them, so they live for the process.
constexpr std::string_view kQueryPathName = "query";
constexpr std::string_view kMutationPathName = "mutation";
constexpr std::string_view kSubscriptionPathName = "subscription";

// Rewalk and revisit budgets: a visitor that settles changes a set at most
// about once per selection record of the document.
constexpr size_t kRewalkBudgetBase = 64;
constexpr size_t kRewalkBudgetPerSelection = 4;

ast::PathItem FieldNameItem(std::string_view name) {
  ast::PathItem item;
  item.Kind = ast::FieldName;
  item.ArrayIndex = 0;
  item.FieldName = ast::ByteSlice(name);
  return item;
}

}  // namespace

Walker::Walker(size_t ancestor_size) {
  Ancestors.reserve(ancestor_size);
  Path.Items.reserve(ancestor_size);
  typeDefinitions_.reserve(ancestor_size);
  deferred_.reserve(8);
  scratch_.reserve(64);
}

Walker NewWalker(size_t ancestor_size) { return Walker(ancestor_size); }

// ---- Control and errors ------------------------------------------------------------

void Walker::StopWithInternalErr(Error err) {
  stop_ = true;
  Report->AddInternalError(std::move(err));
}

bool Walker::HandleInternalErr(Error err) {
  if (!err) return false;
  StopWithInternalErr(std::move(err));
  return true;
}

void Walker::RecordExternal(ExternalError err) {
  err.Path = Path;
  Report->AddExternalError(std::move(err));
}

void Walker::StopWithExternalErr(ExternalError err) {
  stop_ = true;
  RecordExternal(std::move(err));
}

void Walker::StopWithErr(Error internal, ExternalError external) {
  stop_ = true;
  Report->AddInternalError(std::move(internal));
  RecordExternal(std::move(external));
}

size_t Walker::RewalkBudget() const {
  const size_t selections = document_ != nullptr ? document_->Selections.size() : 0;
  return kRewalkBudgetBase + kRewalkBudgetPerSelection * selections;
}

// ---- Registration ------------------------------------------------------------------

void Walker::RegisterExecutableVisitor(ExecutableVisitor* visitor) {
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
  RegisterEnterDocumentVisitor(visitor);
  RegisterLeaveDocumentVisitor(visitor);
  RegisterExecutableVisitor(visitor);
  RegisterTypeSystemVisitor(visitor);
}

void Walker::ResetVisitors() {
#define QUORB_ASTVISITOR_CLEAR(Stem, List, PARAMS, ARGS) \
  visitors_.enter##List.clear();                         \
  visitors_.leave##List.clear();
  QUORB_ASTVISITOR_KINDS(QUORB_ASTVISITOR_CLEAR)
#undef QUORB_ASTVISITOR_CLEAR
  deferred_.clear();
}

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
Walker::Flow Walker::RunVisitors(const std::vector<V*>& list, VisitorKind kind, int ref, Call&& call) {
  size_t revisits = 0;
  for (size_t i = 0; i < list.size();) {
    V* visitor = list[i];
    if (filter_ == nullptr || filter_->AllowVisitor(kind, ref, dynamic_cast<const void*>(visitor))) {
      call(visitor);
    }
    if (revisit_) {
      revisit_ = false;
      if (++revisits > RewalkBudget()) {
        StopWithInternalErr(libs::pkgerrors::Errorf(
            "walker: a {} visitor asked to revisit node {} more than {} times", String(kind), ref, RewalkBudget()));
        return Flow::kStop;
      }
      continue;
    }
    revisits = 0;
    if (stop_) return Flow::kStop;
    if (skip_) {
      skip_ = false;
      return Flow::kSkip;
    }
    ++i;
  }
  return Flow::kGoOn;
}

// Runs the enter list of a node; on a skip lowers Depth and returns from the
// calling walk function, on a stop returns at once.
#define QUORB_ENTER(List, ref, ...)                                                        \
  do {                                                                                     \
    const Flow flow = RunVisitors(visitors_.enter##List, VisitorKind::Enter##List, (ref), \
                                  [&](auto* v) { v->Enter##__VA_ARGS__; });                \
    if (flow == Flow::kStop) return;                                                       \
    if (flow == Flow::kSkip) {                                                             \
      --Depth;                                                                             \
      return;                                                                              \
    }                                                                                      \
  } while (false)

// Runs the leave list of a node and ends the node.
#define QUORB_LEAVE(List, ref, ...)                                                        \
  do {                                                                                     \
    const Flow flow = RunVisitors(visitors_.leave##List, VisitorKind::Leave##List, (ref), \
                                  [&](auto* v) { v->Leave##__VA_ARGS__; });                \
    if (flow == Flow::kStop) return;                                                       \
    --Depth;                                                                               \
  } while (false)

#define QUORB_RETURN_IF_STOPPED() \
  do {                            \
    if (stop_) return;            \
  } while (false)

// ---- Document ----------------------------------------------------------------------

void Walker::Walk(ast::Document* document, ast::Document* definition, operationreport::Report* report) {
  if (report != nullptr) {
    Report = report;
  } else {
    own_report_ = std::make_unique<operationreport::Report>();
    Report = own_report_.get();
  }
  Ancestors.clear();
  Path.Items.clear();
  typeDefinitions_.clear();
  scratch_.clear();
  document_ = document;
  definition_ = definition;
  Depth = 0;
  stop_ = false;
  skip_ = false;
  revisit_ = false;
  deferred_.clear();
  EnclosingTypeDefinition = ast::InvalidNode;
  WalkDocument();
}

void Walker::WalkDocument() {
  if (document_ == nullptr) {
    Report->AddInternalError(ErrDocumentMustNotBeNil);
    return;
  }
  {
    const Flow flow = RunVisitors(visitors_.enterDocument, VisitorKind::EnterDocument, 0,
                                  [&](auto* v) { v->EnterDocument(document_, definition_); });
    if (flow != Flow::kGoOn) return;
  }
  const size_t count = document_->RootNodes.size();
  for (size_t i = 0; i < count && i < document_->RootNodes.size(); ++i) {
    const Node node = document_->RootNodes[i];
    if (node.Kind == ast::NodeKindOperationDefinition || node.Kind == ast::NodeKindFragmentDefinition) {
      if (definition_ == nullptr) {
        Report->AddInternalError(ErrDefinitionMustNotBeNil);
        return;
      }
    }
    WalkRootNode(node);
    if (stop_) return;
    if (skip_) {
      skip_ = false;
      return;
    }
  }
  RunVisitors(visitors_.leaveDocument, VisitorKind::LeaveDocument, 0,
              [&](auto* v) { v->LeaveDocument(document_, definition_); });
}

void Walker::WalkRootNode(Node node) {
  switch (node.Kind) {
    case ast::NodeKindSchemaDefinition:
      return WalkSchemaDefinition(node.Ref);
    case ast::NodeKindSchemaExtension:
      return WalkSchemaExtension(node.Ref);
    case ast::NodeKindObjectTypeDefinition:
      return WalkObjectTypeDefinition(node.Ref);
    case ast::NodeKindObjectTypeExtension:
      return WalkObjectTypeExtension(node.Ref);
    case ast::NodeKindInterfaceTypeDefinition:
      return WalkInterfaceTypeDefinition(node.Ref);
    case ast::NodeKindInterfaceTypeExtension:
      return WalkInterfaceTypeExtension(node.Ref);
    case ast::NodeKindUnionTypeDefinition:
      return WalkUnionTypeDefinition(node.Ref);
    case ast::NodeKindUnionTypeExtension:
      return WalkUnionTypeExtension(node.Ref);
    case ast::NodeKindEnumTypeDefinition:
      return WalkEnumTypeDefinition(node.Ref);
    case ast::NodeKindEnumTypeExtension:
      return WalkEnumTypeExtension(node.Ref);
    case ast::NodeKindInputObjectTypeDefinition:
      return WalkInputObjectTypeDefinition(node.Ref);
    case ast::NodeKindInputObjectTypeExtension:
      return WalkInputObjectTypeExtension(node.Ref);
    case ast::NodeKindScalarTypeDefinition:
      return WalkScalarTypeDefinition(node.Ref);
    case ast::NodeKindScalarTypeExtension:
      return WalkScalarTypeExtension(node.Ref);
    case ast::NodeKindDirectiveDefinition:
      return WalkDirectiveDefinition(node.Ref);
    case ast::NodeKindOperationDefinition:
      return WalkOperationDefinition(node.Ref);
    case ast::NodeKindFragmentDefinition:
      return WalkFragmentDefinition(node.Ref);
    default:
      return;
  }
}

// ---- Helpers -----------------------------------------------------------------------

size_t Walker::PushScratch(std::span<const int32_t> refs) {
  const size_t start = scratch_.size();
  scratch_.insert(scratch_.end(), refs.begin(), refs.end());
  return start;
}

void Walker::LookupAndPushType(std::string_view name) {
  const auto [node, found] = definition_->Index.FirstNonExtensionNodeByNameBytes(name);
  EnclosingTypeDefinition = node;
  if (found) {
    typeDefinitions_.push_back(node);
    return;
  }
  StopWithExternalErr(operationreport::ErrTypeUndefined(name));
}

void Walker::PopType() {
  if (!typeDefinitions_.empty()) typeDefinitions_.pop_back();
  EnclosingTypeDefinition = typeDefinitions_.empty() ? ast::InvalidNode : typeDefinitions_.back();
}

void Walker::RunDeferred() {
  const size_t count = deferred_.size();
  for (size_t i = 0; i < count && !stop_; ++i) {
    // Moved out first: a function may queue another and grow the list.
    std::function<void()> fn = std::move(deferred_[i]);
    if (fn) fn();
  }
  deferred_.clear();
}

// Walks the refs of a child list from a copy; returns from the caller when
// the walk stops.
#define QUORB_WALK_LIST(list, WalkOne)                              \
  do {                                                              \
    const size_t start = PushScratch(document_->Refs.View(list));   \
    const size_t end = scratch_.size();                             \
    for (size_t i = start; i < end; ++i) {                          \
      WalkOne(scratch_[i]);                                         \
      if (stop_) return;                                            \
    }                                                               \
    PopScratch(start);                                              \
  } while (false)

void Walker::WalkDirectives(const ast::RefList& list) { QUORB_WALK_LIST(list, WalkDirective); }
void Walker::WalkArguments(const ast::RefList& list) { QUORB_WALK_LIST(list, WalkArgument); }
void Walker::WalkInputValueDefinitions(const ast::RefList& list) {
  QUORB_WALK_LIST(list, WalkInputValueDefinition);
}

// ---- Executable nodes --------------------------------------------------------------

void Walker::WalkOperationDefinition(int ref) {
  ++Depth;
  QUORB_ENTER(Operation, ref, OperationDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindOperationDefinition, ref});

  std::string_view path_name;
  std::string_view type_name;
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
      break;
  }
  const bool tracked = !path_name.empty();
  if (tracked) {
    Path.Items.push_back(FieldNameItem(path_name));
    LookupAndPushType(type_name);
    QUORB_RETURN_IF_STOPPED();
  }

  if (document_->OperationDefinitions[ref].HasVariableDefinitions) {
    QUORB_WALK_LIST(document_->OperationDefinitions[ref].VariableDefinitions.Refs, WalkVariableDefinition);
  }
  if (document_->OperationDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->OperationDefinitions[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->OperationDefinitions[ref].HasSelections) {
    WalkSelectionSet(document_->OperationDefinitions[ref].SelectionSet);
    QUORB_RETURN_IF_STOPPED();
  }

  Ancestors.pop_back();
  if (tracked) {
    Path.Items.pop_back();
    if (!typeDefinitions_.empty()) typeDefinitions_.pop_back();
  }
  EnclosingTypeDefinition = ast::InvalidNode;
  QUORB_LEAVE(Operation, ref, OperationDefinition(ref));
}

void Walker::WalkVariableDefinition(int ref) {
  ++Depth;
  QUORB_ENTER(VariableDefinition, ref, VariableDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindVariableDefinition, ref});
  if (document_->VariableDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->VariableDefinitions[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  Ancestors.pop_back();
  QUORB_LEAVE(VariableDefinition, ref, VariableDefinition(ref));
}

void Walker::WalkSelectionSet(int ref) {
  if (Depth >= kMaxWalkDepth) {
    StopWithExternalErr(ExternalError{fmt::format("nesting deeper than {} levels", kMaxWalkDepth), {}, {}});
    return;
  }
  ++Depth;
  QUORB_ENTER(SelectionSet, ref, SelectionSet(ref));
  Ancestors.push_back(Node{ast::NodeKindSelectionSet, ref});

  const size_t budget = RewalkBudget();
  size_t passes = 0;
  for (;;) {
    std::span<const int32_t> view = document_->Refs.View(document_->SelectionSets[ref].SelectionRefs);
    bool changed = false;
    for (size_t i = 0; i < view.size(); ++i) {
      SelectionsBefore = view.first(i);
      SelectionsAfter = view.subspan(i + 1);
      WalkSelection(view[i]);
      QUORB_RETURN_IF_STOPPED();
      const std::span<const int32_t> now = document_->Refs.View(document_->SelectionSets[ref].SelectionRefs);
      if (now.data() == view.data() && now.size() == view.size()) continue;
      if (now.size() != view.size() || !std::equal(now.begin(), now.end(), view.begin())) {
        changed = true;
        break;
      }
      view = now;  // same refs in new storage: follow the live list
    }
    if (!changed) break;
    if (++passes > budget) {
      StopWithInternalErr(libs::pkgerrors::Errorf(
          "walker: selection set {} changed on more than {} walks over it: its visitors do not settle", ref, budget));
      return;
    }
  }

  Ancestors.pop_back();
  QUORB_LEAVE(SelectionSet, ref, SelectionSet(ref));
}

void Walker::WalkSelection(int selection_ref) {
  const ast::Selection selection = document_->Selections[selection_ref];
  switch (selection.Kind) {
    case ast::SelectionKindField:
      return WalkField(selection.Ref);
    case ast::SelectionKindFragmentSpread:
      return WalkFragmentSpread(selection.Ref);
    case ast::SelectionKindInlineFragment:
      return WalkInlineFragment(selection.Ref);
    default:
      return;
  }
}

void Walker::WalkField(int ref) {
  ++Depth;
  const std::span<const int32_t> before = SelectionsBefore;
  const std::span<const int32_t> after = SelectionsAfter;
  SetCurrent(ast::NodeKindField, ref);
  QUORB_ENTER(Field, ref, Field(ref));
  RunDeferred();
  QUORB_RETURN_IF_STOPPED();
  Ancestors.push_back(Node{ast::NodeKindField, ref});

  // Type tracking: the field's path item, then its type from the schema.
  Path.Items.push_back(FieldNameItem(document_->FieldAliasOrNameBytes(ref)));
  const std::string_view name = document_->FieldNameBytes(ref);
  if (typeDefinitions_.empty()) {
    StopWithExternalErr(operationreport::ErrFieldUndefinedOnType(name, ""));
    return;
  }
  std::string_view type_name;
  bool has_type = false;
  if (name == "__typename") {
    type_name = "String";
    has_type = true;
  }
  const Node declaring = typeDefinitions_.back();
  for (const int32_t field_definition : definition_->NodeFieldDefinitions(declaring)) {
    if (definition_->FieldDefinitionNameBytes(field_definition) == name) {
      type_name = definition_->ResolveTypeNameBytes(definition_->FieldDefinitions[field_definition].Type);
      has_type = true;
      break;
    }
  }
  if (!has_type) {
    StopWithExternalErr(operationreport::ErrFieldUndefinedOnType(name, definition_->NodeNameBytes(declaring)));
    return;
  }
  LookupAndPushType(type_name);
  QUORB_RETURN_IF_STOPPED();

  if (!document_->Fields[ref].Arguments.Refs.empty()) {
    WalkArguments(document_->Fields[ref].Arguments.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->Fields[ref].HasDirectives) {
    WalkDirectives(document_->Fields[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->Fields[ref].HasSelections) {
    WalkSelectionSet(document_->Fields[ref].SelectionSet);
    QUORB_RETURN_IF_STOPPED();
  }

  Ancestors.pop_back();
  Path.Items.pop_back();
  PopType();
  SelectionsBefore = before;
  SelectionsAfter = after;
  SetCurrent(ast::NodeKindField, ref);
  QUORB_LEAVE(Field, ref, Field(ref));
}

void Walker::WalkArgument(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindArgument, ref);
  QUORB_ENTER(Argument, ref, Argument(ref));
  QUORB_LEAVE(Argument, ref, Argument(ref));
}

void Walker::WalkFragmentSpread(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindFragmentSpread, ref);
  QUORB_ENTER(FragmentSpread, ref, FragmentSpread(ref));
  QUORB_LEAVE(FragmentSpread, ref, FragmentSpread(ref));
}

void Walker::WalkInlineFragment(int ref) {
  ++Depth;
  const std::span<const int32_t> before = SelectionsBefore;
  const std::span<const int32_t> after = SelectionsAfter;
  SetCurrent(ast::NodeKindInlineFragment, ref);
  QUORB_ENTER(InlineFragment, ref, InlineFragment(ref));
  Ancestors.push_back(Node{ast::NodeKindInlineFragment, ref});

  const bool has_condition = document_->InlineFragmentHasTypeCondition(ref);
  if (has_condition) {
    LookupAndPushType(document_->InlineFragmentTypeConditionName(ref));
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->InlineFragments[ref].HasDirectives) {
    WalkDirectives(document_->InlineFragments[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->InlineFragments[ref].HasSelections) {
    WalkSelectionSet(document_->InlineFragments[ref].SelectionSet);
    QUORB_RETURN_IF_STOPPED();
  }

  Ancestors.pop_back();
  if (has_condition) PopType();
  SelectionsBefore = before;
  SelectionsAfter = after;
  SetCurrent(ast::NodeKindInlineFragment, ref);
  QUORB_LEAVE(InlineFragment, ref, InlineFragment(ref));
}

void Walker::WalkFragmentDefinition(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindFragmentDefinition, ref);
  QUORB_ENTER(FragmentDefinition, ref, FragmentDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindFragmentDefinition, ref});

  const int32_t condition = document_->FragmentDefinitions[ref].TypeCondition.Type;
  const std::string_view type_name = condition >= 0 ? document_->ResolveTypeNameBytes(condition) : std::string_view();
  Path.Items.push_back(FieldNameItem(type_name));
  LookupAndPushType(type_name);
  QUORB_RETURN_IF_STOPPED();

  if (document_->FragmentDefinitions[ref].HasSelections) {
    WalkSelectionSet(document_->FragmentDefinitions[ref].SelectionSet);
    QUORB_RETURN_IF_STOPPED();
  }

  Ancestors.pop_back();
  Path.Items.pop_back();
  if (!typeDefinitions_.empty()) typeDefinitions_.pop_back();
  EnclosingTypeDefinition = ast::InvalidNode;
  SetCurrent(ast::NodeKindFragmentDefinition, ref);
  QUORB_LEAVE(FragmentDefinition, ref, FragmentDefinition(ref));
}

void Walker::WalkDirective(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindDirective, ref);
  QUORB_ENTER(Directive, ref, Directive(ref));
  Ancestors.push_back(Node{ast::NodeKindDirective, ref});
  if (document_->Directives[ref].HasArguments) {
    WalkArguments(document_->Directives[ref].Arguments.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindDirective, ref);
  QUORB_LEAVE(Directive, ref, Directive(ref));
}

// ---- Type-system nodes -------------------------------------------------------------

void Walker::WalkSchemaDefinition(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindSchemaDefinition, ref);
  QUORB_ENTER(SchemaDefinition, ref, SchemaDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindSchemaDefinition, ref});
  if (document_->SchemaDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->SchemaDefinitions[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  QUORB_WALK_LIST(document_->SchemaDefinitions[ref].RootOperationTypeDefinitions.Refs,
                  WalkRootOperationTypeDefinition);
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindSchemaDefinition, ref);
  QUORB_LEAVE(SchemaDefinition, ref, SchemaDefinition(ref));
}

void Walker::WalkSchemaExtension(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindSchemaExtension, ref);
  QUORB_ENTER(SchemaExtension, ref, SchemaExtension(ref));
  Ancestors.push_back(Node{ast::NodeKindSchemaExtension, ref});
  if (document_->SchemaExtensions[ref].SchemaDefinition.HasDirectives) {
    WalkDirectives(document_->SchemaExtensions[ref].SchemaDefinition.Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  QUORB_WALK_LIST(document_->SchemaExtensions[ref].SchemaDefinition.RootOperationTypeDefinitions.Refs,
                  WalkRootOperationTypeDefinition);
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindSchemaExtension, ref);
  QUORB_LEAVE(SchemaExtension, ref, SchemaExtension(ref));
}

void Walker::WalkRootOperationTypeDefinition(int ref) {
  ++Depth;
  QUORB_ENTER(RootOperationTypeDefinition, ref, RootOperationTypeDefinition(ref));
  QUORB_LEAVE(RootOperationTypeDefinition, ref, RootOperationTypeDefinition(ref));
}

// Object and interface type definitions and extensions share one shape:
// directives, then field definitions.
#define QUORB_WALK_FIELDS_CONTAINER(Kind, record, enclosing_in, enclosing_out)               \
  ++Depth;                                                                                  \
  SetCurrent(ast::NodeKind##Kind, ref);                                                     \
  QUORB_ENTER(Kind, ref, Kind(ref));                                                        \
  Ancestors.push_back(Node{ast::NodeKind##Kind, ref});                                      \
  enclosing_in;                                                                             \
  if (record.HasDirectives) {                                                               \
    WalkDirectives(record.Directives.Refs);                                                 \
    QUORB_RETURN_IF_STOPPED();                                                              \
  }                                                                                         \
  if (record.HasFieldDefinitions) {                                                         \
    QUORB_WALK_LIST(record.FieldsDefinition.Refs, WalkFieldDefinition);                     \
  }                                                                                         \
  Ancestors.pop_back();                                                                     \
  enclosing_out;                                                                            \
  SetCurrent(ast::NodeKind##Kind, ref);                                                     \
  QUORB_LEAVE(Kind, ref, Kind(ref))

void Walker::WalkObjectTypeDefinition(int ref) {
  QUORB_WALK_FIELDS_CONTAINER(ObjectTypeDefinition, document_->ObjectTypeDefinitions[ref],
                              EnclosingTypeDefinition = (Node{ast::NodeKindObjectTypeDefinition, ref}),
                              EnclosingTypeDefinition = ast::InvalidNode);
}

void Walker::WalkObjectTypeExtension(int ref) {
  QUORB_WALK_FIELDS_CONTAINER(ObjectTypeExtension, document_->ObjectTypeExtensions[ref].ObjectTypeDefinition,
                              (void)0, (void)0);
}

void Walker::WalkInterfaceTypeDefinition(int ref) {
  QUORB_WALK_FIELDS_CONTAINER(InterfaceTypeDefinition, document_->InterfaceTypeDefinitions[ref],
                              EnclosingTypeDefinition = (Node{ast::NodeKindInterfaceTypeDefinition, ref}),
                              EnclosingTypeDefinition = ast::InvalidNode);
}

void Walker::WalkInterfaceTypeExtension(int ref) {
  QUORB_WALK_FIELDS_CONTAINER(InterfaceTypeExtension,
                              document_->InterfaceTypeExtensions[ref].InterfaceTypeDefinition, (void)0, (void)0);
}

void Walker::WalkFieldDefinition(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindFieldDefinition, ref);
  QUORB_ENTER(FieldDefinition, ref, FieldDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindFieldDefinition, ref});
  if (document_->FieldDefinitions[ref].HasArgumentsDefinitions) {
    WalkInputValueDefinitions(document_->FieldDefinitions[ref].ArgumentsDefinition.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  if (document_->FieldDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->FieldDefinitions[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindFieldDefinition, ref);
  QUORB_LEAVE(FieldDefinition, ref, FieldDefinition(ref));
}

void Walker::WalkInputValueDefinition(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindInputValueDefinition, ref);
  QUORB_ENTER(InputValueDefinition, ref, InputValueDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindInputValueDefinition, ref});
  if (document_->InputValueDefinitions[ref].HasDirectives) {
    WalkDirectives(document_->InputValueDefinitions[ref].Directives.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindInputValueDefinition, ref);
  QUORB_LEAVE(InputValueDefinition, ref, InputValueDefinition(ref));
}

// Scalars: directives only.
#define QUORB_WALK_SCALAR(Kind, record)         \
  ++Depth;                                      \
  SetCurrent(ast::NodeKind##Kind, ref);         \
  QUORB_ENTER(Kind, ref, Kind(ref));            \
  Ancestors.push_back(Node{ast::NodeKind##Kind, ref}); \
  if (record.HasDirectives) {                   \
    WalkDirectives(record.Directives.Refs);     \
    QUORB_RETURN_IF_STOPPED();                  \
  }                                             \
  Ancestors.pop_back();                         \
  SetCurrent(ast::NodeKind##Kind, ref);         \
  QUORB_LEAVE(Kind, ref, Kind(ref))

void Walker::WalkScalarTypeDefinition(int ref) {
  QUORB_WALK_SCALAR(ScalarTypeDefinition, document_->ScalarTypeDefinitions[ref]);
}

void Walker::WalkScalarTypeExtension(int ref) {
  QUORB_WALK_SCALAR(ScalarTypeExtension, document_->ScalarTypeExtensions[ref].ScalarTypeDefinition);
}

void Walker::WalkEnumValueDefinition(int ref) {
  QUORB_WALK_SCALAR(EnumValueDefinition, document_->EnumValueDefinitions[ref]);
}

// Unions: directives, then member types.
#define QUORB_WALK_UNION(Kind, record, enclosing_in)                   \
  ++Depth;                                                             \
  SetCurrent(ast::NodeKind##Kind, ref);                                \
  QUORB_ENTER(Kind, ref, Kind(ref));                                   \
  Ancestors.push_back(Node{ast::NodeKind##Kind, ref});                 \
  enclosing_in;                                                        \
  if (record.HasDirectives) {                                          \
    WalkDirectives(record.Directives.Refs);                            \
    QUORB_RETURN_IF_STOPPED();                                         \
  }                                                                    \
  if (record.HasUnionMemberTypes) {                                    \
    QUORB_WALK_LIST(record.UnionMemberTypes.Refs, WalkUnionMemberType); \
  }                                                                    \
  Ancestors.pop_back();                                                \
  SetCurrent(ast::NodeKind##Kind, ref);                                \
  QUORB_LEAVE(Kind, ref, Kind(ref))

void Walker::WalkUnionTypeDefinition(int ref) {
  // The union stays the enclosing type after it is left, until the next
  // object, interface or union type definition.
  QUORB_WALK_UNION(UnionTypeDefinition, document_->UnionTypeDefinitions[ref],
                   EnclosingTypeDefinition = (Node{ast::NodeKindUnionTypeDefinition, ref}));
}

void Walker::WalkUnionTypeExtension(int ref) {
  QUORB_WALK_UNION(UnionTypeExtension, document_->UnionTypeExtensions[ref].UnionTypeDefinition, (void)0);
}

void Walker::WalkUnionMemberType(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindUnionMemberType, ref);
  QUORB_ENTER(UnionMemberType, ref, UnionMemberType(ref));
  QUORB_LEAVE(UnionMemberType, ref, UnionMemberType(ref));
}

// Enums: directives, then value definitions.
#define QUORB_WALK_ENUM(Kind, record)                                                 \
  ++Depth;                                                                            \
  SetCurrent(ast::NodeKind##Kind, ref);                                               \
  QUORB_ENTER(Kind, ref, Kind(ref));                                                  \
  Ancestors.push_back(Node{ast::NodeKind##Kind, ref});                                \
  if (record.HasDirectives) {                                                         \
    WalkDirectives(record.Directives.Refs);                                           \
    QUORB_RETURN_IF_STOPPED();                                                        \
  }                                                                                   \
  if (record.HasEnumValuesDefinition) {                                               \
    QUORB_WALK_LIST(record.EnumValuesDefinition.Refs, WalkEnumValueDefinition);       \
  }                                                                                   \
  Ancestors.pop_back();                                                               \
  SetCurrent(ast::NodeKind##Kind, ref);                                               \
  QUORB_LEAVE(Kind, ref, Kind(ref))

void Walker::WalkEnumTypeDefinition(int ref) {
  QUORB_WALK_ENUM(EnumTypeDefinition, document_->EnumTypeDefinitions[ref]);
}

void Walker::WalkEnumTypeExtension(int ref) {
  QUORB_WALK_ENUM(EnumTypeExtension, document_->EnumTypeExtensions[ref].EnumTypeDefinition);
}

// Input objects: directives, then input field definitions.
#define QUORB_WALK_INPUT_OBJECT(Kind, record)                    \
  ++Depth;                                                       \
  SetCurrent(ast::NodeKind##Kind, ref);                          \
  QUORB_ENTER(Kind, ref, Kind(ref));                             \
  Ancestors.push_back(Node{ast::NodeKind##Kind, ref});           \
  if (record.HasDirectives) {                                    \
    WalkDirectives(record.Directives.Refs);                      \
    QUORB_RETURN_IF_STOPPED();                                   \
  }                                                              \
  if (record.HasInputFieldsDefinition) {                         \
    WalkInputValueDefinitions(record.InputFieldsDefinition.Refs); \
    QUORB_RETURN_IF_STOPPED();                                   \
  }                                                              \
  Ancestors.pop_back();                                          \
  SetCurrent(ast::NodeKind##Kind, ref);                          \
  QUORB_LEAVE(Kind, ref, Kind(ref))

void Walker::WalkInputObjectTypeDefinition(int ref) {
  QUORB_WALK_INPUT_OBJECT(InputObjectTypeDefinition, document_->InputObjectTypeDefinitions[ref]);
}

void Walker::WalkInputObjectTypeExtension(int ref) {
  QUORB_WALK_INPUT_OBJECT(InputObjectTypeExtension,
                          document_->InputObjectTypeExtensions[ref].InputObjectTypeDefinition);
}

void Walker::WalkDirectiveDefinition(int ref) {
  ++Depth;
  SetCurrent(ast::NodeKindDirectiveDefinition, ref);
  QUORB_ENTER(DirectiveDefinition, ref, DirectiveDefinition(ref));
  Ancestors.push_back(Node{ast::NodeKindDirectiveDefinition, ref});
  if (document_->DirectiveDefinitions[ref].HasArgumentsDefinitions) {
    WalkInputValueDefinitions(document_->DirectiveDefinitions[ref].ArgumentsDefinition.Refs);
    QUORB_RETURN_IF_STOPPED();
  }
  // The set is copied: locations are walked as they were when reached.
  ast::DirectiveLocationIterable locations =
      document_->DirectiveDefinitions[ref].DirectiveLocations.Iterable();
  while (locations.Next()) {
    if (locations.Value() == ast::DirectiveLocationUnknown) continue;
    WalkDirectiveLocation(locations.Value());
    QUORB_RETURN_IF_STOPPED();
  }
  Ancestors.pop_back();
  SetCurrent(ast::NodeKindDirectiveDefinition, ref);
  QUORB_LEAVE(DirectiveDefinition, ref, DirectiveDefinition(ref));
}

void Walker::WalkDirectiveLocation(ast::DirectiveLocation location) {
  ++Depth;
  QUORB_ENTER(DirectiveLocation, 0, DirectiveLocation(location));
  QUORB_LEAVE(DirectiveLocation, 0, DirectiveLocation(location));
}

// ---- Lookups -----------------------------------------------------------------------

std::pair<int, bool> Walker::ArgumentInputValueDefinition(int argument_ref) const {
  if (Ancestors.empty() || document_ == nullptr || definition_ == nullptr) return {-1, false};
  const std::string_view argument_name = document_->ArgumentNameBytes(argument_ref);
  const Node ancestor = Ancestors.back();
  if (ancestor.Kind == ast::NodeKindField) {
    if (typeDefinitions_.size() < 2) return {-1, false};
    const Node declaring = typeDefinitions_[typeDefinitions_.size() - 2];
    const int32_t ref = definition_->NodeFieldDefinitionArgumentDefinitionByName(
        declaring, document_->FieldNameBytes(ancestor.Ref), argument_name);
    return {ref, ref != -1};
  }
  if (ancestor.Kind == ast::NodeKindDirective) {
    const int32_t ref = definition_->DirectiveArgumentInputValueDefinition(
        document_->DirectiveNameBytes(ancestor.Ref), argument_name);
    return {ref, ref != -1};
  }
  return {0, false};
}

std::pair<int, bool> Walker::FieldDefinition(int field_ref) const {
  if (document_ == nullptr || definition_ == nullptr) return {-1, false};
  const auto [ref, found] =
      definition_->NodeFieldDefinitionByName(EnclosingTypeDefinition, document_->FieldNameBytes(field_ref));
  return {found ? ref : -1, found};
}

Node Walker::Ancestor() const { return Ancestors.empty() ? ast::InvalidNode : Ancestors.back(); }

std::string_view Walker::AncestorNameBytes() const {
  if (Ancestors.empty() || document_ == nullptr) return {};
  return document_->NodeNameBytes(Ancestors.back());
}

std::pair<ast::Value, bool> Walker::FieldDefinitionDirectiveArgumentValueByName(int field_ref,
                                                                                std::string_view directive_name,
                                                                                std::string_view argument_name) const {
  const auto [field_definition, found] = FieldDefinition(field_ref);
  if (!found) return {ast::Value{}, false};
  const auto [directive, has_directive] = definition_->FieldDefinitionDirectiveByName(field_definition, directive_name);
  if (!has_directive) return {ast::Value{}, false};
  const auto [value, has_argument] = definition_->DirectiveArgumentValueByName(directive, argument_name);
  if (!has_argument) return {ast::Value{}, false};
  return {value, true};
}

}  // namespace quorb::pkg::astvisitor
