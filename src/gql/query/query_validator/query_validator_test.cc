#include "gql/query/query_validator/query_validator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_validator/test_fixture.h"
#include "libs/base/json_value.h"
#include "pkg/astparser/parser.h"
#include "testutil/small_stack.h"

namespace quorb::gql::query::query_validator {
namespace {

namespace ast = pkg::ast;

using fixture::Parse;

const schema::schema_builder::Schema& Fixture() { return fixture::Schema(); }

Rule MustRule(std::string pattern) {
  auto rule = NewRule(std::move(pattern));
  if (!rule) throw std::runtime_error(rule.error().Text());
  return *rule;
}

struct RuleSet {
  std::string operation = {};
  std::string alias = {};
  std::string string = {};
};

ValidatorRules Rules(const RuleSet& set) {
  ValidatorRules rules;
  if (!set.operation.empty()) rules.OperationName = MustRule(set.operation);
  if (!set.alias.empty()) rules.AliasName = MustRule(set.alias);
  if (!set.string.empty()) rules.ScalarTypesRules.emplace("String", MustRule(set.string));
  return rules;
}

std::string Describe(const Expected<gqltypes::ErrorRef>& result) {
  if (!result) return "failed: " + result.error().Text();
  if (*result == nullptr) return "";
  return (*result)->Message + " @" + (*result)->Path.String();
}

// The violation as "<message> @<path>", "" when none. The walker alone
// must find the same: the lean selection walk stands in for it.
std::string CheckDocument(const ValidatorRules& rules, const ast::Document& doc, std::string_view variables = "") {
  std::optional<libs::base::JsonValue> vars;
  if (!variables.empty()) {
    auto parsed = libs::base::ParseJson(variables);
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    vars = std::move(*parsed);
  }
  std::vector<std::string_view> read, walker_read;
  const std::string got = Describe(ValidateRequest(*Fixture().Def, doc, vars ? &*vars : nullptr, rules, &read));
  RequestValidator walker_only;
  EXPECT_EQ(got, Describe(walker_only.ValidateWithWalker(*Fixture().Def, doc, vars ? &*vars : nullptr, rules,
                                                         &walker_read)));
  EXPECT_EQ(read, walker_read);  // the variables looked for, in the same order
  return got;
}

std::string Check(const ValidatorRules& rules, std::string_view query, std::string_view variables = "") {
  return CheckDocument(rules, *Parse(query), variables);
}

struct Case {
  std::string_view name;
  RuleSet rules{};
  std::string_view query;
  std::string_view variables;
  std::string_view want;
};

TEST(RequestValidatorTest, FirstViolation) {
  const Case cases[] = {
      {"anonymous operation passes the name rule", {"^[A-Z]"}, "{ me { id } }", "", ""},
      {"operation name", {"^[A-Z]"}, "query lower { me { id } }", "",
       "operation name 'lower' does not comply with rule '^[A-Z]' @"},
      {"operation name complies", {"^[A-Z]"}, "query Upper { me { id } }", "", ""},
      {"alias: path is the field's name", {"", "^[a-z]+$"}, "{ me { id } Boss: me { name } }", "",
       "alias name 'Boss' does not comply with rule '^[a-z]+$' @me"},
      {"an alias differing from its field only by case", {"", "^[a-z]+$"}, "{ Me: me { id } }", "",
       "alias name 'Me' does not comply with rule '^[a-z]+$' @me"},
      {"field names themselves are free", {"", "^x$"}, "{ me { id } }", "", ""},
      {"string literal", {"", "", "^[a-z]*$"}, R"({ user(name: "Bob") { id } })", "",
       "argument name 'Bob' does not comply with rule '^[a-z]*$' @user"},
      {"non-null list of non-null strings, item by item", {"", "", "^[a-z]*$"},
       R"({ user(tags: ["ok", "BAD", "Worse"]) { id } })", "",
       "argument name 'BAD' does not comply with rule '^[a-z]*$' @user"},
      {"ID and Int arguments are skipped", {"", "", "^[a-z]*$"}, R"({ user(id: "BAD", limit: 5) { id } })", "", ""},
      {"block string on its content", {"", "", "^[a-z]*$"}, R"({ user(name: """Bob""") { id } })", "",
       "argument name 'Bob' does not comply with rule '^[a-z]*$' @user"},
      {"variable holding text", {"", "", "^[a-z]*$"}, "query($n: String) { user(name: $n) { id } }",
       R"({"n": "Eve"})", "argument name 'Eve' does not comply with rule '^[a-z]*$' @user"},
      {"variable holding a list", {"", "", "^[a-z]*$"}, "query($t: [String!]) { user(tags: $t) { id } }",
       R"({"t": ["a", "Xy"]})", "argument name 'Xy' does not comply with rule '^[a-z]*$' @user"},
      {"variable inside a literal list", {"", "", "^[a-z]*$"},
       "query($n: String!) { user(tags: [\"a\", $n]) { id } }", R"({"n": "Q"})",
       "argument name 'Q' does not comply with rule '^[a-z]*$' @user"},
      {"missing variable: nothing to check", {"", "", "^[a-z]*$"}, "query($n: String) { user(name: $n) { id } }", "",
       ""},
      {"variable not in the variables", {"", "", "^[a-z]*$"}, "query($n: String) { user(name: $n) { id } }",
       R"({"m": "Q"})", ""},
      {"variable holding a number", {"", "", "^[a-z]*$"}, "query($n: String) { user(name: $n) { id } }",
       R"({"n": 5})", ""},
      {"variable holding null", {"", "", "^[a-z]*$"}, "query($n: String) { user(name: $n) { id } }",
       R"({"n": null})", ""},
      {"null literal", {"", "", "^[a-z]*$"}, "{ user(name: null) { id } }", "", ""},
      {"undefined argument: nothing to check", {"", "", "^[a-z]*$"}, R"({ user(nickname: "Q") { id } })", "", ""},
      {"unanchored: one letter accepts any value holding it", {"", "", "a"}, R"({ user(name: "xay") { id } })", "",
       ""},
      {"unanchored: one letter refuses a value without it", {"", "", "a"}, R"({ user(name: "xyz") { id } })", "",
       "argument name 'xyz' does not comply with rule 'a' @user"},
      {"operation name comes before fields", {"^[A-Z]", "^[a-z]+$", "^[a-z]*$"},
       R"(query bad { Boss: user(name: "Bob") { id } })", "",
       "operation name 'bad' does not comply with rule '^[A-Z]' @"},
      {"a field's alias before its arguments", {"", "^[a-z]+$", "^[a-z]*$"}, R"({ Boss: user(name: "Bob") { id } })",
       "", "alias name 'Boss' does not comply with rule '^[a-z]+$' @user"},
      {"arguments before sub-selections", {"", "^[a-z]+$", "^[a-z]*$"},
       R"({ user(name: "Bob") { Boss: id } })", "", "argument name 'Bob' does not comply with rule '^[a-z]*$' @user"},
      {"nested field argument", {"", "", "^[a-z]*$"}, R"({ me { friends(nick: "Al") { id } } })", "",
       "argument name 'Al' does not comply with rule '^[a-z]*$' @friends"},
      {"directive argument under the field entered last", {"", "", "^[a-z]*$"},
       R"({ me { id name @tag(label: "BAD") } })", "",
       "argument name 'BAD' does not comply with rule '^[a-z]*$' @name"},
      {"directive Int argument skipped", {"", "", "^[a-z]*$"}, R"({ me { id @tag(weight: 3) } })", "", ""},
      {"every operation of the document", {"^[A-Z]"}, "query A { me { id } } query b { me { name } }", "",
       "operation name 'b' does not comply with rule '^[A-Z]' @"},
      {"no rules", {}, R"(query bad { Boss: user(name: "Bob") { id } })", "", ""},
      {"operation directive", {"", "", "^[a-z]*$"}, R"(query Q @tag(label: "Op") { me { id } })", "",
       "argument name 'Op' does not comply with rule '^[a-z]*$' @"},
      {"variable definition directive before the operation's", {"", "", "^[a-z]*$"},
       R"(query Q($n: Int @tag(label: "Var")) @tag(label: "Op") { user(limit: $n) { id } })", "",
       "argument name 'Var' does not comply with rule '^[a-z]*$' @"},
      {"inline fragment directive under the field entered last", {"", "", "^[a-z]*$"},
       R"({ node(id: 1) { id ... on User @tag(label: "Frag") { name } } })", "",
       "argument name 'Frag' does not comply with rule '^[a-z]*$' @id"},
      {"__typename arguments have no definition", {"", "", "^[a-z]*$"},
       R"({ me { __typename(name: "X") id } })", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(Rules(c.rules), c.query, c.variables), c.want) << c.name;
  }
}

// The variables whose values the walk looks for: those in String
// arguments (in lists too), in walk order, up to the first violation;
// whether the request gives them or not.
TEST(RequestValidatorTest, ReportsTheVariablesItLooksFor) {
  const ValidatorRules rules = Rules({"", "", "^[a-z]*$"});
  const std::string query =
      "query($a: String, $b: Int, $c: String, $d: String) "
      "{ user(name: $a, limit: $b, tags: [$c, \"x\"]) { id } again: user(name: $d) { id } }";
  struct Case {
    std::string_view variables;
    std::vector<std::string_view> read;
  };
  const Case cases[] = {
      {"", {"a", "c", "d"}},
      {R"({"a":"ok","b":1,"c":"ok","d":"ok"})", {"a", "c", "d"}},
      {R"({"a":"ok","c":"BAD"})", {"a", "c"}},  // the walk ends at the violation
      {"7", {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variables);
    std::optional<libs::base::JsonValue> vars;
    if (!c.variables.empty()) vars = *libs::base::ParseJson(c.variables);
    auto doc = Parse(query);
    std::vector<std::string_view> read;
    ASSERT_TRUE(ValidateRequest(*Fixture().Def, *doc, vars ? &*vars : nullptr, rules, &read).has_value());
    EXPECT_EQ(read, c.read);
    CheckDocument(rules, *doc, c.variables);  // the walker looks for the same
  }
}

TEST(RequestValidatorTest, ArgumentRuleBeforeScalarRule) {
  ValidatorRules rules = Rules({"", "", "^[a-z]*$"});
  rules.ArgumentsRules["user"].emplace("name", MustRule("^B"));
  EXPECT_EQ(Check(rules, R"({ user(name: "Bob", tags: ["x"]) { id } })"), "");
  EXPECT_EQ(Check(rules, R"({ user(name: "bob") { id } })"), "argument name 'bob' does not comply with rule '^B' @user");
  EXPECT_EQ(Check(rules, R"({ user(tags: ["Bob"]) { id } })"),
            "argument name 'Bob' does not comply with rule '^[a-z]*$' @user");
  EXPECT_EQ(Check(rules, R"({ search(text: "Bob") { id } })"),
            "argument name 'Bob' does not comply with rule '^[a-z]*$' @search");
}

TEST(RequestValidatorTest, DirectiveNameRuleIsCarriedOnly) {
  ValidatorRules rules;
  rules.DirectiveName = MustRule("^nothing$");
  EXPECT_EQ(Check(rules, R"({ me { id @tag(label: "x") } })"), "");
}

TEST(RequestValidatorTest, WalkErrorsFailValidation) {
  // An operation that skipped the pipeline: the walker meets a field the
  // schema does not define.
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("{ me { id bogus } }");
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  auto result = ValidateRequest(*Fixture().Def, doc, nullptr, Rules({"", "", "x"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "external: field: bogus not defined on type: User, locations: [], path: [query,me,bogus]");
}

// Documents the lean selection walk leaves to the walker: fragment
// definitions, type-system definitions, fields and types the schema lacks.
TEST(RequestValidatorTest, WalkerTakesOverWhereTheLeanWalkStops) {
  const ValidatorRules rules = Rules({"^[A-Z]", "^[a-z]+$", "^[a-z]*$"});
  const std::string_view queries[] = {
      R"(query Q { me { ...F } } fragment F on User { friends(nick: "Al") { id } })",
      R"(query Q { me { id } } type Extra { name: String })",
      R"(query Q { me { bogus(name: "X") } })",
      R"(query Q { node(id: 1) { ... on Cat { name } } })",
      R"(mutation M { rename(name: "New") { id } })",
      R"(subscription S { me { Nick: name } })",
      R"(query Q { me { friends(nick: "al") { Nick: name } } })",
  };
  for (std::string_view q : queries) {
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(q);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    CheckDocument(rules, doc);
  }
}

TEST(RequestValidatorTest, ValidatorIsReusable) {
  RequestValidator validator;
  const ValidatorRules rules = Rules({"^[A-Z]", "", "^[a-z]*$"});
  auto bad = Parse(R"(query q { user(name: "X") { id } })");
  auto good = Parse(R"(query Q { user(name: "x") { id } })");
  for (int i = 0; i < 3; ++i) {
    auto r1 = validator.Validate(*Fixture().Def, *bad, nullptr, rules);
    ASSERT_TRUE(r1 && *r1);
    EXPECT_EQ((*r1)->Message, "operation name 'q' does not comply with rule '^[A-Z]'");
    auto r2 = validator.Validate(*Fixture().Def, *good, nullptr, rules);
    ASSERT_TRUE(r2);
    EXPECT_EQ(*r2, nullptr);
  }
}

TEST(RequestValidatorTest, RulesFromSettings) {
  EXPECT_EQ(*NewValidatorRules(std::nullopt), nullptr);

  config_service::ValidationConfig section;
  section.OperationName = "^[A-Z]";
  section.AliasName = "";
  section.DirectiveName = "^d";
  section.Arguments = config_service::ArgumentsValidationConfig{"^[a-z]+$"};
  auto rules = NewValidatorRules(section);
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_NE(*rules, nullptr);
  EXPECT_EQ((*rules)->OperationName->RegexTmpl, "^[A-Z]");
  EXPECT_EQ((*rules)->DirectiveName->RegexTmpl, "^d");
  EXPECT_FALSE((*rules)->AliasName);
  ASSERT_EQ((*rules)->ScalarTypesRules.size(), 1u);
  EXPECT_EQ((*rules)->ScalarTypesRules.at("String").RegexTmpl, "^[a-z]+$");
  EXPECT_TRUE((*rules)->ArgumentsRules.empty());

  section.Arguments = config_service::ArgumentsValidationConfig{""};
  auto no_string = NewValidatorRules(section);
  ASSERT_TRUE(no_string);
  EXPECT_TRUE((*no_string)->ScalarTypesRules.empty());

  section.AliasName = "a(b";
  auto bad = NewValidatorRules(section);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid pattern 'a(b': missing ): a(b");
}

TEST(RequestValidatorTest, LinearOnHostileValues) {
  // A pattern that backtracking engines take exponential time over.
  ValidatorRules rules = Rules({"", "", "^(a+)+$"});
  const std::string value(5000, 'a');
  EXPECT_EQ(Check(rules, "{ user(name: \"" + value + "b\") { id } }"),
            "argument name '" + value + "b' does not comply with rule '^(a+)+$' @user");
}

TEST(RequestValidatorTest, DeepDocumentOnHostStack) {
  // Inlined fragments nest deeper than the parser allows text to nest.
  std::string q = "{ me { ...F0 } }";
  const int levels = 240;
  for (int i = 0; i < levels; ++i) {
    q += " fragment F" + std::to_string(i) + " on User { friends(nick: \"a\") { ...F" + std::to_string(i + 1) + " } }";
  }
  q += " fragment F" + std::to_string(levels) + " on User { name @tag(label: \"Deep\") }";
  auto doc = Parse(q);
  const ValidatorRules rules = Rules({"", "", "^[a-z]*$"});
  std::string got;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] {
    auto result = ValidateRequest(*Fixture().Def, *doc, nullptr, rules);
    got = !result ? result.error().Text() : *result ? (*result)->Message : "";
  }));
  EXPECT_EQ(got, "argument name 'Deep' does not comply with rule '^[a-z]*$'");
}

TEST(RequestValidatorTest, DeepVariableListOnHostStack) {
  // Lists inside lists as deep as the JSON reader takes them, the one text
  // at the bottom.
  const int depth = libs::base::kMaxJsonDepth - 2;
  const std::string json = "{\"t\": " + std::string(depth, '[') + "\"Deep\"" + std::string(depth, ']') + "}";
  auto vars = libs::base::ParseJson(json);
  ASSERT_TRUE(vars) << vars.error().Text();
  auto doc = Parse("query($t: [String!]) { user(tags: $t) { id } }");
  const ValidatorRules rules = Rules({"", "", "^[a-z]*$"});
  std::string got;
  ASSERT_TRUE(testutil::RunOnStack(256 * 1024, [&] {
    auto result = ValidateRequest(*Fixture().Def, *doc, &*vars, rules);
    got = !result ? result.error().Text() : *result ? (*result)->Message : "";
  }));
  EXPECT_EQ(got, "argument name 'Deep' does not comply with rule '^[a-z]*$'");
}

TEST(RequestValidatorTest, ConcurrentCallsShareRules) {
  const ValidatorRules rules = Rules({"^[A-Z]", "^[a-z]+$", "^[a-z]*$"});
  auto bad = Parse(R"(query Q($n: String) { me { id } user(name: $n) { boss: id } })");
  const libs::base::JsonValue good_vars = *libs::base::ParseJson(R"({"n": "ok"})");
  const libs::base::JsonValue bad_vars = *libs::base::ParseJson(R"({"n": "NO"})");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool violate = (i + t) % 3 == 0;
        auto r = ValidateRequest(*Fixture().Def, *bad, violate ? &bad_vars : &good_vars, rules);
        if (!r) {
          ++wrong[t];
        } else if (violate ? (*r == nullptr || (*r)->Message != "argument name 'NO' does not comply with rule '^[a-z]*$'")
                           : *r != nullptr) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorb::gql::query::query_validator
