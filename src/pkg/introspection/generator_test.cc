/*
 * Checks the generator from schema text to finished data: a helper parses the text, walks it with
 * a new generator and returns the data, which tests compare as records or as JSON. Many tests are
 * tables of schema texts with the expected result beside them, the text being printed on failure.
 * The expectations also pin down the less obvious outcomes, such as references to undefined types,
 * extensions that come first and members that are left out. Two tests drive a generator directly,
 * to cover reuse and a null document.
 */
#include "pkg/introspection/generator.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"

namespace quorb::pkg::introspection {
namespace {

// Generates the data of a schema text; the parse must succeed.
Data Generate(std::string_view sdl, operationreport::Report* report_out = nullptr) {
  auto [doc, report] = astparser::ParseGraphqlDocumentString(sdl);
  EXPECT_FALSE(report.HasErrors()) << report.Error();
  Generator gen;
  Data data;
  operationreport::Report walk_report;
  gen.Generate(&doc, &walk_report, &data);
  if (report_out != nullptr) {
    *report_out = walk_report;
  } else {
    // Callers that pass no report get a test failure on a walk error, so they may take the data as
    // complete.
    EXPECT_FALSE(walk_report.HasErrors()) << walk_report.Error();
  }
  // The document and the generator end here. The data can outlive them because it owns its texts.
  return data;
}

// Comparing JSON shows nested links and tells null from an empty string in one expectation.
template <class T>
std::string Json(const T& record) {
  std::string out;
  libs::base::JsonWriter w(out);
  WriteJson(w, record);
  return out;
}

// Gives the first type of that name, or null when none is listed. The pointer leads into `data`,
// which has to stay alive and unchanged while it is used.
const FullType* FindType(const Data& data, std::string_view name) {
  for (const FullType& t : *data.Schema.Types) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Keeps the order of the schema's list, so that a test can check order and omissions together.
std::vector<std::string> TypeNames(const Data& data) {
  std::vector<std::string> names;
  for (const FullType& t : *data.Schema.Types) names.push_back(t.Name);
  return names;
}

// Absent root types are written as null, while the type and directive lists are present and empty.
TEST(GeneratorTest, EmptyDocumentGivesEmptySchema) {
  EXPECT_EQ(MarshalData(Generate("")),
            R"({"__schema":{"queryType":null,"mutationType":null,"subscriptionType":null,"types":[],"directives":[]}})");
}

// What every server lists goes first, unless the schema lists a directive
// of the same name already.
TEST(GeneratorTest, SkipAndIncludeAreAddedUnlessListed) {
  constexpr std::string_view kInclude =
      R"({"name":"include","description":"Includes this field or fragment only when `if` is true.",)"
      R"("locations":["FIELD","FRAGMENT_SPREAD","INLINE_FRAGMENT"],"args":[{"name":"if",)"
      R"("description":"Included when true.","type":{"kind":"NON_NULL","name":null,"ofType":)"
      R"({"kind":"SCALAR","name":"Boolean","ofType":null}},"defaultValue":null}],"isRepeatable":false})";
  constexpr std::string_view kSkip =
      R"({"name":"skip","description":"Leaves this field or fragment out when `if` is true.",)"
      R"("locations":["FIELD","FRAGMENT_SPREAD","INLINE_FRAGMENT"],"args":[{"name":"if",)"
      R"("description":"Skipped when true.","type":{"kind":"NON_NULL","name":null,"ofType":)"
      R"({"kind":"SCALAR","name":"Boolean","ofType":null}},"defaultValue":null}],"isRepeatable":false})";
  // The schema's own `skip` has one location and no `if` argument, so the expectation would fail
  // if the built-in one replaced it or were merged into it.
  constexpr std::string_view kOwnSkip =
      R"({"name":"skip","description":"","locations":["FIELD"],"args":[],"isRepeatable":false})";
  constexpr std::string_view kTag =
      R"({"name":"tag","description":"","locations":["OBJECT"],"args":[],"isRepeatable":false})";
  struct Case {
    std::string_view sdl;
    std::string want;  // the directives list
  };
  // The rows cover no directive, an unrelated one, and a schema with its own `skip`. In the last,
  // only include is added in front and the written order of tag and skip stays.
  const Case cases[] = {
      {"", "[" + std::string(kInclude) + "," + std::string(kSkip) + "]"},
      {"directive @tag on OBJECT",
       "[" + std::string(kInclude) + "," + std::string(kSkip) + "," + std::string(kTag) + "]"},
      {"directive @tag on OBJECT directive @skip on FIELD",
       "[" + std::string(kInclude) + "," + std::string(kTag) + "," + std::string(kOwnSkip) + "]"},
  };
  for (const Case& c : cases) {
    Data data = Generate(c.sdl);
    AddSkipAndInclude(data);
    std::string json;
    libs::base::JsonWriter w(json);
    w.BeginArray();
    for (const Directive& d : *data.Schema.Directives) WriteJson(w, d);
    w.EndArray();
    EXPECT_EQ(json, c.want) << c.sdl;
    AddSkipAndInclude(data);  // a second time adds nothing
    // The empty schema holds the two added directives. The others hold three: include, skip and
    // tag, with skip coming from the schema in the last row.
    EXPECT_EQ(data.Schema.Directives->size(), c.sdl.empty() ? 2u : 3u) << c.sdl;
  }
}

TEST(GeneratorTest, OrdersAndIntrospectionNamesAsWritten) {
  const Data data = Generate(R"(
    scalar __S
    type __O { a: Int }
    interface __I { a: Int }
    union __U = A
    enum __E { A }
    input __In { a: Int }
    scalar Int
    type A { __hidden: Int, a: Int, b(__arg: Int): Int }
    enum E { __V B }
    directive @__d(__x: Int) on FIELD
  )");
  // Scalars are listed when entered, other types when left.
  EXPECT_EQ(TypeNames(data), (std::vector<std::string>{"__S", "__In", "Int", "A", "E"}));
  const FullType* a = FindType(data, "A");
  ASSERT_NE(a, nullptr);
  // Three fields are written but `__hidden` is dropped, so index 1 below is `b`. Its argument
  // `__arg` stays, as arguments are not filtered.
  ASSERT_EQ(a->Fields->size(), 2u);
  EXPECT_EQ((*a->Fields)[0].Name, "a");
  EXPECT_EQ((*(*a->Fields)[1].Args)[0].Name, "__arg");
  // Enum values, directives and directive arguments keep their "__" names as well.
  EXPECT_EQ((*FindType(data, "E")->EnumValues)[0].Name, "__V");
  EXPECT_EQ((*data.Schema.Directives)[0].Name, "__d");
  EXPECT_EQ((*(*data.Schema.Directives)[0].Args)[0].Name, "__x");
}

TEST(GeneratorTest, TypeReferences) {
  // An undefined name gives SCALAR with a null name, while an extension standing before its type
  // gives SCALAR with the name kept. The other rows show one kind each, or wrapped links from the
  // outside in.
  const struct {
    std::string sdl;
    std::string type_json;
  } cases[] = {
      {"scalar Int type Q { f: [Int] }",
       R"({"kind":"LIST","name":null,"ofType":{"kind":"SCALAR","name":"Int","ofType":null}})"},
      {"type Q { f: [Missing!]! }",
       R"({"kind":"NON_NULL","name":null,"ofType":{"kind":"LIST","name":null,"ofType":{"kind":"NON_NULL","name":null,"ofType":{"kind":"SCALAR","name":null,"ofType":null}}}})"},
      {"type Q { f: Int }", R"({"kind":"SCALAR","name":null,"ofType":null})"},
      {"type Q { f: O } type O { a: Q }", R"({"kind":"OBJECT","name":"O","ofType":null})"},
      {"extend type O { b: Q } type Q { f: O } type O { a: Q }", R"({"kind":"SCALAR","name":"O","ofType":null})"},
      {"type Q { f: I } interface I { a: Q }", R"({"kind":"INTERFACE","name":"I","ofType":null})"},
      {"type Q { f: U } union U = Q", R"({"kind":"UNION","name":"U","ofType":null})"},
      {"type Q { f: E } enum E { A }", R"({"kind":"ENUM","name":"E","ofType":null})"},
      {"type Q { f(a: In): Q } input In { a: Q }", ""},
  };
  for (const auto& c : cases) {
    const Data data = Generate(c.sdl);
    const FullType* q = FindType(data, "Q");
    ASSERT_NE(q, nullptr) << c.sdl;
    const Field& f = (*q->Fields)[0];
    // An empty expectation marks the row that is about the argument's type instead of the field's.
    if (c.type_json.empty()) {
      EXPECT_EQ(Json((*f.Args)[0].Type), R"({"kind":"INPUT_OBJECT","name":"In","ofType":null})");
    } else {
      EXPECT_EQ(Json(f.Type), c.type_json) << c.sdl;
    }
  }
}

TEST(GeneratorTest, InterfacesAndPossibleTypes) {
  const Data data = Generate(R"(
    interface A { id: ID }
    interface C { id: ID }
    interface B implements A { id: ID }
    type T implements B & A { id: ID }
    type S implements A { id: ID }
    extend type S implements B { x: ID }
    type U implements B { id: ID }
    union Un = S | T | B
    extend interface B implements C
  )");
  // Flattens references into one string, so order, kinds and repeats are compared at once; a
  // missing name would show as "?".
  auto names = [](const std::vector<TypeRef>& refs) {
    std::string s;
    for (const TypeRef& r : refs) s += String(r.Kind) + ":" + r.Name.value_or("?") + " ";
    return s;
  };
  // C comes from the extension and precedes A from the definition, although the extension is
  // written last.
  EXPECT_EQ(names(*FindType(data, "B")->Interfaces), "INTERFACE:C INTERFACE:A ");
  // S is missing because it implements B only in an extension.
  EXPECT_EQ(names(*FindType(data, "B")->PossibleTypes), "OBJECT:T OBJECT:U ");
  // B implements A too, but it is an interface and so not a possible type. U names only B, and
  // nothing is inferred through B.
  EXPECT_EQ(names(*FindType(data, "A")->PossibleTypes), "OBJECT:T OBJECT:S ");
  EXPECT_EQ(names(*FindType(data, "S")->Interfaces), "INTERFACE:A ");
  EXPECT_EQ(names(*FindType(data, "T")->Interfaces), "INTERFACE:B INTERFACE:A ");
  // B is an interface, yet union members are listed as OBJECT without a lookup.
  EXPECT_EQ(names(*FindType(data, "Un")->PossibleTypes), "OBJECT:S OBJECT:T OBJECT:B ");
  EXPECT_TRUE(FindType(data, "Un")->Fields->empty());
}

TEST(GeneratorTest, Deprecation) {
  // Rows with this prefix have a default to fall back on; rows without it leave a bare
  // `@deprecated` with no reason.
  const std::string with_definition = R"(directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ENUM_VALUE
)";
  // An empty reason at the directive stays "", but an empty default gives none. Of two
  // `@deprecated` the first wins. In the block string the lines are indented by 4 and 6 spaces;
  // removing the common 4 leaves "two" and "  lines", and the blank last line is dropped.
  const struct {
    std::string sdl;
    bool deprecated;
    std::optional<std::string> reason;
  } cases[] = {
      {"type Q { f: Int }", false, std::nullopt},
      {"type Q { f: Int @deprecated }", true, std::nullopt},
      {with_definition + "type Q { f: Int @deprecated }", true, "No longer supported"},
      {with_definition + "type Q { f: Int @deprecated(reason: \"\") }", true, ""},
      {"directive @deprecated(reason: String = \"\") on FIELD_DEFINITION type Q { f: Int @deprecated }", true,
       std::nullopt},
      {"type Q { f: Int @other @deprecated(reason: \"gone\") @deprecated(reason: \"x\") }", true, "gone"},
      {"type Q { f: Int @deprecated(reason: 12) }", true, "12"},
      {"type Q { f: Int @deprecated(reason: SOON) }", true, "SOON"},
      {"type Q { f: Int @deprecated(reason: null) }", true, std::nullopt},
      {"type Q { f: Int @deprecated(reason: [\"a\"]) }", true, std::nullopt},
      {R"(type Q { f: Int @deprecated(reason: "say \"no\" \\ \u00e9") })", true, "say \"no\" \\ \xc3\xa9"},
      {"type Q { f: Int @deprecated(reason: \"\"\"\n    two\n      lines \\\"\"\"\n  \"\"\") }", true,
       "two\n  lines \"\"\""},
  };
  for (const auto& c : cases) {
    const Data data = Generate(c.sdl);
    const Field& f = (*FindType(data, "Q")->Fields)[0];
    EXPECT_EQ(f.IsDeprecated, c.deprecated) << c.sdl;
    EXPECT_EQ(f.DeprecationReason, c.reason) << c.sdl;
  }
  // Enum values take the same path as fields: A falls back to the definition's default, and B
  // shows the unmarked state.
  const Data enums = Generate(with_definition + "enum E { A @deprecated B }");
  const auto& values = *FindType(enums, "E")->EnumValues;
  EXPECT_EQ(Json(values[0]), R"({"name":"A","description":"","isDeprecated":true,"deprecationReason":"No longer supported"})");
  EXPECT_EQ(Json(values[1]), R"({"name":"B","description":"","isDeprecated":false,"deprecationReason":null})");
}

