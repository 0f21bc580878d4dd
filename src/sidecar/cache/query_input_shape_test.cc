// The query input is kept by the parsed document and the variables' shape
// (QueryInput, VariablesShape): a kept text is served to every request of
// that document whose variables have the same shape, whatever their values.
// That holds only while the extraction decides by the shape alone. These
// tests hold it to that: pairs of variables that differ in their scalars
// only (numbers written in other ways, strings with escapes, enum names,
// values out of a type's range) must give the same text, and the same
// success or failure, on the way the request path takes.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "gql/gqltypes/request.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/cache/query_cache.h"

namespace quorb::sidecar::cache {
namespace {

using libs::base::JsonValue;
namespace sanitizer = gql::query::query_sanitizer;

// Input objects with defaults inside defaults (injected into the variables),
// lists of lists (coerced from single values), enums and scalars of every
// kind.
constexpr std::string_view kShapeSchema = R"(
enum Color { RED GREEN }
input Inner { n: Int = 5 tags: [String] = ["a"] deeper: Inner ratio: Float color: Color }
input Outer { inner: Inner = {n: 1} list: [Inner] id: ID ids: [ID!] color: Color = RED }
type Query { f(o: Outer, l: [[Int]], s: String = "x", c: Color, m: [Outer]): Int g(i: Inner!): Int }
)";

// Operations whose variables are coerced, defaulted and injected, mixed
// with literal arguments that the extraction moves into variables.
constexpr std::string_view kShapeOperations[] = {
    R"(query Q($o: Outer, $l: [[Int]], $s: String = "d", $m: [Outer]) { f(o: $o, l: $l, s: $s, c: RED, m: $m) g(i: {n: 3}) })",
    R"(query($o: Outer = {id: "1"}) { f(o: $o) })",
    R"(query($x: Int, $i: Inner!) { g(i: {n: $x, tags: ["t"]}) a: g(i: $i) f(s: "lit") })",
};

// Variables in pairs: the same members, kinds and items, other scalars.
class ShapePairs {
 public:
  explicit ShapePairs(uint64_t seed) : rng_(seed) {}

  void Next(std::string& a, std::string& b) {
    static constexpr std::string_view kNames[] = {"o", "l", "s", "m", "x", "i", "undeclared"};
    a = "{";
    b = "{";
    const size_t n = Pick(4);
    for (size_t i = 0; i < n; ++i) {
      Both(i > 0 ? "," : "", a, b);
      Both("\"" + std::string(kNames[Pick(std::size(kNames))]) + "\":", a, b);
      Value(0, a, b);
    }
    Both("}", a, b);
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  static void Both(std::string_view text, std::string& a, std::string& b) {
    a += text;
    b += text;
  }

  void Value(int depth, std::string& a, std::string& b) {
    static constexpr std::string_view kNumbers[] = {"1",       "1.0", "1e0",  "-0",         "0",
                                                    "2147483648", "-7",  "3.25", "1.5e300", "12345678901234567890"};
    static constexpr std::string_view kStrings[] = {R"("a")", R"("\u0000")", R"("\ud800")", R"("é")",     R"("\"}")",
                                                    R"("")",  R"("RED")",    R"("BLUE")",   R"("[1]")", R"("{\"n\":1}")"};
    static constexpr std::string_view kMembers[] = {"inner", "list", "id",    "ids",   "n",
                                                    "tags",  "deeper", "ratio", "color", "unknown"};
    switch (depth > 3 ? 1 + Pick(4) : Pick(7)) {
      case 1:
        Both("null", a, b);
        return;
      case 2:
        a += Pick(2) ? "true" : "false";
        b += Pick(2) ? "true" : "false";
        return;
      case 3:
        a += kNumbers[Pick(std::size(kNumbers))];
        b += kNumbers[Pick(std::size(kNumbers))];
        return;
      case 4:
        a += kStrings[Pick(std::size(kStrings))];
        b += kStrings[Pick(std::size(kStrings))];
        return;
      case 5:
      case 6: {
        Both("[", a, b);
        const size_t n = Pick(3);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) Both(",", a, b);
          Value(depth + 1, a, b);
        }
        Both("]", a, b);
        return;
      }
      default: {
        Both("{", a, b);
        const size_t n = Pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) Both(",", a, b);
          Both("\"" + std::string(kMembers[Pick(std::size(kMembers))]) + "\":", a, b);
          Value(depth + 1, a, b);
        }
        Both("}", a, b);
        return;
      }
    }
  }

  std::mt19937_64 rng_;
};

// The query-input step's outcome for a parsed and printed operation, as the
// request path works it out: from the print itself where that gives the
// text, else by parsing the print.
std::string QueryInputOf(const pkg::ast::Document& operation, std::string_view printed,
                         const std::optional<JsonValue>& variables, const pkg::ast::Document& definition) {
  if (std::optional<std::string> text = sanitizer::ExtractedTextOfPrint(operation, printed, variables, definition)) {
    return "extracted " + *text;
  }
  sanitizer::ParsedAndExtracted got =
      sanitizer::ParseAndExtractVariables(printed, variables, definition, sanitizer::Variables::kChecked);
  return (got.Extracted ? "extracted " : "not extracted ") + got.Text;
}

TEST(QueryInputShape, VariablesOfOneShapeGiveOneQueryInput) {
  auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kShapeSchema);
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  const pkg::ast::Document& definition = *(*schema)->Def;
  gql::query::query_parser::QueryParser parser;
  struct Parsed {
    gql::query::query_parser::DocumentHandle document;
    std::string printed;
  };
  std::vector<Parsed> operations;
  for (std::string_view op : kShapeOperations) {
    gql::gqltypes::Request request;
    request.Query = std::string(op);
    auto parsed = parser.Parse(definition, request);
    ASSERT_TRUE(parsed.has_value()) << op;
    auto [printed, err] = pkg::astprinter::PrintString(parsed->Operation.get(), nullptr, {pkg::astprinter::WithSpace});
    ASSERT_FALSE(err) << op;
    operations.push_back({std::move(parsed->Operation), std::move(printed)});
  }

  ShapePairs pairs(20261216);
  std::string a, b, shape_a, shape_b;
  int compared = 0, extracted = 0, differing = 0;
  for (int round = 0; round < 4000 && differing < 5; ++round) {
    pairs.Next(a, b);
    auto parsed_a = libs::base::ParseJson(a);
    auto parsed_b = libs::base::ParseJson(b);
    ASSERT_TRUE(parsed_a && parsed_b) << a << "\n" << b;
    const std::optional<JsonValue> va(std::move(*parsed_a)), vb(std::move(*parsed_b));
    ASSERT_TRUE(VariablesShape(va, shape_a) && VariablesShape(vb, shape_b));
    ASSERT_EQ(shape_a, shape_b) << a << "\n" << b;
    for (const Parsed& op : operations) {
      const std::string got_a = QueryInputOf(*op.document, op.printed, va, definition);
      const std::string got_b = QueryInputOf(*op.document, op.printed, vb, definition);
      ++compared;
      if (got_a.starts_with("extracted ")) ++extracted;
      if (got_a != got_b) {
        ++differing;
        ADD_FAILURE() << op.printed << "\nwith " << a << "\n  " << got_a << "\nwith " << b << "\n  " << got_b;
      }
    }
  }
  // Most pairs run through, so that the texts are compared, not only the
  // failures.
  EXPECT_GT(extracted, compared / 2);
}

}  // namespace
}  // namespace quorb::sidecar::cache
