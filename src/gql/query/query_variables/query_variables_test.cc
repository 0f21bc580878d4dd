/*
 * Checks which variable values are kept for given queries, settings and schemas. A table case
 * parses its query with the pipeline fixture, builds a collector from schema and query, and
 * compares the JSON text of the kept values. `Json` and `Text` convert at both ends, so
 * expectations are plain strings. Further tests read the usage records directly, run deep input on
 * a small stack, and share one schema document between threads. The parsed query has to outlive
 * its collector, which refers to it.
 */
#include "gql/query/query_variables/query_variables.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_writer.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_variables {
namespace {

using libs::base::JsonValue;

// `Tree` contains itself and allows deep values, `Wrapper` holds `NewUser` directly, in a list and
// in a list of lists, and `Node` has a field with an input argument, so uses below an interface
// can be tested.
constexpr std::string_view kSchema = R"(
input Address { street: String secret: String }
input NewUser { name: String password: String address: Address tags: [String] }
input Wrapper { user: NewUser users: [NewUser] nested: [[NewUser]] }
input Tree { secret: String child: Tree children: [Tree] }
interface Node { id: ID! rename(input: NewUser): Node }
type User implements Node { id: ID! rename(input: NewUser): Node friends(filter: NewUser, first: Int): [User] }
union Result = User
type Query {
  users(first: Int): [User]
  node(id: ID!): Node
  search(filter: NewUser): [Result]
  tree(t: Tree): Int
}
type Mutation {
  login(user: String, password: String): User
  create(user: NewUser): User
  createMany(users: [NewUser], wrap: Wrapper): [User]
}
)";

// With root types not called `Query` and `Mutation`, a collector that assumed the usual names
// would find no uses here.
constexpr std::string_view kRenamedRoots = R"(
schema { query: Root mutation: Change }
input NewUser { name: String password: String }
type User { id: ID! }
type Root { search(filter: NewUser): [User] }
type Change { login(user: String, password: String): User }
)";

const schema::schema_builder::Schema& Built(std::string_view sdl) { return query_parser::fixture::BuiltSchema(sdl); }

query_parser::DocumentHandle Parse(std::string_view query, std::string_view sdl) {
  return query_parser::fixture::PipelineDocument(query, sdl);
}

// Throws because gtest's `ASSERT` macros cannot be used in a function that returns a value; bad
// JSON then fails the calling test.
JsonValue Json(std::string_view text) {
  auto v = libs::base::ParseJson(text);
  if (!v) throw std::runtime_error(v.error().Text());
  return std::move(*v);
}

// Members come out sorted by name, so expected strings are written that way: `u`, `p` and `other`
// without `p` read `{"other":1,"u":"a"}`.
std::string Text(const JsonValue& v) {
  auto s = libs::base::MarshalJson(v);
  if (!s) throw std::runtime_error(s.error().Text());
  return *s;
}

config_service::CollectVariableValues Settings() {
  config_service::CollectVariableValues s;
  s.Enabled = true;
  // An entry names the root type as the schema does, so `login` needs one entry for `kSchema` and
  // one for `kRenamedRoots`.
  s.OmitArgs = {{"Mutation", "login", "password"}, {"Change", "login", "password"}};
  s.OmitInputFields = {{"NewUser", "password"}, {"Address", "secret"}, {"Tree", "secret"}};
  return s;
}

struct Case {
  std::string_view name;
  std::string_view query;
  std::string_view variables;
  std::string_view want;
  std::string_view sdl = kSchema;
};

