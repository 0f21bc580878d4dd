/*
 * Tests the JSON form of introspection data, the texts of type kinds and the handling of long type
 * reference chains. Written JSON is compared as a whole string, so key order, null against [] and
 * escaping are all fixed. Reading is tested for what it accepts, what it refuses and the exact
 * error text. Chain builds nested references as JSON to reach the reader's limit, while the last
 * test builds a far longer chain in memory.
 */
#include "pkg/introspection/data.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::pkg::introspection {
namespace {

TypeRef Named(TypeKind kind, std::string name) { return TypeRef(kind, std::move(name)); }

// The values 9 and -1 lie on either side of the enumeration and must give a text with the number
// instead of reading outside the table of names.
TEST(TypeKindTest, TextForms) {
  const struct {
    TypeKind kind;
    std::string text;
  } cases[] = {
      {TypeKind::SCALAR, "SCALAR"},   {TypeKind::LIST, "LIST"},           {TypeKind::NON_NULL, "NON_NULL"},
      {TypeKind::OBJECT, "OBJECT"},   {TypeKind::ENUM, "ENUM"},           {TypeKind::INTERFACE, "INTERFACE"},
      {TypeKind::UNION, "UNION"},     {TypeKind::INPUT_OBJECT, "INPUT_OBJECT"},
      {static_cast<TypeKind>(9), "__TypeKind(9)"}, {static_cast<TypeKind>(-1), "__TypeKind(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.kind), c.text);
    EXPECT_EQ(MarshalText(c.kind), c.text);
    EXPECT_EQ(MarshalJSON(c.kind), "\"" + c.text + "\"");
  }
}

TEST(TypeKindTest, UnmarshalTextIsExact) {
  TypeKind kind = TypeKind::UNION;
  // A set Error counts as true, so EXPECT_FALSE means that the call succeeded.
  EXPECT_FALSE(UnmarshalText("INPUT_OBJECT", kind));
  EXPECT_EQ(kind, TypeKind::INPUT_OBJECT);
  for (std::string_view bad : {"scalar", "", " SCALAR", "SCALAR ", "__TypeKind(9)", "OBJECT\n"}) {
    // Set again for each text so that the check below shows a failed call left it alone. UNION is
    // not the zero value, so a reset to SCALAR would be noticed too.
    kind = TypeKind::UNION;
    Error err = UnmarshalText(bad, kind);
    EXPECT_EQ(err.Text(), std::string(bad) + " is not a valid __TypeKind");
    EXPECT_EQ(kind, TypeKind::UNION) << bad;
  }
}

// Lists made by the New functions are written as [], while references and texts that were never
// set are null.
TEST(DataJsonTest, FreshRecordsWriteEveryKeyInOrder) {
  Data data;
  data.Schema = NewSchema();
  data.Schema.QueryType = TypeName{"Query"};
  FullType scalar = NewFullType();
  scalar.Name = "Date";
  data.Schema.Types->push_back(scalar);

  FullType query = NewFullType();
  query.Kind = TypeKind::OBJECT;
  query.Name = "Query";
  query.Description = "<root> & co";
  Field f = NewField();
  f.Name = "list";
  f.Type = TypeRef::Wrap(TypeKind::LIST, Named(TypeKind::SCALAR, "Int"));
  InputValue arg;
  arg.Name = "first";
  arg.Type = Named(TypeKind::SCALAR, "Int");
  // The list receives a copy, so arg can be changed and pushed again. The first argument keeps its
  // absent default and writes null; the second writes its text.
  f.Args->push_back(arg);
  arg.Name = "filter";
  arg.DefaultValue = "{a: 1,b: [1,2]}";
  f.Args->push_back(arg);
  query.Fields->push_back(f);
  data.Schema.Types->push_back(query);

  Directive d = NewDirective();
  d.Name = "tag";
  d.Locations->push_back("FIELD");
  d.IsRepeatable = true;
  data.Schema.Directives->push_back(d);

  EXPECT_EQ(MarshalData(data),
            R"({"__schema":{"queryType":{"name":"Query"},"mutationType":null,"subscriptionType":null,"types":[)"
            R"({"kind":"SCALAR","name":"Date","description":"","fields":[],"inputFields":[],"interfaces":[],"enumValues":[],"possibleTypes":[]},)"
            R"({"kind":"OBJECT","name":"Query","description":"\u003croot\u003e \u0026 co","fields":[)"
            R"({"name":"list","description":"","args":[)"
            R"({"name":"first","description":"","type":{"kind":"SCALAR","name":"Int","ofType":null},"defaultValue":null},)"
            R"({"name":"filter","description":"","type":{"kind":"SCALAR","name":"Int","ofType":null},"defaultValue":"{a: 1,b: [1,2]}"}],)"
            R"("type":{"kind":"LIST","name":null,"ofType":{"kind":"SCALAR","name":"Int","ofType":null}},)"
            R"("isDeprecated":false,"deprecationReason":null}],)"
            R"("inputFields":[],"interfaces":[],"enumValues":[],"possibleTypes":[]}],)"
            R"("directives":[{"name":"tag","description":"","locations":["FIELD"],"args":[],"isRepeatable":true}]}})");
  auto [q, m, s] = data.Schema.TypeNames();
  EXPECT_EQ(q, "Query");
  EXPECT_EQ(m, "");
  EXPECT_EQ(s, "");
}

// The counterpart of the fresh records: a default FullType has absent lists, which are written as
// null. The expected line with the kind text uses the raw string delimiter j because __TypeKind(9)
// followed by a quote would end a plain raw string early.
TEST(DataJsonTest, ZeroRecordsWriteAbsentListsAsNull) {
  Data data;  // not made by the constructors: every list absent
  FullType t;
  t.Kind = static_cast<TypeKind>(9);
  data.Schema.Types.emplace().push_back(t);
  EXPECT_EQ(MarshalData(data),
            R"({"__schema":{"queryType":null,"mutationType":null,"subscriptionType":null,"types":[)"
            R"j({"kind":"__TypeKind(9)","name":"","description":"","fields":null,"inputFields":null,"interfaces":null,"enumValues":null,"possibleTypes":null}],)j"
            R"("directives":null}})");
  // The kind text written for a value outside the enumeration does not read back.
  auto back = UnmarshalData(MarshalData(data));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "__TypeKind(9) is not a valid __TypeKind");
}

// The input is already in the exact written form, so reading and writing it must give back the
// same bytes. It mixes null and [] lists, and an empty and a null deprecation reason, so that
// merging either pair would change the output.
TEST(DataJsonTest, RoundTripKeepsAbsentAndEmptyApart) {
  const std::string text =
      R"({"__schema":{"queryType":{"name":"Q"},"mutationType":null,"subscriptionType":{"name":"S"},"types":[)"
      R"({"kind":"ENUM","name":"E","description":"d\"\\\n","fields":null,"inputFields":[],"interfaces":null,)"
      R"("enumValues":[{"name":"A","description":"","isDeprecated":true,"deprecationReason":""},)"
      R"({"name":"B","description":"","isDeprecated":true,"deprecationReason":null}],"possibleTypes":[]},)"
      R"({"kind":"INTERFACE","name":"I","description":"","fields":[{"name":"f","description":"","args":null,)"
      R"("type":{"kind":"NON_NULL","name":null,"ofType":{"kind":"LIST","name":null,"ofType":{"kind":"NON_NULL","name":null,)"
      R"("ofType":{"kind":"SCALAR","name":"String","ofType":null}}}},"isDeprecated":false,"deprecationReason":null}],)"
      R"("inputFields":null,"interfaces":[{"kind":"INTERFACE","name":"J","ofType":null}],"enumValues":null,)"
      R"("possibleTypes":[{"kind":"OBJECT","name":"O","ofType":null}]}],"directives":[]}})";
  auto data = UnmarshalData(text);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(MarshalData(*data), text);
  const FullType& e = (*data->Schema.Types)[0];
  EXPECT_EQ(e.Description, "d\"\\\n");
  EXPECT_FALSE(e.Fields.has_value());
  EXPECT_TRUE(e.InputFields.has_value());
  EXPECT_EQ((*e.EnumValues)[0].DeprecationReason, std::optional<std::string>(""));
  EXPECT_EQ((*e.EnumValues)[1].DeprecationReason, std::nullopt);
  // The four links are NON_NULL, LIST, NON_NULL and the named type String.
  EXPECT_EQ((*(*data->Schema.Types)[1].Fields)[0].Type.Depth(), 4);
}

