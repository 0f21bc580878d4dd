// Executable definitions: operations, variable definitions, selection sets,
// fields, fragments, arguments and directives.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/ast/document.h"

namespace quorb::pkg::ast {
namespace {

// Stores, edits, compares, copies and prints the executable part of a document. Records sit in one
// array per kind and are addressed by index, while child lists are runs of such indexes kept in
// the shared pool Refs. An edit therefore appends a record first and then links its index into the
// owner's list. The copy methods call each other from selection set to selection to field or
// fragment and back, and store children before their parent. Replacing a fragment spread also
// records it in Index, which the fragment usage test reads later.
template <class T>
int32_t Append(RecordArray<T>& array, const T& record) {
  array.push_back(record);
  // The index of the new last record is its ref: the first record appended to an empty array gets
  // 0, so 0 is a valid ref and -1 serves as "none" in the lookups below.
  return static_cast<int32_t>(array.size() - 1);
}

}  // namespace

// ---- Operations and variable definitions -------------------------------------------------

std::string_view Document::OperationDefinitionNameBytes(int32_t ref) const {
  return Input.ByteSlice(OperationDefinitions[ref].Name);
}

// The list is read without testing HasVariableDefinitions, so an operation without variables must
// hold an empty list.
bool Document::OperationDefinitionHasVariableDefinition(int32_t ref, std::string_view variable_name) const {
  for (int32_t v : Refs.View(OperationDefinitions[ref].VariableDefinitions.Refs)) {
    if (VariableDefinitionNameBytes(v) == variable_name) return true;
  }
  return false;
}

// The root node is what makes the operation visible to OperationNameExists and
// NumOfOperationDefinitions. Both walk RootNodes, so an operation that is only appended to
// OperationDefinitions is not counted or found by name.
Node Document::AddOperationDefinitionToRootNodes(const ast::OperationDefinition& def) {
  const Node node{NodeKindOperationDefinition, Append(OperationDefinitions, def)};
  RootNodes.push_back(node);
  return node;
}

// The variable value must already be stored in this document, since only its ref is kept. Names
// are not compared with those already on the operation, so a caller that needs a unique name has
// to check first.
void Document::AddVariableDefinitionToOperationDefinition(int32_t operation, int32_t variable_value_ref,
                                                          int32_t type_ref) {
  // The first variable gives the operation a fresh list. The flag has to change in the same step,
  // or the next call would replace the list and lose the first entry.
  if (!OperationDefinitions[operation].HasVariableDefinitions) {
    OperationDefinitions[operation].HasVariableDefinitions = true;
    OperationDefinitions[operation].VariableDefinitions.Refs = NewEmptyRefs();
  }
  ast::VariableDefinition def;
  def.VariableValue = ast::Value{ValueKindVariable, variable_value_ref, 0};
  def.Type = type_ref;
  const int32_t ref = Append(VariableDefinitions, def);
  Refs.Append(OperationDefinitions[operation].VariableDefinitions.Refs, ref);
}

// Links a definition that is already stored in this document, without copying it. If another
// operation lists the same ref, both share one record, and a change to it shows in both.
void Document::AddImportedVariableDefinitionToOperationDefinition(int32_t operation, int32_t variable_definition) {
  if (!OperationDefinitions[operation].HasVariableDefinitions) {
    OperationDefinitions[operation].HasVariableDefinitions = true;
    OperationDefinitions[operation].VariableDefinitions.Refs = NewEmptyRefs();
  }
  Refs.Append(OperationDefinitions[operation].VariableDefinitions.Refs, variable_definition);
}

bool Document::OperationNameExists(std::string_view name) const {
  return std::any_of(RootNodes.begin(), RootNodes.end(), [&](const Node& n) {
    return n.Kind == NodeKindOperationDefinition && OperationDefinitionNameBytes(n.Ref) == name;
  });
}

int32_t Document::NumOfOperationDefinitions() const {
  return static_cast<int32_t>(std::count_if(RootNodes.begin(), RootNodes.end(),
                                            [](const Node& n) { return n.Kind == NodeKindOperationDefinition; }));
}

// Tries names made of one repeated letter: a to z, then aa, bb up to zz, then aaa. With $a and $b
// defined the result is "c"; with all 26 single letters taken it is "aa". The loop ends because an
// operation has finitely many variables. The name is not reserved, so a second call returns the
// same one until a definition with it is added.
std::string Document::GenerateUnusedVariableDefinitionName(int32_t operation) const {
  for (size_t n = 1;; ++n) {
    std::string candidate(n, 'a');
    for (char c = 'a'; c <= 'z'; ++c) {
      // Overwrites the whole string, so length 2 yields aa, bb, cc and no mixed names such as ab.
      std::fill(candidate.begin(), candidate.end(), c);
      if (!VariableDefinitionByNameAndOperation(operation, candidate).second) return candidate;
    }
  }
}

// The name belongs to the variable value, not to the definition, so the lookup goes through
// VariableValue.Ref. The kind of that value is not tested here.
std::string_view Document::VariableDefinitionNameBytes(int32_t ref) const {
  return VariableValueNameBytes(VariableDefinitions[ref].VariableValue.Ref);
}

// With duplicate names the first definition in list order wins. On a miss the ref is -1 and must
// not be used as an index.
std::pair<int32_t, bool> Document::VariableDefinitionByNameAndOperation(int32_t operation,
                                                                        std::string_view name) const {
  if (!OperationDefinitions[operation].HasVariableDefinitions) return {-1, false};
  for (int32_t v : Refs.View(OperationDefinitions[operation].VariableDefinitions.Refs)) {
    if (VariableDefinitionNameBytes(v) == name) return {v, true};
  }
  return {-1, false};
}

namespace {

// The position of the variable definition in the first operation list that
// holds it, and that list's length; (-1, 0) when none does.
std::pair<int64_t, size_t> FindVariableDefinition(const Document& doc, int32_t ref) {
  for (const ast::OperationDefinition& op : doc.OperationDefinitions) {
    const std::span<const int32_t> list = doc.Refs.View(op.VariableDefinitions.Refs);
    auto it = std::find(list.begin(), list.end(), ref);
    if (it != list.end()) return {it - list.begin(), list.size()};
  }
  return {-1, 0};
}

}  // namespace

bool Document::VariableDefinitionsBefore(int32_t variable_definition) const {
  auto [pos, len] = FindVariableDefinition(*this, variable_definition);
  // Position 0 (first in the list) and -1 (in no list) both give false.
  return pos > 0;
}

bool Document::VariableDefinitionsAfter(int32_t variable_definition) const {
  auto [pos, len] = FindVariableDefinition(*this, variable_definition);
  // In a list of three, position 1 gives 2 < 3 and so true, while position 2 gives 3 < 3 and so
  // false.
  return pos >= 0 && static_cast<size_t>(pos) + 1 < len;
}

// ---- Selection sets and selections -----------------------------------------------------

int32_t Document::AddSelectionSetToDocument(const ast::SelectionSet& set) { return Append(SelectionSets, set); }

// The new set belongs to no parent yet; the caller has to store the returned ref in a field,
// fragment or operation.
Node Document::AddSelectionSet() {
  ast::SelectionSet set;
  set.SelectionRefs = NewEmptyRefs();
  return Node{NodeKindSelectionSet, Append(SelectionSets, set)};
}

int32_t Document::AddSelectionToDocument(const ast::Selection& selection) { return Append(Selections, selection); }

// The selection's own Ref must already point at a stored field, spread or inline fragment. What
// goes into the set's list is the index of the Selection record, not the index of that child.
void Document::AddSelection(int32_t set, const ast::Selection& selection) {
  const int32_t ref = Append(Selections, selection);
  Refs.Append(SelectionSets[set].SelectionRefs, ref);
}

// Only the length of the list is reset. The Selection records stay in their array, so refs to them
// held by other sets still resolve.
void Document::EmptySelectionSet(int32_t set) { SelectionSets[set].SelectionRefs.len = 0; }

// Copies refs, not records: afterwards both sets point at the same selections, and an edit to a
// shared field shows in both. Use CopySelectionSet first where they must be independent.
void Document::AppendSelectionSet(int32_t set, int32_t append_set) {
  Refs.AppendAll(SelectionSets[set].SelectionRefs, Refs.View(SelectionSets[append_set].SelectionRefs));
}

// The position counts entries in the set's list and is not a Selections ref; it is not
// range-checked here. The selections of replace_set are shared with the target, not copied.
void Document::ReplaceSelectionOnSelectionSet(int32_t set, size_t position, int32_t replace_set) {
  Refs.ReplaceAt(SelectionSets[set].SelectionRefs, position, Refs.View(SelectionSets[replace_set].SelectionRefs));
}

void Document::RemoveFromSelectionSet(int32_t set, size_t position) {
  Refs.RemoveAt(SelectionSets[set].SelectionRefs, position);
}

// Makes a deep copy: the child is copied by the method for its kind, then a new Selection of the
// same kind points at it.
int32_t Document::CopySelection(int32_t ref) {
  // Kind and child are read into locals before the switch, because nested copies append to
  // Selections while this call is still running.
  const SelectionKind kind = Selections[ref].Kind;
  const int32_t child = Selections[ref].Ref;
  int32_t copied = -1;
  switch (kind) {
    case SelectionKindField:
      copied = CopyField(child);
      break;
    case SelectionKindFragmentSpread:
      copied = CopyFragmentSpread(child);
      break;
    case SelectionKindInlineFragment:
      copied = CopyInlineFragment(child);
      break;
    default:
      // A kind with no copy method keeps its kind but gets child ref -1.
      break;
  }
  return Append(Selections, ast::Selection{kind, copied});
}

// Recursion runs through CopySelection to fields and inline fragments and ends where a node has no
// selections. Fragment spreads are copied by name and not followed, so fragments that refer to
// each other cannot make it loop.
int32_t Document::CopySelectionSet(int32_t ref) {
  RefList list = NewEmptyRefs();
  const size_t n = SelectionSets[ref].SelectionRefs.len;
  for (size_t i = 0; i < n; ++i) {
    const int32_t copied = CopySelection(Refs.At(SelectionSets[ref].SelectionRefs, i));
    Refs.Append(list, copied);
  }
  ast::SelectionSet set;
  set.SelectionRefs = list;
  // Nested sets are stored first. If SelectionSets holds 5 entries and the source has one field
  // with its own flat set, the nested copy gets ref 5 and the outer one 6.
  return Append(SelectionSets, set);
}

// A field written as "a: b" matches both "a" and "b". Only direct fields of the set are tested;
// those inside inline fragments or behind spreads are passed over.
bool Document::SelectionSetHasFieldSelectionWithNameOrAliasBytes(int32_t set, std::string_view name) const {
  for (int32_t s : Refs.View(SelectionSets[set].SelectionRefs)) {
    if (Selections[s].Kind != SelectionKindField) continue;
    const int32_t field = Selections[s].Ref;
    if (FieldNameBytes(field) == name) return true;
    if (Fields[field].Alias.IsDefined && FieldAliasBytes(field) == name) return true;
  }
  return false;
}

namespace {

// The neighbour tests: the position of the first selection of that kind and
// ref in the set, and the list's length; -1 when the node is no selection
// set, the list has one entry, or nothing matches.
std::pair<int64_t, size_t> FindSelection(const Document& doc, SelectionKind kind, int32_t ref, Node set) {
  if (set.Kind != NodeKindSelectionSet) return {-1, 0};
  const std::span<const int32_t> list = doc.Refs.View(doc.SelectionSets[set.Ref].SelectionRefs);
  // A lone selection has no neighbours, so reporting it as not found gives the callers the same
  // answer, false, as position 0 of 1 would.
  if (list.size() == 1) return {-1, 0};
  for (size_t i = 0; i < list.size(); ++i) {
    const ast::Selection& s = doc.Selections[list[i]];
    // Kind and ref must both match, because refs count separately in each array: field 3 and
    // inline fragment 3 are different nodes.
    if (s.Kind == kind && s.Ref == ref) return {static_cast<int64_t>(i), list.size()};
  }
  return {-1, 0};
}

}  // namespace

bool Document::SelectionsBeforeField(int32_t field, Node set) const {
  // Position 0 and the -1 for "not found" both mean that nothing comes before the field.
  return FindSelection(*this, SelectionKindField, field, set).first > 0;
}

bool Document::SelectionsAfter(SelectionKind kind, int32_t ref, Node set) const {
  auto [pos, len] = FindSelection(*this, kind, ref, set);
  return pos >= 0 && static_cast<size_t>(pos) + 1 < len;
}

// Gives text such as "[{Kind:K Ref:3},{Kind:K Ref:4}]", where K is the text for the kind, and "[]"
// for an empty span.
std::string Document::PrintSelections(std::span<const int32_t> selection_refs) const {
  std::string out = "[";
  for (size_t i = 0; i < selection_refs.size(); ++i) {
    if (i > 0) out.push_back(',');
    const ast::Selection& s = Selections[selection_refs[i]];
    // The doubled braces are how fmt writes a literal brace; the single pairs are the
    // placeholders.
    fmt::format_to(std::back_inserter(out), "{{Kind:{} Ref:{}}}", String(s.Kind), s.Ref);
  }
  out.push_back(']');
  return out;
}

// ---- Fields and aliases ------------------------------------------------------------------

Node Document::AddField(const ast::Field& field) { return Node{NodeKindField, Append(Fields, field)}; }

std::string_view Document::FieldAliasOrNameBytes(int32_t ref) const {
  return Fields[ref].Alias.IsDefined ? FieldAliasBytes(ref) : FieldNameBytes(ref);
}

// The name is cleared along with the flag, since FieldsAreEqualFlat compares alias bytes without
// testing IsDefined itself.
void Document::RemoveFieldAlias(int32_t ref) {
  Fields[ref].Alias.IsDefined = false;
  Fields[ref].Alias.Name = ByteSliceReference{};
}

std::pair<int32_t, bool> Document::FieldArgument(int32_t ref, std::string_view name) const {
  for (int32_t a : FieldArguments(ref)) {
    if (ArgumentNameBytes(a) == name) return {a, true};
  }
  return {-1, false};
}

// The argument must already be stored. Its name is not checked against the arguments the field
// already has; FieldArgument would return the first of two with the same name.
void Document::AddArgumentToField(int32_t field, int32_t argument) {
  RefList arguments = Fields[field].HasArguments ? FieldArgumentRefs(Fields[field]) : NewEmptyRefs();
  Refs.Append(arguments, argument);
  // The append worked on a local list header, so it has to be written back; otherwise the field
  // would keep its old length and miss the new argument.
  SetFieldArgumentRefs(Fields[field], arguments);
  Fields[field].HasArguments = true;
}

// Compares only the name each field has in the response, so "a: x" and a plain "a" count as the
// same. Arguments, directives and selections play no part.
bool Document::FieldsHaveSameShape(int32_t left, int32_t right) const {
  return FieldAliasOrNameBytes(left) == FieldAliasOrNameBytes(right);
}

// A field with selections is unequal to everything here, even to itself. Arguments and directives
// must also match in order, not just in content.
bool Document::FieldsAreEqualFlat(int32_t left, int32_t right) const {
  return FieldNameBytes(left) == FieldNameBytes(right) && FieldAliasBytes(left) == FieldAliasBytes(right) &&
         !Fields[left].HasSelections && !Fields[right].HasSelections &&
         ArgumentSetsAreEquals(FieldArguments(left), FieldArguments(right)) &&
         DirectiveSetsAreEqual(FieldDirectives(left), FieldDirectives(right));
}

ast::Alias Document::CopyAlias(const ast::Alias& alias) {
  ast::Alias copy;
  copy.IsDefined = alias.IsDefined;
  copy.Name = copyByteSliceReference(alias.Name);
  return copy;
}

int32_t Document::CopyField(int32_t ref) {
  ast::Field copy;
  // Copies append to the arrays: read the source again, never hold it.
  RefList arguments;
  RefList directives;
  if (Fields[ref].HasArguments) arguments = CopyArgumentList(ast::ArgumentList{FieldArgumentRefs(Fields[ref])}).Refs;
  if (Fields[ref].HasDirectives) directives = CopyDirectiveList(FieldDirectives(ref));
  // Both lists are stored together, so if only one of them exists the other goes in as an empty
  // default. With neither, no list record is created.
  if (Fields[ref].HasArguments || Fields[ref].HasDirectives) copy.Lists = AddFieldLists(arguments, directives);
  // The 0 is only a filler and also a valid ref, so readers must test HasSelections before they
  // use SelectionSet.
  copy.SelectionSet = Fields[ref].HasSelections ? CopySelectionSet(Fields[ref].SelectionSet) : 0;
  copy.Name = copyByteSliceReference(Fields[ref].Name);
  const ast::Alias alias = Fields[ref].Alias;
  copy.Alias = CopyAlias(alias);
  copy.HasArguments = Fields[ref].HasArguments;
  copy.HasDirectives = Fields[ref].HasDirectives;
  copy.HasSelections = Fields[ref].HasSelections;
  return Append(Fields, copy);
}

// ---- Fragments ----------------------------------------------------------------------------

std::pair<int32_t, bool> Document::FragmentDefinitionRef(std::string_view name) const {
  for (size_t i = 0; i < FragmentDefinitions.size(); ++i) {
    if (Input.ByteSlice(FragmentDefinitions[i].Name) == name) return {static_cast<int32_t>(i), true};
  }
  return {-1, false};
}

std::string_view Document::FragmentDefinitionTypeName(int32_t ref) const {
  return ResolveTypeNameBytes(FragmentDefinitions[ref].TypeCondition.Type);
}

// A definition that is not among the root nodes gives false, the same as one that is followed by
// others.
bool Document::FragmentDefinitionIsLastRootNode(int32_t ref) const {
  const Node node{NodeKindFragmentDefinition, ref};
  auto it = std::find(RootNodes.begin(), RootNodes.end(), node);
  return it != RootNodes.end() && it + 1 == RootNodes.end();
}

// Looks only at spreads that the two replace methods below have recorded. A spread that still
// stands in a selection set does not count, so the answer is meaningful only after spreads have
// been replaced.
bool Document::FragmentDefinitionIsUsed(std::string_view name) const {
  return std::any_of(Index.ReplacedFragmentSpreads.begin(), Index.ReplacedFragmentSpreads.end(),
                     [&](int32_t spread) { return FragmentSpreadNameBytes(spread) == name; });
}

int32_t Document::AddFragmentSpread(const ast::FragmentSpread& spread) { return Append(FragmentSpreads, spread); }

// Copies the name and directives but leaves the fragment definition alone; original and copy name
// the same fragment.
int32_t Document::CopyFragmentSpread(int32_t ref) {
  ast::FragmentSpread copy;
  if (FragmentSpreads[ref].HasDirectives) {
    copy.Directives.Refs = CopyDirectiveList(Refs.View(FragmentSpreads[ref].Directives.Refs));
  }
  copy.FragmentName = copyByteSliceReference(FragmentSpreads[ref].FragmentName);
  copy.HasDirectives = FragmentSpreads[ref].HasDirectives;
  return Append(FragmentSpreads, copy);
}

namespace {

// Searches the direct entries of the set only and returns a position in its list, or -1. Spreads
// nested in fields or inline fragments are not found.
int64_t FindSpread(const Document& doc, int32_t set, int32_t spread) {
  const std::span<const int32_t> list = doc.Refs.View(doc.SelectionSets[set].SelectionRefs);
  for (size_t i = 0; i < list.size(); ++i) {
    const ast::Selection& s = doc.Selections[list[i]];
    if (s.Kind == SelectionKindFragmentSpread && s.Ref == spread) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

// Puts the selections of replace_set directly in the spread's place. They are shared, not copied,
// so two spreads replaced with the same set lead to the same records. If the spread is not in the
// set, nothing changes.
void Document::ReplaceFragmentSpread(int32_t set, int32_t spread, int32_t replace_set) {
  const int64_t pos = FindSpread(*this, set, spread);
  if (pos < 0) return;
  ReplaceSelectionOnSelectionSet(set, static_cast<size_t>(pos), replace_set);
  Index.ReplacedFragmentSpreads.push_back(spread);
}

// Keeps the type condition by wrapping replace_set in an inline fragment instead of merging its
// selections into the parent. The fragment refers to replace_set itself, so later edits to that
// set show through it.
void Document::ReplaceFragmentSpreadWithInlineFragment(int32_t set, int32_t spread, int32_t replace_set,
                                                       const ast::TypeCondition& type_condition) {
  ast::InlineFragment fragment;
  fragment.TypeCondition = type_condition;
  // The spread's directives stay in force on the fragment that replaces it.
  fragment.Directives.Refs = Refs.NewList(Refs.View(FragmentSpreads[spread].Directives.Refs));
  // The flags are derived from the lists so that they agree with them. The fragment's list holds
  // the spread's directive refs, so both share the same Directive records.
  fragment.HasDirectives = !fragment.Directives.Refs.empty();
  fragment.SelectionSet = replace_set;
  fragment.HasSelections = !SelectionSets[replace_set].SelectionRefs.empty();
  const int32_t fragment_ref = AddInlineFragment(fragment);
  const int32_t selection = Append(Selections, ast::Selection{SelectionKindInlineFragment, fragment_ref});
  const int64_t pos = FindSpread(*this, set, spread);
  if (pos < 0) return;
  // One ref is overwritten in place, so the list keeps its length and other positions stay valid.
  Refs.MutableView(SelectionSets[set].SelectionRefs)[static_cast<size_t>(pos)] = selection;
  Index.ReplacedFragmentSpreads.push_back(spread);
}

int32_t Document::AddInlineFragment(const ast::InlineFragment& fragment) { return Append(InlineFragments, fragment); }

std::string_view Document::InlineFragmentTypeConditionName(int32_t ref) const {
  const int32_t type = InlineFragments[ref].TypeCondition.Type;
  // Type -1 marks an inline fragment without a type condition, as in "... { id }", and gives an
  // empty name.
  return type == -1 ? std::string_view() : TypeNameBytes(type);
}

std::span<const int32_t> Document::InlineFragmentSelections(int32_t ref) const {
  // The flag must be tested first: CopyInlineFragment writes 0 into SelectionSet when there are no
  // selections, and 0 would otherwise select an unrelated set.
  if (!InlineFragments[ref].HasSelections) return {};
  return Refs.View(SelectionSets[InlineFragments[ref].SelectionSet].SelectionRefs);
}

int32_t Document::CopyInlineFragment(int32_t ref) {
  ast::InlineFragment copy;
  if (InlineFragments[ref].HasDirectives) {
    copy.Directives.Refs = CopyDirectiveList(Refs.View(InlineFragments[ref].Directives.Refs));
  }
  copy.SelectionSet = InlineFragments[ref].HasSelections ? CopySelectionSet(InlineFragments[ref].SelectionSet) : 0;
  // The type is not duplicated: original and copy refer to the same type record.
  copy.TypeCondition = InlineFragments[ref].TypeCondition;
  copy.HasDirectives = InlineFragments[ref].HasDirectives;
  copy.HasSelections = InlineFragments[ref].HasSelections;
  return Append(InlineFragments, copy);
}

// ---- Arguments ---------------------------------------------------------------------------

int32_t Document::AddArgument(const ast::Argument& argument) { return Append(Arguments, argument); }

// The name bytes are added to Input, but the value is stored as given, so its ref must already
// belong to this document.
int32_t Document::ImportArgument(std::string_view name, const ast::Value& value) {
  ast::Argument arg;
  arg.Name = Input.AppendInputString(name);
  arg.Value = value;
  return AddArgument(arg);
}

std::pair<int32_t, int32_t> Document::ImportVariableValueArgument(std::string_view argument_name,
                                                                  std::string_view variable_name) {
  return AddVariableValueArgument(argument_name, variable_name);
}

bool Document::ArgumentsAreEqual(int32_t left, int32_t right) const {
  return ArgumentNameBytes(left) == ArgumentNameBytes(right) &&
         ValuesAreEqual(Arguments[left].Value, Arguments[right].Value);
}

// Compares pairwise by position, so (a: 1, b: 2) and (b: 2, a: 1) are not equal. The size test
// also keeps right[i] in range.
bool Document::ArgumentSetsAreEquals(std::span<const int32_t> left, std::span<const int32_t> right) const {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!ArgumentsAreEqual(left[i], right[i])) return false;
  }
  return true;
}

namespace {

std::span<const int32_t> ArgumentRefsOf(const Document& doc, Node node) {
  if (node.Kind == NodeKindField) return doc.FieldArguments(node.Ref);
  if (node.Kind == NodeKindDirective) return doc.DirectiveArgumentSet(node.Ref);
  // Node kinds other than fields and directives yield an empty list, so the two methods below
  // return nothing for them.
  return {};
}

}  // namespace

// For the list [4, 7, 9] and argument 7 this returns [4], and ArgumentsAfter returns [9]. An empty
// result can mean that the argument is first or that it is not on the node.
std::span<const int32_t> Document::ArgumentsBefore(Node node, int32_t argument) const {
  const std::span<const int32_t> list = ArgumentRefsOf(*this, node);
  auto it = std::find(list.begin(), list.end(), argument);
  if (it == list.end()) return {};
  return list.first(static_cast<size_t>(it - list.begin()));
}

std::span<const int32_t> Document::ArgumentsAfter(Node node, int32_t argument) const {
  const std::span<const int32_t> list = ArgumentRefsOf(*this, node);
  auto it = std::find(list.begin(), list.end(), argument);
  if (it == list.end()) return {};
  // For the last argument the offset equals the list size, which is valid for subspan and gives an
  // empty span.
  return list.subspan(static_cast<size_t>(it - list.begin()) + 1);
}

int32_t Document::CopyArgument(int32_t ref) {
  const ByteSliceReference name = copyByteSliceReference(Arguments[ref].Name);
  const ValueKind kind = Arguments[ref].Value.Kind;
  // A value ref has meaning only together with its kind, so the kind is passed along and kept
  // unchanged in the copy.
  const int32_t content = copyValueRef(kind, Arguments[ref].Value.Ref);
  ast::Argument arg;
  arg.Name = name;
  arg.Value = ast::Value{kind, content, 0};
  return AddArgument(arg);
}

// Entries are read by index on each pass while new ones are appended to the same pool. Order is
// kept, which the positional comparison in ArgumentSetsAreEquals depends on.
ast::ArgumentList Document::CopyArgumentList(const ast::ArgumentList& list) {
  ast::ArgumentList copy;
  copy.Refs = NewEmptyRefs();
  for (size_t i = 0; i < list.Refs.len; ++i) {
    const int32_t arg = CopyArgument(Refs.At(list.Refs, i));
    Refs.Append(copy.Refs, arg);
  }
  return copy;
}

// Each write is checked and the first error ends the output, so the writer may be left with part
// of the argument.
Error Document::PrintArgument(int32_t ref, Writer& out) const {
  if (Error err = out.Write(ArgumentNameBytes(ref))) return err;
  if (Error err = out.Write(": ")) return err;
  return PrintValue(Arguments[ref].Value, out);
}

// Writes text such as "(a: 1, b: 2)". An empty span would give "()", so callers should test for
// arguments first, as PrintDirective does.
Error Document::PrintArguments(std::span<const int32_t> refs, Writer& out) const {
  if (Error err = out.Write("(")) return err;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (Error err = PrintArgument(refs[i], out)) return err;
    if (i + 1 < refs.size()) {
      if (Error err = out.Write(", ")) return err;
    }
  }
  return out.Write(")");
}

// ---- Directives ---------------------------------------------------------------------------

int32_t Document::AddDirective(const ast::Directive& directive) { return Append(Directives, directive); }

// The arguments must already be stored here. With none, HasArguments stays false and
// PrintDirective leaves out the parentheses.
int32_t Document::ImportDirective(std::string_view name, std::span<const int32_t> argument_refs) {
  ast::Directive d;
  d.Name = Input.AppendInputString(name);
  d.HasArguments = !argument_refs.empty();
  if (!argument_refs.empty()) SetDirectiveArgumentRefs(d, Refs.NewList(argument_refs));
  return AddDirective(d);
}

// Check the second member, not the value: a miss returns a default Value that says nothing about
// the argument.
std::pair<ast::Value, bool> Document::DirectiveArgumentValueByName(int32_t ref, std::string_view name) const {
  for (int32_t a : DirectiveArgumentSet(ref)) {
    if (ArgumentNameBytes(a) == name) return {Arguments[a].Value, true};
  }
  return {ast::Value{}, false};
}

bool Document::DirectiveIsFirst(int32_t ref, Node node) const {
  const std::span<const int32_t> list = NodeDirectives(node);
  // The empty test must come first, because front() on an empty span is undefined.
  return !list.empty() && list.front() == ref;
}

bool Document::DirectiveIsLast(int32_t ref, Node node) const {
  const std::span<const int32_t> list = NodeDirectives(node);
  return !list.empty() && list.back() == ref;
}

bool Document::DirectivesAreEqual(int32_t left, int32_t right) const {
  return Input.ByteSliceReferenceContentEquals(Directives[left].Name, Directives[right].Name) &&
         ArgumentSetsAreEquals(DirectiveArgumentSet(left), DirectiveArgumentSet(right));
}

// Order counts: "@a @b" and "@b @a" are unequal, and so are equal directives whose arguments are
// in a different order.
bool Document::DirectiveSetsAreEqual(std::span<const int32_t> left, std::span<const int32_t> right) const {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!DirectivesAreEqual(left[i], right[i])) return false;
  }
  return true;
}