TEST(VariableCollectorTest, OmitVariables) {
  // The two cases on first use differ in order alone. With `search(filter: $v)` first the type is
  // `NewUser` and `password` is cut; with `users(first: $v)` first it is `Int`, which is no input
  // object, so the value stays whole. In the case with a list of elements, `null` and `"text"` are
  // not objects and pass through untouched. An object that loses its last member stays as `{}`.
  const Case cases[] = {
      {"an omitted argument leaves its variable out; unused variables stay",
       "mutation($u: String, $p: String) { login(user: $u, password: $p) { id } }",
       R"({"u":"a","p":"secret","other":1})", R"({"other":1,"u":"a"})"},
      {"a variable that feeds the omitted argument and another one",
       "mutation($p: String) { login(user: $p, password: $p) { id } }", R"({"p":"secret"})", "{}"},
      {"omitted input fields are cut, nested ones too",
       "mutation($n: NewUser) { create(user: $n) { id } }",
       R"({"n":{"name":"x","password":"s","address":{"street":"a","secret":"z"},"tags":["password"]}})",
       R"({"n":{"address":{"street":"a"},"name":"x","tags":["password"]}})"},
      {"each element of a list", "mutation($ns: [NewUser]) { createMany(users: $ns) { id } }",
       R"({"ns":[{"name":"a","password":"p"},null,"text",{"name":"b"}]})",
       R"({"ns":[{"name":"a"},null,"text",{"name":"b"}]})"},
      {"a single object where a list is expected",
       "mutation($ns: [NewUser]) { createMany(users: $ns) { id } }", R"({"ns":{"name":"a","password":"p"}})",
       R"({"ns":{"name":"a"}})"},
      {"inside another input type, in lists of lists",
       "mutation($w: Wrapper) { createMany(wrap: $w) { id } }",
       R"({"w":{"user":{"password":"p","name":"n"},"users":[{"password":"q"}],"nested":[[{"password":"r","name":"m"}]]}})",
       R"({"w":{"nested":[[{"name":"m"}]],"user":{"name":"n"},"users":[{}]}})"},
      {"a variable written under an omitted input field of a literal",
       "mutation($p: String, $n: String) { create(user: {name: $n, password: $p}) { id } }",
       R"({"p":"s","n":"x"})", R"({"n":"x"})"},
      {"a variable inside a list literal takes the element type",
       "mutation($a: NewUser, $b: NewUser) { createMany(users: [$a, $b]) { id } }",
       R"({"a":{"password":"1"},"b":{"name":"b","password":"2"}})", R"({"a":{},"b":{"name":"b"}})"},
      {"below a list-typed field", "query($f: NewUser) { users { friends(filter: $f) { id } } }",
       R"({"f":{"name":"n","password":"p"}})", R"({"f":{"name":"n"}})"},
      {"below an interface-typed field", "query($n: NewUser) { node(id: 1) { rename(input: $n) { id } } }",
       R"({"n":{"password":"p"}})", R"({"n":{}})"},
      {"inside inline fragments", "query($f: NewUser) { node(id: 1) { ... on User { friends(filter: $f) { id } } } }",
       R"({"f":{"password":"p","name":"n"}})", R"({"f":{"name":"n"}})"},
      {"the first use gives the type", "query($v: NewUser) { search(filter: $v) { __typename } users(first: $v) { id } }",
       R"({"v":{"password":"p"}})", R"({"v":{}})"},
      {"the first use gives the type, scalar first",
       "query($v: NewUser) { users(first: $v) { id } search(filter: $v) { __typename } }",
       R"({"v":{"password":"p"}})", R"({"v":{"password":"p"}})"},
      {"an argument the field does not declare", "query($v: NewUser) { users(bogus: $v) { id } }",
       R"({"v":{"password":"p"}})", R"({"v":{"password":"p"}})"},
      {"root types named by the schema definition",
       "mutation($p: String) { login(password: $p) { id } } query($f: NewUser) { search(filter: $f) { id } }",
       R"({"p":"s","f":{"password":"x","name":"y"}})", R"({"f":{"name":"y"}})", kRenamedRoots},
      {"no variables", "query($v: Int) { users(first: $v) { id } }", "null", "null"},
  };
  const config_service::CollectVariableValues settings = Settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.query, c.sdl);
    const VariableCollector collector = NewVariablesCollector(*Built(c.sdl).Doc, *doc);
    EXPECT_EQ(Text(collector.OmitVariables(Json(c.variables), &settings)), c.want);
  }
  // An operation left without a selection set (the parser refuses "{ }",
  // rewrites can leave one without) uses no variable.
  auto empty = Parse("query($v: NewUser) { search(filter: $v) { id } }", kSchema);
  // The constructor skips an operation without selections, so `$v` gets no usage and keeps its
  // `password`, although the query text feeds it to `search`.
  empty->OperationDefinitions[0].HasSelections = false;
  const VariableCollector collector = NewVariablesCollector(*Built(kSchema).Doc, *empty);
  EXPECT_EQ(Text(collector.OmitVariables(Json(R"({"v":{"password":"p"}})"), &settings)), R"({"v":{"password":"p"}})");
}

TEST(VariableCollectorTest, SettingsThatKeepValues) {
  auto doc = Parse("mutation($p: String, $n: NewUser) { login(password: $p) { id } create(user: $n) { id } }", kSchema);
  const VariableCollector collector(*Built(kSchema).Doc, *doc);
  // Already in sorted member order, so an unchanged value gives back this very text.
  const std::string vars = R"({"n":{"name":"x","password":"s"},"p":"secret"})";

  config_service::CollectVariableValues disabled = Settings();
  disabled.Enabled = false;
  EXPECT_EQ(Text(collector.OmitVariables(Json(vars), &disabled)), vars);
  EXPECT_EQ(Text(collector.OmitVariables(Json(vars), nullptr)), vars);

  // Without input-field omissions, values stay whole.
  config_service::CollectVariableValues args_only = Settings();
  // The argument rule works on its own: `p` is dropped, while `n` keeps its `password` because
  // trimming needs `OmitInputFields` to be present.
  args_only.OmitInputFields.Reset();
  EXPECT_EQ(Text(collector.OmitVariables(Json(vars), &args_only)), R"({"n":{"name":"x","password":"s"}})");

  // Comparisons are exact.
  config_service::CollectVariableValues other_case;
  other_case.Enabled = true;
  // Each entry differs from the schema by the case of one letter, `mutation` for `Mutation` and
  // `Password` for `password`, so neither matches.
  other_case.OmitArgs = {{"mutation", "login", "password"}};
  other_case.OmitInputFields = {{"NewUser", "Password"}};
  EXPECT_EQ(Text(collector.OmitVariables(Json(vars), &other_case)), vars);
}

