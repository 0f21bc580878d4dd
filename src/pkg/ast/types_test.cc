/*
 * Checks type records and descriptions by building small documents in memory and comparing refs,
 * positions, printed text and yes-or-no answers. Types are added from the name outwards, and some
 * expectations are literal refs, so the order of additions matters there. Definitions come from
 * the shape builders, either in the same document as the types or in a separate schema. The
 * description tests cover importing text and printing it at a given depth.
 */
#include <gtest/gtest.h>

#include "pkg/ast/document.h"
#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using namespace testing;  // NOLINT: the shape builders

// [Name!]! built from the inside out; returns the outer ref.
int32_t NonNullListOfNonNull(Document& d, std::string_view name) {
  // Nested calls run innermost first, so in an empty document the name is 0, the inner non-null 1,
  // the list 2 and the outer non-null 3.
  return d.AddNonNullType(d.AddListType(d.AddNonNullType(d.AddNamedType(name))));
}

std::string PrintType(const Document& d, int32_t ref) { return *d.PrintTypeBytes(ref); }

TEST(TypeTest, BuildPrintAndResolve) {
  Document d;
  const int32_t outer = NonNullListOfNonNull(d, "String");
  EXPECT_EQ(PrintType(d, outer), "[String!]!");
  EXPECT_EQ(d.ResolveTypeNameString(outer), "String");
  // These literals hold only because outer was the first type added to d: 0 is the name and 2 the
  // list.
  EXPECT_EQ(d.ResolveUnderlyingType(outer), 0);
  EXPECT_EQ(d.ResolveListOrNameType(outer), 2);
  // The outer record is a non-null wrapper without a name of its own; ResolveTypeNameString above
  // is the call that unwraps.
  EXPECT_EQ(d.TypeNameString(outer), "");
  EXPECT_EQ(*d.PrintTypeBytes(d.AddNamedType("ID"), "x: "), "x: ID");
  const int32_t int_nn = d.AddNonNullNamedType("Int");
  EXPECT_EQ(d.ResolveListOrNameType(int_nn), int_nn - 1);
  // A default record prints as nothing and reports no error.
  EXPECT_EQ(PrintType(d, d.AddType(Type{})), "");
}

TEST(TypeTest, Predicates) {
  Document d;
  const int32_t list_nn = d.AddNonNullType(d.AddListType(d.AddNamedType("Int")));        // [Int]!
  const int32_t nn = d.AddNonNullNamedType("Int");                                       // Int!
  const int32_t list_of_nn = d.AddListType(d.AddNonNullNamedType("Int"));               // [Int!]
  EXPECT_TRUE(d.TypeIsList(list_nn));
  EXPECT_FALSE(d.TypeIsList(nn));
  EXPECT_TRUE(d.TypeIsNonNull(list_nn));
  // Only the outermost record counts, so the inner bang of [Int!] does not make it non-null.
  EXPECT_FALSE(d.TypeIsNonNull(list_of_nn));

  // The refs live in d and the definitions in schema, so these checks cover the lookup by name
  // across two documents.
  Document schema;
  ScalarType(schema, "ID");
  const int32_t list_id = d.AddListType(d.AddNamedType("ID"));
  const int32_t nn_id = d.AddNonNullNamedType("ID");
  EXPECT_FALSE(d.TypeIsScalar(list_id, schema));
  EXPECT_TRUE(d.TypeIsScalar(nn_id, schema));
  // With no definitions the name resolves to no scalar, so the answer is false rather than an
  // error.
  EXPECT_FALSE(d.TypeIsScalar(nn_id, Document()));
  EXPECT_FALSE(d.TypeIsEnum(nn_id, schema));
}

TEST(TypeTest, PositionsOfBuiltRecords) {
  Document d;
  const Position name_pos{1, 1, 5, 8};
  const int32_t named = d.AddNamedTypeWithPosition(d.Input.AppendInputString("Foo"), name_pos);
  const int32_t nn = d.AddNonNullTypeWithBangPosition(named, Position{1, 1, 8, 9});
  EXPECT_EQ(d.Types[nn].Position, name_pos);
  EXPECT_EQ(d.TypeBang(nn), (Position{1, 1, 8, 9}));
  // Without a bang position the wrapper still takes over the position of the type it wraps.
  EXPECT_EQ(d.Types[d.AddNonNullType(named)].Position, name_pos);
  const int32_t list = d.AddListTypeWithPosition(named, Position{1, 1, 4, 5}, Position{1, 1, 9, 10});
  EXPECT_EQ(d.Types[list].Position, (Position{1, 1, 4, 5}));
  EXPECT_EQ(d.TypeOpen(list), (Position{1, 1, 4, 5}));
  EXPECT_EQ(d.TypeClose(list), (Position{1, 1, 9, 10}));
  // Wrapping a type three times has left its own record alone: it still ends its chain.
  EXPECT_EQ(d.Types[named].OfType, -1);
}

