#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/ast/document.h"
#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using namespace testing;  // NOLINT: the shape builders

std::string Print(const Document& d, const Value& v) { return *d.PrintValueBytes(v); }

TEST(ValueToJSONTest, Table) {
  Document d;
  struct Case {
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Obj(d, {{"b", Int(d, "2")}, {"a", List(d, {Int(d, "1"), Float(d, "1.5", true)})}, {"c", Enum(d, "RED")}}),
       R"({"b":2,"a":[1,-1.5],"c":"RED"})"},
      {Obj(d, {{"a", Int(d, "1")}, {"b", Int(d, "2")}, {"a", Int(d, "3")}}), R"({"b":2,"a":1})"},
      {List(d, {}), "[]"},
      {Obj(d, {}), "{}"},
      {Null(), "null"},
      {Bool(false), "false"},
      {Bool(true), "true"},
      {List(d, {Int(d, "1"), Str(d, "a"), Null()}), R"([1,"a",null])"},
      {Obj(d, {{"a", Int(d, "1")}, {"b", List(d, {Bool(true)})}}), R"({"a":1,"b":[true]})"},
      // An ordinary string keeps its escapes as written.
      {Str(d, R"(a\tb\u00e9\"c)"), R"("a\tb\u00e9\"c")"},
      // A backslash that starts no escape, and characters JSON does not allow.
      {Str(d, "x\\qy\x01"), R"("x\\qy\u0001")"},
      // In a block string a backslash is ordinary; quotes and line feeds are escaped.
      {Str(d, "say \"hi\" \\o/\nbye", true), R"("say \"hi\" \\o/\nbye")"},
      // The library's JSON string writer escapes "<", ">" and "&".
      {Str(d, "<&>"), R"("\u003c\u0026\u003e")"},
      {Str(d, "<\\n>", true), R"("\u003c\\n\u003e")"},
  };
  for (const Case& c : cases) {
    auto got = d.ValueToJSON(c.value);
    ASSERT_TRUE(got) << c.want << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A block string as the parser records it: the whole string stands in the
// input, the value records its content trimmed of blanks and line breaks.
Value FramedBlockString(Document& d, std::string_view source) {
  const ByteSliceReference whole = d.Input.AppendInputBytes(source);
  uint32_t start = whole.Start + 3;
  uint32_t end = whole.End - 3;
  auto blank = [&](uint32_t i) { return std::string_view(" \t\n\r").find(d.Input.RawBytes()[i]) != std::string_view::npos; };
  while (start < end && blank(start)) ++start;
  while (end > start && blank(end - 1)) --end;
  return Value{ValueKindString, d.AddStringValue(StringValue{true, ByteSliceReference{start, end}}), {}};
}

// A block string that stands in the text gives its value, as a GraphQL
// server reads it (graphql-js agrees, see the normalization peer test):
// the common indentation and blank end lines go, the first line and the
// last line keep their blanks, \""" is a triple quote.
TEST(ValueToJSONTest, BlockStringsGiveTheirValue) {
  Document d;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"\"\"\n   a\n     b\n\"\"\"", R"("a\n  b")"},
      {"\"\"\"  a  \"\"\"", R"("  a  ")"},
      {R"("""a \""" b\n""")", R"("a \"\"\" b\\n")"},
      {"\"\"\"\n  x  \n\n    y\t\n  \"\"\"", R"("x  \n\n  y\t")"},
      {"\"\"\"\r\n  a\r\n  b\"\"\"", R"("a\nb")"},
      {"\"\"\"first\n    second\n      third\n\"\"\"", R"("first\nsecond\n  third")"},
  };
  for (const auto& [source, want] : cases) {
    auto got = d.ValueToJSON(FramedBlockString(d, source));
    ASSERT_TRUE(got) << source << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << source;
  }
}

