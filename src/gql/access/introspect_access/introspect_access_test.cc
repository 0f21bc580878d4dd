/*
 * Checks the reduction end to end: a schema text becomes introspection data, a rules text is
 * parsed, and the filter's answer is compared with an expected string. The helpers build both
 * inputs and write the answer in a compact form, so one string covers roots, types, fields,
 * arguments and their order. Further tests look at directives, absent input, repeated and parallel
 * calls, and large schemas on a limited stack.
 */
#include "gql/access/introspect_access/introspect_access.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "testutil/small_stack.h"

namespace quorb::gql::access::introspect_access {
namespace {

namespace intro = pkg::introspection;

// Holds the shapes the filter treats apart: User leads back to itself through friends, Result
// spreads rules over two members, Node asks for a single field, UserFilter nests another input,
// and tag has an argument of an enum type.
constexpr std::string_view kSchema = R"(
type Query { user(id: ID, filter: UserFilter, other: Int): User  search: [Result] ping: String node: Node }
type Mutation { m: String }
interface Node { id: ID! }
type User implements Node { id: ID! name: String email: String friends: [User] secret: Secret role: Role }
type Secret { code: String }
enum Role { A B }
union Result = User | Post
type Post { title: String author: User }
input UserFilter { name: String age: Int nested: Nested }
input Nested { a: Int b: Int }
directive @tag(name: String, level: Role) repeatable on FIELD_DEFINITION
)";

// Returns the data by value, so it does not depend on the schema object built here. A text that
// does not build fails the test and gives empty data.
intro::Data Introspect(std::string_view sdl) {
  auto schema = schema::schema_builder::BuildSchemaFromSDL(sdl);
  EXPECT_TRUE(schema) << (schema ? "" : schema.error().Text());
  return schema ? (*schema)->IntrospectionDoc : intro::Data{};
}

// Parses the text as a single source, with a callback that answers true to whatever it is asked.
// On a parse error the test fails and the result is null, which the filter turns into an error.
access_ast::AccessDocumentPtr Rules(std::string_view text) {
  std::vector<access_ast::Source> s = {access_ast::Source{"role", text}};
  auto d = access_parser::Parse(s, [](std::string_view) { return true; });
  EXPECT_TRUE(d) << text;
  return d ? std::move(*d) : nullptr;
}

// "Name{field(arg,...),...}" for object and interface types,
// "Name[input,...]" for input types, the bare name otherwise; types joined
// by " "; "roots:Q/M/S" first.
std::string Summary(const intro::Data& d) {
  const auto& s = d.Schema;
  std::string out = "roots:" + (s.QueryType ? s.QueryType->Name : "-") + "/" +
                    (s.MutationType ? s.MutationType->Name : "-") + "/" +
                    (s.SubscriptionType ? s.SubscriptionType->Name : "-");
  // Needs a type list, which the filter sets even when it keeps nothing.
  for (const auto& t : *s.Types) {
    if (t.Name.rfind("__", 0) == 0) continue;
    out += " " + t.Name;
    if (t.Kind == intro::TypeKind::OBJECT || t.Kind == intro::TypeKind::INTERFACE) {
      // Braces are written even without fields, so User{} tells an object kept empty from a
      // scalar.
      out += "{";
      for (size_t i = 0; t.Fields && i < t.Fields->size(); ++i) {
        const auto& f = (*t.Fields)[i];
        out += (i ? "," : "") + f.Name;
        if (f.Args && !f.Args->empty()) {
          out += "(";
          for (size_t k = 0; k < f.Args->size(); ++k) out += (k ? "," : "") + (*f.Args)[k].Name;
          out += ")";
        }
      }
      out += "}";
      // Shows the first interface alone, which is enough here, as User has just one.
      if (t.Interfaces && !t.Interfaces->empty()) out += ":" + *(*t.Interfaces)[0].Name;
    } else if (t.Kind == intro::TypeKind::INPUT_OBJECT) {
      out += "[";
      for (size_t i = 0; t.InputFields && i < t.InputFields->size(); ++i) out += (i ? "," : "") + (*t.InputFields)[i].Name;
      out += "]";
    }
  }
  return out;
}

std::string FilterSummary(const intro::Data& data, std::string_view rules) {
  auto access = Rules(rules);
  // Serialised before and after the call, since the filter may only read its input.
  const std::string before = intro::MarshalData(data);
  auto r = FilterSchemaAccessDoc(&data, access.get());
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  EXPECT_EQ(intro::MarshalData(data), before);
  return r ? Summary(**r) : "";
}

// In the first case the rule for user has no argument list, so its three arguments stay, and
// filter brings in UserFilter whole, which brings in Nested. User keeps only name, so it lacks the
// id that Node asks for and loses the interface. Fields and input fields come out by name, friends
// before name, because the introspection data lists them so; arguments keep the order of the
// schema text.
TEST(FilterSchemaAccessDocTest, Reductions) {
  const intro::Data data = Introspect(kSchema);
  struct Case {
    std::string_view rules;
    std::string_view summary;
  };
  // Types, fields and input fields keep the source's order.
  const Case cases[] = {
      {"query { user { name } }",
       "roots:Query/-/- Boolean ID Int String Query{user(id,filter,other)} User{name} Nested[a,b] UserFilter[age,name,nested]"},
      {"query { *(depth: 0) }", "roots:Query/-/- Boolean String Query{ping}"},
      {"query { user(filter: UserFilter) { id } } input UserFilter { name nested { a } }",
       "roots:Query/-/- Boolean ID Int String Query{user(filter)} User{id}:Node Nested[a] UserFilter[name,nested] Node{id}"},
      {"query { search { title } }", "roots:Query/-/- Boolean String Post{title} Query{search} User{} Result"},
      {"query { user: U } type U { name friends: U }",
       "roots:Query/-/- Boolean ID Int String Query{user(id,filter,other)} User{friends,name} Nested[a,b] "
       "UserFilter[age,name,nested]"},
      {"query { user }",
       "roots:Query/-/- Boolean ID Int String Query{user(id,filter,other)} User{} Nested[a,b] UserFilter[age,name,nested]"},
      // The later block replaces; an interface's possible types come whole.
      {"query { user { name } } query { user { email } } query { node { id } }",
       "roots:Query/-/- Boolean ID String Role Query{node} Secret{code} User{email,friends,id,name,role,secret}:Node Node{id}"},
      {"mutation { m }", "roots:-/Mutation/- Boolean String Mutation{m}"},
      {"query { missing }", "roots:-/-/- Boolean"},
      {"subscription { * }", "roots:-/-/- Boolean"},
      {"query { *(depth: -1) }", "roots:-/-/- Boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterSummary(data, c.rules), c.summary) << c.rules;
}

// Every directive is listed; an argument stays when its type is kept,
// except that include and skip keep their condition (and Boolean) whatever
// the rules keep, so that a client's queries may use them.
TEST(FilterSchemaAccessDocTest, SkipAndIncludeKeepTheirCondition) {
  const intro::Data data = Introspect(kSchema);
  struct Case {
    std::string_view rules;
    std::string_view directives;
  };
  // The argument level needs Role: user { name } never reaches it, so level goes, while user {
  // role } does. With a missing field Boolean alone is kept, and the other directives are still
  // listed, with empty argument lists.
  const Case cases[] = {
      {"query { user { name } }", "include(if: Boolean!) skip(if: Boolean!) deprecated(reason: String) "
                                  "specifiedBy(url: String!) tag(name: String)"},
      {"query { user { role } }", "include(if: Boolean!) skip(if: Boolean!) deprecated(reason: String) "
                                  "specifiedBy(url: String!) tag(name: String, level: Role)"},
      {"query { missing }", "include(if: Boolean!) skip(if: Boolean!) deprecated() specifiedBy() tag()"},
  };
  for (const Case& c : cases) {
    auto access = Rules(c.rules);
    auto r = FilterSchemaAccessDoc(&data, access.get());
    ASSERT_TRUE(r) << c.rules;
    std::string text;
    for (const intro::Directive& d : *(*r)->Schema.Directives) {
      text += (text.empty() ? "" : " ") + d.Name + "(";
      for (size_t i = 0; i < d.Args->size(); ++i) {
        const intro::InputValue& a = (*d.Args)[i];
        const intro::TypeRef* named = &a.Type;
        while (named->OfType) named = named->OfType.get();
        // Marks an outer non-null as !; a list would not show.
        text += (i ? ", " : "") + a.Name + ": " + named->Name.value_or("?") +
                (a.Type.Kind == intro::TypeKind::NON_NULL ? "!" : "");
      }
      text += ")";
    }
    EXPECT_EQ(text, c.directives) << c.rules;
  }
}

// Only the condition of include and skip is kept whatever the rules: a
// schema that declares one of them with more arguments has those follow
// the rules like any directive's, and types that only they name stay out.
TEST(FilterSchemaAccessDocTest, OnlyTheConditionOfSkipAndIncludeEscapesTheRules) {
  // No field refers to Hidden, only the argument why. If the directive added the types of its
  // arguments, Hidden and Inner would show up in the summary.
  const intro::Data data = Introspect(R"(
type Query { ping: String user: User }
type User { name: String }
input Hidden { token: String inner: Inner }
input Inner { x: Int }
directive @skip(if: Boolean!, why: Hidden) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
)");
  struct Case {
    std::string_view rules;
    std::string_view summary;
    std::string_view skip_arguments;
  };
  // Hidden stays out even under a full wildcard, because the descent starts at the operation types
  // and directives add nothing to it but Boolean.
  const Case cases[] = {
      {"query { ping }", "roots:Query/-/- Boolean String Query{ping}", "if"},
      {"query { user { name } }", "roots:Query/-/- Boolean String Query{user} User{name}", "if"},
      {"query { * }", "roots:Query/-/- Boolean String Query{ping,user} User{name}", "if"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterSummary(data, c.rules), c.summary) << c.rules;
    auto access = Rules(c.rules);
    auto r = FilterSchemaAccessDoc(&data, access.get());
    ASSERT_TRUE(r) << c.rules;
    std::string arguments;
    for (const intro::Directive& d : *(*r)->Schema.Directives) {
      if (d.Name != "skip") continue;
      for (const intro::InputValue& a : *d.Args) arguments += (arguments.empty() ? "" : ",") + a.Name;
    }
    EXPECT_EQ(arguments, c.skip_arguments) << c.rules;
  }
}

// Mutation is absent because the rules have no mutation block and no kept type refers to it. Role
// and Secret are reached through User.
TEST(FilterSchemaAccessDocTest, WildcardListsEverythingReachable) {
  const intro::Data data = Introspect(kSchema);
  EXPECT_EQ(FilterSummary(data, "query { * }"),
            "roots:Query/-/- Boolean ID Int String Role Post{author,title} Query{node,ping,search,user(id,filter,other)} "
            "Secret{code} User{email,friends,id,name,role,secret}:Node Nested[a,b] UserFilter[age,name,nested] "
            "Node{id} Result");
}

// User is reached by both rules of Query, by user directly and by search as a member of the union,
// and again below friends and author. The answer unites name and friends, email, and id. The
// reduction that has id is also the one that keeps Node.
TEST(FilterSchemaAccessDocTest, FieldsReachedTwiceShowBoth) {
  const intro::Data data = Introspect(kSchema);
  EXPECT_EQ(FilterSummary(data, "query { user { name friends { email } } search { author { id } } }"),
            "roots:Query/-/- Boolean ID Int String Post{author} Query{search,user(id,filter,other)} "
            "User{email,friends,id,name}:Node Nested[a,b] UserFilter[age,name,nested] Node{id} Result");
}

// ping brings in String, so name stays, while level goes because Role is not kept. The repeatable
// flag is copied whatever happens to the arguments.
TEST(FilterSchemaAccessDocTest, DirectivesKeepArgumentsOfKeptTypes) {
  const intro::Data data = Introspect(kSchema);
  auto access = Rules("query { ping }");
  auto r = FilterSchemaAccessDoc(&data, access.get());
  ASSERT_TRUE(r);
  const intro::Directive* tag = nullptr;
  for (const auto& d : *(*r)->Schema.Directives) {
    if (d.Name == "tag") tag = &d;
  }
  ASSERT_NE(tag, nullptr);
  EXPECT_TRUE(tag->IsRepeatable);
  ASSERT_EQ(tag->Args->size(), 1u);
  EXPECT_EQ((*tag->Args)[0].Name, "name");
}

// No data is a success that holds a null pointer, so the result is checked first and then what it
// holds. No access document is an error instead.
TEST(FilterSchemaAccessDocTest, NoDataOrNoRules) {
  auto access = Rules("query { a }");
  auto none = FilterSchemaAccessDoc(nullptr, access.get());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  const intro::Data data = Introspect(kSchema);
  auto bad = FilterSchemaAccessDoc(&data, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid access doc");
}

// Comparing serialised text covers order too. The rules combine an input block, nested fields and
// a wildcard below a union, so one call runs through the rule, input and wildcard paths.
TEST(FilterSchemaAccessDocTest, RepeatedCallsAgree) {
  const intro::Data data = Introspect(kSchema);
  auto access = Rules("query { user(filter: UserFilter) { friends { name } role } search { * } } input UserFilter { age }");
  auto a = FilterSchemaAccessDoc(&data, access.get());
  auto b = FilterSchemaAccessDoc(&data, access.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(intro::MarshalData(**a), intro::MarshalData(**b));
}

TEST(FilterSchemaAccessDocTest, ManyThreadsOnSharedDataAndRules) {
  const intro::Data data = Introspect(kSchema);
  auto access = Rules("query { user(filter: UserFilter) { friends { name } } search { * } } input UserFilter { age }");
  auto want = FilterSchemaAccessDoc(&data, access.get());
  ASSERT_TRUE(want);
  const std::string want_json = intro::MarshalData(**want);
  std::vector<std::thread> threads;
  // One counter per thread: each writes its own element, so no lock is needed, and they are read
  // after the join.
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto got = FilterSchemaAccessDoc(&data, access.get());
        if (!got || intro::MarshalData(**got) != want_json) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : bad) EXPECT_EQ(n, 0);
}

// Dense and deep schemas: every type referring to every other, and a long
// chain, under the wildcard, on a small stack.
TEST(FilterSchemaAccessDocTest, DenseAndDeepSchemas) {
  std::string dense = "type Query { t0: T0 }\n";
  // Thirty types with thirty references each, themselves included. The wildcard queues all 900,
  // yet reduces each type once, as its first visit has the largest depth.
  for (int i = 0; i < 30; ++i) {
    dense += "type T" + std::to_string(i) + " { x: Int ";
    for (int j = 0; j < 30; ++j) dense += "f" + std::to_string(j) + ": T" + std::to_string(j) + " ";
    dense += "}\n";
  }
  std::string chain = "type Query { t0: T0 }\n";
  for (int i = 0; i < 5000; ++i) {
    // The last type leads back to T0 and closes a ring of 5000. Each link costs one level: Query
    // has depth 999, T0 has 998 and T998 has 0, so T998 drops next and T999 is never reached.
    chain += "type T" + std::to_string(i) + " { x: Int next: T" + std::to_string(i + 1 < 5000 ? i + 1 : 0) + " }\n";
  }
  struct Result {
    // The counts stay 0 if a filter call fails, so the checks at the end fail as well.
    size_t dense_types = 0;
    size_t chain_types = 0;
  } result;
  // Static, so the lambda can use them without a capture. They are built before the change of
  // stack; parsing the rules and the two filter calls run on the limited one.
  static intro::Data dense_data, chain_data;
  dense_data = Introspect(dense);
  chain_data = Introspect(chain);
  ASSERT_TRUE(testutil::RunOnStack(testutil::HostStackSize(), [&result] {
    auto access = Rules("query { * }");
    if (auto d = FilterSchemaAccessDoc(&dense_data, access.get())) result.dense_types = (*d)->Schema.Types->size();
    if (auto c = FilterSchemaAccessDoc(&chain_data, access.get())) result.chain_types = (*c)->Schema.Types->size();
  }));
  // Query, the thirty types, Int and Boolean.
  EXPECT_EQ(result.dense_types, 33u);
  // Query, T0 to T998 (the last at depth 0, with x alone), Int and Boolean.
  EXPECT_EQ(result.chain_types, 1002u);
}

}  // namespace
}  // namespace quorb::gql::access::introspect_access
