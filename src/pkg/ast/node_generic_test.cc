/*
 * These tests build small documents in memory and check the calls that work on a node of any kind.
 * A node is a kind and a ref, an index into the document's list for that kind, so a test first
 * pushes a record or calls an Add, Import or builder helper and then passes the node to the
 * generic call. Some calls answer from the kind alone, so several nodes here have no record behind
 * them. Diagnostic lines go to stderr through a rate limiter that outlives a single test, so the
 * tests that read stderr depend on its state being cleared beforehand.
 */
#include <gtest/gtest.h>

#include "pkg/ast/diagnostic_test_hooks.h"
#include "pkg/ast/document.h"
#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using namespace testing;  // NOLINT: the shape builders

// Covers the two kinds of name: the one written in the document and the one of the node's kind.
TEST(NodeGenericTest, NamesAndKindNames) {
  Document d;
  InputObjectTypeExtension point;
  point.InputObjectTypeDefinition.Name = d.Input.AppendInputString("Point");
  d.InputObjectTypeExtensions.push_back(point);
  OperationDefinition q;
  q.Name = d.Input.AppendInputString("Q");
  q.OperationType = OperationTypeQuery;
  const Node op = d.AddOperationDefinitionToRootNodes(q);
  // No operation type is set here, which later forces the kind name to fall back.
  const Node unknown_op = d.AddOperationDefinitionToRootNodes(OperationDefinition{});
  Field f;
  f.Alias = Alias{true, d.Input.AppendInputString("a")};
  f.Name = d.Input.AppendInputString("b");
  const Node field = d.AddField(f);

  EXPECT_EQ(d.NodeNameBytes(Node{NodeKindInputObjectTypeExtension, 0}), "Point");
  // The operation is named Q, yet the generic lookup gives empty text for an operation node.
  EXPECT_EQ(d.NodeNameBytes(op), "");
  // The field is "a: b"; the lookup gives the field name and not the alias.
  EXPECT_EQ(d.NodeNameString(field), "b");
  EXPECT_EQ(field.NameBytes(d), "b");
  // A kind number the lookup does not handle gives empty text instead of failing.
  EXPECT_EQ(d.NodeNameBytes(Node{static_cast<NodeKind>(77), 0}), "");

  // The document holds no object type extension, so this name has to come from the kind alone.
  EXPECT_EQ(d.NodeKindNameBytes(Node{NodeKindObjectTypeExtension, 0}), "NodeKindObjectTypeExtension");
  // For an operation the record is consulted: a query gives "QUERY", while the one without a type
  // below gives the plain kind name.
  EXPECT_EQ(d.NodeKindNameBytes(op), "QUERY");
  EXPECT_EQ(d.NodeKindNameBytes(unknown_op), "NodeKindOperationDefinition");
  EXPECT_EQ(d.NodeKindNameBytes(Node{NodeKindObjectTypeDefinition, 0}), "OBJECT");
  // A number without a name of its own is printed in the form "NodeKind(51)", so a message can
  // still show it.
  EXPECT_EQ(d.NodeKindNameBytes(Node{static_cast<NodeKind>(51), 0}), "NodeKind(51)");
}