TEST(GeneratorTest, DefaultValuesAndArgumentPlaces) {
  const Data data = Generate(R"(
    type Q { f(a: In = {a: 1, b: [1, 2]}, s: String = "x\"y", n: Int = -5, e: E = RED, z: Int = null): Int }
    input In { a: Int = 1 b: [Int] }
    extend input In { c: Int }
    directive @d(x: Int = 2) repeatable on FIELD | QUERY | ENUM_VALUE
  )");
  const auto& args = *(*FindType(data, "Q")->Fields)[0].Args;
  std::vector<std::string> defaults;
  // The marker sets an absent default apart from the text "null", which the argument `z` must
  // give.
  for (const auto& a : args) defaults.push_back(a.DefaultValue.value_or("<none>"));
  // Values are printed anew, not copied: the blanks after commas in `{a: 1, b: [1, 2]}` disappear,
  // and strings keep their quotes and escapes.
  EXPECT_EQ(defaults, (std::vector<std::string>{"{a: 1,b: [1,2]}", "\"x\\\"y\"", "-5", "RED", "null"}));
  const FullType* in = FindType(data, "In");
  ASSERT_EQ(in->InputFields->size(), 2u);  // the extension's field is not taken
  // No default gives null here, and Int has no name because this schema does not define it.
  EXPECT_EQ(Json((*in->InputFields)[1]),
            R"({"name":"b","description":"","type":{"kind":"LIST","name":null,"ofType":{"kind":"SCALAR","name":null,"ofType":null}},"defaultValue":null})");
  // The locations are written as FIELD, QUERY, ENUM_VALUE but expected in the order in which the
  // walker reports them.
  EXPECT_EQ(Json((*data.Schema.Directives)[0]),
            R"({"name":"d","description":"","locations":["QUERY","FIELD","ENUM_VALUE"],"args":[{"name":"x","description":"","type":{"kind":"SCALAR","name":null,"ofType":null},"defaultValue":"2"}],"isRepeatable":true})");
}