// A large object (past the linear search of repeated names) keeps the same
// rule: one member per name, where its last field stands, with the value of
// its first field.
TEST(ValueToJSONTest, LargeObjectWithRepeatedNames) {
  Document d;
  std::vector<int32_t> refs;
  for (int run = 0; run < 2; ++run) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i);
      refs.push_back(d.ImportObjectField(name, Int(d, std::to_string(run * 100 + i))));
    }
  }
  refs.push_back(d.ImportObjectField("last", Int(d, "7")));
  std::string want = "{";
  for (int i = 0; i < 20; ++i) want += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  want += "\"last\":7}";
  auto got = d.ValueToJSON(Value{ValueKindObject, d.ImportObjectValue(refs), {}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
}

TEST(ValueToJSONTest, VariablesAndUnknownKindsFail) {
  Document d;
  const std::vector<std::pair<Value, std::string>> cases = {
      {List(d, {Int(d, "1"), Var(d, "v")}), "ValueToJSON: not implemented for kind: ValueKindVariable"},
      {Obj(d, {{"a", Obj(d, {{"b", Var(d, "x")}})}}), "ValueToJSON: not implemented for kind: ValueKindVariable"},
      {Value{ValueKindUnknown, 0, {}}, "ValueToJSON: not implemented for kind: ValueKindUnknown"},
      {Value{static_cast<ValueKind>(99), 0, {}}, "ValueToJSON: not implemented for kind: ValueKind(99)"},
  };
  for (const auto& [value, want] : cases) {
    auto got = d.ValueToJSON(value);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(PrintValueTest, Table) {
  Document d;
  const std::vector<std::pair<Value, std::string>> cases = {
      {Obj(d, {{"a", Int(d, "1")}, {"b", List(d, {Bool(true), Null()})}}), "{a: 1,b: [true,null]}"},
      {Var(d, "id"), "$id"},
      {Int(d, "7", true), "-7"},
      {Float(d, "2.5e3"), "2.5e3"},
      {Str(d, "x\ny", true), "\"\"\"x\ny\"\"\""},
      {Str(d, R"(a\"b)"), R"("a\"b")"},
      // A block string whose trimmed content ends with a quote or a
      // backslash gets a line break before the closing quotes: in a block
      // string a backslash escapes only a following """, so written
      // directly before the closing quotes either would end the string
      // early or escape its end.
      {Str(d, R"(say "hi")", true), "\"\"\"say \"hi\"\n\"\"\""},
      {Str(d, R"(a\\")", true), "\"\"\"a\\\\\"\n\"\"\""},
      {Str(d, R"(a\")", true), "\"\"\"a\\\"\n\"\"\""},
      {Str(d, R"(a\)", true), "\"\"\"a\\\n\"\"\""},
      // Content that stands between no quotes in the input is the value
      // itself: when every later line is indented or empty, a line break
      // after the opening quotes keeps reading from taking that indentation
      // off.
      {Str(d, "a\n  b", true), "\"\"\"\na\n  b\"\"\""},
      {Str(d, "a\n\n\tb", true), "\"\"\"\na\n\n\tb\"\"\""},
      {Str(d, "a\r\n  \"b\"", true), "\"\"\"\na\r\n  \"b\"\n\"\"\""},
      {Str(d, "a\n  b\nc", true), "\"\"\"a\n  b\nc\"\"\""},
      {Enum(d, "RED"), "RED"},
      {List(d, {Int(d, "1"), Int(d, "2"), Int(d, "3")}), "[1,2,3]"},
      {Value{ValueKindUnknown, 0, {}}, ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Print(d, value), want);
  EXPECT_EQ(*d.PrintValueBytes(Int(d, "5"), std::string("x=")), "x=5");
}

TEST(PrintValueTest, StopsAtTheFirstWriteError) {
  class FailingWriter : public Writer {
   public:
    Error Write(std::string_view b) override {
      if (++calls == 3) return libs::pkgerrors::New("disk full");
      written.append(b);
      return Error();
    }
    int calls = 0;
    std::string written;
  };
  Document d;
  FailingWriter w;
  Error err = d.PrintValue(List(d, {Int(d, "1"), Int(d, "2"), Int(d, "3")}), w);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(w.written, "[1");
}

TEST(ValuesAreEqualTest, Table) {
  Document d;
  struct Case {
    Value a, b;
    bool equal;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Float(d, "1.0"), Float(d, "1.00"), false, "floats as text"},
      {Int(d, "1"), Float(d, "1.0"), false, "integer against float"},
      {Str(d, "x"), Str(d, "x", true), false, "ordinary against block string"},
      {Obj(d, {{"a", Int(d, "1")}, {"b", Int(d, "2")}}), Obj(d, {{"b", Int(d, "2")}, {"a", Int(d, "1")}}), false,
       "object field order"},
      {Null(), Null(), true, "null"},
      {List(d, {Int(d, "1"), List(d, {Int(d, "2")})}), List(d, {Int(d, "1"), List(d, {Int(d, "2")})}), true,
       "separately built lists"},
      {List(d, {}), List(d, {}), true, "empty lists"},
      {List(d, {Int(d, "1")}), List(d, {Int(d, "1"), Int(d, "1")}), false, "list lengths"},
      {Obj(d, {{"a", Int(d, "1")}}), Obj(d, {{"a", Float(d, "1.0")}}), false, "field integer against float"},
      {Obj(d, {{"a", List(d, {Int(d, "1")})}}), Obj(d, {{"a", List(d, {Int(d, "1")})}}), true, "nested objects"},
      {Int(d, "5"), Int(d, "5", true), false, "sign"},
      {Bool(true), Bool(true), true, "booleans"},
      {Var(d, "a"), Var(d, "a"), true, "variables"},
      {Enum(d, "A"), Enum(d, "a"), false, "enum case"},
      {Value{ValueKindUnknown, 0, {}}, Value{ValueKindUnknown, 0, {}}, false, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(d.ValuesAreEqual(c.a, c.b), c.equal) << c.name;
}

TEST(ValueContentTest, ContentAndVariables) {
  Document d;
  EXPECT_EQ(d.ValueContentString(Int(d, "5", true)), "5");
  EXPECT_EQ(d.ValueContentString(Enum(d, "RED")), "RED");
  EXPECT_EQ(d.ValueContentBytes(Str(d, R"(a\n)")), R"(a\n)");
  EXPECT_EQ(d.ValueContentBytes(Float(d, "1e5")), "1e5");
  try {
    (void)d.ValueContentBytes(Bool(true));
    FAIL() << "no fault";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ValueContentBytes not implemented for ValueKind: ValueKindBoolean");
  }
  EXPECT_TRUE(d.ValueContainsVariable(Obj(d, {{"a", List(d, {Int(d, "1"), Obj(d, {{"b", Var(d, "x")}})})}})));
  EXPECT_FALSE(d.ValueContainsVariable(Obj(d, {{"a", List(d, {Int(d, "1"), Obj(d, {{"b", Int(d, "2")}})})}})));
  EXPECT_TRUE(d.ValueContainsVariable(Var(d, "x")));
  EXPECT_FALSE(d.ValueContainsVariable(Null()));
}

TEST(CopyValueTest, DeepCopyAppendsNewRecordsAndTexts) {
  Document d;
  const Value src = List(d, {Int(d, "1"), Str(d, "x")});
  const int32_t src_ref = d.AddValue(src);
  const size_t values = d.Values.size(), lists = d.ListValues.size();
  const int64_t len = d.Input.Length;
  const int32_t copy_ref = d.CopyValue(src_ref);
  EXPECT_EQ(d.Values.size(), values + 3);  // two items and the list itself
  EXPECT_EQ(d.ListValues.size(), lists + 1);
  EXPECT_EQ(d.Input.Length, len + 2);  // "1" and "x" appended again
  const Value copy = d.Value(copy_ref);
  EXPECT_TRUE(d.ValuesAreEqual(src, copy));
  EXPECT_EQ(copy.Start, 0u);
  EXPECT_NE(copy.Ref, src.Ref);
  for (int32_t item : d.Refs.View(d.ListValues[copy.Ref].Refs)) EXPECT_EQ(d.Value(item).Start, 0u);

  const int32_t null_copy = d.CopyValue(d.AddValue(Null()));
  EXPECT_EQ(d.Value(null_copy).Kind, ValueKindNull);
  EXPECT_EQ(d.Value(null_copy).Ref, -1);
  const int32_t bool_copy = d.CopyValue(d.AddValue(Bool(true)));
  EXPECT_EQ(d.Value(bool_copy).Ref, 1);
}

TEST(CopyValueTest, ObjectsAndLongLists) {
  Document d;
  const Value src = Obj(d, {{"a", Obj(d, {{"b", Str(d, "x")}})}});
  const size_t objects = d.ObjectValues.size(), fields = d.ObjectFields.size(), strings = d.StringValues.size();
  const int64_t len = d.Input.Length;
  const int32_t copied = d.CopyObjectValue(src.Ref);
  EXPECT_EQ(d.ObjectValues.size(), objects + 2);
  EXPECT_EQ(d.ObjectFields.size(), fields + 2);
  EXPECT_EQ(d.StringValues.size(), strings + 1);
  EXPECT_EQ(d.Input.Length, len + 3);  // a, b and x
  EXPECT_TRUE(d.ObjectValuesAreEqual(src.Ref, copied));

  const Value nine = List(d, {Int(d, "1"), Int(d, "2"), Int(d, "3"), Int(d, "4"), Int(d, "5"), Int(d, "6"),
                              Int(d, "7"), Int(d, "8"), Int(d, "9")});
  const RefList other = d.NewEmptyRefs();  // a list started from the pool before the copy
  const int32_t copy = d.CopyListValue(nine.Ref);
  EXPECT_EQ(d.ListValues[copy].Refs.len, 9u);
  EXPECT_GT(d.ListValues[copy].Refs.cap, 8u);
  EXPECT_TRUE(d.ListValuesAreEqual(nine.Ref, copy));
  EXPECT_TRUE(d.Refs.View(other).empty());
}

TEST(ObjectFieldTest, ImportKeepsTheValuePosition) {
  Document d;
  Value v = Int(d, "1");
  v.Start = 4;
  const int32_t f = d.ImportObjectField("limit", v);
  EXPECT_EQ(d.ObjectFieldNameString(f), "limit");
  EXPECT_EQ(d.ObjectFieldValue(f).Start, 4u);
  EXPECT_EQ(d.ObjectField(f).Colon, Position{});
  EXPECT_EQ(d.ObjectField(f).Position, Position{});
  const int32_t c = d.CopyObjectField(f);
  EXPECT_EQ(d.ObjectFieldValue(c).Start, 0u);
  EXPECT_TRUE(d.ObjectFieldsAreEqual(f, c));
}

TEST(ScalarValueTest, IntegerReadings) {
  Document d;
  auto as_int = [&](std::string_view digits, bool neg) { return d.IntValueAsInt(d.ImportIntValue(digits, neg)); };
  auto as_int32 = [&](std::string_view digits, bool neg) {
    return d.IntValueAsInt32(d.ImportIntValue(digits, neg));
  };
  auto valid32 = [&](std::string_view digits) { return d.IntValueValidInt32(d.ImportIntValue(digits, false)); };
  EXPECT_EQ(as_int("42", true), -42);
  EXPECT_EQ(as_int("12345678901234567890", false), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(as_int("x1", false), 0);
  EXPECT_EQ(as_int("", false), 0);
  EXPECT_EQ(as_int32("3000000000", false), 2147483647);
  EXPECT_EQ(as_int32("3000000000", true), -2147483647);
  EXPECT_TRUE(valid32("2147483647"));
  EXPECT_FALSE(valid32("2147483648"));
  EXPECT_FALSE(valid32("1x"));
}

TEST(ScalarValueTest, FloatReadings) {
  Document d;
  const float neg_zero = d.FloatValueAsFloat32(d.ImportFloatValue("0.0", true));
  EXPECT_EQ(neg_zero, 0.0f);
  EXPECT_TRUE(std::signbit(neg_zero));
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue("1.5e3", false)), 1500.0f);
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue("1e400", false)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue("abc", false)), 0.0f);
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue("0.1", false)), 0.1f);
  // Long number texts are read in full, whatever their length.
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue("2." + std::string(5000, '0') + "1", false)), 2.0f);
  EXPECT_EQ(d.FloatValueAsFloat32(d.ImportFloatValue(std::string(5000, '0') + ".5", true)), -0.5f);
}

