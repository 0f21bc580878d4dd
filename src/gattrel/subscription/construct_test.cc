/*
 * Checks the subscription builder and the variables writer by comparing whole output texts, so a
 * changed comma, blank or failure prefix shows up. C++ has no reflection, so the tests assemble
 * type trees by hand through a `Types` store and pair them with `Value` trees that may be partly
 * or wholly empty. Those go to `ConstructSubscription`, `Query` or `VariablesJson`, and the result
 * or failure text is compared with a literal. The store has to outlive the values made from it,
 * since values and fields hold bare pointers to its types.
 */
#include "gattrel/subscription/construct.h"

#include <gtest/gtest.h>

#include <deque>

#include "libs/base/json_writer.h"

namespace quorb::gattrel::subscription {
namespace {

// Owns the types of one test.
class Types {
 public:
  // The name doubles as the failure text, which suits plain types only. A declared type such as
  // `main.UUID` needs different texts for the two and goes through `Add`.
  const Type* Scalar(Kind kind, std::string name) { return Add({.kind = kind, .name = name, .text = name}); }
  const Type* Str() { return Scalar(Kind::kString, "string"); }
  const Type* Int() { return Scalar(Kind::kInt, "int"); }
  const Type* Any() { return Add({.kind = Kind::kInterface, .text = "interface {}"}); }
  const Type* Ref(const Type* elem) { return Add({.kind = Kind::kReference, .text = "*" + elem->text, .elem = elem}); }
  const Type* List(const Type* elem) { return Add({.kind = Kind::kList, .text = "[]" + elem->text, .elem = elem}); }
  // The shown text is put together from the element's text, so the element must exist first: two
  // of `Any()` gives "[2]interface {}", and a list of that gives "[][2]interface {}".
  const Type* Array(const Type* elem, int n) {
    return Add({.kind = Kind::kArray, .text = "[" + std::to_string(n) + "]" + elem->text, .elem = elem, .length = n});
  }
  const Type* Map(const Type* key, const Type* elem) {
    return Add({.kind = Kind::kMap, .text = "map[" + key->text + "]" + elem->text, .elem = elem, .key = key});
  }
  const Type* Record(std::string name, std::vector<Field> fields) {
    return Add({.kind = Kind::kRecord, .name = name, .text = "main." + name, .fields = std::move(fields)});
  }
  // Returns a pointer into the store. Types refer to one another by such pointers, so an added
  // type must never move.
  Type* Add(Type t) { return &types_.emplace_back(std::move(t)); }

 private:
  // A deque keeps its elements in place when it grows at the end. With a vector, a later `Add`
  // could reallocate and leave earlier `elem`, `key` and field pointers dangling.
  std::deque<Type> types_;
};

// A value with a type but no content: the zero value of a scalar, a reference to nothing, an empty
// list, or a record whose fields have no values.
Value Of(const Type* t) { return Value{.type = t}; }
Value Text(const Type* t, std::string s) { return Value{.type = t, .text = std::move(s)}; }

// An option with a free choice of kind. It supplies the directives, and also a kind that the
// builder must refuse.
class TextOption final : public Option {
 public:
  TextOption(std::string type, std::string value) : type_(std::move(type)), value_(std::move(value)) {}
  std::string Type() const override { return type_; }
  std::string String() const override { return value_; }

