/*
 * Checks the importer by building nodes in one document, importing them into another and comparing
 * the printed result, the record counts and the raw input bytes. The counts and bytes also pin the
 * order in which records and text are appended, so a change of order in the importer fails here
 * even when the printed copy is the same. Source and target are separate documents in these tests.
 */
#include "pkg/astimport/importer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pkg/ast/test_builders.h"

namespace quorb::pkg::astimport {
namespace {

using namespace ast;           // NOLINT
using namespace ast::testing;  // NOLINT

std::string PrintType(const Document& d, int32_t ref) { return *d.PrintTypeBytes(ref); }
std::string PrintValue(const Document& d, const Value& v) { return *d.PrintValueBytes(v); }

TEST(ImporterTest, Types) {
  Document schema, op;
  // The target starts with text of its own, so the check below shows that the imported name is
  // appended after it and replaces nothing.
  ASSERT_FALSE(op.Input.ResetInputString("query"));
  Importer imp;
  const int32_t string_type = schema.AddNamedType("String");
  const int32_t copied = imp.ImportType(string_type, schema, op);
  EXPECT_EQ(op.Input.RawBytes(), "queryString");
  EXPECT_EQ(op.Types[copied].Position, Position{});
  EXPECT_EQ(op.Types[copied].OfType, -1);

  // [ID!]! arrives innermost first.
  const int32_t chain = schema.AddNonNullType(schema.AddListType(schema.AddNonNullNamedType("ID")));
  const size_t before = op.Types.size();
  const int32_t outer = imp.ImportType(chain, schema, op);
  EXPECT_EQ(PrintType(op, outer), "[ID!]!");
  // The chain has four records: the named type lands at `before`, then the inner non-null, the
  // list and the outer non-null at `before` + 3.
  EXPECT_EQ(outer, static_cast<int32_t>(before + 3));
  EXPECT_EQ(op.TypeNameString(static_cast<int32_t>(before)), "ID");

  const int32_t renamed = imp.ImportTypeWithRename(schema.AddListType(schema.AddNonNullNamedType("Int")), schema, op,
                                                   "Float");
  EXPECT_EQ(PrintType(op, renamed), "[Float!]");
}

TEST(ImporterTest, Values) {
  Document from, to;
  Importer imp;
  const Value b = imp.ImportValue(Bool(true), from, to);
  EXPECT_EQ(b.Kind, ValueKindBoolean);
  EXPECT_TRUE(to.BooleanValue(b.Ref));
  EXPECT_EQ(to.Input.Length, 0);
  const Value n = imp.ImportValue(Null(), from, to);
  EXPECT_EQ(n.Kind, ValueKindNull);
  EXPECT_EQ(n.Ref, 0);

  // The start is set to a nonzero offset so that the check for 0 below proves it is reset and not
  // just copied from a default.
  Value src = Obj(from, {{"tags", List(from, {Str(from, "a"), Str(from, "b")})}});
  src.Start = 7;
  const Value obj = imp.ImportValue(src, from, to);
  EXPECT_EQ(obj.Kind, ValueKindObject);
  EXPECT_EQ(obj.Start, 0u);  // its start is in the other document
  EXPECT_EQ(PrintValue(to, obj), R"({tags: ["a","b"]})");
  // Appended in order: string, its value, string, its value, list, field, object.
  EXPECT_EQ(to.StringValues.size(), 2u);
  // Only the two list items become Value records. The list is held inline by its object field, and
  // the object is returned to the caller without being stored.
  EXPECT_EQ(to.Values.size(), 2u);
  EXPECT_EQ(to.Values[0].Ref, 0);
  EXPECT_EQ(to.Values[1].Ref, 1);
  EXPECT_EQ(obj.Ref, 0);
  // The items' text comes before the field's name because a field's value is imported first. The
  // boolean and the null imported earlier added no bytes.
  EXPECT_EQ(to.Input.RawBytes(), "abtags");

  const Value scalars = List(from, {Int(from, "5", true), Float(from, "1.5"), Enum(from, "RED"), Var(from, "v")});
  EXPECT_EQ(PrintValue(to, imp.ImportValue(scalars, from, to)), "[-5,1.5,RED,$v]");
}

TEST(ImporterTest, BlockStringsComeWithTheTextTheirValueDependsOn) {
  // Content recorded as the parser records it: trimmed, with the first
  // line's indentation and the blanks before the closing quotes left in the
  // text around it.
  Document from, to;
  const std::string_view block = "\"\"\"\n    a\n      b  \n  \"\"\"";
  ASSERT_FALSE(from.Input.ResetInputString("x: " + std::string(block) + ", y"));
  // Counts to 11: three bytes for the key and blank, three quotes, a line break and four blanks.
  // The content is 9 bytes long, so its range in the source is [11, 20).
  const auto start = static_cast<uint32_t>(std::string_view("x: \"\"\"\n    ").size());
  const Value parsed{ValueKindString, from.AddStringValue(StringValue{true, {start, start + 9}}), {}};
  ASSERT_EQ(from.StringValueContentBytes(parsed.Ref), "a\n      b");
  Importer imp;
  const Value copied = imp.ImportValue(parsed, from, to);
  EXPECT_EQ(to.StringValueContentBytes(copied.Ref), "a\n      b");
  EXPECT_EQ(PrintValue(to, copied), block);
  // The target holds the block string from quote to quote and nothing of the text around it in the
  // source, neither the key before it nor the comma after it.
  EXPECT_EQ(to.Input.RawBytes(), block);
  // Content that stands between no quotes comes alone, as its own value.
  const Value free = imp.ImportValue(Str(from, "c\n  d", true), from, to);
  EXPECT_EQ(PrintValue(to, free), "\"\"\"\nc\n  d\"\"\"");
}

// Capturing has to start before the import, since the line goes straight to standard output. The
// source ref 3 points to no record; the importer never looks it up for this kind and returns 0
// instead.
TEST(ImporterTest, UnknownValueKindPrintsALine) {
  Document from, to;
  ::testing::internal::CaptureStdout();
  const Value v = Importer().ImportValue(Value{ValueKindUnknown, 3, {}}, from, to);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "astimport.Importer.ImportValue: not implemented for ValueKind: ValueKindUnknown\n");
  EXPECT_EQ(v.Kind, ValueKindUnknown);
  EXPECT_EQ(v.Ref, 0);
}

TEST(ImporterTest, FieldsArgumentsDirectivesAndVariables) {
  Document from, to;
  Importer imp;
  const int32_t arg = from.ImportArgument("first", Int(from, "10"));
  Field f;
  f.Alias = Alias{true, from.Input.AppendInputString("me")};
  f.Name = from.Input.AppendInputString("user");
  f.HasArguments = true;
  from.SetFieldArgumentRefs(f, from.Refs.NewList(std::vector<int32_t>{arg}));
  // The source field gets a directive and a selection set on purpose: the checks after the import
  // show that neither is carried over, which a bare field could not prove.
  f.HasDirectives = true;
  from.SetFieldDirectiveRefs(f, from.Refs.NewList(std::vector<int32_t>{from.ImportDirective("skip", {})}));
  f.HasSelections = true;
  f.SelectionSet = from.AddSelectionSet().Ref;
  const int32_t field = from.AddField(f).Ref;

  const int32_t copy = imp.ImportField(field, from, to);
  EXPECT_EQ(to.FieldAliasOrNameString(copy), "me");
  EXPECT_EQ(to.FieldNameString(copy), "user");
  ASSERT_EQ(to.FieldArguments(copy).size(), 1u);
  EXPECT_EQ(to.ArgumentNameString(to.FieldArguments(copy)[0]), "first");
  EXPECT_FALSE(to.FieldHasDirectives(copy));
  EXPECT_FALSE(to.FieldHasSelections(copy));
  EXPECT_EQ(to.Fields[copy].SelectionSet, -1);
  // Nothing of the copy points into the source's bytes.
  EXPECT_NE(to.FieldNameBytes(copy).data(), from.FieldNameBytes(field).data());

  EXPECT_TRUE(imp.ImportArguments({}, from, to).empty());
  const int32_t bare = imp.ImportDirective(from.ImportDirective("skip", {}), from, to);
  // The source directive has no arguments, so the importer makes no list and leaves the flag
  // false. The renamed directive below covers the other branch.
  EXPECT_FALSE(to.Directives[bare].HasArguments);
  // Reuses the argument that the field already refers to; the import gives the directive a copy of
  // its own.
  const int32_t renamed = imp.ImportDirectiveWithRename(from.ImportDirective("a", std::vector<int32_t>{arg}), "b",
                                                        from, to);
  EXPECT_EQ(to.DirectiveNameString(renamed), "b");
  EXPECT_TRUE(to.Directives[renamed].HasArguments);

  VariableDefinition vd;
  vd.VariableValue = Var(from, "id");
  vd.Type = from.AddNonNullNamedType("ID");
  // push_back stores a copy, so the default set on the next line belongs to the second definition
  // only. Refs 0 and 1 thus differ in nothing but the default value.
  from.VariableDefinitions.push_back(vd);
  vd.DefaultValue = DefaultValue{true, Int(from, "3")};
  from.VariableDefinitions.push_back(vd);
  const std::vector<int32_t> vds = imp.ImportVariableDefinitions(std::vector<int32_t>{0, 1}, from, to);
  EXPECT_EQ(to.VariableDefinitionNameString(vds[0]), "id");
  EXPECT_FALSE(to.VariableDefinitionHasDefaultValue(vds[0]));
  // Without a default in the source, the copy's value stays as constructed, with kind 0.
  EXPECT_EQ(to.VariableDefinitionDefaultValue(vds[0]).Kind, 0);
  EXPECT_EQ(PrintValue(to, to.VariableDefinitionDefaultValue(vds[1])), "3");
  // Renames ID! to String!: the non-null wrapper is kept, and the variable is still called id.
  const int32_t rv = imp.ImportVariableDefinitionWithRename(0, from, to, "String");
  EXPECT_EQ(PrintType(to, to.VariableDefinitions[rv].Type), "String!");
  EXPECT_EQ(to.VariableDefinitionNameString(rv), "id");
}

}  // namespace
}  // namespace quorb::pkg::astimport