TEST(ScalarValueTest, ComparesAndCopies) {
  Document d;
  EXPECT_FALSE(d.StringValuesAreEquals(d.ImportStringValue("a", false), d.ImportStringValue("a", true)));
  EXPECT_FALSE(d.IntValuesAreEquals(d.ImportIntValue("5", false), d.ImportIntValue("5", true)));
  EXPECT_TRUE(d.FloatValuesAreEqual(d.ImportFloatValue("1e2", false), d.ImportFloatValue("1e2", false)));
  EXPECT_FALSE(d.FloatValuesAreEqual(d.ImportFloatValue("1e2", false), d.ImportFloatValue("100.0", false)));
  EXPECT_TRUE(d.EnumValuesAreEqual(d.ImportEnumValue("A"), d.ImportEnumValue("A")));
  EXPECT_FALSE(d.VariableValuesAreEqual(d.ImportVariableValue("a"), d.ImportVariableValue("b")));
  EXPECT_TRUE(d.BooleanValue(1));
  EXPECT_FALSE(d.BooleanValue(0));
  EXPECT_TRUE(d.BooleanValuesAreEqual(1, 1));

  const int64_t len = d.Input.Length;
  const int32_t empty = d.ImportStringValue("", false);
  const int32_t empty_copy = d.CopyStringValue(empty);
  EXPECT_EQ(d.StringValues[empty_copy].Content, (ByteSliceReference{0, 0}));
  EXPECT_EQ(d.Input.Length, len);
  const int32_t s = d.ImportStringValue("abc", true);
  const int32_t s_copy = d.CopyStringValue(s);
  EXPECT_EQ(d.Input.Length, len + 6);
  EXPECT_TRUE(d.StringValuesAreEquals(s, s_copy));

  const int32_t neg = d.ImportIntValue("10", true);
  EXPECT_TRUE(d.IntValue(neg).Negative());
  EXPECT_EQ(Print(d, Value{ValueKindInteger, neg, {}}), "-10");
}