TEST(TypeTest, DeepEquality) {
  Document d;
  // Each call adds new records, so the equal pair below has different refs and must match by
  // content.
  auto list_nn = [&](std::string_view n) { return d.AddListType(d.AddNonNullNamedType(n)); };
  EXPECT_TRUE(d.TypesAreEqualDeep(list_nn("A"), list_nn("A")));
  EXPECT_FALSE(d.TypesAreEqualDeep(d.AddListType(d.AddNamedType("A")), list_nn("A")));
  EXPECT_FALSE(d.TypesAreEqualDeep(d.AddNamedType("A"), d.AddNonNullNamedType("A")));
  EXPECT_FALSE(d.TypesAreEqualDeep(d.AddNamedType("A"), d.AddNamedType("B")));
  EXPECT_FALSE(d.TypesAreEqualDeep(-1, d.AddNamedType("B")));
}

TEST(TypeTest, Compatibility) {
  Document d;
  // Dog has Pet's only field, name, and Cat lacks it, which separates the matching interface cases
  // from the failing one.
  ObjectType(d, "Dog", {"name", "bark"});
  ObjectType(d, "Cat", {"meow"});
  InterfaceType(d, "Pet", {"name"});
  // The member is written as Dog!, so the union case also shows that the wrapper does not hide the
  // member's name.
  UnionType(d, "Animal", {d.AddNonNullNamedType("Dog")});
  auto named = [&](std::string_view n) { return d.AddNamedType(n); };
  auto list = [&](std::string_view n) { return d.AddListType(d.AddNamedType(n)); };
  struct Case {
    int32_t left, right;
    bool want;
    const char* name;
  };
  // Building the table adds records to d as it goes; the cases hold indexes, which stay valid
  // while the array grows.
  const std::vector<Case> cases = {
      {named("Dog"), named("Dog"), true, "same name"},
      {named("Dog"), named("Cat"), false, "two object types"},
      {list("Dog"), list("Pet"), true, "object implements interface"},
      {list("Pet"), list("Dog"), true, "interface then object"},
      {named("Cat"), named("Pet"), false, "object lacks an interface field"},
      {named("Dog"), d.AddNonNullNamedType("Pet"), false, "wrappers must match"},
      {named("Dog"), named("Animal"), true, "member of a union (written non-null)"},
      {named("Animal"), named("Cat"), false, "not a member"},
      {named("Missing"), named("Pet"), false, "unknown name"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.TypesAreCompatibleDeep(c.left, c.right), c.want) << c.name;
}

TEST(DescriptionTest, Import) {
  Document d;
  // Empty text means no description at all: it is left undefined and adds no bytes to Input.
  const Description none = d.ImportDescription("");
  EXPECT_FALSE(none.IsDefined);
  EXPECT_EQ(d.Input.Length, 0);
  const Description line = d.ImportDescription("one line");
  EXPECT_TRUE(line.IsDefined);
  EXPECT_FALSE(line.IsBlockString);
  EXPECT_EQ(d.Input.ByteSlice(line.Content), "one line");
  // The line break is what turns the text into a block string. The content is kept as given, with
  // the two blanks before b.
  const Description block = d.ImportDescription("a\n  b");
  EXPECT_TRUE(block.IsBlockString);
  EXPECT_EQ(d.Input.ByteSlice(block.Content), "a\n  b");
  EXPECT_EQ(block.Position, Position{});
}

// A block description is printed as its value: its lines without their
// common indentation (a tab or a blank is one unit of it, as GraphQL counts),
// at the printer's indentation, which reading the text takes off again.
TEST(DescriptionTest, Print) {
  struct Case {
    std::string content;
    bool block;
    int64_t depth;
    std::string want;
  };
  // In the third case the first line is left out of the count; second has two units of indentation
  // and third has one, so one is removed and second keeps one blank after the printer's two. Lines
  // of blanks do not lower the common count: five blanks less two leave three, printed as five,
  // while a line that ends up empty gets no indentation. \r\n and a lone \r both come out as \n.
  const std::vector<Case> cases = {
      {"Hello", false, 1, "  \"Hello\""},
      {"a\\\n  b", false, 1, "  \"a\\\n  b\""},  // an escaped line break keeps the blanks after it
      {"first\n  second\n\tthird", true, 1, "  \"\"\"\n  first\n   second\n  third\n  \"\"\""},
      {"a\n    b", true, 1, "  \"\"\"\n  a\n  b\n  \"\"\""},
      {"a\n  b\n    c", true, 0, "\"\"\"\na\nb\n  c\n\"\"\""},
      {"a\n \n  b\n     \n  c", true, 1, "  \"\"\"\n  a\n\n  b\n     \n  c\n  \"\"\""},
      {"a\r\n  b\rc", true, 1, "  \"\"\"\n  a\n    b\n  c\n  \"\"\""},
      {"", true, 1, "  \"\"\"\"\"\""},
  };
  for (const Case& c : cases) {
    Document d;
    Description desc;
    desc.IsDefined = true;
    // Set by hand rather than through ImportDescription, so that a case can hold a line break and
    // still not be a block string.
    desc.IsBlockString = c.block;
    desc.Content = d.Input.AppendInputString(c.content);
    std::string out;
    StringWriter w(out);
    // A returned error converts to true, so false means that printing succeeded.
    EXPECT_FALSE(d.PrintDescription(desc, "  ", c.depth, w));
    EXPECT_EQ(out, c.want) << c.content;
  }
}

}  // namespace
}  // namespace quorb::pkg::ast