 private:
  std::string type_, value_;
};

// Covers how the name, the declarations and the directives combine when each is present or
// missing.
TEST(ConstructSubscription, NamesVariablesAndDirectives) {
  Types t;
  const Type* rec = t.Record("Update", {{.name = "Name", .type = t.Str()}, {.name = "Id", .type = t.Int()}});
  Value v = Of(rec);
  OperationNameOption name("OnUpdate");
  TextOption live("operation_directive", "@live");
  TextOption cached("operation_directive", "@cached(ttl: 5)");
  // Names sort by byte, so capitals come first: the expected order is C, a, at, b, id, whatever
  // the order of insertion here.
  Variables vars;
  vars["b"] = Of(t.Int());
  // A reference may be null, so it loses the "!" and becomes `String`, while the list below
  // becomes `[String!]!`, non-null both inside and out.
  vars["a"] = Of(t.Ref(t.Str()));
  vars["C"] = Of(t.List(t.Str()));
  // A text type with a declared name of its own is sent under that name, here `UUID!`, not as
  // `String!`.
  Type* uuid = t.Add({.kind = Kind::kString, .name = "UUID", .text = "main.UUID"});
  vars["id"] = Of(uuid);
  // An explicit GraphQL type wins over the declared name: `$at` is declared as `Time!`, not
  // `Stamp!`.
  Type* own = t.Add({.kind = Kind::kString, .name = "Stamp", .text = "main.Stamp", .graphql_type = "Time"});
  vars["at"] = Of(own);
  // An empty map must give the same text as a null pointer, without an empty pair of parentheses.
  Variables empty;

  struct Case {
    const Variables* vars;
    std::vector<const Option*> options;
    std::string want;
  } cases[] = {
      {nullptr, {}, "subscription{name,id}"},
      {&empty, {}, "subscription{name,id}"},
      {nullptr, {&name}, "subscription OnUpdate{name,id}"},
      // Directives bring their own blanks, so a nameless operation gets two.
      {nullptr, {&live, &cached}, "subscription  @live @cached(ttl: 5) {name,id}"},
      {&vars, {&name}, "subscription OnUpdate($C:[String!]!$a:String$at:Time!$b:Int!$id:UUID!){name,id}"},
      {&vars, {&live}, "subscription ($C:[String!]!$a:String$at:Time!$b:Int!$id:UUID!) @live {name,id}"},
  };
  for (const Case& c : cases) {
    Expected<std::string> got = ConstructSubscription(v, c.vars, c.options);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }

  // A later name replaces an earlier one.
  OperationNameOption other("Other");
  EXPECT_EQ(*ConstructSubscription(v, nullptr, {&name, &other}), "subscription Other{name,id}");
}

// An embedded record without a tag has its fields written straight into the parent, so `Base`
// yields a bare `createdAt`. With a tag it is an ordinary field with braces, as in
// `tagged{createdAt}`. `Blob` and `Payload` are records written as leaves, one through its tag,
// the other through its type. Left-out fields stand first and last to show that neither leaves a
// stray comma.
TEST(ConstructSubscription, SelectionsFollowFieldsAndTags) {
  Types t;
  const Type* inner = t.Record("Inner", {{.name = "ID", .type = t.Str()}, {.name = "URLPath", .type = t.Str()}});
  const Type* base = t.Record("Base", {{.name = "CreatedAt", .type = t.Str()}});
  Type* json = t.Add({.kind = Kind::kRecord, .name = "Raw", .text = "main.Raw",
                      .fields = {{.name = "X", .type = t.Str()}}, .reads_json = true});
  const Type* rec = t.Record(
      "Root", {
                  {.name = "Hidden", .type = t.Str(), .graphql = "-"},
                  {.name = "Base", .type = base, .embedded = true},
                  {.name = "User", .type = t.Ref(inner), .graphql = "user(id: $id)"},
                  {.name = "Tagged", .type = base, .embedded = true, .graphql = "tagged"},
                  {.name = "Items", .type = t.List(inner)},
                  {.name = "Blob", .type = inner, .scalar = "true"},
                  {.name = "Payload", .type = json},
                  {.name = "UserName", .type = t.Str()},
                  {.name = "Last", .type = t.Str(), .graphql = "-"},
              });
  // No values at all: the writers follow the types.
  Expected<std::string> got = Query(Of(rec));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got,
            "{createdAt,user(id: $id){id,urlPath},tagged{createdAt},items{id,urlPath},blob,payload,userName}");
}

// A list of two-element arrays replaces a map where order matters: the first element is the text
// to write, the second supplies the selection after it.
TEST(ConstructSubscription, PairLists) {
  Types t;
  const Type* any = t.Any();
  const Type* pairs = t.List(t.Array(any, 2));
  const Type* inner = t.Record("Inner", {{.name = "Id", .type = t.Str()}});
  // An interface value holds its dynamic value as its single item, so each half of a pair is
  // wrapped once before it goes into the array.
  auto boxed = [&](Value v) { return Value{.type = any, .items = {std::move(v)}}; };
  auto pair = [&](Value a, Value b) { return Value{.type = pairs->elem, .items = {boxed(a), boxed(b)}}; };

  const Type* rec = t.Record("Root", {{.name = "Q", .type = pairs}});
  Value v = Of(rec);
  // The second pair holds a reference to nothing. Its selection is still `{id}`, because the
  // writer follows the reference's type when the target is missing. Pairs are joined with nothing
  // between them.
  v.items.push_back(Value{.type = pairs,
                          .items = {pair(Text(t.Str(), "a:user(id: 1)"), Of(inner)),
                                    pair(Text(t.Str(), "b:user(id: 2)"), Of(t.Ref(inner)))}});
  EXPECT_EQ(*Query(v), "{q{a:user(id: 1){id}b:user(id: 2){id}}}");

  // Reached without a value: an empty pair list.
  EXPECT_EQ(*Query(Of(rec)), "{q{}}");
}

// Each level a failure passes through adds its own prefix, so the expected texts spell out the
// path from the query down to the offending type.
TEST(ConstructSubscription, Failures) {
  Types t;
  const Type* inner = t.Record("Inner", {{.name = "Data", .type = t.Map(t.Str(), t.Int())}});
  const Type* any = t.Any();
  const Type* pairs = t.List(t.Array(any, 2));
  const Type* triples = t.List(t.Array(any, 3));

  struct Case {
    const Type* field_type;
    Value field_value;
    std::string want;
  };
  // The first half is an int where a text is required. The second half, `Inner`, holds a map that
  // would fail too, so the expected text also shows that the pair is checked before its selection
  // is written.
  Value bad_pair{.type = pairs,
                 .items = {Value{.type = pairs->elem,
                                 .items = {Value{.type = any, .items = {Of(t.Int())}},
                                           Value{.type = any, .items = {Of(inner)}}}}}};
  // An empty `{}` is "no value", so those rows must fail on the type alone. Only the last row
  // needs a real value, since the halves of a pair are known from their dynamic types.
  std::vector<Case> cases = {
      {t.Map(t.Str(), t.Int()), {},
       "failed to write query: failed to write query for struct field `F`: type map[string]int is not "
       "supported, use [][2]interface{} instead"},
      {t.Ref(inner), {},
       "failed to write query: failed to write query for struct field `F`: failed to write query for ptr "
       "`*main.Inner`: failed to write query for struct field `Data`: type map[string]int is not supported, "
       "use [][2]interface{} instead"},
      {t.List(t.Ref(inner)), {},
       "failed to write query: failed to write query for struct field `F`: failed to write query for slice "
       "item `[]*main.Inner`: failed to write query for ptr `*main.Inner`: failed to write query for struct "
       "field `Data`: type map[string]int is not supported, use [][2]interface{} instead"},
      {triples, {},
       "failed to write query: failed to write query for struct field `F`: only arrays of len 2 are "
       "supported, got [3]interface {}"},
      {pairs, bad_pair,
       "failed to write query: failed to write query for struct field `F`: expected pair (string, "
       "main.Inner), got (int, main.Inner)"},
  };
  for (const Case& c : cases) {
    const Type* rec = t.Record("Root", {{.name = "F", .type = c.field_type}});
    Value v = Of(rec);
    // The record has one field, so the single item pushed here is the value of `F`; items match
    // fields by position.
    v.items.push_back(c.field_value);
    Expected<std::string> got = ConstructSubscription(v, nullptr, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }

  // An unknown option kind fails before any text is built.
  TextOption odd("operation_alias", "x");
  const Type* ok = t.Record("Ok", {{.name = "A", .type = t.Str()}});
  Expected<std::string> got = ConstructSubscription(Of(ok), nullptr, {&odd});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid query option type: operation_alias");
}

// A run of known initialisms counts as one word: "APIURL" becomes "apiurl", and "GetHTTPSURL"
// becomes "getHttpsurl". "XYZ" is not such a run, so only its first letter changes, giving "xYZ".
TEST(ConstructSubscription, LowerCamelCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Name", "name"},         {"UserName", "userName"}, {"UserID", "userId"},
      {"ID", "id"},             {"URLPath", "urlPath"},   {"HTTPServer", "httpServer"},
      {"APIURL", "apiurl"},     {"name", "name"},         {"XYZ", "xYZ"},
      {"Version2", "version2"}, {"GetHTTPSURL", "getHttpsurl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerCamelCase(in), want) << in;
}

TEST(VariablesJson, WritesEveryKindAndRejectsWhatHasNoJsonForm) {
  Types t;
  const Type* i32 = t.Scalar(Kind::kInt32, "int32");
  const Type* u64 = t.Scalar(Kind::kUint64, "uint64");
  const Type* f64 = t.Scalar(Kind::kFloat64, "float64");
  const Type* flag = t.Scalar(Kind::kBool, "bool");
  const Type* inner = t.Record("Inner", {{.name = "Deep", .type = t.Int()}});
  const Type* rec = t.Record("Filter", {{.name = "Inner", .type = inner, .embedded = true},
                                        {.name = "Name", .type = t.Str()},
                                        {.name = "Skip", .type = t.Str(), .graphql = "-"},
                                        {.name = "Tags", .type = t.List(t.Str())}});
  // Items follow the declared fields by position, so the left-out `Skip` still needs its entry;
  // without it the list would land on the wrong field. `Deep` comes out at the top level because
  // `Inner` is embedded.
  Value filter{.type = rec,
               .items = {Value{.type = inner, .items = {Text(t.Int(), "3")}}, Text(t.Str(), "n"),
                         Text(t.Str(), "hidden"), Value{.type = t.List(t.Str()), .items = {Text(t.Str(), "x")}}}};
  const Type* ref = t.Ref(t.Str());
  // The largest unsigned number, 18446744073709551615, is expected as 18446744073709552000: the
  // shortest text of the nearest double, so its last digits are not kept.
  struct Case {
    Variables vars;
    std::string want;  // the JSON text, or "failure: text"
  } cases[] = {
      {{}, "{}"},
      {{{"a", Text(t.Str(), "q\"x")}, {"b", Text(i32, "-7")}, {"c", Text(flag, "true")}, {"d", Text(f64, "1.5")}},
       R"({"a":"q\"x","b":-7,"c":true,"d":1.5})"},
      // Zero values, a reference to nothing, the largest unsigned number.
      {{{"a", Of(i32)}, {"b", Of(flag)}, {"c", Of(ref)}, {"d", Text(u64, "18446744073709551615")}},
       R"({"a":0,"b":false,"c":null,"d":18446744073709552000})"},
      {{{"r", Value{.type = ref, .items = {Text(t.Str(), "x")}}}, {"f", filter}},
       R"({"f":{"Deep":3,"Name":"n","Tags":["x"]},"r":"x"})"},
      {{{"a", Text(i32, "7x")}}, R"(failure: invalid int32 value "7x")"},
      {{{"a", Text(flag, "yes")}}, R"(failure: invalid bool value "yes")"},
      {{{"a", Text(f64, "nan")}}, R"(failure: invalid float64 value "nan")"},
      {{{"m", Of(t.Map(t.Str(), t.Int()))}}, "failure: type map[string]int is not supported as a variable value"},
  };
  for (const auto& c : cases) {
    auto got = VariablesJson(c.vars);
    std::string text;
    if (got) {
      auto json = libs::base::MarshalJson(*got);
      ASSERT_TRUE(json);
      text = *json;
    } else {
      text = "failure: " + got.error().Text();
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(VariablesJson, BoundsNesting) {
  Types t;
  const Type* list = t.List(t.Any());
  Value v = Text(t.Str(), "leaf");
  // Each turn wraps the value so far in one more list, which puts "leaf" 1000 lists down, well
  // past the limit of 256.
  for (int i = 0; i < 1000; ++i) v = Value{.type = list, .items = {std::move(v)}};
  Variables vars{{"deep", std::move(v)}};
  auto got = VariablesJson(vars);
  ASSERT_FALSE(got);
  // All levels share one list type, so the text is the same at whichever depth the writer stops.
  EXPECT_EQ(got.error().Text(), "type []interface {} is not supported as a variable value");
}

}  // namespace
}  // namespace quorb::gattrel::subscription
