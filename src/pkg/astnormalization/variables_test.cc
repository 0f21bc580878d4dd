/*
 * Tests variable extraction, which moves literals and variable defaults out of a GraphQL operation
 * into its variables JSON, together with the internal helpers behind it. The helper tests run
 * FirstVariableDefinitions, NameGenerator, VariablesJson, SortNames and ScanValue against a slow,
 * plain computation of the same answer, over generated or tabled input. The end-to-end tests send
 * a query and variables text through Extract, then compare the printed document, the rewritten
 * variables and the report with tables. The last test runs the extraction as an option of the
 * normalizer. Random input comes from generators with fixed seeds, so a failure repeats on the
 * next run.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "libs/base/json_writer.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/extraction.h"
#include "pkg/astnormalization/test_util.h"

namespace quorb::pkg::astnormalization {
namespace {

using testutil::Canonical;
using testutil::kSchema;

// What one extraction leaves behind: the document printed after the rewrite, the variables text
// after it, and the errors of the extraction itself. Parse errors do not land in report; Extract
// checks those on its own.
struct Extracted {
  std::string printed;
  std::string variables;
  operationreport::Report report;
};

// Parses the schema and the query afresh on every call, so no document state passes from one case
// to the next. A parse error is recorded with EXPECT and the run goes on, so look at the first
// failure of a case before the later ones.
Extracted Extract(std::string_view query, std::string_view variables) {
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(kSchema);
  EXPECT_FALSE(schema_report.HasErrors()) << schema_report.Error();
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  EXPECT_FALSE(report.HasErrors()) << report.Error() << "\n" << query;
  // The extraction reads the variables from the document's input and writes them back there, so
  // they must be in place before ExtractVariables runs and are read again from the same field
  // afterwards.
  doc.Input.Variables = std::string(variables);
  Extracted out;
  // The extraction gets a fresh report, which lets callers demand an exact number of errors.
  ExtractVariables(&doc, &schema, &out.report);
  out.printed = astprinter::PrintString(&doc, nullptr).first;
  out.variables = doc.Input.Variables;
  return out;
}

TEST(FirstVariableDefinitionsTest, FindsTheFirstDefinitionOfEachName) {
  // Operations of 0 to 40 definitions (searched, and indexed past
  // kSearched) over few names, so that names repeat, and over distinct
  // names; operations of one document asked in turn, so that the index
  // follows the operation. Asked by name, and by each definition for the
  // first of its name.
  std::string query;
  for (int count = 0; count <= 40; ++count) {
    for (int op = 0; op < 3; ++op) {
      query += "query Q" + std::to_string(count) + "_" + std::to_string(op);
      for (int i = 0; i < count; ++i) {
        // 7 shares no factor with 9 or 41. For op 0 the names run 0, 7, 5, 3, 1, 8, 6, 4, 2 and
        // then start over, so the tenth definition is the first repeat. For op 2 up to 40
        // definitions stay distinct modulo 41.
        const int name = op < 2 ? (i * 7 + op) % 9 : (i * 7) % 41;
        query += (i == 0 ? "(" : ", ") + std::string("$v") + std::to_string(name) + ": Int";
      }
      // An operation with no definitions gets no parentheses at all, which covers the case where
      // HasVariableDefinitions is false.
      query += count > 0 ? ") { a }\n" : " { a }\n";
    }
  }
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  // A single instance serves all operations and both rounds. An index kept from the previous
  // operation would give refs of the wrong list, and the second round checks the step from the
  // last operation back to the first.
  internal::FirstVariableDefinitions first;
  for (int round = 0; round < 2; ++round) {
    for (int32_t operation = 0; operation < static_cast<int32_t>(doc.OperationDefinitions.size()); ++operation) {
      const ast::OperationDefinition& op = doc.OperationDefinitions[operation];
      // The refs are read only if the operation has definitions; otherwise the list is empty and
      // each lookup must give -1.
      const std::span<const int32_t> list =
          op.HasVariableDefinitions ? doc.Refs.View(op.VariableDefinitions.Refs) : std::span<const int32_t>();
      // The first two operations of each count use v0 to v8, so v9 and v10 are misses there. In
      // the third, v9 first appears at i = 13 (91 % 41) and v10 at i = 19 (133 % 41).
      for (int k = 0; k < 11; ++k) {
        const std::string name = "v" + std::to_string(k);
        int32_t want = -1;
        for (const int32_t v : list) {
          if (doc.VariableDefinitionNameBytes(v) == name) {
            want = v;
            break;
          }
        }
        EXPECT_EQ(first.Find(doc, operation, name), want) << "operation " << operation << " " << name;
      }
      for (const int32_t v : list) {
        // The search for the expected definition finds at least v itself, so the iterator can be
        // dereferenced without a check against the end.
        const auto same = [&](int32_t w) { return doc.VariableDefinitionNameBytes(w) == doc.VariableDefinitionNameBytes(v); };
        EXPECT_EQ(first.FirstOfName(doc, operation, v), *std::find_if(list.begin(), list.end(), same))
            << "operation " << operation << " definition " << v;
      }
    }
  }
}

TEST(FirstVariableDefinitionsTest, TheIndexHoldsNoCopyOfTheNames) {
  // An operation of many definitions (each name twice): the index holds a
  // few bytes a definition and reads the names from the document, not a
  // copy of each name with a node of its own.
  constexpr int kNames = 25000;
  std::string query = "query Q(";
  // The names go once through v0 to v24999 and then through the same again, so the first
  // definition of v777 is list[777] and its repeat is list[25777]. Blanks are enough between
  // definitions, as GraphQL ignores commas.
  for (int i = 0; i < 2 * kNames; ++i) query += "$v" + std::to_string(i % kNames) + ": Int ";
  query += ") { a }";
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  const std::span<const int32_t> list = doc.Refs.View(doc.OperationDefinitions[0].VariableDefinitions.Refs);
  ASSERT_EQ(list.size(), size_t{2 * kNames});
  // Adds the bytes in use in malloc's arenas to those in blocks mapped on their own. Large
  // allocations can land in either place, so one number alone could miss the index.
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = in_use();
  internal::FirstVariableDefinitions first;
  // The first lookup lies between the two measurements, so whatever it allocates and keeps is
  // counted in held.
  EXPECT_EQ(first.Find(doc, 0, "v0"), list[0]);
  const int64_t held = in_use() - before;
  // These names lie in the first half of the list, so a lookup that returned the repeat would be
  // off by 25000 entries.
  for (const int i : {1, 777, kNames - 1}) {
    EXPECT_EQ(first.Find(doc, 0, "v" + std::to_string(i)), list[i]) << i;
  }
  EXPECT_EQ(first.Find(doc, 0, "v" + std::to_string(kNames)), -1);
  // The limit is 24 bytes for each of the 50000 definitions, 1200000 bytes in total. The document
  // was parsed before the first measurement and does not count.
  EXPECT_LT(held, int64_t{24} * 2 * kNames) << "bytes held by the index: " << held;
}

TEST(NameGeneratorTest, SkipsExactlyTheOperationsOwnNames) {
  // Against the candidates written out and compared with each name: the
  // operations' names hold candidates of every length met, names that look
  // like them ("ab", "A", "a1", "_a"), repeats and unsorted orders, and two
  // operations asked in turn.
  const std::vector<std::vector<std::string>> names = {
      {},
      {"a"},
      {"b", "a", "c"},
      {"zz", "aa", "ab", "A", "a1", "aa", "_a", "bbb", "z"},
      {"d", "dd", "ddd", "dddd", "e", "ee", "x", "yy"},
  };
  std::string query;
  for (size_t i = 0; i < names.size(); ++i) {
    query += "query Q" + std::to_string(i);
    // The names are written just as listed, repeats included; the parser takes an operation that
    // defines $aa twice.
    for (size_t j = 0; j < names[i].size(); ++j) query += (j == 0 ? "($" : ", $") + names[i][j] + ": Int";
    query += names[i].empty() ? " { a }\n" : ") { a }\n";
  }
  auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  internal::NameGenerator generator;
  generator.Begin(uint64_t{1} << 20);
  // The wanted list starts again at the first free candidate whenever an operation's turn comes,
  // so the second round shows that names taken for other operations, or in the earlier round, do
  // not carry over.
  for (int round = 0; round < 2; ++round) {
    for (int32_t op = 0; op < static_cast<int32_t>(names.size()); ++op) {
      std::vector<std::string> want;
      // Collects 120 free names, which takes k past 104 and so reaches candidates of five letters.
      for (uint64_t k = 0; want.size() < 120; ++k) {
        // A candidate is one letter repeated: k = 0 gives a, 25 gives z, 26 gives aa, 27 gives bb
        // and 52 gives aaa. So ab can't be a candidate, while zz, aa, z and bbb in the fourth list
        // must be skipped.
        const std::string candidate(static_cast<size_t>(k / 26 + 1), static_cast<char>('a' + k % 26));
        if (std::find(names[op].begin(), names[op].end(), candidate) == names[op].end()) want.push_back(candidate);
      }
      for (const std::string& name : want) {
        // Peek must not move on by itself: two calls in a row give the same name, and it is Commit
        // that takes the name and lets the next Peek show another.
        EXPECT_EQ(generator.Peek(doc, op), name) << "operation " << op;
        EXPECT_EQ(generator.Peek(doc, op), name) << "operation " << op << ": the same until taken";
        ASSERT_FALSE(generator.Commit());
      }
    }
  }
}

TEST(VariablesJsonTest, ADecodedObjectReadsAsTheTextItsWriterWrites) {
  // Members read, set and written from the decoded object against the same
  // from its text: strings that the writer escapes, nesting, numbers of
  // both kinds, and objects that cannot be written (a NaN or an infinity at
  // any depth), which read as no variables at all.
  using libs::base::JsonValue;
  // Wraps a member list as a JsonValue, so that nested objects in the table below stay short.
  const auto object = [](std::initializer_list<std::pair<const std::string, JsonValue>> members) {
    return JsonValue(JsonValue::Object(members));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through
  // floating point would show as a changed digit. The last two objects have a member that could be
  // written beside one that could not; the whole object must then read as empty.
  const std::vector<JsonValue> objects = {
      object({}),
      object({{"a", JsonValue(1)}, {"b", JsonValue("x<y>&\"\n\u00e9")}, {"c", JsonValue()}}),
      object({{"zz", JsonValue(1.5)},
              {"a", JsonValue(JsonValue::Array{JsonValue(true), object({{"k", JsonValue(-0.25)}})})},
              {"f", object({{"to", JsonValue(int64_t{9007199254740993})}, {"", JsonValue("e")}})}}),
      object({{"a", JsonValue(1)}, {"b", JsonValue(nan)}}),
      object({{"a", JsonValue(1)}, {"b", JsonValue(JsonValue::Array{object({{"c", JsonValue(inf)}})})}}),
  };
  // g is in none of the objects, and a is asked again at the end so that a repeated lookup must
  // give the same answer as the first.
  const std::vector<std::string> names = {"a", "b", "c", "zz", "f", "g", "a"};
  for (const JsonValue& value : objects) {
    // Marshalling fails for a NaN or an infinity, and the empty text then stands in for the
    // object. That makes the text side the model for how the decoded side must behave.
    const std::string text = libs::base::MarshalJson(value).value_or("");
    internal::VariablesJson from_text;
    internal::VariablesJson decoded;
    from_text.Load(text);
    decoded.Load(&value.AsObject());
    // An object that cannot be written does not count as a failed load; it reads as holding
    // nothing and still takes new members.
    EXPECT_FALSE(decoded.LoadFailed());
    for (const std::string& name : names) {
      const std::optional<std::string_view> want = from_text.Get(name);
      const std::optional<std::string_view> got = decoded.Get(name);
      ASSERT_EQ(got.has_value(), want.has_value()) << text << ": " << name;
      if (want) {
        EXPECT_EQ(*got, *want) << text << ": " << name;
      }
    }
    // Reading members must not mark the variables as changed.
    EXPECT_EQ(decoded.Changed(), false);
    // Covers replacing and adding: g is new for each object, while a and b replace a member where
    // the object has one.
    for (const std::string_view name : {"b", "g", "a"}) {
      // Set takes raw text and does not parse it: [g] is not valid JSON, yet it is stored and read
      // back as given.
      const std::string raw = "[" + std::string(name) + "]";
      ASSERT_FALSE(from_text.Set(name, raw));
      ASSERT_FALSE(decoded.Set(name, raw));
    }
    // Compares the whole output, so the order of members and the escaping must agree as well as
    // the values.
    EXPECT_EQ(decoded.Write(), from_text.Write()) << text;
    EXPECT_EQ(*decoded.Get("g"), "[g]");
    decoded.Trim();
  }
}

TEST(VariablesJsonTest, HoldsNoneWhenNoNameIsFound) {
  // The extraction skips coercion and the input fields' defaults while the
  // variables hold nothing: HoldsNone must be false wherever some name is
  // found, whatever was loaded or set.
  using libs::base::JsonValue;
  // The cases load pointers to the objects inside these values, through lambdas that capture by
  // reference, so the values must outlive the loop over the cases.
  const JsonValue empty(JsonValue::Object{});
  const JsonValue one(JsonValue::Object{{"a", JsonValue(1)}});
  const JsonValue nan(JsonValue::Object{{"a", JsonValue(std::numeric_limits<double>::quiet_NaN())}});
  // A label for failure messages, the load to run on a fresh VariablesJson, and whether nothing
  // may be found afterwards.
  struct Case {
    const char* loaded;
    std::function<void(internal::VariablesJson&)> load;
    bool holds_none;
  };
  const Case cases[] = {
      {"empty text", [](internal::VariablesJson& v) { v.Load(std::string_view()); }, true},
      {"null", [](internal::VariablesJson& v) { v.Load(std::string_view(" null ")); }, true},
      {"{}", [](internal::VariablesJson& v) { v.Load(std::string_view("{}")); }, true},
      {"a list", [](internal::VariablesJson& v) { v.Load(std::string_view("[1]")); }, true},
      {"broken object", [](internal::VariablesJson& v) { v.Load(std::string_view(R"({"a":)")); }, true},
      {"a member", [](internal::VariablesJson& v) { v.Load(std::string_view(R"({"a":1})")); }, false},
      {"no object", [](internal::VariablesJson& v) { v.Load(nullptr); }, true},
      {"empty object", [&](internal::VariablesJson& v) { v.Load(&empty.AsObject()); }, true},
      {"an unwritable object", [&](internal::VariablesJson& v) { v.Load(&nan.AsObject()); }, true},
      {"a decoded member", [&](internal::VariablesJson& v) { v.Load(&one.AsObject()); }, false},
  };
  for (const Case& c : cases) {
    internal::VariablesJson vars;
    c.load(vars);
    EXPECT_EQ(vars.HoldsNone(), c.holds_none) << c.loaded;
    // Member a is the one name the loaded inputs can hold, so finding it must be the exact
    // opposite of holds_none.
    EXPECT_EQ(vars.Get("a").has_value(), !c.holds_none) << c.loaded;
    EXPECT_FALSE(vars.Get("b").has_value()) << c.loaded;
    // A member set makes the name found, unless the load failed (then
    // setting fails too).
    const bool set = !vars.Set("b", "2");
    EXPECT_EQ(vars.Get("b").has_value(), set) << c.loaded;
    // After a successful set the answer must be false whatever was loaded. After a failed one the
    // earlier answer stands.
    EXPECT_EQ(vars.HoldsNone(), !set && c.holds_none) << c.loaded;
    vars.Trim();
  }
}

TEST(SortNamesTest, SortsAsStdSortDoes) {
  // Lists below and above the size where keys are used, of names that
  // share their first eight bytes or less, are prefixes of each other,
  // repeat, or hold bytes at both ends of the range (0x00, 0x7F, 0x80,
  // 0xFF): sorted, they read as std::sort's result.
  std::mt19937 rng(7);
  // The NUL byte is appended on its own, because a string built from a literal would end at it.
  const std::string bytes = std::string("aAz_09") + '\0' + '\x7f' + '\x80' + '\xff';
  std::vector<std::string> pool;
  const std::string base = "v1234567abc";
  // Starts the pool with the 12 prefixes of base, from the empty string to all 11 characters, so
  // names that differ only past the eighth byte are common.
  for (size_t length = 0; length <= base.size(); ++length) pool.push_back(base.substr(0, length));
  for (int i = 0; i < 300; ++i) {
    // Builds on a name already in the pool, generated ones included. A name longer than 10 bytes
    // is cut to between 0 and 10, then 0 to 5 bytes are added, so generated names stay within 15
    // bytes.
    std::string name = pool[rng() % pool.size()];
    if (name.size() > 10) name.resize(rng() % 11);
    for (size_t k = rng() % 6; k > 0; --k) name += bytes[rng() % bytes.size()];
    pool.push_back(name);
  }
  for (const size_t count : {0, 1, 2, 31, 32, 33, 100, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string_view> names;
      // The views point into the pool's strings, so the pool must not grow from here on. It holds
      // 312 names, so a list of 1000 is sure to have repeats.
      for (size_t i = 0; i < count; ++i) names.push_back(pool[rng() % pool.size()]);
      std::vector<std::string_view> want = names;
      // string_view compares bytes as unsigned values, so 0x80 and 0xFF sort after 0x7F; SortNames
      // has to follow the same order.
      std::sort(want.begin(), want.end());
      internal::SortNames(names);
      ASSERT_EQ(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>(want.begin(), want.end()))
          << count;
    }
  }
}

// The list and object levels of a value, walked whole.
int Levels(const ast::Document& doc, const ast::Value& value) {
  // An empty list or object still counts as one level, since one is added after the loop. For [[1]
  // 2] the inner list gives 1, the plain 2 gives 0, and the result is 2.
  int deepest = 0;
  if (value.Kind == ast::ValueKindList) {
    for (const int32_t i : doc.Refs.View(doc.ListValues[value.Ref].Refs)) {
      deepest = std::max(deepest, Levels(doc, doc.Values[i]));
    }
  } else if (value.Kind == ast::ValueKindObject) {
    for (const int32_t f : doc.Refs.View(doc.ObjectValues[value.Ref].Refs)) {
      deepest = std::max(deepest, Levels(doc, doc.ObjectFields[f].Value));
    }
  } else {
    return 0;
  }
  return deepest + 1;
}

TEST(ScanValueTest, OneWalkAnswersAsTheSeparateOnes) {
  // Generated values of every kind, lists and objects inside each other a
  // few levels and up to thirty deep, numbers JSON does not take (007, 1.,
  // 01.5) at any depth, variables at any depth: within the bound, the scan's
  // facts are the separate walks' answers; its levels stop just past the
  // bound.
  std::mt19937 rng(11);
  // Held in a std::function so that the lambda can call itself for items and fields.
  const std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 30 only the ten leaf cases can be drawn, which ends the recursion. Above that, 4
    // draws of 14 make a list or an object with 1.5 children on average, so a value has under one
    // child on average and stays small.
    switch (rng() % (depth > 30 ? 10 : 14)) {
      case 0:
        return "1";
      case 1:
        return "007";
      case 2:
        return "-2.5";
      case 3:
        return "1.";
      case 4:
        return "01.5";
      case 5:
        return "\"s\"";
      case 6:
        return "true";
      case 7:
        return "null";
      case 8:
        return "RED";
      case 9:
        return "$v";
      case 10:
      case 11: {
        std::string out = "[";
        for (size_t n = rng() % 4; n > 0; --n) out += value(depth + 1) + " ";
        return out + "]";
      }
      default: {
        std::string out = "{";
        // Counting down gives the fields distinct names, such as f3, f2, f1, within one object.
        for (size_t n = rng() % 4; n > 0; --n) out += "f" + std::to_string(n) + ": " + value(depth + 1) + " ";
        return out + "}";
      }
    }
  };
  size_t variables = 0, renderable = 0, past = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = value(0);
    // Random values seldom get deep by themselves, so one in ten is wrapped in up to 29 further
    // lists.
    if (i % 10 == 0) {
      // One long chain, with a leaf at its end.
      const size_t levels = rng() % 30;
      text = std::string(levels, '[') + text + std::string(levels, ']');
    }
    const std::string query = "{ f(a: " + text + ") }";
    auto [doc, report] = astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(report.HasErrors()) << report.Error() << "\n" << query;
    // The query has a single field, f, with a single argument, so field 0 and its first argument
    // lead to the generated value.
    const ast::Value v = doc.ArgumentValue(doc.FieldArguments(0)[0]);
    const int levels = Levels(doc, v);
    // No value here passes 96: generation gives at most 31 levels and the wrapping 29 more. So the
    // full comparison below runs at least once for each value.
    for (const int bound : {0, 1, 2, 3, 7, 96}) {
      SCOPED_TRACE(testing::Message() << query << " bound " << bound);
      const internal::ValueFacts facts = internal::ScanValue(doc, v, bound);
      // A value of 5 levels gives 4 under bound 3, which tells the caller that the bound was
      // passed, and 5 under bound 7.
      ASSERT_EQ(facts.nesting, std::min(levels, bound + 1));
      // Past the bound the walk has stopped early, so its other facts may not cover the whole
      // value and are not compared.
      if (levels > bound) {
        ++past;
        continue;
      }
      ASSERT_EQ(facts.variables, doc.ValueContainsVariable(v));
      ASSERT_EQ(facts.renderable, internal::Renderable(doc, v));
      variables += facts.variables ? 1 : 0;
      renderable += facts.renderable ? 1 : 0;
    }
  }
  // Each answer is met both ways, and the bound is passed often.
  EXPECT_GT(variables, 1000u);
  EXPECT_GT(renderable, 1000u);
  EXPECT_GT(past, 1000u);
}

TEST(ExtractVariablesTest, LargeVariablesLeaveNoBufferOnTheThread) {
  // The walk's state is kept per thread; a large variables text is not.
  const std::string query = "query { user(id: 1) { n } }";
  // One string member of 8 MiB, far above the 1 MiB of growth tolerated below.
  const std::string variables = R"({"v":")" + std::string(size_t{8} << 20, 'x') + R"("})";
  // A first small run allocates what the thread keeps for good, so that it is part of the starting
  // measurement and not taken for a leak.
  Extract(query, "{}");
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = in_use();
  {
    // The result holds the large text itself, so it lives in an inner scope and is freed before
    // memory is measured again.
    Extracted out = Extract(query, variables);
    EXPECT_FALSE(out.report.HasErrors()) << out.report.Error();
    // The new members go in before the closing brace, so the text grows by exactly their length,
    // comma included.
    EXPECT_EQ(out.variables.size(), variables.size() + std::string(R"(,"a":10,"b":1)").size());
  }
  EXPECT_LT(in_use() - before, int64_t{1} << 20);
  // A small extraction after the large one must show no trace of the earlier text.
  EXPECT_EQ(Extract(query, R"({"v":"7"})").variables, R"({"v":"7","a":10,"b":1})");
}

// In the first case $a holds 10, the default of the omitted limit, and $b the literal id. Equal
// literals get a variable each: limit: 1 and a: 1 become $a and $b. A filter without variables
// moves out whole, one with a variable inside is split around it, and names the operation already
// defines are passed over. A variable's own default moves to the JSON unless a value, null
// included, is given there.
TEST(ExtractVariablesTest, LiteralsAndDefaults) {
  const struct {
    std::string query;
    std::string variables;
    std::string want;
    std::string want_variables;
  } cases[] = {
      {"query { user(id: 1) { n } }", "", "query($a: Int, $b: ID!) { user(id: $b, limit: $a) { n } }",
       R"({"a":10,"b":1})"},
      // Variables, directive arguments and fragment fields keep their values;
      // fragment fields get no defaults.
      {"query($v: ID!) { user(id: $v, limit: 2) @d(x: 1) { n } }", R"({"v":"7"})",
       "query($v: ID!, $a: Int) { user(id: $v, limit: $a) @d(x: 1) { n } }", R"({"v":"7","a":2})"},
      {"query { ...F } fragment F on Query { user(id: 1) { n } }", "",
       "query { ...F } fragment F on Query { user(id: 1) { n } }", ""},
      {"query($x: ID!) { user(id: $x, ids: [1, $x]) { n } }", "",
       "query($x: ID!, $a: Int, $b: ID!) { user(id: $x, ids: [$b, $x], limit: $a) { n } }", R"({"a":10,"b":1})"},
      {"query($x: ID!, $v: [Int]) { user(id: $x, limit: 1, filter: {a: 1, b: $v}) { n } }", "",
       "query($x: ID!, $v: [Int], $a: Int, $b: Int) { user(id: $x, limit: $a, filter: {a: $b, b: $v}) { n } }",
       R"({"a":1,"b":1})"},
      {"query($x: ID!) { user(id: $x, limit: 2, filter: {a: 1, inner: {x: 2, y: \"s\"}}) { n } }", "",
       "query($x: ID!, $a: Int, $b: Filter) { user(id: $x, limit: $a, filter: $b) { n } }",
       R"({"a":2,"b":{"a":1,"inner":{"x":2,"y":"s"}}})"},
      {"query($l: Int = 5) { user(id: $x, limit: $l) { n } }", "{}",
       "query($l: Int) { user(id: $x, limit: $l) { n } }", R"({"l":5})"},
      {"query($l: Int = 5) { user(id: $x, limit: $l) { n } }", R"({"l":7})",
       "query($l: Int) { user(id: $x, limit: $l) { n } }", R"({"l":7})"},
      {"query($l: Int = 5) { user(id: $x, limit: $l) { n } }", R"({"l":null})",
       "query($l: Int) { user(id: $x, limit: $l) { n } }", R"({"l":null})"},
      {"query($i: ID = 1) { user(id: $i, ids: [$i]) { n } }", "",
       "query($i: ID!, $a: Int) { user(id: $i, ids: [$i], limit: $a) { n } }", R"({"i":1,"a":10})"},
      {"query($a: Int, $b: ID!) { user(id: $b) { n } f(x: [{y: 1}], y: 2) }", "",
       "query($a: Int, $b: ID!, $c: Int, $d: [In], $e: Int) { user(id: $b, limit: $c) { n } f(x: $d, y: $e) }",
       R"({"c":10,"d":[{"y":1}],"e":2})"},
      // Numbers that are no JSON numbers stay in place.
      {"query($x: ID!) { user(id: $x, limit: 007) { n } }", "", "query($x: ID!) { user(id: $x, limit: 007) { n } }",
       ""},
      // Keys may hold dots.
      {"query($v: ID!) { user(id: $v, limit: 3) { n } }", R"({"v.w":1,"v":"2"})",
       "query($v: ID!, $a: Int) { user(id: $v, limit: $a) { n } }", R"({"v.w":1,"v":"2","a":3})"},
  };
  for (const auto& c : cases) {
    const Extracted e = Extract(c.query, c.variables);
    EXPECT_FALSE(e.report.HasErrors()) << e.report.Error() << "\n" << c.query;
    EXPECT_EQ(e.printed, Canonical(c.want)) << c.query;
    // Compared byte for byte, so member order counts: given members come first, new ones follow in
    // the order they were named. Where nothing was extracted, an empty text stays empty and does
    // not turn into {}.
    EXPECT_EQ(e.variables, c.want_variables) << c.query;
  }
}

TEST(ExtractVariablesTest, NamesAfterZ) {
  std::string query = "{";
  // Each field has its own alias and its number as the literal, so the value in the JSON tells
  // which name it got: 0 to 25 take a to z, 26 takes aa and 27 takes bb.
  for (int i = 0; i < 28; ++i) query += " x" + std::to_string(i) + ": c(k: " + std::to_string(i) + ") { x }";
  query += " }";
  const Extracted e = Extract(query, "");
  ASSERT_FALSE(e.report.HasErrors()) << e.report.Error();
  EXPECT_NE(e.printed.find("$z: Int, $aa: Int, $bb: Int"), std::string::npos) << e.printed;
  EXPECT_NE(e.variables.find(R"("aa":26,"bb":27)"), std::string::npos) << e.variables;
}

TEST(ExtractVariablesTest, GeneratedNamesAreBounded) {
  std::string query = "{";
  // Names get one letter longer every 26 literals, so 12000 of them would need about 2.8 million
  // characters in total, and the extraction must stop with an error instead.
  for (int i = 0; i < 12000; ++i) query += " x" + std::to_string(i) + ": c(k: 1) { x }";
  query += " }";
  const Extracted e = Extract(query, "");
  ASSERT_EQ(e.report.InternalErrors.size(), 1u) << e.report.Error();
  // rfind with position 0 tests for a prefix, which leaves the limit in the message free to
  // change.
  EXPECT_EQ(e.report.InternalErrors[0].Text().rfind("variable extraction: generated variable names exceed ", 0), 0u)
      << e.report.InternalErrors[0].Text();
}

TEST(ExtractVariablesTest, EditOfANonObjectFails) {
  // [1] is valid JSON but no object, so the value of limit can't be added as a member and the edit
  // fails with one error.
  const Extracted e = Extract("query($x: ID!) { user(id: $x, limit: 1) { n } }", "[1]");
  ASSERT_EQ(e.report.InternalErrors.size(), 1u) << e.report.Error();
  EXPECT_EQ(e.report.InternalErrors[0].Text(), "value at key path is not a container of the needed kind");
}

TEST(ExtractVariablesTest, CoercionAndInjection) {
  const struct {
    std::string definitions;
    std::string variables;
    std::string want_variables;
  } cases[] = {
      {"$v: [Int]", R"({"v":5})", R"({"v":[5]})"},
      {"$v: [Int]", R"({"v":null})", R"({"v":null})"},
      {"$v: [Int]", R"({"v":[5]})", R"({"v":[5]})"},
      {"$v: [Int]", R"({})", R"({})"},
      {"$v: [[Int]]!", R"({"v":5})", R"({"v":[[5]]})"},
      {"$v: [[Int]]!", R"({"v":[5, [6]]})", R"({"v":[[5], [6]]})"},
      {"$s: [String]", R"({"s":"a\"b\\n\u0041"})", R"({"s":["a\"b\\n\u0041"]})"},
      {"$f: Filter", R"({"f":{"ids":7}})", R"({"f":{"ids":[7]}})"},
      {"$f: Filter", R"({"f":{"inner":{}}})", R"({"f":{"inner":{"x":3}}})"},
      {"$f: Filter", R"({"f":{"inner":{"x":9}}})", R"({"f":{"inner":{"x":9}}})"},
      {"$f: Filter", R"({"f":{"tags":"t","a.b":{"x":1}}})", R"({"f":{"tags":[["t"]],"a.b":{"x":1}}})"},
      {"$fs: [Filter]", R"({"fs":[{"inner":{}},null,{"inner":{}}]})",
       R"({"fs":[{"inner":{"x":3}},null,{"inner":{"x":3}}]})"},
      {"$fs: [Filter]", R"({"fs":{"inner":{"y":"q"}}})", R"({"fs":[{"inner":{"y":"q","x":3}}]})"},
      {"$g: [Int] = 1", "", R"({"g":1})"},
      {"$f: Filter", R"({"f":{"other":1}})", R"({"f":{"other":1}})"},
      {"$e: Color, $n: Int", R"({"e":"RED","n":1})", R"({"e":"RED","n":1})"},
  };
  for (const auto& c : cases) {
    // The field b takes no variables, so the changes to the JSON come from the definitions alone.
    const std::string query = "query(" + c.definitions + ") { b }";
    const Extracted e = Extract(query, c.variables);
    EXPECT_FALSE(e.report.HasErrors()) << e.report.Error() << "\n" << query;
    EXPECT_EQ(e.variables, c.want_variables) << query << " " << c.variables;
  }
}

TEST(ExtractVariablesTest, CoercionAndInjectionErrors) {
  // Opens 201 nested objects and closes the same number after the null. The table adds one more
  // around them, which makes 202 levels, well past the 128 in the expected message.
  std::string deep = R"({"r":)";
  for (int i = 0; i < 200; ++i) deep += R"({"r":)";
  deep += "null";
  for (int i = 0; i < 201; ++i) deep += "}";
  const struct {
    std::string definitions;
    std::string variables;
    std::string error;
  } cases[] = {
      {"$f: Filter", R"({"f":[{"ids":1}]})", "mismatched input value"},
      {"$fs: [Filter] = {inner: {}}", "", "mismatched input value"},
      {"$c: Cyc", R"({"c":{}})", "the default value of input field Cyc.a holds itself"},
      {"$r: Rec", R"({"r":)" + deep + "}", "variables nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    const std::string query = "query(" + c.definitions + ") { b }";
    const Extracted e = Extract(query, c.variables);
    // Exactly one error is wanted: the extraction must stop at the first problem and not report it
    // again on the way out of nested values.
    ASSERT_EQ(e.report.InternalErrors.size(), 1u) << e.report.Error() << "\n" << query;
    EXPECT_EQ(e.report.InternalErrors[0].Text(), c.error) << query;
  }
}

TEST(ExtractVariablesTest, NormalizerPipelineWithExtraction) {
  // Without an operation name both operations are extracted, and each starts its own names at $a.
  auto o = testutil::NormalizeWithReport(kSchema, "query Q { user(id: 1) { n } } query R { user(id: 2) { n } }",
                                         {WithExtractVariables()});
  EXPECT_FALSE(o.report.HasErrors()) << o.report.Error();
  EXPECT_EQ(o.printed, Canonical("query Q($a: ID!, $b: Int) { user(id: $a, limit: $b) { n } } "
                                 "query R($a: ID!, $b: Int) { user(id: $a, limit: $b) { n } }"));

  auto [schema, sr] = astparser::ParseGraphqlDocumentString(kSchema);
  OperationNormalizer n{WithExtractVariables()};
  auto [doc, r] = astparser::ParseGraphqlDocumentString("query Q { user(id: 1) { n } } query R { user(id: 2) { n } }");
  // Only R has its literal id moved out. Q keeps id: 1 but still gets a variable for the omitted
  // limit, so injecting argument defaults is not tied to the named operation.
  n.NormalizeNamedOperation(&doc, &schema, "R", &r);
  EXPECT_FALSE(r.HasErrors()) << r.Error();
  EXPECT_EQ(astprinter::PrintString(&doc, nullptr).first,
            Canonical("query Q($a: Int) { user(id: 1, limit: $a) { n } } "
                      "query R($a: ID!, $b: Int) { user(id: $a, limit: $b) { n } }"));
  // The name stays for later calls.
  auto [doc2, r2] = astparser::ParseGraphqlDocumentString("query Q { user(id: 1) { n } }");
  // The normalizer still holds the name R, which this document lacks, so Q keeps its literal id
  // and gains just the variable for limit, as before.
  n.NormalizeOperation(&doc2, &schema, &r2);
  EXPECT_EQ(astprinter::PrintString(&doc2, nullptr).first, Canonical("query Q($a: Int) { user(id: 1, limit: $a) { n } }"));
}

}  // namespace
}  // namespace quorb::pkg::astnormalization