// The lookup returns a location together with an error, and each row states both.
TEST(NodeGenericTest, DirectiveLocations) {
  Document d;
  OperationDefinition unknown;
  const Node unknown_op = d.AddOperationDefinitionToRootNodes(unknown);
  OperationDefinition sub;
  sub.OperationType = OperationTypeSubscription;
  const Node sub_op = d.AddOperationDefinitionToRootNodes(sub);
  struct Case {
    Node node;
    DirectiveLocation want;
    std::string err;
  };
  // DirectiveLocationUnknown comes back in two situations: with an error for a kind that cannot
  // carry directives, and without one for an operation whose type is unset. A caller has to look
  // at the error to tell them apart.
  const std::vector<Case> cases = {
      {Node{NodeKindScalarTypeExtension, 0}, TypeSystemDirectiveLocationScalar, ""},
      {Node{NodeKindDirectiveDefinition, 0}, DirectiveLocationUnknown,
       "node kind: NodeKindDirectiveDefinition is not allowed to have directives"},
      {unknown_op, DirectiveLocationUnknown, ""},
      {sub_op, ExecutableDirectiveLocationSubscription, ""},
      {Node{NodeKindInputValueDefinition, 0}, TypeSystemDirectiveLocationInputFieldDefinition, ""},
      {Node{NodeKindVariableDefinition, 0}, ExecutableDirectiveLocationVariableDefinition, ""},
      {Node{NodeKindArgument, 0}, DirectiveLocationUnknown, "node kind: NodeKindArgument is not allowed to have directives"},
      {Node{static_cast<NodeKind>(60), 0}, DirectiveLocationUnknown,
       "node kind: NodeKind(60) is not allowed to have directives"},
  };
  for (const Case& c : cases) {
    auto [location, err] = d.NodeDirectiveLocation(c.node);
    EXPECT_EQ(location, c.want) << String(c.node.Kind);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// Covers removal by ref, both single and in bulk, and a node kind for which removal only writes a
// diagnostic.
TEST(NodeGenericTest, RemoveDirectives) {
  Document d;
  const int32_t dir = d.ImportDirective("x", {});
  const int32_t other = d.ImportDirective("y", {});
  Field f;
  f.HasDirectives = true;
  // The same ref stands in the list twice, so the test can tell removing one occurrence from
  // removing all of them.
  d.SetFieldDirectiveRefs(f, d.Refs.NewList(std::vector<int32_t>{dir, other, dir}));
  const Node field = d.AddField(f);
  // From {dir, other, dir} only the leading entry goes, which leaves {other, dir}.
  d.RemoveDirectiveFromNode(field, dir);
  EXPECT_EQ(std::vector<int32_t>(d.NodeDirectives(field).begin(), d.NodeDirectives(field).end()),
            (std::vector<int32_t>{other, dir}));
  d.RemoveDirectiveFromNode(field, 99);  // absent: nothing
  // Taking out the last refs also clears the field's HasDirectives flag, so the flag and the list
  // stay in step.
  d.RemoveDirectivesFromNode(field, std::vector<int32_t>{other, dir});
  EXPECT_FALSE(d.FieldHasDirectives(field.Ref));
  EXPECT_TRUE(d.NodeDirectives(field).empty());

  // Each ref given takes out one occurrence, the first; the rest keep their
  // order.
  Field g;
  g.HasDirectives = true;
  d.SetFieldDirectiveRefs(g, d.Refs.NewList(std::vector<int32_t>{dir, other, dir, other, dir}));
  const Node many = d.AddField(g);
  // Traced from {dir, other, dir, other, dir}: dir leaves {other, dir, other, dir}, 99 matches
  // nothing, other leaves {dir, other, dir}, and dir leaves {other, dir}.
  d.RemoveDirectivesFromNode(many, std::vector<int32_t>{dir, 99, other, dir});
  EXPECT_EQ(std::vector<int32_t>(d.NodeDirectives(many).begin(), d.NodeDirectives(many).end()),
            (std::vector<int32_t>{other, dir}));
  EXPECT_TRUE(d.FieldHasDirectives(many.Ref));

  d.EnumValueDefinitions.push_back(EnumValueDefinition{});
  d.Refs.Append(d.EnumValueDefinitions[0].Directives.Refs, dir);
  // Without this, a line written by the same place less than a second earlier would suppress the
  // one expected below, or add a count to it.
  ResetDiagnosticLimitsForTesting();
  ::testing::internal::CaptureStderr();
  d.RemoveDirectiveFromNode(Node{NodeKindEnumValueDefinition, 0}, dir);
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The call reports and changes nothing: the directive is still in the list.
  EXPECT_EQ(d.EnumValueDefinitions[0].Directives.Refs.len, 1u);
  // "YYYY/MM/DD HH:MM:SS " then the text.
  ASSERT_GT(line.size(), 20u);
  // The date with its blank takes 11 characters and the time with its blank 9, so the text starts
  // at 20. The size check before it matters because substr throws when the start lies past the
  // end.
  EXPECT_EQ(line.substr(20), "RemoveDirectiveFromNode not implemented for node kind: NodeKindEnumValueDefinition\n");
  // Looking up a directive by name does work for enum values, even though removal does not.
  EXPECT_TRUE(d.NodeHasDirectiveByNameString(Node{NodeKindEnumValueDefinition, 0}, "x"));
  EXPECT_FALSE(d.NodeHasDirectiveByNameString(Node{NodeKindEnumValueDefinition, 0}, "y"));
}

// A request's text reaches the places that write a diagnostic line, so
// each writes at most one line a second; the next line it writes counts
// those it left out. Places are limited apart.
TEST(NodeGenericTest, DiagnosticLinesAreLimitedToOneASecondAPlace) {
  // A static local can be read by the lambda below without a capture, so each step moves the clock
  // just by assigning to it.
  static int64_t now_ns = 0;
  SetDiagnosticClockForTesting([] { return now_ns; });
  // Cleared so that the step at 0 ms counts as the first line of its place.
  ResetDiagnosticLimitsForTesting();
  Document d;
  d.EnumValueDefinitions.push_back(EnumValueDefinition{});
  const Node enum_value{NodeKindEnumValueDefinition, 0};
  const Node parent{NodeKindInlineFragment, 0};
  const std::string directive_line = "RemoveDirectiveFromNode not implemented for node kind: NodeKindEnumValueDefinition";
  const std::string node_line = "RemoveNodeFromNode not implemented for from: " + d.NodeKindNameBytes(parent);
  // Steps run in order and build on each other. The directive place writes at 0, drops 1 and 999,
  // and writes at 1000 with a count of 2. The step at 1999 is only 999 ms after that line, so it
  // is dropped and counted at 5000. By 9000 nothing has been dropped since 6001, so the line
  // carries no count.
  const struct {
    int64_t at_ms;
    bool directive;  // which place: RemoveDirectiveFromNode, else RemoveNodeFromNode
    std::string want;  // the line's text after the date and time, "" when left out
  } steps[] = {
      {0, true, directive_line},
      {1, true, ""},
      {999, true, ""},
      {500, false, node_line},  // another place, its own limit
      {1000, true, directive_line + " (2 lines like it left out)"},
      {1001, false, ""},
      {1500, false, node_line + " (1 line like it left out)"},
      {1999, true, ""},
      {5000, true, directive_line + " (1 line like it left out)"},
      {5001, true, ""},
      {6001, true, directive_line + " (1 line like it left out)"},
      {9000, true, directive_line},
  };
  for (const auto& step : steps) {
    // The steps are in milliseconds and the clock gives nanoseconds.
    now_ns = step.at_ms * 1'000'000;
    ::testing::internal::CaptureStderr();
    if (step.directive) {
      // The enum value has no directives; the diagnostic depends on the node's kind, not on
      // finding the ref.
      d.RemoveDirectiveFromNode(enum_value, 0);
    } else {
      d.RemoveNodeFromNode(Node{NodeKindField, 0}, parent);
    }
    const std::string line = ::testing::internal::GetCapturedStderr();
    // A line left out must leave stderr wholly empty, without even a date or a line break.
    if (step.want.empty()) {
      EXPECT_EQ(line, "") << step.at_ms;
    } else {
      ASSERT_GT(line.size(), 20u) << step.at_ms;
      EXPECT_EQ(line.substr(20), step.want + "\n") << step.at_ms;
    }
  }
  // The clock and the limits outlive this test. RemoveSelections below expects a
  // RemoveNodeFromNode line that ends right after its text, so a count carried over from here
  // would break it.
  SetDiagnosticClockForTesting(nullptr);
  ResetDiagnosticLimitsForTesting();
}

// Covers removing a node from a selection set, and the two diagnostics for combinations that are
// not handled.
TEST(NodeGenericTest, RemoveSelections) {
  Document d;
  const int32_t set = d.AddSelectionSet().Ref;
  Field f;
  const int32_t field = d.AddField(f).Ref;
  d.AddSelection(set, Selection{SelectionKindField, field});
  // This selection has the same ref number as the field but another kind, so matching on the ref
  // alone would confuse the two.
  d.AddSelection(set, Selection{SelectionKindInlineFragment, field});
  d.AddSelection(set, Selection{SelectionKindField, field});
  // Only the first matching selection goes: of selections 0, 1 and 2, the fragment at 1 and the
  // second field at 2 remain, in that order.
  d.RemoveNodeFromNode(Node{NodeKindField, field}, Node{NodeKindSelectionSet, set});
  ASSERT_EQ(d.SelectionSets[set].SelectionRefs.len, 2u);
  EXPECT_EQ(d.Refs.At(d.SelectionSets[set].SelectionRefs, 0), 1);
  EXPECT_EQ(d.Refs.At(d.SelectionSets[set].SelectionRefs, 1), 2);

  ::testing::internal::CaptureStderr();
  // A field is not handled as a parent, and a directive is not handled as a selection. The two
  // calls report from different places, so neither suppresses the other.
  d.RemoveNodeFromNode(Node{NodeKindField, field}, Node{NodeKindField, field});
  d.RemoveNodeFromSelectionSet(set, Node{NodeKindDirective, 0});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find(" RemoveNodeFromNode not implemented for from: FIELD\n"), std::string::npos);
  EXPECT_NE(lines.find(" RemoveNodeFromSelectionSet not implemented for node: NodeKindDirective\n"), std::string::npos);
  EXPECT_EQ(d.SelectionSets[set].SelectionRefs.len, 2u);
}

// Covers lookups of fields, arguments and input fields by name, and the first and last tests on
// arguments.
TEST(NodeGenericTest, FieldAndInputValueDefinitions) {
  Document d;
  // Definitions are built from the inside out, because each import takes the refs of its children.
  const int32_t arg = d.ImportInputValueDefinition("first", "", d.AddNamedType("Int"), {});
  const int32_t users = d.ImportFieldDefinition("users", "", d.AddNamedType("User"), std::vector<int32_t>{arg}, {});
  const Node object{NodeKindObjectTypeDefinition, d.ImportObjectTypeDefinition("Q", "", std::vector<int32_t>{users}, {})};
  EXPECT_EQ(d.NodeFieldDefinitionByName(object, "users"), std::make_pair(users, true));
  EXPECT_EQ(d.NodeFieldDefinitionByName(object, "x"), std::make_pair(-1, false));
  EXPECT_EQ(d.NodeFieldDefinitionArgumentDefinitionByName(object, "users", "first"), arg);
  // This lookup has no flag: -1 stands both for an unknown argument and for an unknown field.
  EXPECT_EQ(d.NodeFieldDefinitionArgumentDefinitionByName(object, "users", "last"), -1);
  EXPECT_EQ(d.NodeFieldDefinitionArgumentDefinitionByName(object, "nope", "first"), -1);
  EXPECT_TRUE(d.NodeFieldDefinitionArgumentsDefinitions(object, "nope").empty());

  // A union definition's own field list is searched; a union extension's is not.
  UnionTypeDefinition u;
  u.FieldsDefinition.Refs = d.Refs.NewList(std::vector<int32_t>{users});
  d.UnionTypeDefinitions.push_back(u);
  UnionTypeExtension ue;
  ue.UnionTypeDefinition.FieldsDefinition.Refs = d.Refs.NewList(std::vector<int32_t>{users});
  d.UnionTypeExtensions.push_back(ue);
  EXPECT_EQ(d.NodeFieldDefinitionByName(Node{NodeKindUnionTypeDefinition, 0}, "users"), std::make_pair(users, true));
  EXPECT_EQ(d.NodeFieldDefinitionByName(Node{NodeKindUnionTypeExtension, 0}, "users"), std::make_pair(-1, false));

  const int32_t input = d.ImportInputObjectTypeDefinition("In", "", std::vector<int32_t>{arg});
  EXPECT_EQ(d.NodeInputFieldDefinitionByName(Node{NodeKindInputObjectTypeDefinition, input}, "first"),
            std::make_pair(arg, true));
  InputObjectTypeExtension ie;
  ie.InputObjectTypeDefinition.InputFieldsDefinition.Refs = d.Refs.NewList(std::vector<int32_t>{arg});
  d.InputObjectTypeExtensions.push_back(ie);
  // A miss here gives ref 0, where the field lookup above gives -1. Since 0 can also be a real
  // ref, the flag has to be checked first.
  EXPECT_EQ(d.NodeInputFieldDefinitionByName(Node{NodeKindInputObjectTypeExtension, 0}, "first"),
            std::make_pair(0, false));
  // The extension's list is readable as a whole, although the lookup by name does not search it.
  EXPECT_EQ(d.NodeInputValueDefinitions(Node{NodeKindInputObjectTypeExtension, 0}).size(), 1u);
  // A single argument is both the first and the last one.
  EXPECT_TRUE(d.InputValueDefinitionIsFirst(arg, Node{NodeKindFieldDefinition, users}));
  EXPECT_TRUE(d.InputValueDefinitionIsLast(arg, Node{NodeKindFieldDefinition, users}));
  const int32_t no_args = d.ImportFieldDefinition("x", "", d.AddNamedType("Int"), {}, {});
  d.FieldDefinitions[no_args].HasArgumentsDefinitions = true;  // present but empty
  // An empty list has no last entry, so the answer must be false even though the flag says
  // arguments are present.
  EXPECT_FALSE(d.InputValueDefinitionIsLast(arg, Node{NodeKindFieldDefinition, no_args}));
  EXPECT_FALSE(d.InputValueDefinitionIsLast(arg, Node{NodeKindField, 0}));
}

// Covers deriving an input value for the items of a list-typed one, and reusing it on the next
// call.
TEST(NodeGenericTest, FindOrCreateInputListValueDefinition) {
  Document d;
  const int32_t named = d.ImportInputValueDefinition("n", "", d.AddNamedType("Int"), {});
  // Int is not a list, so there is no item type to derive from and nothing is created.
  EXPECT_EQ(d.FindOrCreateInputListValueDefinition(named), std::make_pair(-1, false));
  const int32_t list = d.ImportInputValueDefinition("ids", "", d.AddListType(d.AddNamedType("ID")), {});
  auto [created, was_created] = d.FindOrCreateInputListValueDefinition(list);
  EXPECT_TRUE(was_created);
  // For "ids" of type [ID] the new definition refers to the existing ID type, one level inside the
  // list.
  EXPECT_EQ(d.InputValueDefinitions[created].Type, d.Types[d.InputValueDefinitions[list].Type].OfType);
  // A repeated call returns the same ref with false, so no duplicate is added.
  EXPECT_EQ(d.FindOrCreateInputListValueDefinition(list), std::make_pair(created, false));
}

// Covers how objects, interfaces and unions relate, and which fragment types may stand inside
// which enclosing types.
TEST(NodeGenericTest, InterfacesMembersAndResolverNames) {
  Document d;
  const Node dog = ObjectType(d, "Dog", {"name", "bark"}, {"Pet"});
  const Node pet = InterfaceType(d, "Pet", {"name"});
  const Node cat = ObjectType(d, "Cat", {"meow"});
  const Node abc = InterfaceType(d, "ABC", {"a", "c"});
  const Node ad = InterfaceType(d, "AD", {"a", "d"});
  const Node empty = InterfaceType(d, "Empty", {});
  const Node obj_abc = ObjectType(d, "Obj", {"a", "b", "c"});
  const Node bare = ObjectType(d, "Bare", {});
  // The members are wrapped on purpose, Dog as non-null and Cat as a list, to show that membership
  // looks through to the named type.
  const Node animals = UnionType(d, "Animal", {d.AddNonNullNamedType("Dog"), d.AddListType(d.AddNamedType("Cat"))});
  const Node only_cats = UnionType(d, "Cats", {d.AddNamedType("Cat")});

  EXPECT_EQ(d.NodeInterfaceRefs(dog).size(), 1u);
  EXPECT_TRUE(d.NodeInterfaceRefs(pet).empty());
  EXPECT_EQ(d.NodeUnionMemberRefs(animals).size(), 2u);
  EXPECT_TRUE(d.NodeUnionMemberRefs(dog).empty());

  // Obj declares no interface but has both a and c, so it counts as implementing ABC. The check
  // goes by field names, and AD fails for want of d.
  EXPECT_TRUE(d.NodeImplementsInterface(obj_abc, abc));
  EXPECT_FALSE(d.NodeImplementsInterface(obj_abc, ad));
  // An interface without fields asks for nothing, so even an object without fields satisfies it.
  EXPECT_TRUE(d.NodeImplementsInterface(obj_abc, empty));
  EXPECT_TRUE(d.NodeImplementsInterface(bare, empty));
  EXPECT_FALSE(d.NodeImplementsInterface(bare, pet));
  EXPECT_TRUE(d.NodeIsUnionMember(dog, animals));  // written as a non-null member
  EXPECT_TRUE(d.NodeIsUnionMember(cat, animals));  // and as a list
  EXPECT_FALSE(d.NodeIsUnionMember(bare, animals));
  // Dog is a member of Animal and has Pet's "name" field, which is enough. Cats holds only Cat,
  // which has just "meow".
  EXPECT_TRUE(d.UnionNodeIntersectsInterfaceNode(animals, pet));
  EXPECT_FALSE(d.UnionNodeIntersectsInterfaceNode(only_cats, pet));

  struct Case {
    Node fragment, enclosing;
    bool allowed;
    const char* name;
  };
  // Each row gives the fragment's type first, then the enclosing type. An interface or union is
  // allowed where some object can belong to both sides: Pet fits on Animal through Dog.
  const std::vector<Case> cases = {
      {dog, dog, true, "same object"},
      {cat, dog, false, "other object"},
      {pet, dog, true, "interface on an implementing object"},
      {pet, cat, false, "interface on an object without its fields"},
      {animals, dog, true, "union on a member"},
      {animals, bare, false, "union on a stranger"},
      {dog, pet, true, "object on its interface"},
      {pet, pet, true, "same interface"},
      {animals, pet, true, "union meeting an interface"},
      {only_cats, pet, false, "union missing an interface"},
      {dog, animals, true, "member on its union"},
      {pet, animals, true, "interface on a union"},
      {animals, animals, true, "same union"},
      {only_cats, animals, false, "other union"},
      {dog, Node{NodeKindScalarTypeDefinition, 0}, false, "scalar enclosing type"},
      {Node{NodeKindEnumTypeDefinition, 0}, dog, false, "enum fragment type"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.NodeFragmentIsAllowedOnNode(c.fragment, c.enclosing), c.allowed) << c.name;

  Path one{{PathItem{FieldName, 0, "user"}}};
  Path two{{PathItem{FieldName, 0, "query"}, PathItem{FieldName, 0, "user"}}};
  // A field node takes its name from the path, while the object and union below give their own
  // type name whatever the path holds.
  EXPECT_EQ(d.NodeResolverTypeNameBytes(Node{NodeKindField, 0}, one), "user");
  EXPECT_EQ(d.NodeResolverTypeNameBytes(dog, two), "Dog");
  EXPECT_EQ(d.NodeResolverTypeNameString(animals, Path{}), "Animal");
  // A scalar gives empty text, even with a path that has names in it.
  EXPECT_EQ(d.NodeResolverTypeNameBytes(Node{NodeKindScalarTypeDefinition, 0}, two), "");
}

}  // namespace
}  // namespace quorb::pkg::ast