TEST(GeneratorTest, RootTypesOnlyFromSchemaDefinitions) {
  // Types called Query and Mutation set no root by themselves. M is listed although no such type
  // exists, and the schema extension replaces Q by R.
  const struct {
    std::string sdl;
    std::string query, mutation, subscription;
  } cases[] = {
      {"type Query { a: Int } type Mutation { a: Int }", "", "", ""},
      {"schema { query: Q mutation: M } type Q { a: Int }", "Q", "M", ""},
      {"schema { query: Q } extend schema { query: R subscription: S }", "R", "", "S"},
  };
  for (const auto& c : cases) {
    const Data data = Generate(c.sdl);
    // Absent roots come back as empty strings, which is why the table uses "" for them.
    auto [q, m, s] = data.Schema.TypeNames();
    EXPECT_EQ(q, c.query) << c.sdl;
    EXPECT_EQ(m, c.mutation) << c.sdl;
    EXPECT_EQ(s, c.subscription) << c.sdl;
  }
}

TEST(GeneratorTest, DescriptionsAreDecodedTexts) {
  const Data data = Generate(R"(
    "A \"quoted\" \\ <type>"
    type Q {
      """
      Block with \""" inside
        and indent
      """
      f: Int
      """last line ends in blanks  """
      g: Int
    }
    "esc \n \u0041 \u{1F600} \uD83D\uDE00"
    scalar S
  )");
  EXPECT_EQ(FindType(data, "Q")->Description, "A \"quoted\" \\ <type>");
  // The common indentation goes, the extra two blanks of the second line stay, and the escaped
  // triple quote loses its backslash.
  EXPECT_EQ((*FindType(data, "Q")->Fields)[0].Description, "Block with \"\"\" inside\n  and indent");
  EXPECT_EQ((*FindType(data, "Q")->Fields)[1].Description, "last line ends in blanks  ");
  // The braced escape and the surrogate pair name the same character, so its four UTF-8 bytes
  // appear twice.
  EXPECT_EQ(FindType(data, "S")->Description, "esc \n A \xF0\x9F\x98\x80 \xF0\x9F\x98\x80");
}