// The directive must already be stored; this only links its ref to the node. For a kind not listed
// it returns false and leaves the directive unattached.
bool Document::AddDirectiveToNode(int32_t directive, Node node) {
  switch (node.Kind) {
    case NodeKindInputValueDefinition:
      Refs.Append(InputValueDefinitions[node.Ref].Directives.Refs, directive);
      InputValueDefinitions[node.Ref].HasDirectives = true;
      return true;
    case NodeKindOperationDefinition:
      Refs.Append(OperationDefinitions[node.Ref].Directives.Refs, directive);
      OperationDefinitions[node.Ref].HasDirectives = true;
      return true;
    case NodeKindField: {
      // Fields hand out their list as a separate header, so the appended header must be stored
      // back before the field sees the new entry. Variable definitions below follow the same
      // steps.
      RefList directives = FieldDirectiveRefs(Fields[node.Ref]);
      Refs.Append(directives, directive);
      SetFieldDirectiveRefs(Fields[node.Ref], directives);
      Fields[node.Ref].HasDirectives = true;
      return true;
    }
    case NodeKindFragmentSpread:
      Refs.Append(FragmentSpreads[node.Ref].Directives.Refs, directive);
      FragmentSpreads[node.Ref].HasDirectives = true;
      return true;
    case NodeKindInlineFragment:
      Refs.Append(InlineFragments[node.Ref].Directives.Refs, directive);
      InlineFragments[node.Ref].HasDirectives = true;
      return true;
    case NodeKindFragmentDefinition:
      Refs.Append(FragmentDefinitions[node.Ref].Directives.Refs, directive);
      return true;
    case NodeKindVariableDefinition: {
      RefList directives = VariableDefinitionDirectiveRefs(VariableDefinitions[node.Ref]);
      Refs.Append(directives, directive);
      SetVariableDefinitionDirectiveRefs(VariableDefinitions[node.Ref], directives);
      VariableDefinitions[node.Ref].HasDirectives = true;
      return true;
    }
    default:
      return false;
  }
}

