#include "gql/query/query_validator/query_validator.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_validator/test_fixture.h"
#include "libs/base/json_value.h"
#include "libs/log/log.h"
#include "libs/log/log_test_hooks.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "testutil/log_text.h"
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

// A rule finds its expression anywhere in a text, as RE2's partial match
// does: anchored and unanchored patterns, groups, alternatives, patterns
// that match the empty text, flags, texts empty, long, or not ASCII.
TEST(RuleTest, MatchesAsAPartialMatch) {
  const std::vector<std::string> patterns = {"^[a-z][a-zA-Z0-9]*$", "[A-Z]", "^Q", "d$", "(a)(b)?|c", "x*", "(?i)abc",
                                             "^$", "\\d{3}", "\xc3\xa9", "^.{2,4}$", "a.c"};
  const std::vector<std::string> texts = {"",      "a",     "aB1",       "Query1", "1abc", "ABC",    "xx",
                                          "a\nc", "abd",   "ab",        "c",      "123",  "caf\xc3\xa9",
                                          "\xff", "Q0 d",  std::string(300, 'a') + "Z"};
  for (const std::string& pattern : patterns) {
    const Rule rule = MustRule(pattern);
    const re2::RE2 re(pattern);
    for (const std::string& text : texts) {
      EXPECT_EQ(rule.Matches(text), re2::RE2::PartialMatch(text, re)) << pattern << " on " << text;
    }
  }
  EXPECT_FALSE(Rule{}.Matches("a"));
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

// Random documents of the fixture's schema: operations named or not,
// aliases, fields with String arguments given as literals, variables and
// lists of both, directives, fragments and inline fragments; some skip the
// pipeline and hold a field the schema lacks (the walker's failure).
class RandomDocuments {
 public:
  explicit RandomDocuments(uint64_t seed) : rng_(seed) {}

  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string Query(bool* raw) {
    fragment_ = false;
    *raw = Pick(8) == 0;
    bogus_ = *raw;
    std::string q;
    const char* names[] = {"", "Good", "bad"};
    const std::string name = names[Pick(3)];
    q += "query " + name + "($a: [String], $b: [String], $c: [String])" + Directive() + " {";
    const size_t roots = 1 + Pick(3);
    for (size_t i = 0; i < roots; ++i) q += Root();
    q += " }";
    if (fragment_) q += " fragment F on User {" + Alias() + " name" + Directive() + " friends(nick: " + Value() +
                        ") { id } }";
    return q;
  }

  std::string Variables(bool* given) {
    *given = Pick(10) != 0;
    if (Pick(12) == 0) return R"(["not", "an", "object"])";
    const char* values[] = {"null", "5", "true", R"("ok")", R"("BAD")", R"(["ok","BAD"])", R"(["ok",["Deep"]])",
                            R"({"k":"BAD"})", R"([])", R"("")"};
    std::string v = "{";
    for (const char* name : {"a", "b", "c"}) {
      if (Pick(4) == 0) continue;  // left out
      if (v.size() > 1) v += ",";
      v += std::string("\"") + name + "\":" + values[Pick(std::size(values))];
    }
    return v + "}";
  }

 private:
  std::string Value() {
    const char* values[] = {R"("ok")", R"("BAD")", R"("""blk""")", "null", "$a", "$b", "$c",
                            R"(["ok", $a])", R"([$b, "BAD"])", R"([["x"], $c, "y"])", "$a"};
    return values[Pick(std::size(values))];
  }
  std::string Alias() {
    const char* aliases[] = {"", "", " good:", " Bad:"};
    return aliases[Pick(std::size(aliases))];
  }
  std::string Directive() {
    switch (Pick(4)) {
      case 0:
        return " @tag(label: " + Value() + ")";
      case 1:
        return " @tag(weight: 3, label: " + Value() + ")";
      default:
        return "";
    }
  }
  std::string User(int depth) {
    std::string s = " {";
    const size_t n = 1 + Pick(3);
    for (size_t i = 0; i < n; ++i) {
      switch (depth > 2 ? Pick(3) : Pick(8)) {
        case 0:
          s += Alias() + " id";
          break;
        case 1:
          s += Alias() + " name" + Directive();
          break;
        case 2:
          if (bogus_ && Pick(3) == 0) {
            s += " bogus";
          } else {
            s += Alias() + " email";
          }
          break;
        case 3:
          s += Alias() + " friends(first: 2, nick: " + Value() + ")" + Directive() + User(depth + 1);
          break;
        case 4:
          s += Alias() + " pet { name owner" + User(depth + 1) + " }";
          break;
        case 5:
          s += " ... on User" + Directive() + User(depth + 1);
          break;
        case 6:
          fragment_ = true;
          s += " ...F";
          break;
        default:
          s += " ..." + Directive() + User(depth + 1);
          break;
      }
    }
    return s + " }";
  }
  std::string Root() {
    switch (Pick(5)) {
      case 0:
        return Alias() + " me" + User(0);
      case 1:
        return Alias() + " user(name: " + Value() + ", id: \"BAD\", tags: " + Value() + ")" + Directive() + User(0);
      case 2:
        return Alias() + " search(text: " + Value() + ")" + User(1);
      case 3:
        return Alias() + " node(id: \"1\") { id ... on User { name friends(nick: " + Value() + ") { id } } }";
      default:
        return Alias() + " user(limit: 3, name: " + Value() + ")" + User(1);
    }
  }

  std::mt19937_64 rng_;
  bool fragment_ = false;
  bool bogus_ = false;
};

// A generated query parsed as the engine parses it, or by the bare parser
// where the generator marked it raw; `doc` points at whichever holds it.
struct GeneratedDocument {
  query_parser::DocumentHandle piped;
  pkg::ast::Document parsed;
  const pkg::ast::Document* doc = nullptr;
};

void ParseGenerated(const std::string& query, bool raw, GeneratedDocument& out) {
  if (raw) {
    auto [read, report] = pkg::astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    out.parsed = std::move(read);
    out.doc = &out.parsed;
  } else {
    out.piped = Parse(query);
    out.doc = &*out.piped;
  }
}

// Naming rules drawn at random: each rule on or off, and now and then an
// argument rule for `friends(nick:)`.
ValidatorRules RandomRules(RandomDocuments& gen) {
  ValidatorRules rules = Rules({gen.Pick(3) == 0 ? "^[A-Z]" : "", gen.Pick(2) == 0 ? "^[a-z]+$" : "",
                                gen.Pick(6) == 0 ? "" : "^[a-z]*$"});
  if (gen.Pick(3) == 0) rules.ArgumentsRules["friends"].emplace("nick", MustRule("^o"));
  return rules;
}

// The error's bytes: message, path, extensions.
std::string Bytes(const Expected<gqltypes::ConstErrorRef>& result) {
  if (!result) return "failed: " + result.error().Text();
  if (*result == nullptr) return "";
  return (*result)->Serialize() + " " + (*result)->Text() + " " + (*result)->GetReason();
}

// The debug lines written while `run` runs, without their times.
template <class Run>
std::string LinesOf(Run&& run) {
  libs::log::test_hooks::CaptureSink sink;
  {
    libs::log::test_hooks::ScopedLogger logger(libs::log::Config{"debug", "json", true}, &sink);
    run();
  }
  std::string lines;
  for (const auto& [stream, line] : sink.Lines()) lines += testutil::ReplaceTimeMembers(line, "_") + "\n";
  return lines;
}

// A document's plan, run with any variables, finds what a walk of the
// document with those variables finds (the same error, or the same failure
// of the walk), and at debug level writes the same lines.
TEST(CheckPlanTest, RunsAsTheWalkWouldForAnyVariables) {
  RandomDocuments gen(20261216);
  RequestValidator validator;
  int cases = 0, violations = 0, by_variables = 0, failures = 0, with_lines = 0;
  for (int d = 0; d < 260; ++d) {
    bool raw = false;
    const std::string query = gen.Query(&raw);
    SCOPED_TRACE(query);
    GeneratedDocument generated;
    ASSERT_NO_FATAL_FAILURE(ParseGenerated(query, raw, generated));
    const pkg::ast::Document* doc = generated.doc;
    ValidatorRules rules = RandomRules(gen);
    const bool debug = d % 4 == 0;
    std::shared_ptr<const CheckPlan> plan;
    if (debug) {
      LinesOf([&] { plan = validator.Plan(*Fixture().Def, *doc, rules); });
      ASSERT_TRUE(plan->HasLines());
    } else {
      plan = validator.Plan(*Fixture().Def, *doc, rules);
    }
    for (int v = 0; v < 8; ++v) {
      bool given = false;
      const std::string text = gen.Variables(&given);
      SCOPED_TRACE(text);
      auto vars = libs::base::ParseJson(text);
      ASSERT_TRUE(vars) << vars.error().Text();
      const libs::base::JsonValue* variables = given ? &*vars : nullptr;
      std::string walked, planned;
      const auto walk = [&] {
        auto r = validator.Validate(*Fixture().Def, *doc, variables, rules);
        walked = r ? Bytes(gqltypes::ConstErrorRef(*r)) : Bytes(tl::unexpected(r.error()));
      };
      const auto run = [&] { planned = Bytes(plan->Run(variables)); };
      if (debug) {
        const std::string walk_lines = LinesOf(walk);
        EXPECT_EQ(LinesOf(run), walk_lines);
        with_lines += walk_lines.empty() ? 0 : 1;
      } else {
        walk();
        run();
      }
      EXPECT_EQ(planned, walked);
      ++cases;
      violations += walked.find(" does not comply ") != std::string::npos ? 1 : 0;
      failures += walked.starts_with("failed: ") ? 1 : 0;
      const auto fixed = plan->Run(nullptr);
      by_variables += Bytes(fixed) != walked ? 1 : 0;
    }
  }
  // The sequence covers what it is for: outcomes that the variables decide
  // and that the literals or the walk's failure decide, with debug lines.
  EXPECT_GE(cases, 2000);
  EXPECT_GT(by_variables, 200);
  EXPECT_GT(violations - by_variables, 100);
  EXPECT_GT(failures, 10);
  EXPECT_GT(with_lines, 300);
}

// The literals of a document that its shape leaves open, as a stored
// text's plan moves them into variables: the values of arguments that hold
// no variable, and in those that do, the parts that hold none; numbered in
// the order of the document's arguments (documents parsed alike from texts
// that differ only in the contents of their strings number them alike).
struct ArgumentLiterals {
  const ast::Document* doc = nullptr;
  std::vector<const ast::Value*> values;

  explicit ArgumentLiterals(const ast::Document& d) : doc(&d) {
    for (const ast::Argument& argument : d.Arguments) Add(argument.Value);
  }
  void Add(const ast::Value& v) {
    if (v.Kind == ast::ValueKindVariable) return;
    if (!doc->ValueContainsVariable(v)) {
      values.push_back(&v);
    } else if (v.Kind == ast::ValueKindList) {
      for (const int32_t item : doc->Refs.View(doc->ListValues[v.Ref].Refs)) Add(doc->Values[item]);
    } else if (v.Kind == ast::ValueKindObject) {
      for (const int32_t field : doc->Refs.View(doc->ObjectValues[v.Ref].Refs)) Add(doc->ObjectFields[field].Value);
    }
  }
  static const ast::Value* At(const void* context, size_t i) {
    return static_cast<const ArgumentLiterals*>(context)->values[i];
  }
  NamedLiterals Named() const { return NamedLiterals{doc, values.size(), &At, this}; }
};

// The print of a document with the contents of its strings taken out.
std::string MaskedPrint(const ast::Document& doc) {
  auto [printed, err] = pkg::astprinter::PrintString(&doc, nullptr);
  EXPECT_FALSE(err) << err.Text();
  return std::regex_replace(printed, std::regex(R"("[^"]*")"), "\"\"");
}

// A plan made with the literals of one document named serves every
// document of its shape: run with another document's literals (strings
// that comply or not, alone or in lists, before and after checks of
// variables and of aliases) and any variables, it finds what a walk of
// that document finds. The same literals unnamed make no plan of the shape.
TEST(CheckPlanTest, APlanWithNamedLiteralsServesEveryDocumentOfItsShape) {
  RandomDocuments gen(20261218);
  RequestValidator validator;
  int cases = 0, decided_by_literals = 0, other_shapes = 0;
  for (int d = 0; d < 200; ++d) {
    bool raw = false;
    const std::string query = gen.Query(&raw);
    SCOPED_TRACE(query);
    GeneratedDocument made;
    ASSERT_NO_FATAL_FAILURE(ParseGenerated(query, raw, made));
    const ArgumentLiterals made_literals(*made.doc);
    const NamedLiterals named = made_literals.Named();
    const ValidatorRules rules = RandomRules(gen);
    const std::shared_ptr<const CheckPlan> plan = validator.Plan(*Fixture().Def, *made.doc, rules, "R", &named);
    ASSERT_EQ(plan->Literals(), made_literals.values.size());
    const std::shared_ptr<const CheckPlan> unnamed = validator.Plan(*Fixture().Def, *made.doc, rules, "R");
    for (int t = 0; t < 4; ++t) {
      // Another text of the shape: each string "ok" or "BAD" drawn anew.
      std::string other;
      static const std::regex kStrings(R"re("(ok|BAD)")re");
      size_t at = 0;
      for (auto it = std::sregex_iterator(query.begin(), query.end(), kStrings); it != std::sregex_iterator(); ++it) {
        other.append(query, at, static_cast<size_t>(it->position()) - at);
        other += gen.Pick(2) == 0 ? R"("ok")" : R"("BAD")";
        at = static_cast<size_t>(it->position() + it->length());
      }
      other.append(query, at);
      SCOPED_TRACE(other);
      GeneratedDocument sibling;
      ASSERT_NO_FATAL_FAILURE(ParseGenerated(other, raw, sibling));
      // Texts whose literals decide how their fields merge are of other
      // shapes.
      if (MaskedPrint(*sibling.doc) != MaskedPrint(*made.doc)) {
        ++other_shapes;
        continue;
      }
      const ArgumentLiterals literals(*sibling.doc);
      for (int v = 0; v < 4; ++v) {
        bool given = false;
        const std::string text = gen.Variables(&given);
        auto vars = libs::base::ParseJson(text);
        ASSERT_TRUE(vars) << vars.error().Text();
        const libs::base::JsonValue* variables = given ? &*vars : nullptr;
        auto walked = validator.Validate(*Fixture().Def, *sibling.doc, variables, rules);
        if (walked && *walked != nullptr) (*walked)->SetReason("R");
        const std::string want =
            walked ? Bytes(gqltypes::ConstErrorRef(*walked)) : Bytes(tl::unexpected(walked.error()));
        const auto planned = plan->Run(variables, literals.Named());
        ASSERT_TRUE(planned.has_value());
        EXPECT_EQ(Bytes(*planned), want) << text;
        ++cases;
        decided_by_literals += Bytes(unnamed->Run(variables)) != want ? 1 : 0;
      }
    }
    // Literals that do not fit the plan serve nothing.
    const NamedLiterals fewer{named.document, named.count + 1, named.at, named.context};
    EXPECT_FALSE(plan->Run(nullptr, fewer).has_value());
  }
  EXPECT_GE(cases, 2500);
  EXPECT_GT(decided_by_literals, 200);
  EXPECT_LT(other_shapes, 100);
}

// The fields a lean selection walk meets, each as "<field>:<declaring
// kind>/<ref>:<definition>".
class FieldsMet final : public FieldsAlong {
 public:
  void Field(int32_t field, ast::Node declaring, int32_t field_definition) override {
    met.push_back(std::to_string(field) + ":" + std::to_string(static_cast<int>(declaring.Kind)) + "/" +
                  std::to_string(declaring.Ref) + ":" + std::to_string(field_definition));
  }
  std::vector<std::string> met;
};

// A lean selection walk that only lists the fields.
struct ListFields {
  FieldsMet& fields;
  bool EnterOperation(int32_t) { return true; }
  bool EnterInlineFragment(int32_t) { return true; }
  bool EnterFragmentSpread(int32_t, int32_t, size_t, ast::Node) { return true; }
  bool EnterField(int32_t field, ast::Node declaring, int32_t field_definition) {
    fields.Field(field, declaring, field_definition);
    return true;
  }
};

// A reader that takes only the fields whose definitions carry a directive
// is given exactly those of the walk, in its order (a deprecated field
// among them however it is reached: aliased, twice, in an inline
// fragment, after a violation), and the validation's outcome is the one
// it gives with a reader of every field.
TEST(ValidateAlongTest, ADirectedOnlyReaderIsGivenTheDirectedFieldsOfTheWalk) {
  constexpr std::string_view kSchema = R"(
directive @tag(label: String) on FIELD_DEFINITION | FIELD
interface Named { name: String }
type User implements Named { id: ID! name: String nick: String @deprecated(reason: "name") mail: String @tag
  friends(first: Int): [User] }
type Query { me: User old: User @deprecated users(first: Int): [User] }
)";
  class Met final : public FieldsAlong {
   public:
    explicit Met(const ast::Document& doc, bool directed_only) : FieldsAlong(directed_only), doc_(doc) {}
    void Field(int32_t field, ast::Node, int32_t) override { met.emplace_back(doc_.FieldNameBytes(field)); }
    std::vector<std::string> met;

   private:
    const ast::Document& doc_;
  };
  const struct {
    std::string_view query;
    std::vector<std::string> directed;
    std::string_view violation;  // "" for none
  } cases[] = {
      {"{ me { id name } }", {}, ""},
      {"{ me { id nick mail } old { nick } }", {"nick", "mail", "old", "nick"}, ""},
      {"{ Bad: old { id a: nick b: nick @tag(label: \"x\") } }", {"old", "nick", "nick"},
       "alias name 'Bad' does not comply with rule '^[a-z]+$'"},
      {"{ users(first: 2) { ... on Named { name } ... on User { nick friends { mail } } } }", {"nick", "mail"}, ""},
      {"{ me { ...F } } fragment F on User { nick friends { ...F2 } } fragment F2 on User { mail }",
       {"nick", "mail"}, ""},
  };
  const ast::Document& schema = *query_parser::fixture::BuiltSchema(kSchema).Def;
  const ValidatorRules rules = Rules({"", "^[a-z]+$"});
  RequestValidator validator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto doc = query_parser::fixture::PipelineDocument(c.query, kSchema);
    Met directed(*doc, true), every(*doc, false);
    const std::optional<gqltypes::ErrorRef> got = validator.ValidateAlong(schema, *doc, nullptr, rules, directed);
    const std::optional<gqltypes::ErrorRef> all = validator.ValidateAlong(schema, *doc, nullptr, rules, every);
    ASSERT_TRUE(got.has_value() && all.has_value());
    EXPECT_EQ(directed.met, c.directed);
    EXPECT_GT(every.met.size(), directed.met.size());
    EXPECT_EQ(Bytes(gqltypes::ConstErrorRef(*got)), Bytes(gqltypes::ConstErrorRef(*all)));
    EXPECT_EQ(*got == nullptr ? "" : (*got)->Message, c.violation);
  }
}

// One walk for the validation and a reader of the fields gives what the
// two walks of their own give: the validation's outcome (also where its
// own walk ends at a violation, the reader's going on to the last field),
// and every field, with its type and definition, in the same order; and
// nothing where either walk would not be the lean one through to its end
// (fragments, fields the schema lacks, debug lines).
TEST(ValidateAlongTest, OneWalkGivesWhatTwoWalksGive) {
  RandomDocuments gen(20261217);
  RequestValidator validator, alone;
  pkg::astvisitor::DefinitionFields index;
  std::vector<pkg::astvisitor::SelectionFrame> stack;
  int served = 0, violations = 0, stopped_early = 0, fell_back = 0;
  for (int d = 0; d < 400; ++d) {
    bool raw = false;
    const std::string query = gen.Query(&raw);
    SCOPED_TRACE(query);
    GeneratedDocument generated;
    ASSERT_NO_FATAL_FAILURE(ParseGenerated(query, raw, generated));
    const pkg::ast::Document* doc = generated.doc;
    ValidatorRules rules = RandomRules(gen);
    bool given = false;
    const std::string text = gen.Variables(&given);
    SCOPED_TRACE(text);
    auto vars = libs::base::ParseJson(text);
    ASSERT_TRUE(vars) << vars.error().Text();
    const libs::base::JsonValue* variables = given ? &*vars : nullptr;

    FieldsMet along, listed;
    const std::optional<gqltypes::ErrorRef> both =
        validator.ValidateAlong(*Fixture().Def, *doc, variables, rules, along);
    ListFields list{listed};
    const bool lean = pkg::astvisitor::WalkSelections(*doc, *Fixture().Def, index, stack, list) ==
                      pkg::astvisitor::SelectionWalkResult::kDone;
    const auto own = alone.Validate(*Fixture().Def, *doc, variables, rules);
    ASSERT_EQ(both.has_value(), lean);
    if (!both) {
      ++fell_back;
      continue;
    }
    ++served;
    EXPECT_EQ(along.met, listed.met);
    ASSERT_TRUE(own);
    const std::string got = Bytes(gqltypes::ConstErrorRef(*both));
    EXPECT_EQ(got, Bytes(gqltypes::ConstErrorRef(*own)));
    if (*both != nullptr) {
      ++violations;
      // The violation's field is met before the last field.
      stopped_early += along.met.size() > 1 ? 1 : 0;
    }
  }
  // With debug lines written, the walker validates: nothing is served.
  {
    const auto doc = Parse(R"(query Q { Boss: me { id name } })");
    const ValidatorRules rules = Rules({"", "^[a-z]+$"});
    FieldsMet along;
    std::optional<std::optional<gqltypes::ErrorRef>> both;
    LinesOf([&] { both = validator.ValidateAlong(*Fixture().Def, *doc, nullptr, rules, along); });
    EXPECT_EQ(*both, std::nullopt);
    along.met.clear();
    both = validator.ValidateAlong(*Fixture().Def, *doc, nullptr, rules, along);
    ASSERT_TRUE(both.has_value() && *both != nullptr);
    EXPECT_EQ((**both)->Message, "alias name 'Boss' does not comply with rule '^[a-z]+$'");
    EXPECT_EQ(along.met.size(), 3u);  // me, and its fields after the violation
  }
  EXPECT_GT(served, 250);
  EXPECT_GT(violations, 100);
  EXPECT_GT(stopped_early, 80);
  EXPECT_GT(fell_back, 20);
}

// Hand-picked orders: a variable's value refused before a literal that
// does not comply, a later literal after a variable that complies, values
// missing, null or of another kind; the plan of a document whose literals
// decide everything holds no check of a variable.
TEST(CheckPlanTest, FirstViolationInWalkOrder) {
  const ValidatorRules rules = Rules({"", "^[a-z]+$", "^[a-z]*$"});
  const std::string query =
      R"(query($a: [String], $b: [String]) { user(name: $a) { friends(nick: $b) { id } Bad: name } })";
  struct Variables {
    std::string_view json, want;
  };
  const Variables values[] = {
      {R"({"a":"X","b":"Y"})", "argument name 'X' does not comply with rule '^[a-z]*$' @user"},
      {R"({"a":"x","b":["y","Y"]})", "argument name 'Y' does not comply with rule '^[a-z]*$' @friends"},
      {R"({"a":"x","b":"y"})", "alias name 'Bad' does not comply with rule '^[a-z]+$' @name"},
      {R"({"a":null,"b":5})", "alias name 'Bad' does not comply with rule '^[a-z]+$' @name"},
      {R"({"b":{"k":"Y"}})", "alias name 'Bad' does not comply with rule '^[a-z]+$' @name"},
  };
  auto doc = Parse(query);
  const std::shared_ptr<const CheckPlan> plan = PlanRequest(*Fixture().Def, *doc, rules, "REASON");
  EXPECT_EQ(plan->VariableChecks(), 2u);
  for (const Variables& v : values) {
    SCOPED_TRACE(v.json);
    auto vars = libs::base::ParseJson(v.json);
    ASSERT_TRUE(vars);
    auto got = plan->Run(&*vars);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Message + " @" + (*got)->Path.String(), v.want);
    EXPECT_EQ(Check(rules, query, v.json), v.want);
    EXPECT_EQ((*got)->GetReason(), "REASON");
  }
  EXPECT_EQ(PlanRequest(*Fixture().Def, *Parse(R"({ Bad: user(name: "X") { id } })"), rules)->VariableChecks(), 0u);
}

}  // namespace
}  // namespace quorb::gql::query::query_validator