TEST(VariableCollectorTest, UsageRecords) {
  auto doc = Parse("mutation($p: String, $n: NewUser) { create(user: {name: $p, address: {street: $p}}) { id } "
                   "createMany(users: [$n]) { id } }",
                   kSchema);
  const VariableCollector collector(*Built(kSchema).Doc, *doc);
  const VariableCollector::variableUsage* p = collector.Usage("p");
  ASSERT_NE(p, nullptr);
  std::string seen;
  for (const auto& a : p->wholeArgument) seen += std::string(a.typeName) + "." + std::string(a.fieldName) + "(" +
                                                 std::string(a.argumentName) + ") ";
  for (const auto& o : p->insideArgument) seen += std::string(o.inputTypeName) + "." + std::string(o.fieldName) + " ";
  // Each use of `$p` adds the argument once, hence the repeated `Mutation.create(user)`. The first
  // use adds `NewUser.name`; the second adds its full path, `NewUser.address` and
  // `Address.street`, without the finished `name`.
  EXPECT_EQ(seen, "Mutation.create(user) Mutation.create(user) NewUser.name NewUser.address Address.street ");
  ASSERT_NE(p->ofType, nullptr);
  EXPECT_EQ(p->ofType->String(), "String");
  const VariableCollector::variableUsage* n = collector.Usage("n");
  ASSERT_NE(n, nullptr);
  // The argument expects `[NewUser]`, but inside the list literal `$n` stands for one element.
  EXPECT_EQ(n->ofType->String(), "NewUser");
  EXPECT_EQ(collector.Usage("absent"), nullptr);
}

// Deep selections, literals and values on a host-sized stack.
TEST(VariableCollectorTest, DeepInputOnHostStack) {
  // The omitted use of $s sits below 100 levels of fields.
  std::string query = "query($t: Tree, $s: String) { users { ";
  const int levels = 100;
  for (int i = 0; i < levels; ++i) query += "friends { ";
  // `$s` is reached through `NewUser.password`, an omitted input field, so it is dropped only if
  // the walk gets down here.
  query += "friends(filter: {password: $s}) { id } ";
  for (int i = 0; i < levels; ++i) query += "} ";
  query += "} tree(t: $t) }";
  std::string vars = R"({"t":)";
  const int depth = 900;
  // Builds 900 nested `Tree` objects, each with a `secret` to cut, around a final null `child`.
  for (int i = 0; i < depth; ++i) vars += R"({"secret":"s","child":)";
  vars += "null";
  for (int i = 0; i < depth; ++i) vars += "}";
  vars += R"(,"s":"v"})";
  auto doc = Parse(query, kSchema);
  JsonValue in = Json(vars);
  const config_service::CollectVariableValues settings = Settings();
  std::string out;
  // Parsing is already done, so the 256 KiB stack carries the collector, the trimming, the loop
  // below and the destruction of `kept`.
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] {
    const VariableCollector collector(*Built(kSchema).Doc, *doc);
    JsonValue kept = collector.OmitVariables(std::move(in), &settings);
    const JsonValue* t = kept.Find("t");
    int seen = 0;
    while (t != nullptr && t->IsObject()) {
      // Leaving early keeps `out` empty, so a `secret` left at any depth fails the final
      // comparison.
      if (t->Find("secret") != nullptr) return;
      t = t->Find("child");
      ++seen;
    }
    out = std::to_string(seen) + (kept.Find("s") == nullptr ? " s omitted" : " s kept");
  }));
  // Counting 900 objects shows that the chain of `child` members is still whole and only the
  // secrets were cut.
  EXPECT_EQ(out, "900 s omitted");
}

// Collectors on many threads read one schema document.
TEST(VariableCollectorTest, ManyThreadsShareTheSchema) {
  auto doc = Parse("mutation($n: NewUser, $p: String) { create(user: $n) { id } login(password: $p) { id } }", kSchema);
  const config_service::CollectVariableValues settings = Settings();
  const JsonValue vars = Json(R"({"n":{"name":"x","password":"s","address":{"secret":"z"}},"p":"q"})");
  // `address` held nothing but `secret`, so it stays as an empty object.
  const std::string want = R"({"n":{"address":{},"name":"x"}})";
  // One slot per thread lets them count without a lock; the slots are read after all threads have
  // been joined.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Built anew in each round, so the threads repeat the reading of the shared schema as well
        // as the trimming.
        const VariableCollector collector(*Built(kSchema).Doc, *doc);
        // `OmitVariables` takes its values by value, so each call edits its own copy and the
        // shared `vars` stays unchanged.
        if (Text(collector.OmitVariables(vars, &settings)) != want) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace quorb::gql::query::query_variables
