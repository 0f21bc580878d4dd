// Parsing, normalizing, printing, hashing, validating and federating
// schemas together, as the builder does.
#include "gql/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/gqltypes/gql_error.h"
#include "libs/base/json_value.h"
#include "gql/schema/schema_builtin/schema_builtin.h"
#include "gql/schema/schema_federation/schema_federation.h"
#include "gql/schema/schema_hash/schema_hash.h"
#include "gql/schema/schema_printer/schema_printer.h"
#include "gql/schema/schema_validate/schema_validate.h"
#include "gql/schema/schema_walker/schema_walker.h"

namespace quorb::gql::schema {
namespace {

namespace ast = schema_ast;

// The exact bytes expected for a document that says only "type Query { a: Int }". Normalize
// supplies the schema node, the five scalars and the two directives, so none of them appear in the
// input.
const char kWorkedExample[] =
    "schema {\n\tquery: Query\n}\n\n"
    "scalar Boolean\nscalar Float\nscalar ID\nscalar Int\nscalar String\n\n"
    "type Query {\n\ta: Int\n}\n\n"
    "directive @deprecated(\n\treason: String = \"No longer supported\"\n) on FIELD_DEFINITION | "
    "ARGUMENT_DEFINITION | ENUM_VALUE | INPUT_FIELD_DEFINITION\n\n"
    "directive @specifiedBy(\n\turl: String!\n) on SCALAR\n\n";

// Parses all texts together into one document, each as its own source. A parse error fails the
// test but does not stop it: the caller then goes on with an empty document instead of a null one.
ast::SchemaDocumentPtr Doc(std::vector<std::string> texts) {
  std::vector<ast::Source> sources;
  for (auto& t : texts) sources.push_back(ast::Source{"schema", "", std::move(t)});
  auto r = Parse(sources);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : ast::NewSchemaDocument();
}

// The canonical text of the normalized document, with the built-in
// scalars and directives left out.
std::string Canonical(const std::string& text) {
  // Normalize must run first: the loops below dereference the entry of every standard scalar and
  // directive, and a document that was only parsed need not have them.
  auto doc = Doc({text});
  Normalize(*doc);
  for (auto s : schema_builtin::kStandardScalars) {
    // A scalar that the text declares itself has a real position, so it stays in the output. Only
    // those that Normalize added carry the built-in position.
    if (doc->Scalars.Get(s)->Position == ast::PositionBuiltIn()) doc->Scalars.Erase(s);
  }
  for (const auto& [name, def] : schema_builtin::SchemaDirectives()) {
    // Added directive definitions are recognized by an empty position, not by the built-in
    // position used for scalars.
    if (doc->DirectiveDefinitions.Get(name)->Position.IsEmpty()) doc->DirectiveDefinitions.Erase(name);
  }
  return schema_printer::PrintString(*doc);
}

// Pins the complete output for the smallest useful schema, then the edge cases of the hash.
TEST(SchemaTest, WorkedExample) {
  auto doc = Doc({"type Query { a: Int }"});
  Normalize(*doc);
  EXPECT_EQ(schema_printer::PrintString(*doc), kWorkedExample);
  EXPECT_EQ(schema_hash::HashSchemaDoc(doc.get()), "3f96cee27ec42656894d3c7eeb323fb6");
  // Null and empty are told apart: a null document hashes to an empty string, while an empty one
  // prints nothing and still gets a digest.
  EXPECT_EQ(schema_hash::HashSchemaDoc(nullptr), "");
  auto empty = ast::NewSchemaDocument();
  EXPECT_EQ(schema_printer::PrintString(*empty), "");
  EXPECT_EQ(schema_hash::HashSchemaDoc(empty.get()), "d41d8cd98f00b204e9800998ecf8427e");
}

// Each case pairs a schema with its canonical text, built-ins removed, to pin which parts are
// sorted and which keep the order they were written in.
TEST(SchemaTest, CanonicalText) {
  struct Case {
    std::string in, want;
  };
  // Sorted: applied directives (@b @a becomes @a @b), union members (C | A | B becomes A | B | C),
  // enum values and input fields. Kept as written: arguments of fields, of directive definitions
  // and of applied directives, implemented interfaces (M & L) and directive locations (UNION |
  // FIELD). The second case also shows a type named Subscription being added to a schema node that
  // names only query and mutation.
  const Case cases[] = {
      {"type Query { a(\"about x\" x: Int, y: Int @b @a, \"\"\"about z\n\nmore\"\"\" z: [In!] = [{a: 1}]): Int }",
       "schema {\n\tquery: Query\n}\n\ntype Query {\n\ta(\n\t\t\"\"\"\n\t\tabout x\n\t\t\"\"\"\n\t\tx: Int, y: Int @a @b,\n"
       "\t\t\"\"\"\n\t\tabout z\n\n\t\tmore\n\t\t\"\"\"\n\t\tz: [In!] = [{a: 1}]\n\t): Int\n}\n\n"},
      {"schema @d { query: Q mutation: M } type Q { a: Int } type Subscription { s: Int }",
       "schema @d {\n\tquery: Q\n\tmutation: M\n\tsubscription: Subscription\n}\n\ntype Q {\n\ta: Int\n}\n"
       "type Subscription {\n\ts: Int\n}\n\n"},
      {"extend schema @d", "extend schema @d\n\n"},
      {"union U = C | A | B", "union U = A | B | C\n\n"},
      {"directive @x(b: Int, \"d\" a: String = \"\"\"q\"\"\") repeatable on UNION | FIELD",
       "directive @x(\n\tb: Int\n\t\"\"\"\n\td\n\t\"\"\"\n\ta: String = \"\"\"q\"\"\"\n) repeatable on UNION | FIELD\n\n"},
      {"\"\"\"has \\\"\"\" inside\"\"\" enum E @e(b: 2, a: 1) { B \"v\" A @deprecated }",
       "\"\"\"\nhas \\\"\"\" inside\n\"\"\"\nenum E @e(b: 2, a: 1) {\n\t\"\"\"\n\tv\n\t\"\"\"\n\tA @deprecated\n\tB\n}\n\n"},
      {"input I { b: Int = 1 @x a: String } interface N implements M & L { id: ID } extend type O @k",
       "extend type O @k\n\ninput I {\n\ta: String\n\tb: Int = 1 @x\n}\n\ninterface N implements M & L {\n\tid: ID\n}\n\n"},
      {"scalar Z @specifiedBy(url: \"u\") extend scalar Y", "extend scalar Y\nscalar Z @specifiedBy(url: \"u\")\n\n"},
  };
  // The input is attached to the expectation so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.want) << c.in;
}

// Printing is not read-only: it reorders the directive lists of the document it is given. Code
// that relies on the written order must read it before printing.
TEST(SchemaTest, PrintingSortsDirectivesInPlace) {
  auto doc = Doc({"type Query { f: Int @b @a(x: 1) @a }"});
  schema_printer::PrintString(*doc);
  // A reference into the document, not a copy, so the checks see the order that printing left
  // behind.
  const auto& list = doc->Types.Get("Query")->Fields.Get("f")->Directives;
  // Stops the test on a wrong size, since the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  // The written order @b, @a(x: 1), @a has become @a, @a(x: 1), @b: by name, and for equal names
  // the one without arguments comes first.
  EXPECT_EQ(schema_printer::PrintDirective(*list[0]), "@a");
  EXPECT_EQ(schema_printer::PrintDirective(*list[1]), "@a(x: 1)");
  EXPECT_EQ(schema_printer::PrintDirective(*list[2]), "@b");
}

// Two documents that differ only in the order of definitions, fields, enum values and union
// members must give the same text and therefore the same hash.
TEST(SchemaTest, SameTextWhateverTheOrder) {
  const std::string a = "type Query { a: Int b: B } type B { x: Int y: Int } enum E { X Y Z } union U = B | Query";
  const std::string b = "union U = Query | B enum E { Z Y X } type B { y: Int x: Int } type Query { b: B a: Int }";
  auto da = Doc({a});
  auto db = Doc({b});
  Normalize(*da);
  Normalize(*db);
  EXPECT_EQ(schema_printer::PrintString(*da), schema_printer::PrintString(*db));
  EXPECT_EQ(schema_hash::HashSchemaDoc(da.get()), schema_hash::HashSchemaDoc(db.get()));
}

// Takes a document that uses every kind of definition, with directives, descriptions and defaults,
// through JSON and back.
TEST(SchemaTest, JsonFormReadsBack) {
  auto doc = Doc({"schema @d(a: 1) { query: Q } \"q\" type Q implements I @d(a: [1, {b: \"x\"}]) { f(\"x\" x: [Int!] = [1] @d): I } "
                  "interface I implements J { f: Int } input In @d { a: Int = 2 @d b: [In] } enum E { \"v\" A @d B } "
                  "union U @d = Q | R scalar S @d directive @d(a: In) repeatable on SCHEMA | OBJECT"});
  Normalize(*doc);
  std::string json;
  doc->MarshalGQL(json);
  auto value = libs::base::ParseJson(json);
  // The parsed value is dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(value);
  ast::SchemaDocument back;
  // UnmarshalGQL returns an error that tests true on failure, so false means the document was
  // read.
  ASSERT_FALSE(back.UnmarshalGQL(*value));
  std::string again;
  back.MarshalGQL(again);
  // Equal JSON shows that reading loses nothing the JSON holds. It cannot show what the writer
  // left out, since that would be missing from both strings.
  EXPECT_EQ(again, json);
  // The canonical text ignores positions, which the JSON form leaves out.
  back.Schema->Position = ast::PositionBuiltIn();
  // Compares with the original document, which catches anything dropped when the JSON was first
  // written.
  EXPECT_EQ(schema_printer::PrintString(back), schema_printer::PrintString(*doc));
}

// Checks what the built-in additions contain, then that they give way to a document's own
// definitions.
TEST(SchemaTest, Builtins) {
  auto doc = ast::NewSchemaDocument();
  schema_builtin::AddSchemaDirectives(*doc);
  schema_builtin::AddScalars(*doc);
  EXPECT_EQ(doc->Scalars.size(), 5u);
  EXPECT_EQ(doc->DirectiveDefinitions.size(), 2u);
  const ast::DirectiveDefinition* dep = doc->DirectiveDefinitions.Get("deprecated");
  // The default value keeps its surrounding quotes, as in the source text.
  EXPECT_EQ(dep->Args.Get("reason")->DefaultValue->Str, "\"No longer supported\"");
  EXPECT_EQ(dep->Args.Get("reason")->Position, ast::PositionBuiltIn());
  // The definition has an empty position although its argument has the built-in one. Canonical
  // depends on this difference.
  EXPECT_TRUE(dep->Position.IsEmpty());
  EXPECT_TRUE(doc->DirectiveDefinitions.Get("specifiedBy")->Args.Get("url")->Type.Required);
  EXPECT_EQ(doc->Scalars.Get("ID")->Position, ast::PositionBuiltIn());

  // Entries already present stay.
  auto own = Doc({"\"mine\" scalar ID @x extend scalar Int directive @deprecated(reason: String) on FIELD_DEFINITION"});
  Normalize(*own);
  EXPECT_EQ(own->Scalars.Get("ID")->Description, std::vector<std::string>{"mine"});
  // An extension is enough to occupy the name: Int stays the extension and no built-in scalar
  // replaces it.
  EXPECT_TRUE(own->Scalars.Get("Int")->Extend);
  // The document's own definition wins whole. The three other locations of the built-in
  // @deprecated are not merged in.
  EXPECT_EQ(own->DirectiveDefinitions.Get("deprecated")->Locations, std::vector<std::string>{"FIELD_DEFINITION"});
  // Normalizing a second time must change nothing.
  std::string once = schema_printer::PrintString(*own);
  Normalize(*own);
  EXPECT_EQ(schema_printer::PrintString(*own), once);
}

// Normalizes and validates the text, and returns each message with its first location as "
// @line:column". A message without a location stays bare, and a valid schema gives an empty list.
std::vector<std::string> Problems(const std::string& text) {
  auto doc = Doc({text});
  Normalize(*doc);
  auto err = schema_validate::ValidateDoc(*doc);
  std::vector<std::string> out;
  if (!err) return out;
  for (const auto& e : err.As<gqltypes::GqlErrors>()->List()) {
    std::string loc;
    if (!e->Locations.empty()) {
      loc = " @" + std::to_string(e->Locations[0].Line) + ":" + std::to_string(e->Locations[0].Column);
    }
    out.push_back(e->Message + loc);
  }
  // The walk has no fixed order, so the messages are sorted to be comparable. The root operation
  // message is left out of the sort when it is last, which keeps its place at the end under test.
  // The list is not empty here, because ValidateDoc returns an error only when it has at least one
  // problem.
  std::sort(out.begin(), out.end() - (out.back() == "no root operations defined" ? 1 : 0));
  return out;
}

// Covers the three kinds of problem, their positions and what validation leaves alone.
TEST(SchemaTest, Validation) {
  using P = std::vector<std::string>;
  // A field type only has to exist: an input type used by an object field passes.
  EXPECT_EQ(Problems("type Query { a: Int b: In } input In { x: Int }"), P{});
  // Each use of an undefined directive is reported, hence columns 20 and 23. The type error names
  // Foo but points to column 13, the opening bracket of the list. T is not a root type name, so
  // the root message follows.
  EXPECT_EQ(Problems("type T { a: [Foo!] @x @x }"),
            (P{"Directive definition x not found @1:20", "Directive definition x not found @1:23",
               "Type 'Foo' not found @1:13", "no root operations defined"}));
  // Both directives are defined by Normalize, but neither allows the place where it is used here.
  EXPECT_EQ(Problems("type Query @deprecated { a(x: Int @specifiedBy(url: \"u\")): Int }"),
            (P{"Directive 'deprecated' is found on 'OBJECT', which is invalid location. @1:12",
               "Directive 'specifiedBy' is found on 'ARGUMENT_DEFINITION', which is invalid location. @1:35"}));
  // Arguments of directive definitions are not looked at.
  EXPECT_EQ(Problems("type Query { a: Int } directive @d(x: Nope @nope) on FIELD"), P{});
  // Runs without Normalize to pin the full error text. The document is a temporary that ends with
  // this statement, so the error has to hold its own copy of everything it prints.
  auto err = schema_validate::ValidateDoc(*Doc({"type T { a: X }"}));
  EXPECT_EQ(err.Text(), "Type 'X' not found\n\tlocation:  :1:13\n\nno root operations defined\n");
}

// Records every directive visit and, as a filter, can drop all directives. One object in both
// roles lets the test see how filtering affects visiting.
struct Recorder : schema_walker::VisitDirectiveVisitor, schema_walker::FilterDirectiveVisitor {
  // Must be set before the walk, since VisitDirective reads the current path through it.
  schema_walker::Walker* w = nullptr;
  std::vector<std::string> seen;
  bool drop_all = false;
  void VisitDirective(int index, ast::Directive& d) override {
    std::string path;
    for (const auto& n : w->Path()) path += n.String() + "/";
    // The entry is the path, then the index and name: the second directive of Query.a gives
    // "object:Query/field:a/directive:fb/1fb".
    seen.push_back(path + std::to_string(index) + d.Name);
  }
  bool FilterDirective(const ast::Directive&) override { return drop_all; }
};

// The first walk only visits, the second also filters, with the same walker and registrations.
TEST(SchemaTest, Walker) {
  auto doc = Doc({"type Query { a(x: Int @ax): Int @fa @fb } enum E { V @ev } directive @d(y: Int @no) on FIELD"});
  schema_walker::Walker w;
  Recorder r1, r2;
  r1.w = r2.w = &w;
  w.RegisterVisitDirectiveVisitor(&r1);
  w.RegisterVisitDirectiveVisitor(&r2);
  w.Walk(*doc);
  // Sorted because the groups are walked in no fixed order.
  std::sort(r1.seen.begin(), r1.seen.end());
  // The enum value's node carries the name of its enum, E, not V. The @no on the argument of a
  // directive definition is absent, as those arguments are not walked.
  EXPECT_EQ(r1.seen, (std::vector<std::string>{"enum:E/enumValue:E/directive:ev/0ev",
                                                "object:Query/field:a/argument:x/directive:ax/0ax",
                                                "object:Query/field:a/directive:fa/0fa",
                                                "object:Query/field:a/directive:fb/1fb"}));
  // Registering a second visitor adds to the first instead of replacing it.
  EXPECT_EQ(r2.seen.size(), 4u);
  r1.seen.clear();
  r1.drop_all = true;
  w.RegisterFilterDirectiveVisitor(&r1);
  w.Walk(*doc);
  // Filtering comes before visiting, so a dropped directive is never reported.
  EXPECT_TRUE(r1.seen.empty());
  EXPECT_TRUE(doc->Types.Get("Query")->Fields.Get("a")->Directives.empty());
  // Arguments are walked as copies; this proves that the filtered copy is written back.
  EXPECT_TRUE(doc->Types.Get("Query")->Fields.Get("a")->Args.Get("x")->Directives.empty());
  // The walk does not enter directive definitions, so the filter leaves their arguments alone.
  EXPECT_EQ(doc->DirectiveDefinitions.Get("d")->Args.Get("y")->Directives.size(), 1u);
  EXPECT_EQ(schema_walker::String(schema_walker::NodeType::kDirectiveDefinition), "directiveDefinition");
  // 14 is one past kArgument, the last value.
  EXPECT_EQ(schema_walker::String(static_cast<schema_walker::NodeType>(14)), "");
}

// The federation rewrite runs before Normalize, so a Query type it creates already exists when the
// schema node's root operations are filled in.
std::string Federated(const std::string& text) {
  auto doc = Doc({text});
  schema_federation::BuildSubGraphFederationDoc(*doc);
  Normalize(*doc);
  return schema_printer::PrintString(*doc);
}

// Goes through documents without entities, with entities and competing definitions, with a named
// query root, and with no query type at all.
TEST(SchemaTest, Federation) {
  // No entity: unchanged, extensions kept.
  EXPECT_NE(Federated("extend type Query { me: Int }").find("extend type Query"), std::string::npos);

  auto doc = Doc({"extend type Query { me: User } type User @key(fields: \"id\") { id: ID } "
                  "type B @key(fields: \"id\") @key(fields: \"x\") { id: ID x: Int } interface I @key(fields: \"id\") { id: ID } "
                  "directive @key(fields: String) repeatable on OBJECT scalar _Any @x"});
  schema_federation::BuildSubGraphFederationDoc(*doc);
  // q and e point into this document and must not be used once doc is assigned again below.
  const ast::Type* q = doc->Types.Get("Query");
  // Adding the federation fields turns the extension into a full type, and its own field me
  // survives.
  EXPECT_FALSE(q->Extend);
  EXPECT_TRUE(q->Fields.Has("me"));
  EXPECT_EQ(q->Fields.Get("_entities")->Type.String(), "[_Entity]!");
  EXPECT_EQ(q->Fields.Get("_entities")->Args.Get("representations")->Type.String(), "[_Any!]!");
  EXPECT_EQ(q->Fields.Get("_service")->Type.String(), "_Service!");
  const ast::Union* e = doc->Unions.Get("_Entity");
  ASSERT_EQ(e->Values.size(), 2u);
  // Indexes follow the names, not the text, where User comes first.
  EXPECT_EQ(e->Values.Get("B")->Index, 0);
  EXPECT_EQ(e->Values.Get("User")->Index, 1);
  // The document's own @key and _Any are replaced: @key is no longer repeatable and gains
  // INTERFACE, and _Any loses its @x.
  EXPECT_FALSE(doc->DirectiveDefinitions.Get("key")->Repeatable);
  EXPECT_EQ(doc->DirectiveDefinitions.Get("key")->Locations, (std::vector<std::string>{"OBJECT", "INTERFACE"}));
  EXPECT_TRUE(doc->Scalars.Get("_Any")->Directives.empty());
  EXPECT_EQ(doc->Types.Get("_Service")->Fields.Get("sdl")->Type.String(), "String");

  // Named query root: the fields land there, no Query is made; a named
  // root that is not defined is created.
  doc = Doc({"schema { query: RootQuery } type RootQuery { a: Int } type U @key(fields: \"id\") { id: ID }"});
  schema_federation::BuildSubGraphFederationDoc(*doc);
  EXPECT_FALSE(doc->Types.Has("Query"));
  EXPECT_TRUE(doc->Types.Get("RootQuery")->Fields.Has("_service"));
  doc = Doc({"schema { query: Missing } type U @key(fields: \"id\") { id: ID }"});
  schema_federation::BuildSubGraphFederationDoc(*doc);
  // The name given by the schema node is used even though no such type was defined.
  EXPECT_TRUE(doc->Types.Get("Missing")->Fields.Has("_entities"));

  // The only type is an entity: Query gains exactly the two fields.
  doc = Doc({"type U @key(fields: \"id\") { id: ID }"});
  schema_federation::BuildSubGraphFederationDoc(*doc);
  Normalize(*doc);
  // The two fields are _entities and _service.
  EXPECT_EQ(doc->Types.Get("Query")->Fields.size(), 2u);
  EXPECT_EQ(*doc->Schema->Operations.Get("query"), "Query");
  // The generated types and directives must themselves pass validation once the document is
  // normalized.
  EXPECT_FALSE(schema_validate::ValidateDoc(*doc));
}

}  // namespace
}  // namespace quorb::gql::schema