// Covers unknown keys at the top level and inside a type, null for a kind, a text and a flag, and
// keys that are missing altogether.
TEST(DataJsonTest, ReadingTakesMissingAndNullAsZeroAndSkipsUnknownKeys) {
  auto data = UnmarshalData(
      R"({"extra":[1,{"x":2}],"__schema":{"types":[{"kind":null,"name":null,"description":null,"isOneOf":true,)"
      R"("fields":[{"name":"f","isDeprecated":null,"type":{"kind":"OBJECT"}}]},{"name":"T"}],"queryType":{}}})");
  ASSERT_TRUE(data) << data.error().Text();
  const Schema& s = data->Schema;
  // An empty object is a present root with an empty name, which differs from the missing mutation
  // root, read as absent.
  EXPECT_EQ(s.QueryType, TypeName{""});
  EXPECT_FALSE(s.MutationType);
  EXPECT_FALSE(s.Directives);
  ASSERT_EQ(s.Types->size(), 2u);
  const FullType& t = (*s.Types)[0];
  EXPECT_EQ(t.Kind, TypeKind::SCALAR);
  EXPECT_EQ(t.Name, "");
  const Field& f = (*t.Fields)[0];
  EXPECT_FALSE(f.IsDeprecated);
  EXPECT_FALSE(f.Args);
  EXPECT_EQ(f.Type, TypeRef(TypeKind::OBJECT, std::nullopt));
  // Comparing with a default record that has only its name set checks the remaining fields at
  // once.
  EXPECT_EQ((*s.Types)[1], ([] {
              FullType x;
              x.Name = "T";
              return x;
            })());
  // An empty object and null read as empty data.
  EXPECT_EQ(*UnmarshalData("{}"), Data{});
  EXPECT_EQ(*UnmarshalData("null"), Data{});
}

