#include "libs/base/json_value.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/json_events.h"
#include "libs/base/json_plain.h"
#include "libs/base/json_scan.h"
#include "libs/base/json_writer.h"

namespace quorb::libs::base {
namespace {

TEST(ParseJsonTest, LargeTextLeavesNoBufferOnTheThread) {
  // A thread keeps its parser's input buffer between texts, but not one
  // that grew for a text of several MiB.
  const std::string text = "\"" + std::string(size_t{8} << 20, 'x') + "\"";
  ASSERT_TRUE(ParseJson("[1]").has_value());
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = in_use();
  {
    Expected<JsonValue> value = ParseJson(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->AsString().size(), size_t{8} << 20);
  }
  EXPECT_LT(in_use() - before, int64_t{1} << 20);
}

// Reads `in` and writes it back compact; the error text on failure.
std::string RoundTrip(std::string_view in) {
  auto v = ParseJson(in);
  if (!v) return "error: " + v.error().Text();
  auto out = MarshalJson(*v);
  if (!out) return "marshal error: " + out.error().Text();
  return *out;
}

TEST(ParseJsonTest, ReadsAndWritesBack) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-0.5e1", "-5"},
      {"1E+2", "100"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"( { "a" : { "c" : 3 , "b" : 2 } } )", R"({"a":{"b":2,"c":3}})"},
      // A duplicated key keeps its last value.
      {R"({"a":1,"a":{"x":2}})", R"({"a":{"x":2}})"},
      // Numbers pass through 64-bit floating point.
      {"9007199254740993", "9007199254740992"},
      {"[1.0,1e21,0.0000001,123456789012345678901234567890]",
       "[1,1e+21,1e-7,1.2345678901234568e+29]"},
      // Beyond the 64-bit integer range, still a number.
      {"18446744073709551616", "18446744073709552000"},
      {"-9223372036854775809", "-9223372036854776000"},
      // Too small for a double: zero.
      {"1e-400", "0"},
      // Escapes are resolved; the writer re-escapes in its own form.
      {R"("a\u0041\n\/\u00e9<")", R"("aA\n/é\u003c")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // Unpaired surrogates and invalid UTF-8 become U+FFFD.
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},
      {R"("\udc00\ud800\u0041")", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {"{\"k\xc3\":1}", "{\"k\xef\xbf\xbd\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundTrip(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ParseJsonTest, ErrorsNameFaultAndOffset) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "json: unexpected end of JSON input at offset 0"},
      {"   ", "json: unexpected end of JSON input at offset 3"},
      {"[1,2", "json: unexpected end of JSON input at offset 4"},
      {"{\"a\"", "json: unexpected end of JSON input at offset 4"},
      {"\"abc", "json: unexpected end of JSON input at offset 4"},
      {"[1,]", "json: invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}", "json: invalid character '}' looking for beginning of object key string at offset 7"},
      {"{a:1}", "json: invalid character 'a' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "json: invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "json: invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "json: invalid character '2' after array element at offset 3"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"-", "json: unexpected end of JSON input at offset 1"},
      {"-x", "json: invalid character 'x' in numeric literal at offset 1"},
      {"1.", "json: unexpected end of JSON input at offset 2"},
      {"1.e5", "json: invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "json: unexpected end of JSON input at offset 3"},
      {"[1e]", "json: invalid character ']' in exponent of numeric literal at offset 3"},
      {"1e400", "json: number 1e400 out of range at offset 0"},
      {"[-1e999]", "json: number -1e999 out of range at offset 1"},
      {"tru", "json: unexpected end of JSON input at offset 3"},
      {"[nul]", "json: invalid character ']' in literal null (expecting 'l') at offset 4"},
      {"True", "json: invalid character 'T' looking for beginning of value at offset 0"},
      {"\"a\x01\"", "json: invalid character '\\x01' in string literal at offset 2"},
      {"\"a\nb\"", "json: invalid character '\\x0a' in string literal at offset 2"},
      {R"("\x")", "json: invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", "json: invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"'a'", "json: invalid character ''' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v) << "input: " << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << "input: " << c.in;
  }
}

std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

TEST(ParseJsonTest, NestingIsBounded) {
  auto ok = ParseJson(Nested(kMaxJsonDepth));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*MarshalJson(*ok), Nested(kMaxJsonDepth));

  auto deep = ParseJson(Nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: nesting deeper than 1000 levels at offset 3000");

  // Far deeper input and input that never closes fail the same way.
  EXPECT_EQ(ParseJson(std::string(1000000, '[')).error().Text(), "json: nesting deeper than 1000 levels at offset 1000");
  EXPECT_EQ(ParseJson(Nested(200000)).error().Text(), deep.error().Text());
}

// Texts over a mebibyte are read by the scanner alone: the same values and
// the same errors as short texts, a fault near the start or the end.
TEST(ParseJsonTest, TextsOverAMebibyteReadAlike) {
  const std::string item =
      R"({"s":"a\"b\u00e9\ud83d\ude00\n","n":-12,"f":1.5e3,"big":9223372036854775808,"t":true,"z":null,)"
      R"("a":[1,[2,{"k":"v"}],"x"],"u":"\u00e9\u20ac"})";
  auto one = ParseJson(item);
  ASSERT_TRUE(one) << one.error().Text();
  std::string text = "[";
  size_t count = 0;
  while (text.size() < (size_t{3} << 19)) {
    text += count++ == 0 ? "" : ",";
    text += item;
  }
  text += "]";
  auto all = ParseJson(text);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->AsArray().size(), count);
  for (const JsonValue& v : all->AsArray()) ASSERT_EQ(v, *one);
  EXPECT_EQ(all->AsArray().back().Find("n")->AsInt64(), -12);

  std::string cut = text;
  cut.back() = '}';
  EXPECT_EQ(ParseJson(cut).error().Text(),
            fmt::format("json: invalid character '}}' after array element at offset {}", cut.size() - 1));
  std::string early = text;
  early[1] = '}';
  EXPECT_EQ(ParseJson(early).error().Text(), "json: invalid character '}' looking for beginning of value at offset 1");
  EXPECT_EQ(ParseJson(std::string(size_t{3} << 19, '{')).error().Text(),
            "json: invalid character '{' looking for beginning of object key string at offset 1");
}

// A scanner handler that keeps the strings it is given in order, keys
// marked "key:".
struct Strings {
  std::vector<std::string> got;
  void BeginObject() {}
  void EndObject() {}
  void BeginArray() {}
  void EndArray() {}
  void Key(std::string&& k) { got.push_back("key:" + k); }
  void String(std::string&& v) { got.push_back(std::move(v)); }
  void Number(std::string_view, double, std::optional<int64_t>) {}
  void Bool(bool) {}
  void Null() {}
};

// The scanner (which alone reads texts over a mebibyte) reads plain bytes
// of a string a word at a time: a byte that ends the run is met wherever it
// falls in or after a word, with the same value or error as anywhere else.
TEST(ScanJsonTest, StringsReadAlikeWhereverARunEnds) {
  // What ends the run, and what the string then holds in its place (an
  // error text with "{}" for the offset of the byte that ends the run).
  const struct {
    std::string_view bytes;
    std::string_view value;
    bool error;
  } ends[] = {
      {R"(\n)", "\n", false},
      {R"(\")", "\"", false},
      {R"(\\)", "\\", false},
      {R"(\u00e9)", "\xC3\xA9", false},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", false},
      {"\xC3\xA9", "\xC3\xA9", false},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", false},
      {"\xFF", "\xEF\xBF\xBD", false},
      {"\x7F", "\x7F", false},
      {" ~", " ~", false},
      {"\x01", "json: invalid character '\\x01' in string literal at offset {}", true},
      {"\x1F", "json: invalid character '\\x1f' in string literal at offset {}", true},
      {"\t", "json: invalid character '\\x09' in string literal at offset {}", true},
      {R"(\q)", "json: invalid character 'q' in string escape code at offset {}", true},
  };
  for (const auto& e : ends) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{9}}) {
        const std::string a(before, 'a');
        const std::string b(after, 'b');
        // As a key and as a value, the string 1 + `before` bytes in.
        const std::string text = "{\"" + a + std::string(e.bytes) + b + "\":\"" + a + std::string(e.bytes) + b + "\"}";
        Strings h;
        const Error err = internal::ScanJson(text, h);
        const std::string where = fmt::format("{:?} after {} bytes, {} after", e.bytes, before, after);
        if (e.error) {
          const size_t at = 2 + before + (e.bytes[0] == '\\' ? 1 : 0);
          EXPECT_EQ(err.Text(), fmt::format(fmt::runtime(e.value), at)) << where;
          continue;
        }
        ASSERT_FALSE(err) << where << ": " << err.Text();
        const std::string value = a + std::string(e.value) + b;
        EXPECT_EQ(h.got, (std::vector<std::string>{"key:" + value, value})) << where;
      }
    }
  }
  // A string the text ends inside, at every length.
  for (size_t n = 0; n < 20; ++n) {
    Strings h;
    const std::string text = "\"" + std::string(n, 'a');
    EXPECT_EQ(internal::ScanJson(text, h).Text(),
              fmt::format("json: unexpected end of JSON input at offset {}", text.size()))
        << n;
  }
}

// The scanner decodes a string with escapes into storage sized once for
// the string as written, copying runs of plain bytes sixteen at a time:
// strings made of pieces whose decodings are known, with runs of every
// length between them (so that each piece falls at every place of a
// block), decode to the pieces' decodings. Bytes mended to U+FFFD take
// three bytes for one, so a string of many of them after an escape
// decodes to more than it was written in.
TEST(ScanJsonTest, EscapedStringsDecodeWhereverTheirPiecesFall) {
  struct Piece {
    std::string_view written;
    std::string_view decoded;
  };
  const Piece pieces[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b\f\r\t)", "\b\f\r\t"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u20AC)", "\xE2\x82\xAC"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800x)", "\xEF\xBF\xBDx"},
      {R"(\ud800\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\udc00)", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3z", "\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
  };
  const auto check = [](const std::vector<std::string>& written, const std::vector<std::string>& decoded) {
    std::string text = "[";
    for (size_t i = 0; i < written.size(); ++i) text += (i == 0 ? "\"" : ",\"") + written[i] + "\"";
    text += "]";
    Strings h;
    const Error err = internal::ScanJson(text, h);
    ASSERT_FALSE(err) << err.Text() << " in " << text;
    ASSERT_EQ(h.got, decoded) << text;
  };
  std::mt19937 random(12);
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> written;
    std::vector<std::string> decoded;
    for (int k = 0; k < 3; ++k) {
      std::string w;
      std::string d;
      const int count = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < count; ++i) {
        const std::string run(random() % 40, static_cast<char>('a' + i));
        w += run;
        d += run;
        const Piece& piece = pieces[random() % std::size(pieces)];
        w += piece.written;
        d += piece.decoded;
      }
      written.push_back(w);
      decoded.push_back(d);
    }
    check(written, decoded);
  }
  // Long strings: a run that outgrows the room the string was written in,
  // after and between escapes.
  for (const size_t mended : {size_t{1}, size_t{15}, size_t{17}, size_t{1000}, size_t{70000}}) {
    std::string w = R"(x\n)";
    std::string d = "x\n";
    for (size_t i = 0; i < mended; ++i) {
      w += "\xFF";
      d += "\xEF\xBF\xBD";
    }
    w += std::string(100, 'p') + R"(\t)" + std::string(mended, '\xFF') + "end";
    d += std::string(100, 'p') + "\t";
    for (size_t i = 0; i < mended; ++i) d += "\xEF\xBF\xBD";
    d += "end";
    check({w, std::string(200000, 'q') + R"(\")"}, {d, std::string(200000, 'q') + "\""});
  }
  // Faults after an escape and a run of every length: the offsets are the
  // faulty byte's, as in any other string.
  for (size_t run = 0; run < 70; ++run) {
    const std::string head = "[\"a\\n" + std::string(run, 'b');
    const size_t at = head.size();
    Strings h;
    EXPECT_EQ(internal::ScanJson(head + "\x01\"]", h).Text(),
              fmt::format("json: invalid character '\\x01' in string literal at offset {}", at))
        << run;
    EXPECT_EQ(internal::ScanJson(head + "\\q\"]", h).Text(),
              fmt::format("json: invalid character 'q' in string escape code at offset {}", at + 1))
        << run;
    EXPECT_EQ(internal::ScanJson(head + "\\u12x4\"]", h).Text(),
              fmt::format("json: invalid character 'x' in \\u hexadecimal character escape at offset {}", at + 4))
        << run;
    for (const std::string_view end : {"", "\\", "\\u12", "\xFF", "\\\"", "\\\\"}) {
      const std::string text = head + std::string(end);
      EXPECT_EQ(internal::ScanJson(text, h).Text(),
                fmt::format("json: unexpected end of JSON input at offset {}", text.size()))
          << run << " " << end;
    }
  }
}

// A view reader is handed a decoded string as a text of its own, which it
// may keep; a reader that does not take it sees the same bytes as a view.
TEST(ReadJsonViewsTest, DecodedStringsAreHandedOverWhole) {
  struct Taking final : JsonViewEvents {
    void BeginObject() override {}
    void EndObject() override {}
    void BeginArray() override {}
    void EndArray() override {}
    void Key(std::string_view) override {}
    void String(std::string_view s) override { viewed.emplace_back(s); }
    void DecodedString(std::string&& s) override { taken.push_back(std::move(s)); }
    void Number(double, std::optional<int64_t>) override {}
    void Bool(bool) override {}
    void Null() override {}
    std::vector<std::string> viewed;
    std::vector<std::string> taken;
  };
  struct Viewing final : JsonViewEvents {
    void BeginObject() override {}
    void EndObject() override {}
    void BeginArray() override {}
    void EndArray() override {}
    void Key(std::string_view) override {}
    void String(std::string_view s) override { viewed.emplace_back(s); }
    void Number(double, std::optional<int64_t>) override {}
    void Bool(bool) override {}
    void Null() override {}
    std::vector<std::string> viewed;
  };
  // Long enough for the scanner.
  const std::string plain(100000, 'p');
  const std::string text = R"({"a":")" + plain + R"(","b":")" + plain + R"(\n\u00e9"})";
  Taking taking;
  ASSERT_FALSE(ReadJsonViews(text, taking));
  EXPECT_EQ(taking.viewed, std::vector<std::string>{plain});
  EXPECT_EQ(taking.taken, std::vector<std::string>{plain + "\n\xC3\xA9"});
  Viewing viewing;
  ASSERT_FALSE(ReadJsonViews(text, viewing));
  EXPECT_EQ(viewing.viewed, (std::vector<std::string>{plain, plain + "\n\xC3\xA9"}));
}

// Deep documents on a thread with a small stack, as a host's threads may
// have: reading, copying, comparing, writing and destroying all stay within
// it.
TEST(ParseJsonTest, DeepValuesOnSmallStack) {
  struct Result {
    bool parsed = false, copied_equal = false, written = false, too_deep_refused = false;
  } result;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Result*>(arg);
    const std::string text = Nested(kMaxJsonDepth);
    auto v = ParseJson(text);
    r->parsed = v.has_value();
    if (v) {
      JsonValue copy = *v;
      r->copied_equal = copy == *v;
      auto out = MarshalJson(copy);
      r->written = out && *out == text;
    }
    r->too_deep_refused = !ParseJson(Nested(50000));
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, body, &result), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(result.parsed);
  EXPECT_TRUE(result.copied_equal);
  EXPECT_TRUE(result.written);
  EXPECT_TRUE(result.too_deep_refused);
}

// Set in a child process before it exits: the process's very last step
// (below, after every exit handler and static destructor ran) reads JSON on
// a new thread, as a host thread that first reads while the host exits
// does.
std::atomic<bool> read_while_exiting{false};

__attribute__((destructor)) void ReadWhileExiting() {
  if (!read_while_exiting.load()) return;
  std::string got;
  std::thread([&] { got = RoundTrip(R"({"b":[1,"x"],"a":null})"); }).join();
  std::_Exit(got == R"({"a":null,"b":[1,"x"]})" ? 7 : 1);
}

TEST(ParseJsonDeathTest, NewThreadReadsWhileTheProcessExits) {
  EXPECT_EXIT(
      {
        // This thread has read before, as the process's other threads have.
        read_while_exiting = RoundTrip("[1]") == "[1]";
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(ParseJsonTest, IntegerLiteralsAreAlsoExact) {
  auto v = ParseJson(R"({"id":9007199254740993,"neg":-42,"f":1.0,"e":1e3,"big":9223372036854775808})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("id")->AsInt64(), 9007199254740993);
  EXPECT_EQ(v->Find("id")->AsNumber(), 9007199254740992.0);
  EXPECT_EQ(v->Find("neg")->AsInt64(), -42);
  EXPECT_EQ(v->Find("f")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("e")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("big")->AsInt64(), std::nullopt);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(JsonValueTest, CopiesAreIndependentAndCompareDeeply) {
  JsonValue::Object o;
  o["list"] = JsonValue(JsonValue::Array{JsonValue(1), JsonValue("two"), JsonValue(nullptr)});
  o["flag"] = JsonValue(true);
  JsonValue a(std::move(o));
  JsonValue b = a;
  EXPECT_EQ(a, b);
  b.MutableObject()["list"].MutableArray()[1] = JsonValue("changed");
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Find("list")->AsArray()[1].AsString(), "two");
  EXPECT_FALSE(JsonValue(1) == JsonValue("1"));
  EXPECT_EQ(JsonValue(2), JsonValue(2.0));
}

}  // namespace
}  // namespace quorb::libs::base

namespace quorb::libs::base {
namespace {

// An object value holds its members through a pointer, none while it has
// never held one: every way of making, copying, moving, changing and
// comparing values reads as the map it stands for. Each object of the
// table goes through each step; the value after the step is written out
// and compared with the text the step must give, and the value it came
// from must be left as it was (or, moved from, read as an empty object
// that takes members again).
TEST(JsonValueTest, ObjectsReadAsTheirMapsThroughEveryStep) {
  const std::vector<std::string> texts = {
      "{}", R"({"a":1})", R"({"a":{"b":{"c":[{},{"d":null}]}},"e":"x"})", R"({"":{},"z":[]})",
  };
  auto text_of = [](const JsonValue& v) {
    auto written = MarshalJson(v);
    return written ? *written : "error: " + written.error().Text();
  };
  auto parse = [](const std::string& text) {
    auto v = ParseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : JsonValue();
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Made by the reader, and built member by member.
    const JsonValue read = parse(text);
    EXPECT_EQ(text_of(read), text);
    JsonValue built(JsonValue::Object{});
    for (const auto& [key, member] : read.AsObject()) built.MutableObject().emplace(key, member);
    EXPECT_EQ(text_of(built), text);
    EXPECT_TRUE(SameJson(built, read));
    EXPECT_EQ(built, read);

    // A copy, then a change to the copy: the first is left as it was.
    JsonValue copy = read;
    EXPECT_TRUE(SameJson(copy, read));
    copy.MutableObject()["new"] = JsonValue(2);
    EXPECT_EQ(text_of(read), text);
    EXPECT_FALSE(copy == read);
    EXPECT_EQ(copy.AsObject().size(), read.AsObject().size() + 1);

    // Assigned over every other kind, and a container over it.
    for (const char* other : {"null", "true", "1.5", R"("s")", "[1,[2]]", R"({"q":{"r":1}})"}) {
      JsonValue target = parse(other);
      target = read;
      EXPECT_EQ(text_of(target), text) << other;
      target = parse(other);
      EXPECT_EQ(text_of(target), other);
    }

    // Moved: the new value holds the members; the old one is an object
    // with none, which takes members again.
    JsonValue from = read;
    JsonValue to = std::move(from);
    EXPECT_EQ(text_of(to), text);
    ASSERT_TRUE(from.IsObject());  // NOLINT(bugprone-use-after-move): what a moved-from value reads as
    EXPECT_TRUE(from.AsObject().empty());
    EXPECT_EQ(from.Find("a"), nullptr);
    EXPECT_EQ(from.FindFold("A"), nullptr);
    EXPECT_EQ(text_of(from), "{}");
    EXPECT_EQ(from, JsonValue(JsonValue::Object{}));
    from.MutableObject()["k"] = JsonValue("v");
    EXPECT_EQ(text_of(from), R"({"k":"v"})");
    EXPECT_EQ(text_of(to), text);

    // Emptied member by member: it equals an object never filled.
    JsonValue emptied = read;
    emptied.MutableObject().clear();
    EXPECT_EQ(emptied, JsonValue(JsonValue::Object{}));
    EXPECT_TRUE(SameJson(emptied, parse("{}")));
    EXPECT_EQ(ApproxRetainedBytes(emptied), ApproxRetainedBytes(JsonValue(JsonValue::Object{})));
  }
  // Objects nested to the reader's bound are copied, compared and
  // destroyed without recursion on their depth.
  std::string deep;
  for (int i = 0; i < kMaxJsonDepth; ++i) deep += R"({"a":)";
  deep += "1" + std::string(kMaxJsonDepth, '}');
  const JsonValue nested = parse(deep);
  const JsonValue nested_copy = nested;
  EXPECT_TRUE(SameJson(nested, nested_copy));
  EXPECT_EQ(nested, nested_copy);
  EXPECT_EQ(text_of(nested_copy), deep);
  static_assert(sizeof(JsonValue) == 40);
}

TEST(ParseJsonObjectMembersTest, KeepsDocumentOrderAndDuplicates) {
  auto members = ParseJsonObjectMembers(R"({"b":1,"a":{"y":[true,null],"x":"s"},"b":"2"})");
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "b");
  EXPECT_EQ((*members)[0].second, JsonValue(1));
  EXPECT_EQ((*members)[1].first, "a");
  EXPECT_EQ(MarshalJson((*members)[1].second).value(), R"({"x":"s","y":[true,null]})");
  EXPECT_EQ((*members)[2].first, "b");
  EXPECT_EQ((*members)[2].second, JsonValue("2"));
}

TEST(ParseJsonObjectMembersTest, NullIsEmptyOtherKindsAndBadTextFail) {
  EXPECT_TRUE(ParseJsonObjectMembers(" null ").value().empty());
  EXPECT_TRUE(ParseJsonObjectMembers("{}").value().empty());
  // Input that simdjson refuses but the standard reader accepts (invalid
  // UTF-8 in a string) still keeps its order.
  auto lenient = ParseJsonObjectMembers("{\"z\":\"\xff\",\"a\":1}");
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)[0].first, "z");
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into an object"},
      {"\"x\"", "json: cannot unmarshal string into an object"},
      {"3", "json: cannot unmarshal number into an object"},
      {"true", "json: cannot unmarshal bool into an object"},
  };
  for (const auto& c : cases) {
    auto r = ParseJsonObjectMembers(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_EQ(ParseJsonObjectMembers("{\"a\":").error().Text(), "json: unexpected end of JSON input at offset 5");
  EXPECT_EQ(ParseJsonObjectMembers("").error().Text(), "json: unexpected end of JSON input at offset 0");
}

TEST(JsonValueTest, FindFoldPrefersTheExactName) {
  auto v = ParseJson(R"({"URL":"upper","url":"exact","Label":"l","x":1})");
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string_view key;
    const char* want;  // null: no member
  };
  for (const Case& c : {Case{"url", "exact"}, Case{"label", "l"}, Case{"LABEL", "l"},
                        Case{"labe", nullptr}, Case{"", nullptr}}) {
    const JsonValue* got = v->FindFold(c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(got->AsString(), c.want) << c.key;
    }
  }
  EXPECT_EQ(JsonValue("s").FindFold("s"), nullptr);
}

}  // namespace
}  // namespace quorb::libs::base

namespace quorb::libs::base {
namespace {

// Records events, of either reader, as one line of tokens.
class EventLog final : public JsonEvents, public JsonViewEvents {
 public:
  void BeginObject() override { out += "{ "; }
  void EndObject() override { out += "} "; }
  void BeginArray() override { out += "[ "; }
  void EndArray() override { out += "] "; }
  void Key(std::string_view key) override { out += "k:" + std::string(key) + " "; }
  void String(std::string&& s) override { out += "s:" + s + " "; }
  void String(std::string_view s) override { out += "s:" + std::string(s) + " "; }
  void Number(double value, std::optional<int64_t> exact) override {
    out += exact ? "i:" + std::to_string(*exact) + " " : "d:" + FormatFloatG(value) + " ";
  }
  void Bool(bool b) override { out += b ? "true " : "false "; }
  void Null() override { out += "null "; }
  std::string out;
};

TEST(ReadJsonEventsTest, DocumentOrderDuplicatesAndNumbers) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null,"x"],"b":2.5})", "{ k:b i:1 k:a [ true null s:x ] k:b d:2.5 } "},
      {"[1e2, -0.5, 9223372036854775808]", "[ d:100 d:-0.5 d:9.223372036854776e+18 ] "},
      // Text the fast reader refuses is read by the exact scanner alike.
      {"{\"k\xff\":\"v\xfe\",\"n\":123456789012345678901234}", "{ k:k\xef\xbf\xbd s:v\xef\xbf\xbd k:n d:1.2345678901234569e+23 } "},
      {" \"s\" ", "s:s "},
  };
  for (const Case& tc : cases) {
    EventLog log;
    EXPECT_FALSE(ReadJsonEvents(tc.json, log)) << tc.json;
    EXPECT_EQ(log.out, tc.want) << tc.json;
  }
  EventLog log;
  EXPECT_EQ(ReadJsonEvents("{\"a\":\"\xff\",}", log).Text(),
            "json: invalid character '}' looking for beginning of object key string at offset 9");
}

// The view reader reports what the event reader reports, on the fast path
// (nesting past the walk's first levels included) and on texts the exact
// scanner reads; its errors are the event reader's.
TEST(ReadJsonViewsTest, AgreesWithTheEventReader) {
  const std::vector<std::string> texts = {
      R"({"operationName":"Op","variables":{"a":[1,-2.5,"x\"y",null,true],"b":{}},"query":"{\n a }"})",
      std::string(40, '[') + "{\"k\":\"v\"}" + std::string(40, ']'),
      "{\"k\xff\":\"v\xfe\",\"n\":123456789012345678901234}",
      " \"s\" ",
      "{\"a\":\"\xff\",}",
      "{\"a\":",
      "[1,2",
  };
  for (const std::string& text : texts) {
    EventLog events;
    EventLog views;
    const Error want = ReadJsonEvents(text, events);
    EXPECT_EQ(ReadJsonViews(text, views).Text(), want.Text()) << text;
    if (!want) {
      EXPECT_EQ(views.out, events.out) << text;
    }
  }
}

// Whether the direct reading of plain texts takes `text`. Its two forms
// (blocks of thirty-two bytes where the processor has AVX2, and the
// portable one) take the same texts with the same events; a text taken
// gives the general reader's events, and one refused gets no event.
bool DirectReadingAgrees(const std::string& text) {
  EventLog direct;
  EventLog portable;
  const bool taken = internal::ReadPlainJsonViews(text, direct);
  EXPECT_EQ(internal::ReadPlainJsonViewsPortable(text, portable), taken) << text;
  EXPECT_EQ(portable.out, direct.out) << text;
  if (!taken) {
    EXPECT_EQ(direct.out, "") << text;
    return false;
  }
  EventLog general;
  EXPECT_FALSE(ReadJsonEvents(text, general)) << text;
  EXPECT_EQ(direct.out, general.out) << text;
  EventLog views;
  EXPECT_FALSE(ReadJsonViews(text, views)) << text;
  EXPECT_EQ(views.out, general.out) << text;
  return true;
}

// The direct reading of plain texts against the general reader. The corpus
// is a few request-like texts and every variant of them with one byte
// deleted, doubled or replaced by a byte that changes the syntax.
TEST(ReadJsonViewsTest, DirectReadingAgreesWithTheGeneralReader) {
  const std::vector<std::string> seeds = {
      R"({"operationName":"Dashboard","variables":{"first":10,"after":null,"tag":"api","ids":[1,-2,0]},"query":"query Dashboard($first: Int!) {\n  viewer { id name(s: \"x\\\"\") }\n}\n"})",
      R"({"Authorization":"Bearer abc.def.ghi","Content-Type":"application/json","X-Forwarded-For":"10.1.2.3"})",
      R"([true,false,null,{"a":{"b":[[],{}]}},"\/\b\f\r\t",123456789012345678,-987654321098765432])",
      " \t\r\n{ \"k\" : [ 0 , -1 ] } \n",
  };
  const std::string replacements = std::string("\"\\{}[],:0-e.E nxt/u\x01\x7f") + "\xc3";
  std::vector<std::string> corpus = seeds;
  for (const std::string& seed : seeds) {
    for (size_t i = 0; i < seed.size(); ++i) {
      corpus.push_back(seed.substr(0, i) + seed.substr(i + 1));
      corpus.push_back(seed.substr(0, i + 1) + seed.substr(i));
      for (char r : replacements) {
        std::string v = seed;
        v[i] = r;
        corpus.push_back(std::move(v));
      }
    }
  }
  size_t taken = 0;
  for (const std::string& text : corpus) {
    if (DirectReadingAgrees(text)) ++taken;
  }
  // Every seed and a good share of the variants are plain.
  EXPECT_GT(taken, corpus.size() / 4);
}

// Strings are read a block at a time, escapes resolved inside the block
// loop: every escape and every byte the direct reading refuses, at every
// place of strings whose lengths lie around the blocks' widths, in a key,
// in a value far from the text's end and in one that ends the text; each
// text also cut short at every byte; and random strings dense with
// escapes. The reading takes exactly the texts whose strings are plain.
TEST(ReadJsonViewsTest, DirectReadingOfStringsAroundBlockBoundaries) {
  struct Piece {
    std::string text;
    bool plain;
  };
  const std::vector<Piece> pieces = {
      {"\\n", true},       {"\\\"", true},  {"\\\\", true},  {"\\/", true},  {"\\b", true},
      {"\\f", true},       {"\\r", true},   {"\\t", true},   {"\x7f", true}, {"\\u0041", false},
      {"\\x", false},      {"\x01", false}, {"\x1f", false}, {"\n", false},  {std::string(1, '\0'), false},
      {"\xc3\xa9", false}, {"\xff", false},
  };
  // Plain bytes, spaces and the characters the scan compares with nearby.
  const std::string filler = "abc de!#[]{}:,0123456789-_xyz";
  auto plain_text = [&](size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s += filler[(i * 7) % filler.size()];
    return s;
  };
  auto texts_of = [](const std::string& s) {
    return std::vector<std::string>{
        "{\"k\":\"" + s + "\"}",
        "[\"" + s + "\"," + "\"" + std::string(40, 'x') + "\",1]",
        "{\"" + s + "\":1,\"query\":\"" + s + "\"}",
    };
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {47, 48, 49, 63, 64, 65, 66, 95, 96, 97}) lengths.push_back(n);
  size_t checked = 0;
  for (size_t length : lengths) {
    const std::string base = plain_text(length);
    for (const std::string& text : texts_of(base)) EXPECT_TRUE(DirectReadingAgrees(text)) << text;
    for (size_t at = 0; at <= length; ++at) {
      for (const Piece& piece : pieces) {
        const std::string s = base.substr(0, at) + piece.text + base.substr(at);
        for (const std::string& text : texts_of(s)) {
          EXPECT_EQ(DirectReadingAgrees(text), piece.plain) << text;
          ++checked;
        }
      }
    }
  }
  // Cut short anywhere, no text is taken (the general reader refuses it).
  for (size_t length : {15, 16, 17, 31, 32, 33}) {
    for (const Piece& piece : pieces) {
      const std::string s = plain_text(length / 2) + piece.text + plain_text(length - length / 2);
      for (const std::string& text : texts_of(s)) {
        for (size_t cut = 0; cut < text.size(); ++cut) EXPECT_FALSE(DirectReadingAgrees(text.substr(0, cut)));
      }
    }
  }
  // Escapes side by side and in runs: random strings of pieces.
  std::mt19937 random(20260317);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    bool plain = true;
    const size_t count = random() % 40;
    for (size_t i = 0; i < count; ++i) {
      if (random() % 3 == 0) {
        const Piece& piece = pieces[random() % (round % 4 == 0 ? pieces.size() : 9)];
        s += piece.text;
        plain = plain && piece.plain;
      } else {
        s += filler[random() % filler.size()];
      }
    }
    for (const std::string& text : texts_of(s)) EXPECT_EQ(DirectReadingAgrees(text), plain) << text;
  }
  EXPECT_GT(checked, 40000u);
}

// A scanner handler that logs strings given as copies; with `kViews`, it
// also takes views, and marks each string by how it came.
template <bool kViews>
struct ScanLog {
  void BeginObject() { out += "{ "; }
  void EndObject() { out += "} "; }
  void BeginArray() { out += "[ "; }
  void EndArray() { out += "] "; }
  void Key(std::string&& key) { out += "k:" + key + " "; }
  void String(std::string&& s) { out += "s:" + s + " "; }
  void KeyView(std::string_view key)
    requires kViews
  {
    ++views;
    out += "k:" + std::string(key) + " ";
  }
  void StringView(std::string_view s)
    requires kViews
  {
    ++views;
    out += "s:" + std::string(s) + " ";
  }
  void Number(std::string_view literal, double, std::optional<int64_t>) { out += "n:" + std::string(literal) + " "; }
  void Bool(bool b) { out += b ? "true " : "false "; }
  void Null() { out += "null "; }
  std::string out;
  size_t views = 0;
};

// The scanner gives a key or string that decodes to its own bytes as a view
// of the text: the events and errors are those of the copying reading. The
// strings are generated around the eight-byte words the scanner reads, with
// escapes, valid and broken UTF-8 and control bytes at every place.
TEST(ScanJsonTest, ViewsOfTheTextAgreeWithDecodedCopies) {
  // JSON text pieces: escapes (a surrogate pair, a lone surrogate, a bad
  // one), valid UTF-8 of two to four bytes, broken UTF-8, a control byte.
  const std::vector<std::string> pieces = {
      "a",          "0123456",    R"(\")",      R"(\\)", R"(\u00e9)", R"(\ud83d\ude00)", R"(\ud800)", "\xc3\xa9",
      "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\x01",    R"(\n)",          R"(\x)"};
  std::mt19937 random(7);
  size_t plain = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const int members = 1 + static_cast<int>(random() % 4);
    for (int m = 0; m < members; ++m) {
      if (m > 0) text += ",";
      for (int side = 0; side < 2; ++side) {
        text += '"';
        const int count = static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k) {
          // Mostly plain bytes, so that many strings need no decoding.
          const size_t pick = random() % (pieces.size() * 3);
          text += pick < pieces.size() ? pieces[pick] : std::string(1 + random() % 11, static_cast<char>('b' + k));
        }
        text += '"';
        if (side == 0) text += ":";
      }
    }
    text += random() % 5 == 0 ? "" : "}";
    ScanLog<true> viewed;
    ScanLog<false> copied;
    const Error with_views = internal::ScanJson(text, viewed);
    const Error with_copies = internal::ScanJson(text, copied);
    ASSERT_EQ(with_views.Text(), with_copies.Text()) << text;
    ASSERT_EQ(viewed.out, copied.out) << text;
    plain += viewed.views;
  }
  // Both kinds of string were met.
  EXPECT_GT(plain, 1000u);
  ScanLog<true> escaped;
  EXPECT_FALSE(internal::ScanJson(R"(["\u0041", "a\"b", ")" "\xc3\xa9" R"("])", escaped));
  EXPECT_EQ(escaped.out, "[ s:A s:a\"b s:\xc3\xa9 ] ");
  EXPECT_EQ(escaped.views, 1u);
}

TEST(ReadJsonViewsTest, WhatTheDirectReadingLeavesToTheGeneralReader) {
  struct Case {
    std::string json;
    bool plain;
  };
  std::string deep17 = std::string(17, '[') + std::string(17, ']');
  std::string deep16 = std::string(16, '[') + std::string(16, ']');
  std::string tokens128 = "[";  // 126 integers and the brackets
  for (int i = 0; i < 126; ++i) tokens128 += i ? ",1" : "1";
  tokens128 += "]";
  std::string tokens129 = tokens128.substr(0, tokens128.size() - 1) + ",1]";
  std::string long_string = "\"" + std::string(internal::kMaxPlainJsonBytes - 2, 'a') + "\"";
  const std::vector<Case> cases = {
      {deep16, true},
      {deep17, false},
      {tokens128, true},
      {tokens129, false},
      {long_string, true},
      {long_string + " ", false},
      {"123456789012345678", true},
      {"1234567890123456789", false},
      {"-0", false},
      {"0", true},
      {"1.5", false},
      {"1e3", false},
      {"\"\\u0041\"", false},
      {"\"\xc3\xa9\"", false},
      {"\"a\x01\"", false},
      {"\"\x7f\"", true},
      {"", false},
      {"{\"a\":1,}", false},
  };
  for (const Case& c : cases) {
    EventLog direct;
    EXPECT_EQ(internal::ReadPlainJsonViews(c.json, direct), c.plain) << c.json;
    EventLog views;
    EventLog general;
    const Error want = ReadJsonEvents(c.json, general);
    EXPECT_EQ(ReadJsonViews(c.json, views).Text(), want.Text()) << c.json;
    if (!want) {
      EXPECT_EQ(views.out, general.out) << c.json;
    }
  }
}

}  // namespace
}  // namespace quorb::libs::base