// The second walk uses the same generator, data and report. Neither type Q nor the query root may
// survive from the first.
TEST(GeneratorTest, ReuseStartsFromEmptyData) {
  auto [doc1, r1] = astparser::ParseGraphqlDocumentString("schema { query: Q } type Q { a: Int }");
  auto [doc2, r2] = astparser::ParseGraphqlDocumentString("scalar X");
  Generator gen;
  Data data;
  operationreport::Report report;
  gen.Generate(&doc1, &report, &data);
  gen.Generate(&doc2, &report, &data);
  EXPECT_FALSE(report.HasErrors());
  EXPECT_EQ(MarshalData(data),
            R"({"__schema":{"queryType":null,"mutationType":null,"subscriptionType":null,"types":[)"
            R"({"kind":"SCALAR","name":"X","description":"","fields":[],"inputFields":[],"interfaces":[],"enumValues":[],"possibleTypes":[]}],)"
            R"("directives":[]}})");
}

// The null document goes through `Generate` to the walker, which must report it before entering
// the document, since `EnterDocument` dereferences the pointer.
TEST(GeneratorTest, MissingDocumentIsReported) {
  Generator gen;
  Data data;
  operationreport::Report report;
  gen.Generate(nullptr, &report, &data);
  ASSERT_EQ(report.InternalErrors.size(), 1u);
  EXPECT_EQ(report.InternalErrors[0].Text(), "document must not be nil");
}

}  // namespace
}  // namespace quorb::pkg::introspection
