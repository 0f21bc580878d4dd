/*
 * Exercises the executable half of a Document: operations with their variables, selection sets,
 * fields, fragments, arguments and directives. Every record is named by an int32 ref, an index
 * into a vector of the document, and lists of refs live in the shared pool d.Refs, so a list is
 * read back through a RefList held by or for the record. The tests build a Document by hand, edit
 * it through its methods, then compare refs, names or printed text. Many expected refs are literal
 * numbers that depend on the order in which records were added, so inserting a step early in a
 * test shifts the numbers after it. The last three table tests cover records whose lists are
 * stored outside the record and reached by an index, where a plain copy of a record starts out
 * sharing its list with the source.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using namespace testing;  // NOLINT: the shape builders

// Copies the refs out of the pool, so the result can be compared with a vector literal and stays
// fixed when a later edit moves or shifts the viewed list.
std::vector<int32_t> Ids(std::span<const int32_t> s) { return std::vector<int32_t>(s.begin(), s.end()); }

// A field selection named `name` (alias when given) added to `set`; returns the field ref.
int32_t AddFieldTo(Document& d, int32_t set, std::string_view name, std::string_view alias = {}) {
  Field f;
  f.Name = d.Input.AppendInputString(name);
  // Alias carries its own defined flag; without the true the stored text would not count as an
  // alias.
  if (!alias.empty()) f.Alias = Alias{true, d.Input.AppendInputString(alias)};
  const int32_t ref = d.AddField(f).Ref;
  // Each call makes a new Selection record that points at the field, so selection refs and field
  // refs are counted separately. They agree in a test only while nothing but fields has been
  // selected.
  d.AddSelection(set, Selection{SelectionKindField, ref});
  return ref;
}

// An anonymous query: Name stays empty, and the definition is also listed among the root nodes,
// which the name and count lookups depend on.
int32_t Operation(Document& d) {
  OperationDefinition op;
  op.OperationType = OperationTypeQuery;
  return d.AddOperationDefinitionToRootNodes(op).Ref;
}

// Adds an Int variable without a default value. Definition refs follow the order of the calls, so
// the first variable of a fresh document is 0.
void AddVariable(Document& d, int32_t op, std::string_view name) {
  d.AddVariableDefinitionToOperationDefinition(op, d.ImportVariableValue(name), d.AddNamedType("Int"));
}

// Pins the order in which free names are tried: the single letters first, then the doubled
// letters.
TEST(OperationTest, GenerateUnusedVariableDefinitionName) {
  Document d;
  const int32_t op = Operation(d);
  EXPECT_EQ(d.GenerateUnusedVariableDefinitionName(op), "a");
  // Asking does not reserve the name. Until a variable called a is really added, the same answer
  // comes back.
  EXPECT_EQ(d.GenerateUnusedVariableDefinitionName(op), "a");
  for (char c = 'a'; c <= 'z'; ++c) AddVariable(d, op, std::string(1, c));
  // A decoy: with a to z taken the next candidate is aa, and ab is never offered. Once aa is taken
  // too the answer is bb, which shows that the letter is repeated rather than counted on as aa,
  // ab, ac.
  AddVariable(d, op, "ab");
  EXPECT_EQ(d.GenerateUnusedVariableDefinitionName(op), "aa");
  AddVariable(d, op, "aa");
  EXPECT_EQ(d.GenerateUnusedVariableDefinitionName(op), "bb");
}

// Follows one list of three definitions, refs 0, 1 and 2, through lookup by name and the
// before/after questions, then checks a definition outside any list and the role of the flag.
TEST(OperationTest, VariableDefinitions) {
  Document d;
  const int32_t op = Operation(d);
  EXPECT_FALSE(d.OperationDefinitions[op].HasVariableDefinitions);
  AddVariable(d, op, "first");
  EXPECT_TRUE(d.OperationDefinitions[op].HasVariableDefinitions);
  EXPECT_EQ(d.RefIndex, 0);  // the list came from the pool
  AddVariable(d, op, "mid");
  AddVariable(d, op, "last");
  EXPECT_EQ(d.RefIndex, 0);  // later calls only append
  EXPECT_EQ(d.VariableDefinitionByNameAndOperation(op, "mid"), std::make_pair(1, true));
  EXPECT_EQ(d.VariableDefinitionNameString(2), "last");
  // Before and after ask about neighbours in the list that holds the definition: 0 has only
  // followers, 2 only predecessors.
  EXPECT_FALSE(d.VariableDefinitionsBefore(0));
  EXPECT_TRUE(d.VariableDefinitionsAfter(0));
  EXPECT_TRUE(d.VariableDefinitionsBefore(2));
  EXPECT_FALSE(d.VariableDefinitionsAfter(2));
  EXPECT_FALSE(d.VariableDefinitionHasDefaultValue(0));

  // A definition that belongs to no operation, and the only one of a list.
  VariableDefinition orphan;
  orphan.VariableValue = Var(d, "o");
  // Pushed straight into the vector, so it gets ref 3 but no operation lists it. Both neighbour
  // questions must then answer false instead of treating ref 2 as its predecessor.
  d.VariableDefinitions.push_back(orphan);
  EXPECT_FALSE(d.VariableDefinitionsBefore(3));
  EXPECT_FALSE(d.VariableDefinitionsAfter(3));
  const int32_t op2 = Operation(d);
  // Now it is in a list, but alone there, so the answers stay false for a different reason.
  d.AddImportedVariableDefinitionToOperationDefinition(op2, 3);
  EXPECT_FALSE(d.VariableDefinitionsBefore(3));
  EXPECT_FALSE(d.VariableDefinitionsAfter(3));

  // The flag guards the by-name lookup, not the list walk.
  d.OperationDefinitions[op].HasVariableDefinitions = false;
  // The list still holds mid. With the flag cleared this lookup gives -1 and false without finding
  // it, while the next call still does.
  EXPECT_EQ(d.VariableDefinitionByNameAndOperation(op, "mid"), std::make_pair(-1, false));
  EXPECT_TRUE(d.OperationDefinitionHasVariableDefinition(op, "mid"));
}

// Name lookups and the count follow the root nodes, so removing a root node changes both answers.
TEST(OperationTest, NamesAndCounts) {
  Document d;
  const int32_t anon = Operation(d);
  OperationDefinition named;
  named.Name = d.Input.AppendInputString("Q");
  const Node q = d.AddOperationDefinitionToRootNodes(named);
  EXPECT_EQ(d.OperationDefinitionNameString(q.Ref), "Q");
  // An empty name is matched like any other, so the anonymous operation answers to it until its
  // root node is removed.
  EXPECT_TRUE(d.OperationNameExists(""));
  EXPECT_TRUE(d.OperationNameExists("Q"));
  EXPECT_EQ(d.NumOfOperationDefinitions(), 2);
  EXPECT_FALSE(d.NodeByNameStr("Q").second);  // a plain append, nothing filed
  d.RemoveRootNode(Node{NodeKindOperationDefinition, anon});
  EXPECT_FALSE(d.OperationNameExists(""));
  EXPECT_EQ(d.NumOfOperationDefinitions(), 1);
}

// The set holds a at position 0, aliased x, and b at position 1. The neighbour questions are asked
// with a field ref and the node of the enclosing set.
TEST(SelectionSetTest, NeighboursAndNameOrAlias) {
  Document d;
  const int32_t set = d.AddSelectionSet().Ref;
  const int32_t a = AddFieldTo(d, set, "a", "x");
  const int32_t b = AddFieldTo(d, set, "b");
  const Node n{NodeKindSelectionSet, set};
  EXPECT_FALSE(d.SelectionsBeforeField(a, n));
  EXPECT_TRUE(d.SelectionsAfterField(a, n));
  EXPECT_TRUE(d.SelectionsBeforeField(b, n));
  EXPECT_FALSE(d.SelectionsAfterField(b, n));
  // Refs are unique only within a kind, so the kind has to match too: the set holds field a but no
  // inline fragment with that number.
  EXPECT_FALSE(d.SelectionsAfter(SelectionKindInlineFragment, a, n));
  // The ref is right but the node is not a selection set, so nothing is looked up and the answer
  // is false.
  EXPECT_FALSE(d.SelectionsAfterField(a, Node{NodeKindField, set}));
  const int32_t single = d.AddSelectionSet().Ref;
  const int32_t only = AddFieldTo(d, single, "only");
  EXPECT_FALSE(d.SelectionsAfterField(only, Node{NodeKindSelectionSet, single}));
  EXPECT_FALSE(d.SelectionsBeforeField(only, Node{NodeKindSelectionSet, single}));
  // The same selection twice: the first occurrence decides.
  d.Refs.Append(d.SelectionSets[set].SelectionRefs, 0);
  // The list is now a, b, a. Judged by its last occurrence, a would have nothing after it.
  EXPECT_TRUE(d.SelectionsAfterField(a, n));

  EXPECT_TRUE(d.SelectionSetHasFieldSelectionWithNameOrAliasBytes(set, "x"));
  // Field a is aliased x, yet it is found by either word; a name hidden behind an alias still
  // counts.
  EXPECT_TRUE(d.SelectionSetHasFieldSelectionWithNameOrAliasString(set, "a"));
  d.RemoveFieldAlias(a);
  EXPECT_FALSE(d.SelectionSetHasFieldSelectionWithNameOrAliasBytes(set, "x"));
  // No inline fragment with ref 0 exists in this document, so the search must pass the selection
  // over by its kind without treating its ref as a field.
  d.AddSelection(set, Selection{SelectionKindInlineFragment, 0});
  EXPECT_FALSE(d.SelectionSetHasFieldSelectionWithNameOrAliasBytes(set, "zzz"));
}

// Selections are numbered as they are added: a, b, c are 0, 1, 2 and x, y, z are 3, 4, 5. The
// expected lists below are made of these numbers.
TEST(SelectionSetTest, Edits) {
  Document d;
  const int32_t set = d.AddSelectionSet().Ref;
  for (std::string_view n : {"a", "b", "c"}) AddFieldTo(d, set, n);
  const int32_t three = d.AddSelectionSet().Ref;
  for (std::string_view n : {"x", "y", "z"}) AddFieldTo(d, three, n);
  const int32_t empty = d.AddSelectionSet().Ref;
  // Position 1 is replaced by the whole list of the other set: 0, 1, 2 becomes 0, 3, 4, 5, 2.
  d.ReplaceSelectionOnSelectionSet(set, 1, three);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), (std::vector<int32_t>{0, 3, 4, 5, 2}));
  // Replacing with an empty set amounts to a removal: position 0 goes and the rest moves up.
  d.ReplaceSelectionOnSelectionSet(set, 0, empty);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), (std::vector<int32_t>{3, 4, 5, 2}));
  // The argument is a position, not a selection ref. Position 3 holds ref 2, which goes; read as a
  // ref, 3 would have taken the head of the list.
  d.RemoveFromSelectionSet(set, 3);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), (std::vector<int32_t>{3, 4, 5}));
  // The replacement set is read but not consumed, so it still has its three selections.
  EXPECT_EQ(d.SelectionSets[three].SelectionRefs.len, 3u);
  d.EmptySelectionSet(set);
  d.AppendSelectionSet(set, three);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), Ids(d.Refs.View(d.SelectionSets[three].SelectionRefs)));
  // Three appended selections plus twelve new ones make 15, so the list has to keep growing
  // correctly after being emptied and refilled.
  for (int i = 0; i < 12; ++i) d.AddSelection(set, Selection{SelectionKindField, 0});
  EXPECT_EQ(d.SelectionSets[set].SelectionRefs.len, 15u);
  // The argument is a list of selection refs; the Ref printed is that of the selected record. Here
  // both are 0 and 2 since fields and selections were added in step.
  EXPECT_EQ(d.PrintSelections(std::vector<int32_t>{0, 2}),
            "[{Kind:SelectionKindField Ref:0},{Kind:SelectionKindField Ref:2}]");
  EXPECT_EQ(d.PrintSelections({}), "[]");
}

// Builds a field with an alias, an argument, a directive and a nested set, then copies its set
// twice. Comparing the two copies with each other, and not just with the source, catches parts
// that both would share.
TEST(SelectionSetTest, DeepCopiesShareNothing) {
  Document d;
  const int32_t set = d.AddSelectionSet().Ref;
  const int32_t user = AddFieldTo(d, set, "user", "u");
  d.AddArgumentToField(user, d.ImportArgument("id", Int(d, "1")));
  d.AddDirectiveToNode(d.ImportDirective("include", std::vector<int32_t>{d.ImportArgument("if", Bool(true))}),
                       Node{NodeKindField, user});
  const int32_t inner = d.AddSelectionSet().Ref;
  AddFieldTo(d, inner, "name");
  // The nested set is attached by hand, which takes both the ref and the flag.
  d.Fields[user].SelectionSet = inner;
  d.Fields[user].HasSelections = true;

  const int32_t c1 = d.CopySelectionSet(set);
  const int32_t c2 = d.CopySelectionSet(set);
  const int32_t f1 = d.Selections[d.Refs.At(d.SelectionSets[c1].SelectionRefs, 0)].Ref;
  const int32_t f2 = d.Selections[d.Refs.At(d.SelectionSets[c2].SelectionRefs, 0)].Ref;
  EXPECT_NE(f1, f2);
  EXPECT_NE(f1, user);
  EXPECT_NE(d.FieldArguments(f1)[0], d.FieldArguments(f2)[0]);
  EXPECT_NE(d.FieldDirectives(f1)[0], d.FieldDirectives(f2)[0]);
  EXPECT_NE(d.Fields[f1].SelectionSet, d.Fields[f2].SelectionSet);
  EXPECT_EQ(d.FieldAliasOrNameString(f1), "u");
  EXPECT_EQ(d.Fields[f1].Start, 0u);
  // The refs differ, but the contents must not: these comparisons look through the refs at names
  // and values.
  EXPECT_TRUE(d.ArgumentSetsAreEquals(d.FieldArguments(f1), d.FieldArguments(user)));
  EXPECT_TRUE(d.DirectiveSetsAreEqual(d.FieldDirectives(f1), d.FieldDirectives(user)));
  EXPECT_TRUE(d.SelectionSets[d.CopySelectionSet(d.AddSelectionSet().Ref)].SelectionRefs.empty());
}

// Same shape compares the alias, or the name when there is no alias. Flat equality is stricter and
// also looks at the name, the arguments in order, and whether there are selections.
TEST(FieldTest, AliasesShapesAndFlatEquality) {
  Document d;
  const int32_t set = d.AddSelectionSet().Ref;
  const int32_t xy = AddFieldTo(d, set, "y", "x");
  EXPECT_EQ(d.FieldAliasOrNameString(xy), "x");
  d.RemoveFieldAlias(xy);
  EXPECT_EQ(d.FieldAliasOrNameString(xy), "y");
  EXPECT_FALSE(d.FieldAliasIsDefined(xy));
  EXPECT_EQ(d.FieldAliasBytes(xy), "");

  // A field b and a field c aliased b both answer under b, so they have the same shape; two fields
  // c under different aliases do not.
  EXPECT_TRUE(d.FieldsHaveSameShape(AddFieldTo(d, set, "b"), AddFieldTo(d, set, "c", "b")));
  EXPECT_FALSE(d.FieldsHaveSameShape(AddFieldTo(d, set, "c", "a"), AddFieldTo(d, set, "c", "b")));

  // Adds a fresh field f with integer arguments in the order given, so two calls yield distinct
  // refs with comparable contents.
  auto with_args = [&](std::initializer_list<std::pair<std::string_view, int>> args) {
    const int32_t f = AddFieldTo(d, set, "f");
    for (auto [name, v] : args) d.AddArgumentToField(f, d.ImportArgument(name, Int(d, std::to_string(v))));
    return f;
  };
  EXPECT_TRUE(d.FieldsAreEqualFlat(with_args({{"a", 1}, {"b", 2}}), with_args({{"a", 1}, {"b", 2}})));
  // Same names and values in another order: the lists are compared position by position, so this
  // is not equal.
  EXPECT_FALSE(d.FieldsAreEqualFlat(with_args({{"a", 1}, {"b", 2}}), with_args({{"b", 2}, {"a", 1}})));
  const int32_t s1 = with_args({}), s2 = with_args({});
  // The fields agree in everything else; having selections is enough to make flat equality false.
  d.Fields[s1].HasSelections = d.Fields[s2].HasSelections = true;
  EXPECT_FALSE(d.FieldsAreEqualFlat(s1, s2));
  EXPECT_FALSE(d.FieldsAreEqualFlat(AddFieldTo(d, set, "f", "a"), AddFieldTo(d, set, "f")));

  const int32_t f = with_args({});
  EXPECT_FALSE(d.FieldHasArguments(f));
  EXPECT_EQ(d.FieldArgument(f, "x"), std::make_pair(-1, false));
  // Adding two arguments may move RefIndex by one step only: the first add takes a list from the
  // pool, the second appends to that list.
  const int32_t before = d.RefIndex;
  d.AddArgumentToField(f, d.ImportArgument("x", Null()));
  d.AddArgumentToField(f, d.ImportArgument("y", Null()));
  EXPECT_TRUE(d.FieldHasArguments(f));
  EXPECT_EQ(d.RefIndex, before + 1);
  EXPECT_EQ(d.ArgumentNameString(d.FieldArgument(f, "y").first), "y");
}

TEST(FieldTest, CopyAndNameLifetimes) {
  Document d;
  Field empty_name;
  const int32_t e = d.AddField(empty_name).Ref;
  // The length of the input shows whether copying wrote any bytes. An empty name must add none and
  // stay the reference 0, 0.
  const int64_t len = d.Input.Length;
  const int32_t c = d.CopyField(e);
  EXPECT_EQ(d.Input.Length, len);
  EXPECT_EQ(d.Fields[c].Name, (ByteSliceReference{0, 0}));
  EXPECT_FALSE(d.Fields[c].HasSelections);
  // Zero is also a usable selection set ref, so it does not mean absent; HasSelections has to be
  // read first.
  EXPECT_EQ(d.Fields[c].SelectionSet, 0);

  const int32_t set = d.AddSelectionSet().Ref;
  const int32_t f = AddFieldTo(d, set, "someName");
  // The string owns its bytes, so it must outlive the Reset that discards the document's input.
  const std::string copied = d.FieldNameString(f);
  d.Reset();
  EXPECT_EQ(copied, "someName");
}

// A field's argument and directive lists stand beside its record. Each
// edit, on fields holding no list, arguments only, directives only or
// both: the field shows the lists the edit makes, a record copied from it
// before the edit keeps the lists it had (removals shift the refs in place,
// in storage the copy still views, as for every record kind), and a copy
// of the document shows both as they are.
TEST(FieldTest, ListsBesideTheRecord) {
  using Names = std::vector<std::string>;
  // The names a field begins with; an empty vector means that the field gets no list of that kind.
  struct Start {
    Names arguments;
    Names directives;
  };
  const std::vector<Start> starts = {{{}, {}}, {{"a0", "a1"}, {}}, {{}, {"d0"}}, {{"a0"}, {"d0", "d1"}}};
  // One edit and its model: apply changes the document, want makes the same change on plain
  // vectors of names. The flag in_place marks the removals, after which the directive names seen
  // through the shared copy are not compared.
  struct Edit {
    const char* name;
    std::function<void(Document&, int32_t field)> apply;
    std::function<void(Names& arguments, Names& directives)> want;
    bool in_place = false;
  };
  // The last edit passes its refs through Ids, a copy, because the removal shifts the very storage
  // that a span from FieldDirectives views.
  const std::vector<Edit> edits = {
      {"nothing", [](Document&, int32_t) {}, [](Names&, Names&) {}},
      {"set arguments",
       [](Document& d, int32_t f) {
         d.SetFieldArgumentRefs(d.Fields[f], d.Refs.NewList(std::vector<int32_t>{d.ImportArgument("x", Null())}));
       },
       [](Names& a, Names&) { a = {"x"}; }},
      {"set no arguments", [](Document& d, int32_t f) { d.SetFieldArgumentRefs(d.Fields[f], RefList{}); },
       [](Names& a, Names&) { a.clear(); }},
      {"set directives",
       [](Document& d, int32_t f) {
         d.SetFieldDirectiveRefs(d.Fields[f], d.Refs.NewList(std::vector<int32_t>{d.ImportDirective("x", {})}));
       },
       [](Names&, Names& dirs) { dirs = {"x"}; }},
      {"add argument", [](Document& d, int32_t f) { d.AddArgumentToField(f, d.ImportArgument("x", Null())); },
       [](Names& a, Names&) { a.push_back("x"); }},
      {"add directive",
       [](Document& d, int32_t f) { d.AddDirectiveToNode(d.ImportDirective("x", {}), Node{NodeKindField, f}); },
       [](Names&, Names& dirs) { dirs.push_back("x"); }},
      {"remove first directive",
       [](Document& d, int32_t f) {
         // With no directives the ref passed is -1, which matches nothing, so the removal must
         // leave the field as it was.
         const std::span<const int32_t> dirs = d.FieldDirectives(f);
         d.RemoveDirectiveFromNode(Node{NodeKindField, f}, dirs.empty() ? -1 : dirs.front());
       },
       [](Names&, Names& dirs) {
         if (!dirs.empty()) dirs.erase(dirs.begin());
       },
       true},
      {"remove every directive",
       [](Document& d, int32_t f) { d.RemoveDirectivesFromNode(Node{NodeKindField, f}, Ids(d.FieldDirectives(f))); },
       [](Names&, Names& dirs) { dirs.clear(); },
       true},
  };
  const auto arguments = [](const Document& d, int32_t f) {
    Names out;
    for (const int32_t a : d.FieldArguments(f)) out.emplace_back(d.ArgumentNameBytes(a));
    return out;
  };
  const auto directives = [](const Document& d, int32_t f) {
    Names out;
    for (const int32_t x : d.FieldDirectives(f)) out.emplace_back(d.DirectiveNameBytes(x));
    return out;
  };
  for (const Start& start : starts) {
    for (const Edit& edit : edits) {
      const std::string at = fmt::format("{} arguments, {} directives: {}", start.arguments.size(),
                                         start.directives.size(), edit.name);
      Document d;
      Field f;
      f.Name = d.Input.AppendInputString("f");
      std::vector<int32_t> refs;
      for (const std::string& a : start.arguments) refs.push_back(d.ImportArgument(a, Null()));
      if (!refs.empty()) d.SetFieldArgumentRefs(f, d.Refs.NewList(refs));
      refs.clear();
      for (const std::string& x : start.directives) refs.push_back(d.ImportDirective(x, {}));
      if (!refs.empty()) d.SetFieldDirectiveRefs(f, d.Refs.NewList(refs));
      // The flags are set by hand to agree with the lists given to the record before it is added.
      f.HasArguments = !start.arguments.empty();
      f.HasDirectives = !start.directives.empty();
      // Lists is an index that is negative while the field has neither list. A single list of
      // either kind is enough to give it an entry.
      EXPECT_EQ(f.Lists >= 0, f.HasArguments || f.HasDirectives) << at;
      const int32_t field = d.AddField(f).Ref;
      const int32_t twin = d.AddField(d.Fields[field]).Ref;  // shares the record's lists
      edit.apply(d, field);
      Names want_arguments = start.arguments;
      Names want_directives = start.directives;
      edit.want(want_arguments, want_directives);
      EXPECT_EQ(arguments(d, field), want_arguments) << at;
      EXPECT_EQ(directives(d, field), want_directives) << at;
      // An edit that wrote into the entry the two records share, instead of giving the edited
      // field its own, would show here.
      EXPECT_EQ(arguments(d, twin), start.arguments) << at;
      if (!edit.in_place) EXPECT_EQ(directives(d, twin), start.directives) << at;
      // Checked for removals too. Taking d0 from d0, d1 shifts refs in shared storage, so names
      // seen through the twin may change, but its length must still be 2.
      EXPECT_EQ(d.FieldDirectives(twin).size(), start.directives.size()) << at;
      // A deep copy of the field, and a copy of the whole document.
      const int32_t copied = d.CopyField(field);
      Document copy;
      copy.CopyFrom(d);
      // The original is read again along with the copy, since the deep copy of the field was made
      // in between and must not have disturbed either record.
      for (const Document* doc : {&d, &copy}) {
        EXPECT_EQ(arguments(*doc, field), want_arguments) << at;
        EXPECT_EQ(directives(*doc, field), want_directives) << at;
        EXPECT_EQ(arguments(*doc, twin), start.arguments) << at;
        if (!edit.in_place) EXPECT_EQ(directives(*doc, twin), start.directives) << at;
      }
      // The deep copy is compared where the field reports having the list; a list can be present
      // on a record whose flag says otherwise.
      if (d.FieldHasArguments(field)) EXPECT_EQ(arguments(d, copied), want_arguments) << at;
      if (d.FieldHasDirectives(field)) EXPECT_EQ(directives(d, copied), want_directives) << at;
    }
  }
}

// Selection a is 0, the two uses of the spread are 1 and 2, and x and y are 3 and 4. One spread
// ref is selected twice, to show that a call replaces one use at a time.
TEST(FragmentTest, ReplaceSpreads) {
  Document d;
  // Makes the input exactly F, so that the reference 0, 1 used for the spread's name covers it. A
  // result that tests false means success.
  ASSERT_FALSE(d.Input.ResetInputString("F"));
  FragmentSpread spread;
  spread.FragmentName = ByteSliceReference{0, 1};
  const int32_t sp = d.AddFragmentSpread(spread);
  const int32_t set = d.AddSelectionSet().Ref;
  AddFieldTo(d, set, "a");
  d.AddSelection(set, Selection{SelectionKindFragmentSpread, sp});
  d.AddSelection(set, Selection{SelectionKindFragmentSpread, sp});
  const int32_t frag = d.AddSelectionSet().Ref;
  AddFieldTo(d, frag, "x");
  AddFieldTo(d, frag, "y");
  // The set holds two spreads of F, yet F does not count as used. It does once a replaced spread
  // has been recorded in the index.
  EXPECT_FALSE(d.FragmentDefinitionIsUsed("F"));
  d.ReplaceFragmentSpread(set, sp, frag);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), (std::vector<int32_t>{0, 3, 4, 2}));
  EXPECT_EQ(d.Index.ReplacedFragmentSpreads, std::vector<int32_t>{sp});
  EXPECT_TRUE(d.FragmentDefinitionIsUsed("F"));
  EXPECT_EQ(d.SelectionSets[frag].SelectionRefs.len, 2u);

  const int32_t empty = d.AddSelectionSet().Ref;
  // Replaces the remaining use, selection 2, with nothing, so the list shrinks to 0, 3, 4. The
  // spread is recorded a second time; the index does not fold duplicates.
  d.ReplaceFragmentSpread(set, sp, empty);
  EXPECT_EQ(Ids(d.Refs.View(d.SelectionSets[set].SelectionRefs)), (std::vector<int32_t>{0, 3, 4}));
  EXPECT_EQ(d.Index.ReplacedFragmentSpreads.size(), 2u);
  d.ReplaceFragmentSpread(set, sp, empty);  // no longer there: nothing recorded
  EXPECT_EQ(d.Index.ReplacedFragmentSpreads.size(), 2u);
  d.Reset();
  EXPECT_FALSE(d.FragmentDefinitionIsUsed("F"));
}

// The spread becomes one inline fragment that points at the replacement set itself and takes over
// the type condition and the directives.
TEST(FragmentTest, ReplaceSpreadWithInlineFragmentKeepsTheSpreadsDirectives) {
  Document d;
  FragmentSpread spread;
  spread.FragmentName = d.Input.AppendInputString("F");
  const int32_t sp = d.AddFragmentSpread(spread);
  const int32_t skip = d.ImportDirective("skip", std::vector<int32_t>{d.ImportArgument("if", Var(d, "s"))});
  d.AddDirectiveToNode(skip, Node{NodeKindFragmentSpread, sp});
  const int32_t set = d.AddSelectionSet().Ref;
  d.AddSelection(set, Selection{SelectionKindFragmentSpread, sp});
  const int32_t repl = d.AddSelectionSet().Ref;
  AddFieldTo(d, repl, "x");
  const TypeCondition tc{Position{1, 1, 2, 3}, d.AddNamedType("User")};
  d.ReplaceFragmentSpreadWithInlineFragment(set, sp, repl, tc);
  const Selection& s = d.Selections[d.Refs.At(d.SelectionSets[set].SelectionRefs, 0)];
  ASSERT_EQ(s.Kind, SelectionKindInlineFragment);
  const InlineFragment& inl = d.InlineFragments[s.Ref];
  EXPECT_EQ(inl.TypeCondition.Type, tc.Type);
  EXPECT_EQ(inl.TypeCondition.On, tc.On);
  EXPECT_TRUE(inl.HasSelections);
  EXPECT_EQ(inl.SelectionSet, repl);
  EXPECT_TRUE(inl.HasDirectives);
  // The same directive ref moves over, not a copy. Losing it would drop the condition @skip(if:
  // $s) from the selected fields.
  EXPECT_EQ(Ids(d.Refs.View(inl.Directives.Refs)), std::vector<int32_t>{skip});
  EXPECT_EQ(d.Index.ReplacedFragmentSpreads, std::vector<int32_t>{sp});

  // An empty replacement and a spread that the set does not hold.
  const size_t inline_count = d.InlineFragments.size(), selections = d.Selections.size();
  const int32_t empty = d.AddSelectionSet().Ref;
  // The set no longer holds the spread, but the inline fragment and its selection are still
  // created, one of each; what stays unchanged is the record of replaced spreads.
  d.ReplaceFragmentSpreadWithInlineFragment(set, sp, empty, TypeCondition{});
  EXPECT_EQ(d.InlineFragments.size(), inline_count + 1);
  EXPECT_EQ(d.Selections.size(), selections + 1);
  EXPECT_FALSE(d.InlineFragments.back().HasSelections);
  EXPECT_EQ(d.Index.ReplacedFragmentSpreads.size(), 1u);
}

// Covers lookup by name, the last root node question, and which inline fragment queries trust a
// flag and which look at the list.
TEST(FragmentTest, DefinitionsAndInlineFragments) {
  Document d;
  EXPECT_EQ(d.FragmentDefinitionRef("F"), std::make_pair(-1, false));
  FragmentDefinition def;
  def.Name = d.Input.AppendInputString("F");
  def.TypeCondition.Type = d.AddNamedType("User");
  d.FragmentDefinitions.push_back(def);
  d.FragmentDefinitions.push_back(def);
  // Both definitions are called F, and the first one wins.
  EXPECT_EQ(d.FragmentDefinitionRef("F"), std::make_pair(0, true));
  EXPECT_EQ(d.FragmentDefinitionTypeName(0), "User");
  // The definition exists but there are no root nodes yet, so it cannot be the last one.
  EXPECT_FALSE(d.FragmentDefinitionIsLastRootNode(0));
  d.RootNodes.push_back(Node{NodeKindFragmentDefinition, 0});
  EXPECT_TRUE(d.FragmentDefinitionIsLastRootNode(0));
  d.RootNodes.push_back(Node{NodeKindUnknown, 1});  // a removed entry counts here
  EXPECT_FALSE(d.FragmentDefinitionIsLastRootNode(0));
  EXPECT_TRUE(d.AddDirectiveToNode(d.ImportDirective("x", {}), Node{NodeKindFragmentDefinition, 0}));
  EXPECT_EQ(d.FragmentDefinitions[0].Directives.Refs.len, 1u);

  InlineFragment no_condition;
  const int32_t nc = d.AddInlineFragment(no_condition);
  EXPECT_EQ(d.InlineFragmentTypeConditionName(nc), "");
  EXPECT_FALSE(d.InlineFragmentHasTypeCondition(nc));
  InlineFragment flagged;
  // The flag is raised over an empty directive list. The query below answers by the list, hence
  // false.
  flagged.HasDirectives = true;
  flagged.SelectionSet = d.AddSelectionSet().Ref;
  d.AddSelection(flagged.SelectionSet, Selection{SelectionKindField, d.AddField(Field{}).Ref});
  const int32_t fl = d.AddInlineFragment(flagged);
  EXPECT_FALSE(d.InlineFragmentHasDirectives(fl));
  // Here it is the other way round: the set holds a field, but without HasSelections the fragment
  // shows none.
  EXPECT_TRUE(d.InlineFragmentSelections(fl).empty());
  d.InlineFragments[fl].HasSelections = true;
  EXPECT_EQ(d.InlineFragmentSelections(fl).size(), 1u);
  const int32_t copy = d.CopyInlineFragment(fl);
  // The copy gets a selection set of its own, so editing one fragment's selections leaves the
  // other's alone. A missing type condition stays -1.
  EXPECT_NE(d.InlineFragments[copy].SelectionSet, flagged.SelectionSet);
  EXPECT_EQ(d.InlineFragments[copy].TypeCondition.Type, -1);
}

TEST(ArgumentTest, EqualityNeighboursAndPrinting) {
  Document d;
  const int32_t a1 = d.ImportArgument("a", Int(d, "1"));
  const int32_t b = d.ImportArgument("b", Bool(true));
  const int32_t a1f = d.ImportArgument("a", Float(d, "1.0"));
  // Same name, but an integer 1 and a float 1.0 are different kinds of value, so they are not
  // equal.
  EXPECT_FALSE(d.ArgumentsAreEqual(a1, a1f));
  EXPECT_TRUE(d.ArgumentSetsAreEquals({}, {}));
  EXPECT_FALSE(d.ArgumentSetsAreEquals(std::vector<int32_t>{a1, b}, std::vector<int32_t>{b, a1}));
  EXPECT_FALSE(d.ArgumentSetsAreEquals(std::vector<int32_t>{a1}, std::vector<int32_t>{a1, b}));

  std::string out;
  // The writer appends to out, so clearing the string is all it takes to reuse it. The print calls
  // return something that tests false on success.
  StringWriter w(out);
  EXPECT_FALSE(d.PrintArguments(std::vector<int32_t>{a1, b}, w));
  EXPECT_EQ(out, "(a: 1, b: true)");
  out.clear();
  EXPECT_FALSE(d.PrintArguments({}, w));
  // The parentheses are written even for no arguments, so a caller that wants none has to skip the
  // call.
  EXPECT_EQ(out, "()");

  Field f;
  d.SetFieldArgumentRefs(f, d.Refs.NewList(std::vector<int32_t>{a1, b, a1f}));
  const Node field = d.AddField(f);
  EXPECT_TRUE(d.ArgumentsBefore(field, a1).empty());
  // The first and third arguments are both named a, so the position must be found by ref. A search
  // by name would stop at the first and return nothing before it.
  EXPECT_EQ(Ids(d.ArgumentsBefore(field, a1f)), (std::vector<int32_t>{a1, b}));
  EXPECT_EQ(Ids(d.ArgumentsAfter(field, a1)), (std::vector<int32_t>{b, a1f}));
  EXPECT_TRUE(d.ArgumentsAfter(field, a1f).empty());
  EXPECT_TRUE(d.ArgumentsAfter(Node{NodeKindObjectTypeDefinition, 0}, a1).empty());

  // Yields two refs, the new variable value and the argument that uses it, here limit: $a.
  auto [variable, argument] = d.ImportVariableValueArgument("limit", "a");
  EXPECT_EQ(*d.PrintValueBytes(d.ArgumentValue(argument)), "$a");
  EXPECT_EQ(d.VariableValueNameString(variable), "a");
}

TEST(DirectiveTest, EqualityLookupsAndPlacement) {
  Document d;
  const int32_t bare = d.ImportDirective("skip", {});
  EXPECT_FALSE(d.Directives[bare].HasArguments);
  std::string out;
  StringWriter w(out);
  EXPECT_FALSE(d.PrintDirective(bare, w));
  EXPECT_EQ(out, "@skip");
  const int32_t with = d.ImportDirective("skip", std::vector<int32_t>{d.ImportArgument("if", Bool(true))});
  const int32_t with_false = d.ImportDirective("skip", std::vector<int32_t>{d.ImportArgument("if", Bool(false))});
  out.clear();
  EXPECT_FALSE(d.PrintDirective(with, w));
  EXPECT_EQ(out, "@skip(if: true)");
  EXPECT_FALSE(d.DirectivesAreEqual(with, with_false));
  EXPECT_TRUE(d.DirectivesAreEqual(bare, d.ImportDirective("skip", {})));
  // Same directives in another order: as with arguments, position counts.
  EXPECT_FALSE(d.DirectiveSetsAreEqual(std::vector<int32_t>{bare, with}, std::vector<int32_t>{with, bare}));
  EXPECT_EQ(d.DirectiveArgumentValueByName(with, "if").second, true);
  const auto [missing, found] = d.DirectiveArgumentValueByName(with, "nope");
  EXPECT_FALSE(found);
  // The value returned for a missing name is all zero, and zero is a valid ref, so found must be
  // checked before the value is used.
  EXPECT_EQ(missing.Kind, 0);
  EXPECT_EQ(missing.Ref, 0);

  Field f;
  const Node field = d.AddField(f);
  EXPECT_FALSE(d.DirectiveIsFirst(bare, field));
  EXPECT_TRUE(d.AddDirectiveToNode(bare, field));
  EXPECT_TRUE(d.FieldHasDirectives(field.Ref));
  EXPECT_TRUE(d.DirectiveIsFirst(bare, field));
  EXPECT_TRUE(d.DirectiveIsLast(bare, field));
  // The result says whether the directive was attached and has to be read, because a node can be
  // declined.
  EXPECT_FALSE(d.AddDirectiveToNode(bare, Node{NodeKindEnumValueDefinition, 0}));

  DirectiveList list;
  list.Refs = d.Refs.NewList(std::vector<int32_t>{with, bare, with_false});
  EXPECT_TRUE(list.HasDirectiveByName(d, "skip"));
  // All three directives are named skip; one call takes out the first and keeps the order of the
  // rest.
  list.RemoveDirectiveByName(d, "skip");
  EXPECT_EQ(Ids(d.Refs.View(list.Refs)), (std::vector<int32_t>{bare, with_false}));
  list.RemoveDirectiveByName(d, "include");
  EXPECT_EQ(list.Refs.len, 2u);

  Document schema;
  schema.ImportDirectiveDefinition("auth", "", {}, std::vector<std::string_view>{"FIELD", "QUERY"});
  // A second definition of the same name. Were its location merged in, the mutation case below
  // would be allowed; the lookup by name also returns ref 0.
  schema.ImportDirectiveDefinition("auth", "", {}, std::vector<std::string_view>{"MUTATION"});
  struct Case {
    NodeKind kind;
    OperationType op;
    bool allowed;
  };
  // An operation is judged by its type: QUERY admits a query, not a mutation, and an unknown type
  // matches nothing.
  for (const Case& c : {Case{NodeKindField, OperationTypeUnknown, true},
                        Case{NodeKindOperationDefinition, OperationTypeQuery, true},
                        Case{NodeKindOperationDefinition, OperationTypeMutation, false},  // only the first counts
                        Case{NodeKindOperationDefinition, OperationTypeUnknown, false},
                        Case{NodeKindFragmentSpread, OperationTypeUnknown, false},
                        Case{NodeKindObjectTypeDefinition, OperationTypeUnknown, false}}) {
    EXPECT_EQ(schema.DirectiveIsAllowedOnNodeKind("auth", c.kind, c.op), c.allowed) << String(c.kind);
  }
  EXPECT_FALSE(schema.DirectiveIsAllowedOnNodeKind("other", NodeKindField, OperationTypeUnknown));
  EXPECT_EQ(schema.DirectiveDefinitionByName("auth"), std::make_pair(0, true));
}

// A directive's argument list stands beside its record. For directives
// holding 0, 1 and 2 arguments, made by the builder or as the parser makes
// them (a bare record given its list), each edit: the directive shows the
// list the edit makes and prints it, HasArguments is left as it was, a
// record copied from it before the edit keeps its list, a deep copy shows
// the same names through arguments of its own, and so does a copy of the
// whole document.
TEST(DirectiveTest, ArgumentsBesideTheRecord) {
  using Names = std::vector<std::string>;
  struct Edit {
    const char* name;
    std::function<void(Document&, int32_t directive)> apply;
    std::function<void(Names& arguments)> want;
  };
  // Setting the list a directive already has must change nothing, though the value passed was read
  // from the slot being written.
  const std::vector<Edit> edits = {
      {"nothing", [](Document&, int32_t) {}, [](Names&) {}},
      {"set arguments",
       [](Document& d, int32_t x) {
         d.SetDirectiveArgumentRefs(d.Directives[x], d.Refs.NewList(std::vector<int32_t>{d.ImportArgument("x", Null())}));
       },
       [](Names& a) { a = {"x"}; }},
      {"set no arguments", [](Document& d, int32_t x) { d.SetDirectiveArgumentRefs(d.Directives[x], RefList{}); },
       [](Names& a) { a.clear(); }},
      {"set the list it has",
       [](Document& d, int32_t x) { d.SetDirectiveArgumentRefs(d.Directives[x], d.DirectiveArgumentRefs(d.Directives[x])); },
       [](Names&) {}},
  };
  const auto names = [](const Document& d, int32_t x) {
    Names out;
    for (const int32_t a : d.DirectiveArgumentSet(x)) out.emplace_back(d.ArgumentNameBytes(a));
    // The set of refs and the raw list are two ways to the same data and must agree in length.
    EXPECT_EQ(out.size(), d.DirectiveArgumentRefs(d.Directives[x]).size());
    return out;
  };
  const auto printed = [](const Document& d, int32_t x) {
    std::string out;
    StringWriter w(out);
    EXPECT_FALSE(d.PrintDirective(x, w));
    return out;
  };
  // Builds the expected text. For a0 and a1 the loop makes @dir followed by a0: null, a1: null;
  // substr(4) drops the leading @dir so the rest can go in parentheses. The flag, not the list,
  // decides on parentheses: flagged but emptied gives @dir(), unflagged with a list gives @dir.
  const auto print_of = [](const Names& arguments, bool has_arguments) {
    std::string out = "@dir";
    if (!has_arguments) return out;
    for (size_t i = 0; i < arguments.size(); ++i) out += (i == 0 ? "" : ", ") + arguments[i] + ": null";
    return "@dir(" + out.substr(4) + ")";
  };
  for (const size_t count : {0, 1, 2}) {
    for (const bool built : {true, false}) {
      for (const Edit& edit : edits) {
        const std::string at = fmt::format("{} arguments, {}: {}", count, built ? "built" : "as parsed", edit.name);
        Document d;
        Names start;
        std::vector<int32_t> refs;
        for (size_t i = 0; i < count; ++i) {
          start.push_back(fmt::format("a{}", i));
          refs.push_back(d.ImportArgument(start.back(), Null()));
        }
        int32_t x = -1;
        if (built) {
          x = d.ImportDirective("dir", refs);
        } else {
          Directive record;
          record.Name = d.Input.AppendInputString("dir");
          record.HasArguments = !refs.empty();
          if (!refs.empty()) d.SetDirectiveArgumentRefs(record, d.Refs.NewList(refs));
          x = d.AddDirective(record);
        }
        EXPECT_EQ(d.Directives[x].Arguments >= 0, count > 0) << at;
        const int32_t twin = d.AddDirective(d.Directives[x]);  // shares the record's list
        // Read before the edit, so that the checks afterwards can tell whether a setter touched
        // the flag.
        const bool has_arguments = d.Directives[x].HasArguments;
        EXPECT_EQ(has_arguments, count > 0) << at;
        edit.apply(d, x);
        Names want = start;
        edit.want(want);
        EXPECT_EQ(d.Directives[x].HasArguments, has_arguments) << at;
        EXPECT_EQ(names(d, x), want) << at;
        EXPECT_EQ(printed(d, x), print_of(want, has_arguments)) << at;
        EXPECT_EQ(names(d, twin), start) << at;
        EXPECT_EQ(printed(d, twin), print_of(start, has_arguments)) << at;
        const int32_t copied = d.CopyDirective(x);
        Document copy;
        copy.CopyFrom(d);
        for (const Document* doc : {&d, &copy}) {
          EXPECT_EQ(names(*doc, x), want) << at;
          EXPECT_EQ(names(*doc, twin), start) << at;
          EXPECT_EQ(printed(*doc, copied), printed(d, x)) << at;
          // Copying goes by the flag. A directive made bare and then given the list x shows x
          // itself, but its copy has no arguments.
          if (has_arguments) {
            EXPECT_EQ(names(*doc, copied), want) << at;
            for (size_t i = 0; i < want.size(); ++i) {
              // Equal names alone could come from a shared list; different refs prove that the
              // arguments were copied as well.
              EXPECT_NE(doc->DirectiveArgumentSet(copied)[i], doc->DirectiveArgumentSet(x)[i]) << at;
            }
          } else {
            EXPECT_TRUE(names(*doc, copied).empty()) << at;  // a directive without arguments copies none
          }
        }
        // After a reset a directive starts without a list.
        d.Reset();
        // Directive records hold indexes into this side list, so it has to be emptied together
        // with them.
        EXPECT_TRUE(d.DirectiveArguments.empty()) << at;
        const int32_t fresh = d.ImportDirective("dir", {});
        EXPECT_TRUE(names(d, fresh).empty()) << at;
      }
    }
  }
}

// A variable definition's directive list stands beside its record. For
// definitions holding 0, 1 and 2 directives, made as the parser makes them
// (a record given its list before it is added), each edit: the definition
// shows the list the edit makes, a record copied from it before the edit
// keeps its list, and a copy of the whole document shows the same; after a
// reset the side list is empty and a new definition has none.
TEST(VariableDefinitionTest, DirectivesBesideTheRecord) {
  using Names = std::vector<std::string>;
  struct Edit {
    const char* name;
    std::function<void(Document&, int32_t definition)> apply;
    std::function<void(Names& directives)> want;
    // Adding through the node raises HasDirectives, whereas the setter leaves the flag alone. This
    // column records that difference.
    bool sets_has_directives;
  };
  const std::vector<Edit> edits = {
      {"nothing", [](Document&, int32_t) {}, [](Names&) {}, false},
      {"add a directive to the node",
       [](Document& d, int32_t v) {
         EXPECT_TRUE(d.AddDirectiveToNode(d.ImportDirective("added", {}), Node{NodeKindVariableDefinition, v}));
       },
       [](Names& n) { n.push_back("added"); }, true},
      {"set a list",
       [](Document& d, int32_t v) {
         d.SetVariableDefinitionDirectiveRefs(d.VariableDefinitions[v],
                                              d.Refs.NewList(std::vector<int32_t>{d.ImportDirective("set", {})}));
       },
       [](Names& n) { n = {"set"}; }, false},
      {"set no list", [](Document& d, int32_t v) { d.SetVariableDefinitionDirectiveRefs(d.VariableDefinitions[v], RefList{}); },
       [](Names& n) { n.clear(); }, false},
      {"set the list it has",
       [](Document& d, int32_t v) {
         d.SetVariableDefinitionDirectiveRefs(d.VariableDefinitions[v],
                                              d.VariableDefinitionDirectiveRefs(d.VariableDefinitions[v]));
       },
       [](Names&) {}, false},
  };
  // Reads the directives both by node and by definition ref, and requires the same names from
  // each.
  const auto names = [](const Document& d, int32_t v) {
    Names out;
    for (const int32_t x : d.NodeDirectives(Node{NodeKindVariableDefinition, v})) out.emplace_back(d.DirectiveNameBytes(x));
    Names again;
    for (const int32_t x : d.VariableDefinitionDirectiveSet(v)) again.emplace_back(d.DirectiveNameBytes(x));
    EXPECT_EQ(out, again);
    return out;
  };
  for (const size_t count : {0, 1, 2}) {
    for (const Edit& edit : edits) {
      const std::string at = fmt::format("{} directives: {}", count, edit.name);
      Document d;
      Names start;
      std::vector<int32_t> refs;
      for (size_t i = 0; i < count; ++i) {
        start.push_back(fmt::format("d{}", i));
        refs.push_back(d.ImportDirective(start.back(), {}));
      }
      VariableDefinition record;
      record.VariableValue = Value{ValueKindVariable, d.ImportVariableValue("v"), {}};
      record.Type = d.AddNamedType("Int");
      record.HasDirectives = !refs.empty();
      // The list is given to a local record first; pushing the record then carries its index into
      // the vector.
      if (!refs.empty()) d.SetVariableDefinitionDirectiveRefs(record, d.Refs.NewList(refs));
      d.VariableDefinitions.push_back(record);
      const auto v = static_cast<int32_t>(d.VariableDefinitions.size() - 1);
      EXPECT_EQ(d.VariableDefinitions[v].Directives >= 0, count > 0) << at;
      d.VariableDefinitions.push_back(d.VariableDefinitions[v]);  // shares the record's list
      const auto twin = static_cast<int32_t>(d.VariableDefinitions.size() - 1);
      edit.apply(d, v);
      Names want = start;
      edit.want(want);
      // Setting no list on a definition that had two leaves the flag true over an empty list, so
      // the flag alone does not prove that directives exist.
      EXPECT_EQ(d.VariableDefinitions[v].HasDirectives, count > 0 || edit.sets_has_directives) << at;
      EXPECT_EQ(d.VariableDefinitions[twin].HasDirectives, count > 0) << at;
      EXPECT_EQ(d.VariableDefinitionNameBytes(v), "v") << at;
      EXPECT_EQ(d.VariableDefinitionNameBytes(twin), "v") << at;
      Document copy;
      copy.CopyFrom(d);
      for (const Document* doc : {&d, &copy}) {
        EXPECT_EQ(names(*doc, v), want) << at;
        EXPECT_EQ(names(*doc, twin), start) << at;
      }
      d.Reset();
      EXPECT_TRUE(d.VariableDefinitionDirectives.empty()) << at;
      // A default record has no list index, so reading it must give an empty list even though the
      // side list is empty too.
      EXPECT_TRUE(d.VariableDefinitionDirectiveRefs(VariableDefinition{}).empty()) << at;
    }
  }
}

}  // namespace
}  // namespace quorb::pkg::ast
