/*
 * Checks how a validation section becomes rules and what those rules say about a request. Most
 * tests build a section with Section, apply it with Update, and run a query through Check, which
 * flattens the outcome to one string: a violation, a fault, or empty for none. The remaining
 * checks look at the published rule set directly, at the log lines for dropped patterns, and at
 * requests that run while another thread keeps replacing the rules.
 */
#include "sidecar/validator/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log_test_hooks.h"

namespace quorb::sidecar::validator {
namespace {

using config_service::ArgumentsValidationConfig;
using config_service::ValidationConfig;

// The argument of user is a String, which puts its literal under the rule made from
// "arguments"."string".
constexpr std::string_view kSchema = R"(
type User { id: ID! name: String }
type Query { me: User user(name: String): User }
)";

// Built on the first call; initialization of a local static is thread-safe, which matters because
// the threads of the racing test get here through Check.
const gql::schema::schema_builder::Schema& Schema() {
  static const gql::schema::schema_builder::SchemaPtr schema = [] {
    auto built = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    if (!built) throw std::runtime_error(built.error().Text());
    return *built;
  }();
  return *schema;
}

// The violation as "<message> @<path> [<reason>]", "" when none. The query
// is parsed against `parse_schema` (the validator's schema when null).
std::string Check(const Validator& v, std::string_view query, const std::string_view parse_schema = {}) {
  // One parser serves all callers, including the four threads of the racing test at the same time.
  static gql::query::query_parser::QueryParser parser;
  gql::gqltypes::Request req;
  req.Query = std::string(query);
  gql::schema::schema_builder::SchemaPtr other;
  // Parsing against another schema lets a query through that the validator's own schema would not
  // know, which is how a failing walk is provoked.
  if (!parse_schema.empty()) {
    auto built = gql::schema::schema_builder::BuildSchemaFromSDL(parse_schema);
    if (!built) throw std::runtime_error(built.error().Text());
    other = *built;
  }
  auto parsed = parser.Parse(other ? *other->Def : *Schema().Def, req);
  // A query that does not parse throws, so it cannot pass for the empty string that means no
  // violation.
  if (!parsed) throw std::runtime_error(parsed.error().Text());
  gql::gqltypes::ConstErrorRef result;
  try {
    result = v.Validate(*Schema().Def, *parsed->Operation, nullptr);
  } catch (const ValidationFault& fault) {
    return std::string("fault: ") + fault.what();
  }
  if (!result) return "";
  return result->Message + " @" + result->Path.String() + " [" + result->GetReason() + "]";
}

// A validation section; `string` absent leaves out "arguments".
ValidationConfig Section(std::string operation, std::string alias, std::optional<std::string> string = std::nullopt,
                         std::string directive = "") {
  ValidationConfig c;
  c.OperationName = std::move(operation);
  c.AliasName = std::move(alias);
  c.DirectiveName = std::move(directive);
  // A given but empty string still creates the arguments section, so Update's test for an empty
  // pattern is reached, not just its test for a missing section.
  if (string) c.Arguments = ArgumentsValidationConfig{*string};
  return c;
}

// One query that can break three rules: 'lower' fails "^[A-Z]", the alias 'Boss' fails "^[a-z]+$"
// and the value 'Bob' fails "^[a-z]*$". The message therefore shows which rule was in force. The
// reported path uses the field name user, not the alias.
constexpr std::string_view kEverything = R"(query lower { Boss: user(name: "Bob") { id } })";

TEST(ValidatorTest, SectionsDecideWhichNamesAreChecked) {
  struct Case {
    const char* name;
    std::optional<ValidationConfig> section;
    std::string_view want;
  };
  const Case cases[] = {
      {"no section: validation off", std::nullopt, ""},
      {"empty section", Section("", ""), ""},
      {"directive name only: every request passes", Section("", "", std::nullopt, "^x$"), ""},
      {"operation name", Section("^[A-Z]", ""),
       "operation name 'lower' does not comply with rule '^[A-Z]' @ [REQUEST_VALIDATION_ERROR]"},
      {"alias name only", Section("", "^[a-z]+$"),
       "alias name 'Boss' does not comply with rule '^[a-z]+$' @user [REQUEST_VALIDATION_ERROR]"},
      {"arguments with an empty string pattern check nothing",
       Section("", "", ""), ""},
      {"string arguments", Section("", "", "^[a-z]*$"),
       "argument name 'Bob' does not comply with rule '^[a-z]*$' @user [REQUEST_VALIDATION_ERROR]"},
      // A pattern RE2 refuses is dropped; the others still hold.
      {"bad operation pattern dropped, alias kept", Section("(", "^[a-z]+$"),
       "alias name 'Boss' does not comply with rule '^[a-z]+$' @user [REQUEST_VALIDATION_ERROR]"},
      {"bad alias pattern dropped, string kept",
       Section("", "[z-a]", "^[a-z]*$"),
       "argument name 'Bob' does not comply with rule '^[a-z]*$' @user [REQUEST_VALIDATION_ERROR]"},
      {"every pattern bad", Section("*", "(", "\\"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Validator v;
    // A missing section becomes a null pointer, which turns validation off; an empty section is
    // passed on as a set without rules.
    v.Update(c.section ? &*c.section : nullptr);
    EXPECT_EQ(Check(v, kEverything), c.want);
  }
}

// A pattern RE2 refuses costs only its own rule: one error event naming
// the rule and RE2's complaint, and the section's other rules still hold.
TEST(ValidatorTest, APatternThatDoesNotCompileIsLoggedAndDropped) {
  libs::log::test_hooks::CaptureSink sink;
  libs::log::test_hooks::ScopedLogger scoped({.LogLevel = "error", .LogType = "json", .LogNoColor = true},
                                             &sink);
  Validator v;
  // The operation pattern is valid, while the alias and string patterns each lack a closing
  // bracket, so two events are expected, in the order in which Update compiles them.
  const ValidationConfig section = Section("^[A-Z]", "^[a-z", "(");
  v.Update(&section);
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The comparison stops where the time value begins, as that changes with each run; the end of
  // the line is checked separately below.
  EXPECT_THAT(
      lines[0].second,
      ::testing::StartsWith(
          R"({"level":"error","rule":"aliasName","error":"invalid pattern '^[a-z': missing ]: [a-z","time":")"));
  EXPECT_THAT(
      lines[1].second,
      ::testing::StartsWith(
          R"({"level":"error","rule":"arguments.string","error":"invalid pattern '(': missing ): (","time":")"));
  for (const auto& [stream, line] : lines)
    EXPECT_THAT(line, ::testing::EndsWith("\"_msg\":\"validation rule dropped\"}\n"));
  ASSERT_NE(v.Rules(), nullptr);
  EXPECT_FALSE(v.Rules()->AliasName);
  EXPECT_TRUE(v.Rules()->ScalarTypesRules.empty());
  EXPECT_EQ(Check(v, kEverything),
            "operation name 'lower' does not comply with rule '^[A-Z]' @ [REQUEST_VALIDATION_ERROR]");
}

TEST(ValidatorTest, AWalkThatFailsIsAFault) {
  // A document made against another schema names a field this schema
  // lacks: the walk itself fails, which is not a violation.
  Validator v;
  const ValidationConfig section = Section("^[A-Z]", "");
  v.Update(&section);
  EXPECT_EQ(Check(v, "query Q { extra }", "type Query { extra: Int }"),
            "fault: external: field: extra not defined on type: Query, locations: [], path: [query,extra]");
  // With validation off the same document gives no fault, because ValidateWith returns before any
  // walk starts.
  v.Update(nullptr);
  EXPECT_EQ(Check(v, "query Q { extra }", "type Query { extra: Int }"), "");
}

TEST(ValidatorTest, UpdateReplacesTheWholeRuleSet) {
  Validator v;
  EXPECT_EQ(v.Rules(), nullptr);
  const ValidationConfig first = Section("^[A-Z]", "^[a-z]+$", std::nullopt, "^d");
  v.Update(&first);
  ASSERT_NE(v.Rules(), nullptr);
  EXPECT_EQ(v.Rules()->OperationName->RegexTmpl, "^[A-Z]");
  EXPECT_EQ(v.Rules()->DirectiveName->RegexTmpl, "^d");
  EXPECT_TRUE(v.Rules()->ScalarTypesRules.empty());
  const ValidationConfig second = Section("", "", "^[a-z]*$");
  v.Update(&second);
  // Nothing carries over from the first section: the patterns that the second leaves empty are
  // unset, not kept.
  EXPECT_FALSE(v.Rules()->OperationName);
  EXPECT_FALSE(v.Rules()->AliasName);
  EXPECT_EQ(v.Rules()->ScalarTypesRules.at("String").RegexTmpl, "^[a-z]*$");
  // The string pattern is stored under the scalar type "String"; Update puts nothing into
  // ArgumentsRules.
  EXPECT_TRUE(v.Rules()->ArgumentsRules.empty());
  v.Update(nullptr);
  EXPECT_EQ(v.Rules(), nullptr);
  EXPECT_EQ(Check(v, kEverything), "");
}

TEST(ValidatorTest, RequestsRacingUpdatesSeeOneWholeRuleSet) {
  // Set A checks operation names only, set B aliases only: every answer is
  // exactly one set's violation (or none while validation is off).
  const ValidationConfig a = Section("^[A-Z]", "");
  const ValidationConfig b = Section("", "^[a-z]+$");
  const std::string want_a = "operation name 'lower' does not comply with rule '^[A-Z]' @ [REQUEST_VALIDATION_ERROR]";
  const std::string want_b = "alias name 'Boss' does not comply with rule '^[a-z]+$' @user [REQUEST_VALIDATION_ERROR]";
  Validator v;
  // Set A is in force before the threads start, so they do not begin with validation off.
  v.Update(&a);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::atomic<int> seen_a{0};
  std::atomic<int> seen_b{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Relaxed order is enough, since the flag only ends the loop and the joins below order
      // everything else.
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string got = Check(v, kEverything);
        if (got == want_a) {
          seen_a.fetch_add(1);
        } else if (got == want_b) {
          seen_b.fetch_add(1);
        } else if (!got.empty()) {
          // Counts any answer that neither set alone could give, such as a fault; an empty one is
          // legal while validation is off.
          odd.fetch_add(1);
        }
      }
    });
  }
  // Runs at least 3000 updates and then goes on until both violations have been seen, as a slow
  // scheduler might not let the threads run that early.
  for (int i = 0; i < 3000 || seen_a.load() == 0 || seen_b.load() == 0; ++i) {
    // Cycles through A, B and off: i = 3 publishes A, 4 publishes B and 5 turns validation off.
    v.Update(i % 3 == 0 ? &a : i % 3 == 1 ? &b : nullptr);
    // Caps the loop so that a violation that never shows up ends in a failed count below and not
    // in a hang.
    if (i > 200000) break;
  }
  stop.store(true);
  // The counters are read only after the joins, when no thread can still add to them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(seen_a.load(), 0);
  EXPECT_GT(seen_b.load(), 0);
}

}  // namespace
}  // namespace quorb::sidecar::validator