// The message depends on where the value stands: a member is named by record and key, as in
// FullType.kind, while a list element or the top value is just "value". An empty kind text is an
// unknown kind, unlike null, which reads as SCALAR. In the truncated case, offset 39 is the length
// of the input.
TEST(DataJsonTest, ReadingRefusesWrongJsonTypes) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"__schema":[]})", "json: cannot unmarshal array into Data.__schema of type Schema"},
      {R"({"__schema":{"queryType":"Q"}})", "json: cannot unmarshal string into Schema.queryType of type TypeName"},
      {R"({"__schema":{"queryType":{"name":1}}})", "json: cannot unmarshal number into TypeName.name of type string"},
      {R"({"__schema":{"types":{}}})", "json: cannot unmarshal object into Schema.types of type []FullType"},
      {R"({"__schema":{"types":[1]}})", "json: cannot unmarshal number into value of type FullType"},
      {R"({"__schema":{"types":[{"kind":3}]}})", "json: cannot unmarshal number into FullType.kind of type __TypeKind"},
      {R"({"__schema":{"types":[{"kind":"scalar"}]}})", "scalar is not a valid __TypeKind"},
      {R"({"__schema":{"types":[{"kind":""}]}})", " is not a valid __TypeKind"},
      {R"({"__schema":{"types":[{"fields":[{"isDeprecated":"yes"}]}]}})",
       "json: cannot unmarshal string into Field.isDeprecated of type bool"},
      {R"({"__schema":{"types":[{"fields":[{"type":{"ofType":true}}]}]}})",
       "json: cannot unmarshal bool into TypeRef.ofType of type TypeRef"},
      {R"({"__schema":{"types":[{"fields":[{"type":{"kind":"LIST","ofType":{"kind":"list"}}}]}]}})",
       "list is not a valid __TypeKind"},
      {R"({"__schema":{"directives":[{"locations":["FIELD",7]}]}})", "json: cannot unmarshal number into value of type string"},
      {R"({"__schema":{"directives":[{"args":[{"defaultValue":1}]}]}})",
       "json: cannot unmarshal number into InputValue.defaultValue of type string"},
      {R"({"__schema":{"types":[{"kind":"OBJECT",)", "json: unexpected end of JSON input at offset 39"},
      {R"("data")", "json: cannot unmarshal string into value of type Data"},
  };
  for (const auto& c : cases) {
    auto data = UnmarshalData(c.json);
    ASSERT_FALSE(data) << c.json;
    EXPECT_EQ(data.error().Text(), c.error) << c.json;
  }
}