// A number keeps its text's range and its sign in 8 bytes: every range
// of up to 2^31 - 1 bytes, anywhere in the 32-bit range of positions, comes
// back as given with either sign, and each setter leaves the other part
// alone; longer ranges and reversed ones are refused.
TEST(ScalarValueTest, NumbersKeepTheirTextAndSign) {
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  constexpr uint32_t kMaxLength = (uint32_t{1} << 31) - 1;
  struct Case {
    ByteSliceReference raw;
    bool fits;
  };
  const std::vector<Case> cases = {
      {{0, 0}, true},
      {{0, 1}, true},
      {{7, 9}, true},
      {{kTop, kTop}, true},
      {{kTop - 1, kTop}, true},
      {{0, kMaxLength - 1}, true},
      {{0, kMaxLength}, true},
      {{kTop - kMaxLength, kTop}, true},
      {{0, kMaxLength + 1}, false},
      {{0, kTop}, false},
      {{5, 4}, false},
  };
  for (const Case& c : cases) {
    for (const bool negative : {false, true}) {
      const std::string at = std::to_string(c.raw.Start) + "-" + std::to_string(c.raw.End) + (negative ? " -" : " +");
      if (!c.fits) {
        EXPECT_THROW(IntValue(negative, c.raw), std::length_error) << at;
        FloatValue f;
        EXPECT_THROW(f.SetRaw(c.raw), std::length_error) << at;
        EXPECT_EQ(f.Raw(), ByteSliceReference{}) << at;  // left as it was
        continue;
      }
      const IntValue i(negative, c.raw);
      EXPECT_EQ(i.Raw(), c.raw) << at;
      EXPECT_EQ(i.Negative(), negative) << at;
      FloatValue f(!negative, ByteSliceReference{3, 4});
      f.SetRaw(c.raw);
      EXPECT_EQ(f.Negative(), !negative) << at;
      f.SetNegative(negative);
      EXPECT_EQ(f.Raw(), c.raw) << at;
      EXPECT_EQ(f.Negative(), negative) << at;
    }
  }
  EXPECT_EQ(IntValue().Raw(), ByteSliceReference{});
  EXPECT_FALSE(FloatValue().Negative());

  // Through a document: imports, copies, comparisons and prints.
  Document d;
  for (const std::string_view digits : {"0", "7", "12345678901234567890"}) {
    for (const bool negative : {false, true}) {
      const int32_t i = d.ImportIntValue(digits, negative);
      const int32_t copy = d.CopyIntValue(i);
      EXPECT_EQ(d.IntValueRaw(copy), digits);
      EXPECT_EQ(d.IntValueIsNegative(copy), negative);
      EXPECT_TRUE(d.IntValuesAreEquals(i, copy));
      EXPECT_EQ(Print(d, Value{ValueKindInteger, copy, {}}), (negative ? "-" : "") + std::string(digits));
      const int32_t f = d.ImportFloatValue(std::string(digits) + ".5", negative);
      EXPECT_EQ(d.FloatValueRaw(d.CopyFloatValue(f)), std::string(digits) + ".5");
      EXPECT_EQ(d.FloatValueIsNegative(d.CopyFloatValue(f)), negative);
    }
  }
}

TEST(ScalarValueTest, AddVariableValueArgument) {
  Document d;
  ASSERT_FALSE(d.Input.ResetInputString("{x}"));
  auto [variable, argument] = d.AddVariableValueArgument("limit", "a");
  EXPECT_EQ(d.Input.RawBytes(), "{x}alimit");
  EXPECT_EQ(variable, 0);
  EXPECT_EQ(argument, 0);
  EXPECT_EQ(d.Input.ByteSlice(d.Arguments[argument].Name), "limit");
  EXPECT_EQ(Print(d, d.Arguments[argument].Value), "$a");
}

}  // namespace
}  // namespace quorb::pkg::ast