std::pair<int32_t, bool> Document::DirectiveDefinitionByName(std::string_view name) const {
  for (size_t i = 0; i < DirectiveDefinitions.size(); ++i) {
    if (Input.ByteSlice(DirectiveDefinitions[i].Name) == name) return {static_cast<int32_t>(i), true};
  }
  return {-1, false};
}

// A directive declared on FIELD gives true for a field and false for an inline fragment. An
// undefined directive gives false, as does a node kind outside the cases below. The operation type
// matters only for operation definitions.
bool Document::DirectiveIsAllowedOnNodeKind(std::string_view name, NodeKind kind,
                                            OperationType operation_type) const {
  auto [def, found] = DirectiveDefinitionByName(name);
  if (!found) return false;
  // Each branch below either sets a real location or returns, so this start value does not reach
  // the final lookup.
  DirectiveLocation location = DirectiveLocationUnknown;
  switch (kind) {
    case NodeKindOperationDefinition:
      switch (operation_type) {
        case OperationTypeQuery:
          location = ExecutableDirectiveLocationQuery;
          break;
        case OperationTypeMutation:
          location = ExecutableDirectiveLocationMutation;
          break;
        case OperationTypeSubscription:
          location = ExecutableDirectiveLocationSubscription;
          break;
        default:
          return false;
      }
      break;
    case NodeKindField:
      location = ExecutableDirectiveLocationField;
      break;
    case NodeKindFragmentDefinition:
      location = ExecutableDirectiveLocationFragmentDefinition;
      break;
    case NodeKindFragmentSpread:
      location = ExecutableDirectiveLocationFragmentSpread;
      break;
    case NodeKindInlineFragment:
      location = ExecutableDirectiveLocationInlineFragment;
      break;
    case NodeKindVariableDefinition:
      location = ExecutableDirectiveLocationVariableDefinition;
      break;
    default:
      return false;
  }
  return DirectiveDefinitions[def].DirectiveLocations.Get(location);
}