// Gives the JSON of a chain with the stated number of links: links - 1 LIST wrappers around Int.
// Chain(1) is the bare named type, and Chain(3) opens two wrappers and closes two braces after it.
std::string Chain(int links) {
  std::string s;
  for (int i = 1; i < links; ++i) s += R"({"kind":"LIST","name":null,"ofType":)";
  s += R"({"kind":"SCALAR","name":"Int","ofType":null})";
  for (int i = 1; i < links; ++i) s += "}";
  return s;
}

TEST(DataJsonTest, TypeReferenceChainsAreBounded) {
  // Places the chain as the type of a single field; the trailing text closes that field, its list,
  // the type, the types list, the schema and the outer object.
  auto wrap = [](const std::string& chain) {
    return R"({"__schema":{"types":[{"fields":[{"type":)" + chain + "}]}]}}";
  };
  // 512 links, the named type included, are still accepted; the case below adds one more and must
  // fail.
  auto ok = UnmarshalData(wrap(Chain(kMaxTypeRefDepth)));
  ASSERT_TRUE(ok) << ok.error().Text();
  const TypeRef& deep = (*(*ok->Schema.Types)[0].Fields)[0].Type;
  EXPECT_EQ(deep.Depth(), kMaxTypeRefDepth);
  // Copy, compare, write and destroy work link by link.
  Data copy = *ok;
  EXPECT_EQ(copy, *ok);
  EXPECT_EQ(MarshalData(copy), MarshalData(*ok));

  auto too_deep = UnmarshalData(wrap(Chain(kMaxTypeRefDepth + 1)));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().Text(), "json: type reference nested deeper than 512 levels");
}

// With one stack frame or more per link, a chain of this length could exhaust the stack, so the
// test guards the loops in TypeRef's copy, comparison, assignment and destructor.
TEST(TypeRefTest, LongChainsNeedNoStack) {
  // Built in code, longer than any reader accepts: copying, comparing,
  // moving and freeing still take no recursion.
  TypeRef ref(TypeKind::SCALAR, "Int");
  // Wrapping moves the inner reference, so each step only hands over a pointer instead of copying
  // the chain built so far. The 50000 wrappers and the named type make 50001 links.
  for (int i = 0; i < 50000; ++i) ref = TypeRef::Wrap(TypeKind::LIST, std::move(ref));
  TypeRef copy = ref;
  EXPECT_EQ(copy, ref);
  EXPECT_EQ(copy.Depth(), 50001);
  copy = *ref.OfType;  // assigning a link of itself's twin
  EXPECT_EQ(copy.Depth(), 50000);
  // The source belongs to the chain being replaced, so the assignment must take it out before
  // freeing the old links. Dropping the first of 50000 links leaves 49999.
  copy = std::move(*copy.OfType);  // moving a link of its own chain into it
  EXPECT_EQ(copy.Depth(), 49999);
}

}  // namespace
}  // namespace quorb::pkg::introspection
