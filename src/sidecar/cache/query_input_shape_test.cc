// The query input is kept by the parsed document and the variables' shape
// (QueryInput, VariablesShape): a kept text is served to every request of
// that document whose variables have the same shape, whatever their values.
// That holds only while the extraction decides by the shape alone. These
// tests hold it to that: pairs of variables that differ in their scalars
// only (numbers written in other ways, strings with escapes, enum names,
// values out of a type's range) must give the same text, and the same
// success or failure, on the way the request path takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gql/gqltypes/request.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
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

// What both pair generators draw with: a seeded choice, and text written
// to both sides of a pair.
class PairWriter {
 protected:
  explicit PairWriter(uint64_t seed) : rng_(seed) {}
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  static void Both(std::string_view text, std::string& a, std::string& b) {
    a += text;
    b += text;
  }

  std::mt19937_64 rng_;
};

// Variables in pairs: the same members, kinds and items, other scalars.
class ShapePairs : PairWriter {
 public:
  explicit ShapePairs(uint64_t seed) : PairWriter(seed) {}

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

// Documents of one input shape (QueryInput::ShapeOf) give one query input:
// pairs of generated operations of one structure whose argument values
// are drawn twice, from literals of every kind (scalars, enums, null,
// lists, input objects, values holding variables, names the schema does
// not know), mostly alike in kind and often not. Wherever the two input
// shapes match, the texts (and whether extraction ran through) match for
// each variables JSON tried (or neither ran through: such an outcome is
// never kept); most pairs of one kind must match.
class OperationPairs : PairWriter {
 public:
  explicit OperationPairs(uint64_t seed) : PairWriter(seed) {}

  void Next(std::string& a, std::string& b) {
    a.clear();
    b.clear();
    same_kind_ = Pick(4) != 0;
    static constexpr std::string_view kHeads[] = {
        "", "query ", "query Q ", "query ($x: Int, $w: Outer = {id: \"3\"}) ", "query ($i: Inner = {n: 1}) ",
        "mutation "};
    const std::string_view head = kHeads[Pick(std::size(kHeads))];
    Both(head, a, b);
    Both("{ ", a, b);
    const size_t n = 1 + Pick(3);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) Both(" ", a, b);
      if (Pick(4) == 0) Both(Pick(2) ? "p: " : "q: ", a, b);
      if (head == "mutation ") {
        Both("set", a, b);
        Arguments({"o", "s"}, a, b);
        continue;
      }
      switch (Pick(3)) {
        case 0:
          Both("f", a, b);
          Arguments({"o", "l", "s", "c", "m", "z"}, a, b);
          break;
        case 1:
          Both("g", a, b);
          Arguments({"i", "z"}, a, b);
          break;
        default:
          Both("f", a, b);
          break;
      }
    }
    Both(" }", a, b);
  }

 private:
  void Arguments(std::vector<std::string_view> names, std::string& a, std::string& b) {
    std::shuffle(names.begin(), names.end(), rng_);
    const size_t n = Pick(names.size() + 1);
    if (n == 0) return;
    Both("(", a, b);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) Both(", ", a, b);
      Both(std::string(names[i]) + ": ", a, b);
      Value(0, a, b);
    }
    Both(")", a, b);
  }

  // One value in each text: of one structure, or, now and then, anything.
  void Value(int depth, std::string& a, std::string& b) {
    static constexpr std::string_view kScalars[] = {
        "1",   "-2",  "3.5", "1e3", "\"a\"", "\"} q: f\"", "\"\"", "null", "true", "false", "RED", "GREEN", "BLUE",
        "$x", "$w", "$i", "[]",  "{}"};
    static constexpr std::string_view kMembers[] = {"inner", "list", "id", "ids", "n", "tags", "color", "zz"};
    const size_t kind = depth > 2 ? 0 : Pick(5);
    if (kind == 0 || kind == 1) {
      // A scalar each, or the same variable.
      const std::string_view x = kScalars[Pick(std::size(kScalars))];
      const std::string_view y =
          same_kind_ && !x.starts_with('$') ? kScalars[Pick(7)] : kScalars[Pick(std::size(kScalars))];
      a += x;
      b += x.starts_with('$') && same_kind_ ? x : y;
      return;
    }
    if (!same_kind_ && Pick(3) == 0) {
      // Different kinds.
      std::string other_a, other_b;
      Value(depth + 1, a, other_b);
      Value(depth + 1, other_a, b);
      return;
    }
    if (kind == 2 || kind == 3) {
      Both("[", a, b);
      const size_t n = Pick(3);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) Both(", ", a, b);
        Value(depth + 1, a, b);
      }
      Both("]", a, b);
      return;
    }
    Both("{", a, b);
    const size_t n = Pick(3);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) Both(", ", a, b);
      Both(std::string(kMembers[Pick(std::size(kMembers))]) + ": ", a, b);
      Value(depth + 1, a, b);
    }
    Both("}", a, b);
  }

  bool same_kind_ = true;
};