// The arguments are copied along with the directive, so changing an argument of the copy leaves
// the original as it was.
int32_t Document::CopyDirective(int32_t ref) {
  ast::Directive copy;
  if (Directives[ref].HasArguments) {
    const ast::ArgumentList arguments{DirectiveArgumentRefs(Directives[ref])};
    SetDirectiveArgumentRefs(copy, CopyArgumentList(arguments).Refs);
  }
  copy.Name = copyByteSliceReference(Directives[ref].Name);
  copy.HasArguments = Directives[ref].HasArguments;
  return AddDirective(copy);
}

RefList Document::CopyDirectiveList(std::span<const int32_t> refs) {
  RefList list = NewEmptyRefs();
  // The span views the pool, whose chunks never move; copies only append.
  for (int32_t d : refs) {
    const int32_t copied = CopyDirective(d);
    Refs.Append(list, copied);
  }
  return list;
}

Error Document::PrintDirective(int32_t ref, Writer& out) const {
  if (Error err = out.Write("@")) return err;
  if (Error err = out.Write(DirectiveNameBytes(ref))) return err;
  // The flag decides whether parentheses appear: without arguments the output is just "@name".
  if (Directives[ref].HasArguments) return PrintArguments(DirectiveArgumentSet(ref), out);
  return Error();
}

// ---- Directive lists -------------------------------------------------------------------------

bool DirectiveList::HasDirectiveByName(const Document& doc, std::string_view name) const {
  for (int32_t d : doc.Refs.View(Refs)) {
    if (doc.DirectiveNameBytes(d) == name) return true;
  }
  return false;
}

// Removes the first match only: taking "a" out of "@a @b @a" leaves "@b @a". The Directive record
// itself stays in the document.
void DirectiveList::RemoveDirectiveByName(Document& doc, std::string_view name) {
  const std::span<const int32_t> list = doc.Refs.View(Refs);
  for (size_t i = 0; i < list.size(); ++i) {
    if (doc.DirectiveNameBytes(list[i]) == name) {
      doc.Refs.RemoveAt(Refs, i);
      // Stop here: the span was taken before the removal and no longer matches the list.
      return;
    }
  }
}

}  // namespace quorb::pkg::ast
