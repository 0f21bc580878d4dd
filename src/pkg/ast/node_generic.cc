// Operations on any node, dispatching on its kind; directive locations.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "pkg/ast/diagnostic_test_hooks.h"
#include "pkg/ast/document.h"

namespace quorb::pkg::ast {
namespace {

// The places that write a plain diagnostic line. A request's text reaches
// them (the normalizer removes @include and @skip from variable definitions
// and drops those they exclude), so a client could have every request write
// a line: each place writes at most one line a second, and the next line it
// writes says how many it left out in between.
struct alignas(64) DiagnosticPlace {
  // The clock reading, in nanoseconds, from which this place may write again; the lowest possible
  // value lets its first line through whatever the clock starts at.
  std::atomic<int64_t> next_ns{INT64_MIN};
  // Lines dropped since the last one written; the next writer takes the count and sets it back to
  // zero.
  std::atomic<uint64_t> left_out{0};
};
// One limiter per place, so a flood at one does not silence the other two;
// ResetDiagnosticLimitsForTesting has to name each of them.
DiagnosticPlace remove_directive_place;
DiagnosticPlace remove_node_place;
DiagnosticPlace remove_from_set_place;

std::atomic<int64_t (*)()> diagnostic_clock{nullptr};

// Uses the steady clock because setting the system time cannot move it, so a jump in the date
// neither mutes a place nor lets it write early.
int64_t DiagnosticNow() {
  if (int64_t (*fake)() = diagnostic_clock.load(std::memory_order_relaxed)) return fake();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A plain diagnostic line on standard error, the local date and time in
// front ("2006/01/02 15:04:05 text"), unless `place` wrote one less than a
// second ago; after lines left out, " (N lines like it left out)" (or "1
// line") follows the text.
void LogDiagnostic(DiagnosticPlace& place, const std::string& text) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t now_ns = DiagnosticNow();
  int64_t next = place.next_ns.load(std::memory_order_relaxed);
  // A caller must both arrive late enough and win the exchange. If next_ns stands at second 5 and
  // two threads arrive at 5.2, one moves it to 6.2 and writes; the other finds the value changed
  // and counts its line as left out.
  if (now_ns < next || !place.next_ns.compare_exchange_strong(next, now_ns + kSecond, std::memory_order_relaxed)) {
    place.left_out.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Reading and zeroing in one step means a line dropped by another thread at this moment is
  // counted either here or in the next line, and is not lost.
  const uint64_t left_out = place.left_out.exchange(0, std::memory_order_relaxed);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line =
      left_out == 0 ? fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", local, text)
                    : fmt::format("{:%Y/%m/%d %H:%M:%S} {} ({} {} like it left out)\n", local, text, left_out,
                                  left_out == 1 ? "line" : "lines");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The schema-language literal of each location; the table is constant, so
// any thread may read it.
constexpr std::array<std::string_view, 20> kLocationLiterals = {
    "",
    "QUERY",
    "MUTATION",
    "SUBSCRIPTION",
    "FIELD",
    "FRAGMENT_DEFINITION",
    "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT",
    "VARIABLE_DEFINITION",
    "SCHEMA",
    "SCALAR",
    "OBJECT",
    "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION",
    "INTERFACE",
    "UNION",
    "ENUM",
    "ENUM_VALUE",
    "INPUT_OBJECT",
    "INPUT_FIELD_DEFINITION",
};

// Indexed by location number in the same order as kLocationLiterals: 11 is OBJECT there and
// TypeSystemDirectiveLocationObject here. Moving an entry in one table alone would pair a name
// with the wrong literal.
constexpr std::array<std::string_view, 20> kLocationNames = {
    "DirectiveLocationUnknown",
    "ExecutableDirectiveLocationQuery",
    "ExecutableDirectiveLocationMutation",
    "ExecutableDirectiveLocationSubscription",
    "ExecutableDirectiveLocationField",
    "ExecutableDirectiveLocationFragmentDefinition",
    "ExecutableDirectiveLocationFragmentSpread",
    "ExecutableDirectiveLocationInlineFragment",
    "ExecutableDirectiveLocationVariableDefinition",
    "TypeSystemDirectiveLocationSchema",
    "TypeSystemDirectiveLocationScalar",
    "TypeSystemDirectiveLocationObject",
    "TypeSystemDirectiveLocationFieldDefinition",
    "TypeSystemDirectiveLocationArgumentDefinition",
    "TypeSystemDirectiveLocationInterface",
    "TypeSystemDirectiveLocationUnion",
    "TypeSystemDirectiveLocationEnum",
    "TypeSystemDirectiveLocationEnumValue",
    "TypeSystemDirectiveLocationInputObject",
    "TypeSystemDirectiveLocationInputFieldDefinition",
};

// Guards both tables, whose size is 20. The lower bound matters too: cast to size_t, -1 would
// become a huge index.
bool InRange(DirectiveLocation l) { return l >= 0 && l < 20; }

OperationType OperationTypeOf(const Document& doc, Node node) {
  return doc.OperationDefinitions[node.Ref].OperationType;
}

}  // namespace

// ---- Directive locations -------------------------------------------------------------------

std::string String(DirectiveLocation l) {
  if (InRange(l)) return std::string(kLocationNames[static_cast<size_t>(l)]);
  return fmt::format("DirectiveLocation({})", static_cast<int64_t>(l));
}

std::string_view LiteralBytes(DirectiveLocation l) {
  return InRange(l) ? kLocationLiterals[static_cast<size_t>(l)] : std::string_view();
}

Error DirectiveLocations::SetFromRaw(std::string_view literal) {
  // Starting at 1 leaves out DirectiveLocationUnknown, so no text can select it. The comparison is
  // exact, case included, and naming a location twice just sets the same flag again.
  for (size_t i = 1; i < kLocationLiterals.size(); ++i) {
    if (kLocationLiterals[i] == literal) {
      locations[i] = true;
      return Error();
    }
  }
  return libs::pkgerrors::Errorf("invalid directive location: {}", literal);
}

bool DirectiveLocationIterable::Next() {
  // The search resumes just after the index last yielded. With 4 and 9 set and current_ at 4, the
  // next call stops at 9; the one after returns false and leaves current_ at 9.
  for (int64_t i = current_ + 1; i < 20; ++i) {
    if (locations_[static_cast<size_t>(i)]) {
      current_ = i;
      return true;
    }
  }
  return false;
}

// ---- Names and kind names -----------------------------------------------------------------

std::string_view Node::NameBytes(const Document& doc) const { return doc.NodeNameBytes(*this); }

std::string Document::NodeKindNameBytes(Node node) const {
  // Operations are settled first because their name depends on the stored operation type, which
  // the kind list cannot carry. This reads the record, so Ref must be valid, while the other kinds
  // need only Kind.
  if (node.Kind == NodeKindOperationDefinition) {
    switch (OperationTypeOf(*this, node)) {
      case OperationTypeQuery:
        return "QUERY";
      case OperationTypeMutation:
        return "MUTATION";
      case OperationTypeSubscription:
        return "SUBSCRIPTION";
      default:
        return String(node.Kind);
    }
  }
#define QUORB_AST_KIND_TEXT_CASE(member, value, text, location, root) \
  case value:                                                         \
    return (text) != nullptr ? std::string(text) : String(node.Kind);
  // A kind with text in the list gives that text, one with nullptr its member name: 25 gives
  // OBJECT, its extension 26 gives NodeKindObjectTypeExtension.
  switch (static_cast<int64_t>(node.Kind)) { QUORB_AST_NODE_KINDS(QUORB_AST_KIND_TEXT_CASE) }
#undef QUORB_AST_KIND_TEXT_CASE
  return String(node.Kind);
}

// ---- Directives -----------------------------------------------------------------------------

std::span<const int32_t> Document::NodeDirectives(Node node) const {
  // Ref is used as an index unchecked, so a kind with a case needs a valid one. The result is a
  // view, not a copy: finish with it before changing the node's directives.
  const int32_t r = node.Ref;
  switch (node.Kind) {
    case NodeKindSchemaDefinition:
      return Refs.View(SchemaDefinitions[r].Directives.Refs);
    case NodeKindSchemaExtension:
      return Refs.View(SchemaExtensions[r].SchemaDefinition.Directives.Refs);
    case NodeKindObjectTypeDefinition:
      return Refs.View(ObjectTypeDefinitions[r].Directives.Refs);
    case NodeKindObjectTypeExtension:
      return Refs.View(ObjectTypeExtensions[r].ObjectTypeDefinition.Directives.Refs);
    case NodeKindInterfaceTypeDefinition:
      return Refs.View(InterfaceTypeDefinitions[r].Directives.Refs);
    case NodeKindInterfaceTypeExtension:
      return Refs.View(InterfaceTypeExtensions[r].InterfaceTypeDefinition.Directives.Refs);
    case NodeKindUnionTypeDefinition:
      return Refs.View(UnionTypeDefinitions[r].Directives.Refs);
    case NodeKindUnionTypeExtension:
      return Refs.View(UnionTypeExtensions[r].UnionTypeDefinition.Directives.Refs);
    case NodeKindEnumTypeDefinition:
      return Refs.View(EnumTypeDefinitions[r].Directives.Refs);
    case NodeKindEnumValueDefinition:
      return Refs.View(EnumValueDefinitions[r].Directives.Refs);
    case NodeKindEnumTypeExtension:
      return Refs.View(EnumTypeExtensions[r].EnumTypeDefinition.Directives.Refs);
    case NodeKindInputObjectTypeDefinition:
      return Refs.View(InputObjectTypeDefinitions[r].Directives.Refs);
    case NodeKindInputValueDefinition:
      return Refs.View(InputValueDefinitions[r].Directives.Refs);
    case NodeKindInputObjectTypeExtension:
      return Refs.View(InputObjectTypeExtensions[r].InputObjectTypeDefinition.Directives.Refs);
    case NodeKindScalarTypeDefinition:
      return Refs.View(ScalarTypeDefinitions[r].Directives.Refs);
    case NodeKindScalarTypeExtension:
      return Refs.View(ScalarTypeExtensions[r].ScalarTypeDefinition.Directives.Refs);
    case NodeKindOperationDefinition:
      return Refs.View(OperationDefinitions[r].Directives.Refs);
    case NodeKindField:
      return FieldDirectives(r);
    case NodeKindFieldDefinition:
      return Refs.View(FieldDefinitions[r].Directives.Refs);
    case NodeKindFragmentSpread:
      return Refs.View(FragmentSpreads[r].Directives.Refs);
    case NodeKindInlineFragment:
      return Refs.View(InlineFragments[r].Directives.Refs);
    case NodeKindFragmentDefinition:
      return Refs.View(FragmentDefinitions[r].Directives.Refs);
    case NodeKindVariableDefinition:
      return VariableDefinitionDirectiveSet(r);
    // Reached by the kinds whose location in the kind list is -1; a kind given a location there
    // needs a case here, or its directives would read as empty.
    default:
      return {};
  }
}

bool Document::NodeHasDirectiveByNameString(Node node, std::string_view name) const {
  const std::span<const int32_t> list = NodeDirectives(node);
  return std::any_of(list.begin(), list.end(), [&](int32_t d) { return DirectiveNameBytes(d) == name; });
}

std::pair<DirectiveLocation, Error> Document::NodeDirectiveLocation(Node node) const {
  // Query, mutation and subscription are three locations under one node kind, so the operation
  // type has to pick between them. An unknown operation type gives the unknown location without an
  // error.
  if (node.Kind == NodeKindOperationDefinition) {
    switch (OperationTypeOf(*this, node)) {
      case OperationTypeQuery:
        return {ExecutableDirectiveLocationQuery, Error()};
      case OperationTypeMutation:
        return {ExecutableDirectiveLocationMutation, Error()};
      case OperationTypeSubscription:
        return {ExecutableDirectiveLocationSubscription, Error()};
      default:
        return {DirectiveLocationUnknown, Error()};
    }
  }
  // Stays -1 for kinds listed without directives, such as NodeKindArgument, and for numbers
  // outside the list; both end in the error below. NodeKindField gets 4.
  int location = -1;
#define QUORB_AST_LOCATION_CASE(member, value, text, loc, root) \
  case value:                                                   \
    location = (loc);                                           \
    break;
  switch (static_cast<int64_t>(node.Kind)) {
    QUORB_AST_NODE_KINDS(QUORB_AST_LOCATION_CASE)
    default:
      break;
  }
#undef QUORB_AST_LOCATION_CASE
  if (location < 0) {
    return {DirectiveLocationUnknown,
            libs::pkgerrors::Errorf("node kind: {} is not allowed to have directives", String(node.Kind))};
  }
  return {static_cast<DirectiveLocation>(location), Error()};
}

// Hands the removal methods pointers straight to the node's directive list and to the flag that
// must agree with it. Other kinds leave both pointers as they were and return false, so the caller
// has to stop.
bool Document::NodeDirectiveList(Node node, RefList** list, bool** has) {
  switch (node.Kind) {
    case NodeKindObjectTypeDefinition:
      *list = &ObjectTypeDefinitions[node.Ref].Directives.Refs;
      *has = &ObjectTypeDefinitions[node.Ref].HasDirectives;
      return true;
    case NodeKindInterfaceTypeDefinition:
      *list = &InterfaceTypeDefinitions[node.Ref].Directives.Refs;
      *has = &InterfaceTypeDefinitions[node.Ref].HasDirectives;
      return true;
    // Asking is itself a change for a field: its lists are set before the caller has looked for
    // the directive, even if none is then removed.
    case NodeKindField:
      // The field takes lists of its own, which no copy of it shares.
      SetFieldDirectiveRefs(Fields[node.Ref], FieldDirectiveRefs(Fields[node.Ref]));
      *list = &FieldLists[Fields[node.Ref].Lists].Directives.Refs;
      *has = &Fields[node.Ref].HasDirectives;
      return true;
    case NodeKindFieldDefinition:
      *list = &FieldDefinitions[node.Ref].Directives.Refs;
      *has = &FieldDefinitions[node.Ref].HasDirectives;
      return true;
    case NodeKindFragmentSpread:
      *list = &FragmentSpreads[node.Ref].Directives.Refs;
      *has = &FragmentSpreads[node.Ref].HasDirectives;
      return true;
    case NodeKindInlineFragment:
      *list = &InlineFragments[node.Ref].Directives.Refs;
      *has = &InlineFragments[node.Ref].HasDirectives;
      return true;
    default:
      LogDiagnostic(remove_directive_place, fmt::format("RemoveDirectiveFromNode not implemented for node kind: {}", String(node.Kind)));
      return false;
  }
}

void Document::RemoveDirectiveFromNode(Node node, int32_t directive_ref) {
  RefList* list = nullptr;
  bool* has = nullptr;
  if (!NodeDirectiveList(node, &list, &has)) return;
  // Removing only shifts refs inside the pool: the record pointers stay good.
  const std::span<const int32_t> refs = Refs.View(*list);
  auto it = std::find(refs.begin(), refs.end(), directive_ref);
  if (it == refs.end()) return;
  Refs.RemoveAt(*list, static_cast<size_t>(it - refs.begin()));
  *has = !list->empty();
}

void Document::RemoveDirectivesFromNode(Node node, std::span<const int32_t> directive_refs) {
  // Returning before NodeDirectiveList keeps an empty request from logging a line for an
  // unsupported kind or changing a field's lists.
  if (directive_refs.empty()) return;
  RefList* list = nullptr;
  bool* has = nullptr;
  if (!NodeDirectiveList(node, &list, &has)) return;
  // One pass over the list, whatever the number of refs removed: each ref
  // given takes out one occurrence, the first ones.
  std::vector<int32_t> remove(directive_refs.begin(), directive_refs.end());
  // Sorting allows the binary search below and puts equal refs side by side, which the step past
  // taken ones relies on.
  std::sort(remove.begin(), remove.end());
  std::vector<uint8_t> taken(remove.size(), 0);
  const std::span<int32_t> refs = Refs.MutableView(*list);
  size_t kept = 0;
  for (const int32_t ref : refs) {
    // With the list 4, 7, 4, 9 and the refs 4 and 9 to remove, the first 4 is taken; 7 has no
    // match and is kept; the second 4 finds its entry spent, steps on to 9 and is kept; 9 is
    // taken. The list ends as 7, 4.
    auto it = std::lower_bound(remove.begin(), remove.end(), ref);
    size_t at = static_cast<size_t>(it - remove.begin());
    while (at < remove.size() && remove[at] == ref && taken[at]) ++at;
    if (at < remove.size() && remove[at] == ref) {
      taken[at] = 1;
      continue;
    }
    // The write position never runs ahead of the entry being read, so working in place overwrites
    // no ref still to be looked at, and the survivors keep their order.
    refs[kept++] = ref;
  }
  if (kept == refs.size()) return;
  // Shrinking the length is enough: the slots beyond it stay in the pool but no longer belong to
  // the list.
  list->len = static_cast<uint32_t>(kept);
  *has = !list->empty();
}

void Document::RemoveNodeFromNode(Node node, Node parent) {
  // For a parent of another kind the document stays as it is and the caller gets no sign of it
  // beyond the diagnostic.
  if (parent.Kind != NodeKindSelectionSet) {
    LogDiagnostic(remove_node_place, fmt::format("RemoveNodeFromNode not implemented for from: {}", NodeKindNameBytes(parent)));
    return;
  }
  RemoveNodeFromSelectionSet(parent.Ref, node);
}

void Document::RemoveNodeFromSelectionSet(int32_t set, Node node) {
  SelectionKind kind;
  // A selection stores its target's kind in an enumeration with other numbers (a field is 19 there
  // and 43 here), so the kind is translated before comparing.
  switch (node.Kind) {
    case NodeKindField:
      kind = SelectionKindField;
      break;
    case NodeKindFragmentSpread:
      kind = SelectionKindFragmentSpread;
      break;
    case NodeKindInlineFragment:
      kind = SelectionKindInlineFragment;
      break;
    default:
      LogDiagnostic(remove_from_set_place, fmt::format("RemoveNodeFromSelectionSet not implemented for node: {}", NodeKindNameBytes(node)));
      return;
  }
  const std::span<const int32_t> list = Refs.View(SelectionSets[set].SelectionRefs);
  for (size_t i = 0; i < list.size(); ++i) {
    // Both parts must match, as refs count per kind: field 3 and inline fragment 3 are different
    // nodes.
    if (Selections[list[i]].Kind == kind && Selections[list[i]].Ref == node.Ref) {
      // Removal changes the refs that `list` views, so the loop ends here; a second selection of
      // the same node would stay.
      Refs.RemoveAt(SelectionSets[set].SelectionRefs, i);
      return;
    }
  }
}

// ---- Field and input value definitions -----------------------------------------------------------

std::pair<int32_t, bool> Document::NodeFieldDefinitionByName(Node node, std::string_view name) const {
  for (int32_t f : NodeFieldDefinitions(node)) {
    if (FieldDefinitionNameBytes(f) == name) return {f, true};
  }
  return {-1, false};
}

std::span<const int32_t> Document::NodeFieldDefinitionArgumentsDefinitions(Node node,
                                                                          std::string_view field_name) const {
  auto [field, found] = NodeFieldDefinitionByName(node, field_name);
  if (!found) return {};
  return FieldDefinitionArgumentsDefinitions(field);
}

int32_t Document::NodeFieldDefinitionArgumentDefinitionByName(Node node, std::string_view field_name,
                                                              std::string_view argument_name) const {
  for (int32_t arg : NodeFieldDefinitionArgumentsDefinitions(node, field_name)) {
    if (InputValueDefinitionNameBytes(arg) == argument_name) return arg;
  }
  return -1;
}

std::span<const int32_t> Document::NodeInputFieldDefinitions(Node node) const {
  if (node.Kind != NodeKindInputObjectTypeDefinition) return {};
  return Refs.View(InputObjectTypeDefinitions[node.Ref].InputFieldsDefinition.Refs);
}

std::pair<int32_t, bool> Document::NodeInputFieldDefinitionByName(Node node, std::string_view name) const {
  for (int32_t f : NodeInputFieldDefinitions(node)) {
    if (InputValueDefinitionNameBytes(f) == name) return {f, true};
  }
  // Here a miss gives 0, which is also the ref of a real definition, so only the flag tells the
  // two apart.
  return {0, false};
}

std::span<const int32_t> Document::NodeInputValueDefinitions(Node node) const {
  switch (node.Kind) {
    case NodeKindInputObjectTypeDefinition:
      return Refs.View(InputObjectTypeDefinitions[node.Ref].InputFieldsDefinition.Refs);
    case NodeKindInputObjectTypeExtension:
      return Refs.View(InputObjectTypeExtensions[node.Ref].InputObjectTypeDefinition.InputFieldsDefinition.Refs);
    case NodeKindDirectiveDefinition:
      return Refs.View(DirectiveDefinitions[node.Ref].ArgumentsDefinition.Refs);
    case NodeKindFieldDefinition:
      return Refs.View(FieldDefinitions[node.Ref].ArgumentsDefinition.Refs);
    default:
      return {};
  }
}

bool Document::InputValueDefinitionIsFirst(int32_t ref, Node parent) const {
  // The empty test comes first because front() on an empty span is undefined. A lone definition is
  // both first and last.
  const std::span<const int32_t> list = NodeInputValueDefinitions(parent);
  return !list.empty() && list.front() == ref;
}

bool Document::InputValueDefinitionIsLast(int32_t ref, Node parent) const {
  const std::span<const int32_t> list = NodeInputValueDefinitions(parent);
  return !list.empty() && list.back() == ref;
}

std::pair<int32_t, bool> Document::FindOrCreateInputListValueDefinition(int32_t ref) {
  const int32_t type = InputValueDefinitions[ref].Type;
  const int32_t inner = Types[type].OfType;
  // -1 marks a type that wraps no other. The flag is also false for a definition that was found,
  // so callers must look at the ref.
  if (inner == -1) return {-1, false};
  for (size_t i = 0; i < InputValueDefinitions.size(); ++i) {
    // The match is on the type's ref, not on the definition's name. If definition `ref` has type 8
    // and type 8 wraps 5, the first definition in the document of type 5 is returned; with none,
    // one is added and the flag is true.
    if (InputValueDefinitions[i].Type == inner) return {static_cast<int32_t>(i), false};
  }
  ast::InputValueDefinition def;
  def.Name = Types[type].Name;
  def.Type = inner;
  return {AddInputValueDefinition(def), true};
}

// ---- Interfaces, members, resolver names ----------------------------------------------------

std::span<const int32_t> Document::NodeInterfaceRefs(Node node) const {
  switch (node.Kind) {
    case NodeKindObjectTypeDefinition:
      return Refs.View(ObjectTypeDefinitions[node.Ref].ImplementsInterfaces.Refs);
    case NodeKindObjectTypeExtension:
      return Refs.View(ObjectTypeExtensions[node.Ref].ObjectTypeDefinition.ImplementsInterfaces.Refs);
    default:
      return {};
  }
}

std::span<const int32_t> Document::NodeUnionMemberRefs(Node node) const {
  switch (node.Kind) {
    case NodeKindUnionTypeDefinition:
      return Refs.View(UnionTypeDefinitions[node.Ref].UnionMemberTypes.Refs);
    case NodeKindUnionTypeExtension:
      return Refs.View(UnionTypeExtensions[node.Ref].UnionTypeDefinition.UnionMemberTypes.Refs);
    default:
      return {};
  }
}

std::string_view Document::NodeResolverTypeNameBytes(Node node, const Path& path) const {
  // A path of exactly one field name overrides the node, whatever its kind. With any other path
  // the result depends on the node alone.
  if (path.Items.size() == 1 && path.Items[0].Kind == FieldName) return path.Items[0].FieldName.bytes;
  switch (node.Kind) {
    case NodeKindObjectTypeDefinition:
    case NodeKindInterfaceTypeDefinition:
    case NodeKindUnionTypeDefinition:
      return NodeNameBytes(node);
    default:
      return std::string_view();
  }
}

// ---- Type relations -----------------------------------------------------------------------------

bool Document::UnionNodeIntersectsInterfaceNode(Node union_node, Node interface_node) const {
  // One member object that implements the interface is enough: for a union of A and B where only B
  // does, the loop passes A and stops at B. A member the index cannot find is skipped.
  // `union_node` must be a union definition, as its Ref is used on that array unchecked.
  for (int32_t member : Refs.View(UnionTypeDefinitions[union_node.Ref].UnionMemberTypes.Refs)) {
    auto [node, found] = Index.FirstNodeByNameBytes(ResolveTypeNameBytes(member));
    if (found && node.Kind == NodeKindObjectTypeDefinition && NodeImplementsInterface(node, interface_node)) {
      return true;
    }
  }
  return false;
}

// The enclosing type's kind picks the helper, which then goes by the fragment type's kind; a type
// extension is refused in either position.
bool Document::NodeFragmentIsAllowedOnNode(Node fragment_type, Node enclosing_type) const {
  switch (enclosing_type.Kind) {
    case NodeKindObjectTypeDefinition:
      return NodeFragmentIsAllowedOnObjectTypeDefinition(fragment_type, enclosing_type);
    case NodeKindInterfaceTypeDefinition:
      return NodeFragmentIsAllowedOnInterfaceTypeDefinition(fragment_type, enclosing_type);
    case NodeKindUnionTypeDefinition:
      return NodeFragmentIsAllowedOnUnionTypeDefinition(fragment_type, enclosing_type);
    default:
      return false;
  }
}

// Another object type fits by name alone, while an interface or union fits if the enclosing object
// belongs to it, so that object goes first in both calls.
bool Document::NodeFragmentIsAllowedOnObjectTypeDefinition(Node fragment_type, Node enclosing_type) const {
  switch (fragment_type.Kind) {
    case NodeKindObjectTypeDefinition:
      return NodeNameBytes(fragment_type) == NodeNameBytes(enclosing_type);
    case NodeKindInterfaceTypeDefinition:
      return NodeImplementsInterface(enclosing_type, fragment_type);
    case NodeKindUnionTypeDefinition:
      return NodeIsUnionMember(enclosing_type, fragment_type);
    default:
      return false;
  }
}

// Here the roles turn round: the fragment's object is the implementer, so it goes first. A union
// fits when one of its members implements the enclosing interface.
bool Document::NodeFragmentIsAllowedOnInterfaceTypeDefinition(Node fragment_type, Node enclosing_type) const {
  switch (fragment_type.Kind) {
    case NodeKindObjectTypeDefinition:
      return NodeImplementsInterface(fragment_type, enclosing_type);
    case NodeKindInterfaceTypeDefinition:
      return NodeNameBytes(fragment_type) == NodeNameBytes(enclosing_type);
    case NodeKindUnionTypeDefinition:
      return UnionNodeIntersectsInterfaceNode(fragment_type, enclosing_type);
    default:
      return false;
  }
}

bool Document::NodeFragmentIsAllowedOnUnionTypeDefinition(Node fragment_type, Node enclosing_type) const {
  switch (fragment_type.Kind) {
    case NodeKindObjectTypeDefinition:
      return NodeIsUnionMember(fragment_type, enclosing_type);
    case NodeKindInterfaceTypeDefinition:
      // The union goes first because the callee uses that argument's Ref on the union definitions;
      // the other order would index them with an interface's ref.
      return UnionNodeIntersectsInterfaceNode(enclosing_type, fragment_type);
    case NodeKindUnionTypeDefinition:
      return NodeNameBytes(fragment_type) == NodeNameBytes(enclosing_type);
    default:
      return false;
  }
}

// Null brings the steady clock back, as DiagnosticNow falls through on it.
void SetDiagnosticClockForTesting(int64_t (*now_ns)()) {
  diagnostic_clock.store(now_ns, std::memory_order_relaxed);
}

// Makes each place ready to write at once, even if the clock was set back since. The installed
// clock is left as it is.
void ResetDiagnosticLimitsForTesting() {
  for (DiagnosticPlace* place : {&remove_directive_place, &remove_node_place, &remove_from_set_place}) {
    place->next_ns.store(INT64_MIN, std::memory_order_relaxed);
    place->left_out.store(0, std::memory_order_relaxed);
  }
}

}  // namespace quorb::pkg::ast