// The query-input step's outcome for a document printed with its plan, as
// the request path works it out.
std::string QueryInputOfPlan(const sanitizer::PrintedWithPlan& p, const pkg::ast::Document& operation,
                             const std::optional<JsonValue>& variables, const pkg::ast::Document& definition) {
  if (std::optional<std::string> text =
          sanitizer::ExtractedTextOfPlan(p.plan, operation, p.printed, variables, definition)) {
    return "extracted " + *text;
  }
  sanitizer::ParsedAndExtracted got =
      sanitizer::ParseAndExtractVariables(p.printed, variables, definition, sanitizer::Variables::kChecked);
  return (got.Extracted ? "extracted " : "not extracted ") + got.Text;
}

TEST(QueryInputShape, DocumentsOfOneInputShapeGiveOneQueryInput) {
  auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(
      std::string(kShapeSchema) + "type Mutation { set(o: Outer, s: String): Int }");
  ASSERT_TRUE(schema.has_value()) << schema.error().Text();
  const pkg::ast::Document& definition = *(*schema)->Def;
  gql::query::query_parser::QueryParser parser;
  std::vector<std::optional<JsonValue>> variables = {std::nullopt};
  for (std::string_view json : {R"({})", R"({"x":1})", R"({"x":[1],"w":{"inner":{}}})", R"({"i":null,"w":1})",
                                R"({"i":{"tags":"t"}})"}) {
    auto parsed = libs::base::ParseJson(json);
    ASSERT_TRUE(parsed.has_value()) << json;
    variables.emplace_back(std::move(*parsed));
  }
  // A document as the request path keeps it: parsed, printed with its plan.
  struct Kept {
    gql::query::query_parser::DocumentHandle document;
    std::optional<sanitizer::PrintedWithPlan> printed;
    std::string shape;
  };
  const auto keep = [&](const std::string& query) {
    Kept k;
    gql::gqltypes::Request request;
    request.Query = query;
    auto parsed = parser.Parse(definition, request);
    if (!parsed.has_value()) return k;
    k.document = std::move(parsed->Operation);
    k.printed = sanitizer::PrintWithPlan(*k.document, definition);
    if (k.printed && QueryInput::Shaped(k.printed->plan)) {
      QueryInput::ShapeOf(k.printed->printed, k.printed->plan, k.shape);
    }
    return k;
  };

  OperationPairs pairs(20261217);
  std::string a, b;
  int shaped = 0, same = 0, compared = 0, extracted = 0, differing = 0;
  for (int round = 0; round < 4000 && differing < 5; ++round) {
    pairs.Next(a, b);
    const Kept ka = keep(a);
    const Kept kb = keep(b);
    if (ka.shape.empty() || kb.shape.empty()) continue;
    ++shaped;
    if (ka.shape != kb.shape) continue;
    ++same;
    for (const std::optional<JsonValue>& v : variables) {
      const std::string got_a = QueryInputOfPlan(*ka.printed, *ka.document, v, definition);
      const std::string got_b = QueryInputOfPlan(*kb.printed, *kb.document, v, definition);
      ++compared;
      // A text whose extraction did not run through is never kept: only
      // that it did not is compared.
      const bool ran_a = got_a.starts_with("extracted ");
      const bool ran_b = got_b.starts_with("extracted ");
      if (ran_a) ++extracted;
      if (ran_a != ran_b || (ran_a && got_a != got_b)) {
        ++differing;
        const std::string json = v ? libs::base::MarshalJson(*v).value_or("?") : std::string("none");
        ADD_FAILURE() << a << "\n" << b << "\nwith " << json << "\n  "
                      << got_a << "\n  " << got_b;
      }
    }
  }
  // Most documents have a plan of one operation, most pairs drawn alike
  // share their input shape, and most texts compared ran through.
  EXPECT_GT(shaped, 2000);
  EXPECT_GT(same, shaped / 3);
  EXPECT_GT(extracted, compared / 2);
}

}  // namespace
}  // namespace quorb::sidecar::cache
