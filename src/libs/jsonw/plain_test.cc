#include "libs/jsonw/plain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/jsonw/walk.h"

namespace quorb::libs::jsonw {
namespace {

struct Read {
  std::string name;
  ValueType type;
  int64_t start;
  int64_t end;
  friend bool operator==(const Read&, const Read&) = default;
};

std::vector<Read> Collect(bool (*each)(std::string_view, const MemberFunc&), std::string_view text, bool& ok) {
  std::vector<Read> members;
  ok = each(text, [&](std::string_view name, const Found& value) {
    members.push_back({std::string(name), value.type, value.start, value.end});
    return true;
  });
  return members;
}

bool Plain(std::string_view text, const MemberFunc& fn) { return PlainObjectEach(text, fn); }
bool General(std::string_view text, const MemberFunc& fn) { return !ObjectEach(text, fn); }

std::string Nested(int levels) {
  std::string s = R"({"a":)";
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += "1";
  for (int i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
  return s + "}";
}

// When `text` is taken for plainly formed (`plain`), the members read are
// ObjectEach's, and the walk finds exactly those among them, `names` and
// the members' own names.
void ExpectPlainAgrees(const std::string& text, std::vector<std::string> names, bool& plain) {
  plain = false;
  const std::vector<Read> got = Collect(Plain, text, plain);
  if (!plain) return;
  bool ok = false;
  ASSERT_EQ(got, Collect(General, text, ok)) << text;
  ASSERT_TRUE(ok) << text;
  for (const Read& r : got) names.push_back(r.name);
  for (const std::string& name : names) {
    bool member = false;
    for (const Read& r : got) member = member || r.name == name;
    ASSERT_EQ(HasTopLevelMember(text, name), member) << name << " in " << text;
  }
}

TEST(PlainObjectEach, TellsPlainlyFormedObjects) {
  struct Case {
    std::string text;
    bool plain;
  };
  const std::string long_string(200, 'x');
  const Case cases[] = {
      {R"({"data":{"a":[1,"x",{"b":null}],"c":true},"extensions":{"cost":1}})", true},
      {" {}\n", true},
      {R"( { "data" : { "a" : [ 1 , "x" ] , "s" : "e\"}" } , "n" : -1.5e+3 } )", true},
      {R"({"data":[{"s":"\\"},"\\\"]"],"t":")" + long_string + R"("})", true},
      {R"({"a":"\"extensions\":{}","b":[{"errors":[]}]})", true},
      {R"({"a":{"k":"v",)" "\n" R"(  "w" :  "z"}})", true},
      // Less deep than the walk goes, the outer object counting one level.
      {Nested(998), true},
      {Nested(999), false},
      {R"({"a":1} x)", false},
      {R"({"a":1}})", false},
      {R"(x{"a":1})", false},
      {R"([{"a":1}])", false},
      {R"({"a":1,})", false},
      {R"({"a":nul})", false},
      {R"({"a":1x})", false},
      {R"({"a":1"b":2})", false},
      {R"({"data":[}{"extensions":1}],"x":"extensions"})", false},
      {R"({"a":[1}]})", false},
      {R"({"a":{"b":[}]}})", false},
      {R"({"a":[1"x"]})", false},
      {R"({"a":[1:"x"]})", false},
      {R"({"a":[\"x"]})", false},
      {R"({"a":{"k" "v"}})", false},
      {R"({"a":[1,2)", false},
      {R"({"a":"x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    bool plain = false;
    const std::vector<Read> got = Collect(Plain, c.text, plain);
    EXPECT_EQ(plain, c.plain) << c.text;
    if (!plain) continue;
    bool ok = false;
    EXPECT_EQ(got, Collect(General, c.text, ok)) << c.text;
    EXPECT_TRUE(ok) << c.text;
  }
}

TEST(PlainObjectEach, StopsWhenTheCallbackSaysSo) {
  int calls = 0;
  EXPECT_FALSE(PlainObjectEach(R"({"a":1,"b":2})", [&](std::string_view, const Found&) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
}

// On every text it takes for plainly formed, the members are ObjectEach's
// and the walk finds exactly those names at the top level. Texts: seeds
// with one byte changed or added, many times over.
TEST(PlainObjectEach, AgreesWithObjectEachAndTheWalk) {
  const std::string seeds[] = {
      R"({"data":{"a":[1,"x"],"b":null},"extensions":{"c":2}})",
      R"({ "errors" : [ {"message":"m","extensions":{"code":"X"}} ] , "data" : { "s" : "e\"}" } })",
      R"({"data":[{"extensions":1}],"x":"extensions","extensions":[]})",
      R"({"a":"\\","b":["\"",{"c":"}"}],"extensions":{"k":[[{}]]}})",
      R"({"data":{"x":{"y":[true,false,null,-1.5]}},"n":1e5,"extensions":{}})",
  };
  const std::string_view alphabet = R"({}[]",:\ e1tx)";
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  int plain_count = 0;
  int total = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      for (int edits = round == 0 ? 0 : 1 + static_cast<int>(next(2)); edits > 0; --edits) {
        const uint64_t at = next(text.size());
        if (next(2) == 0) {
          text[at] = alphabet[next(alphabet.size())];
        } else {
          text.insert(at, 1, alphabet[next(alphabet.size())]);
        }
      }
      ++total;
      bool plain = false;
      ASSERT_NO_FATAL_FAILURE(ExpectPlainAgrees(text, {"extensions", "errors", "data", "x", "k", "c"}, plain));
      if (plain) ++plain_count;
    }
  }
  // Both kinds of text were met.
  EXPECT_GT(plain_count, total / 10);
  EXPECT_LT(plain_count, total);
}

// Texts a fast reader can misjudge: escapes in names and values, escaped
// quotes and brackets in strings, NUL and other control bytes, UTF-8,
// odd numbers and literals, trailing bytes, duplicate names. Each is tried
// with 0 to 70 blanks where "@" stands, so that every byte of interest
// falls at each place of a 64-byte block (a quote or backslash in its
// last byte, a text of exactly 64 or 128 bytes). Whatever is taken for
// plain must read as ObjectEach and the walk read it.
TEST(PlainObjectEach, AgreesOnAwkwardTexts) {
  using namespace std::string_literals;
  const std::string cases[] = {
      R"({"data":{@"a":"x\"y"},"extensions":{"k":1}})",
      R"({"data":[@"\\",1],"ext\u0065nsions":{"k":1}})",
      R"({"ext\u0065nsions":{@"k":1},"b":2})",
      R"({"extensions\"":{@"k":1}})",
      R"({"a\"b":[@"extensions"],"extensions":null})",
      R"({"data":{@"s":"\\\"extensions\":{"},"extensions":[]})",
      R"({"data":{@"s":"]}\""},"extensions":{}})",
      "{\"data\":{@\"s\":\"a\0b\"},\"extensions\":{}}"s,
      "{\"data\":[@1,\0 2],\"extensions\":{}}"s,
      "{\"data\":{@\"s\":\"\x01\x1f\"},\"extensions\":{}}"s,
      "{\"data\":{@\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\"},\"extensions\":{}}"s,
      "{\"data\":{@\"s\":\"\xff\xfe\"},\"\xc3\xa9\":1,\"extensions\":{}}"s,
      R"({"data":[@-0,1e5,-1.5E-3,0.0],"n":-0,"m":1e5,"extensions":{}})",
      R"({"data":[@1],"n":1-2,"extensions":{}})",
      R"({"data":[@1],"n":--1,"extensions":{}})",
      R"({"data":[@1],"n":1e,"extensions":{}})",
      R"({"data":[@1],"n":.5,"extensions":{}})",
      R"({"data":[@true,false,null],"t":true,"extensions":{}})",
      R"({"data":[@tru],"extensions":{}})",
      R"({"data":[@nul],"extensions":{}})",
      R"({"data":[@1],"t":nul,"extensions":{}})",
      R"({"data":[@1],"t":truex,"extensions":{}})",
      R"({"data":[@1],"t":True,"extensions":{}})",
      R"({"data":{@"a":1 "b":2},"extensions":{}})",
      R"({"data":{@"a":1,,"b":2},"extensions":{}})",
      R"({"data":{@"a":1,},"extensions":{}})",
      R"({"data":[@1,],"extensions":{}})",
      R"({"data":{@"a"},"extensions":{}})",
      R"({"data":{@"a":},"extensions":{}})",
      R"({"data":{@:1},"extensions":{}})",
      R"({"data":{@"a"::1},"extensions":{}})",
      R"({"data":[@"a":1],"extensions":{}})",
      R"({"data":{@1:2},"extensions":{}})",
      R"({"data":{@"x":{"extensions":1}},"extensions":{}})",
      R"({"data":{@"x":[{"extensions":1}]}})",
      R"({"extensions":{@"a":1},"extensions":{"b":2}})",
      R"({"data":{@},"extensions":{}} )" "\n\t\r",
      R"({"data":{@},"extensions":{}}x)",
      "{\"data\":{@},\"extensions\":{}}\0"s,
      R"({"data":{@},"extensions":{}}{})",
      R"({"data":{@},"extensions":{}},)",
      R"({"data":"@\u0022,\"extensions\":{}"})",
      R"({"data":{@"\u005c":1},"extensions":{}})",
      R"({"data":[@"\uD83D\uDE00","\ud800"],"extensions":{}})",
      R"({"data":[@"\x"],"extensions":{}})",
      R"({"data":[@"\)" "\n" R"("],"extensions":{}})",
      R"({"data":[@"a)" "\n" R"(b"],"extensions":{}})",
      R"({"data":[@"a"  "b"],"extensions":{}})",
      R"({"data":[@"a" , "b"],"extensions":{}})",
      R"({"data":[@{"a" : "b"} , {}],"extensions":{}})",
      R"({"data":[@{"a" : "b" : "c"}],"extensions":{}})",
      R"({"data":[@["a" : "b"]],"extensions":{}})",
      R"({"data":{@"a":"b" : "c"},"extensions":{}})",
      R"({"data":{@"a":{"b":1}:"c"},"extensions":{}})",
      R"({"data":{@"a":["b"]:"c"},"extensions":{}})",
      R"({"data":{@"a" 1},"extensions":{}})",
      R"({"data":{@"a":1:2},"extensions":{}})",
      R"({"data":{@"a":1 2},"extensions":{}})",
      R"({"data":{@"a":1,2},"extensions":{}})",
      R"({"data":{@"a":,},"extensions":{}})",
      R"({"data":{@,},"extensions":{}})",
      R"({"data":[@,],"extensions":{}})",
      R"({"data":[@:],"extensions":{}})",
      R"({"data":{@"a":{}:1},"extensions":{}})",
      R"({"data":{@"a":[]:1},"extensions":{}})",
      R"({"data":[@1 2],"extensions":{}})",
      R"({"data":[@-],"extensions":{}})",
      R"({"data":[@e],"extensions":{}})",
      R"({"data":[@x],"extensions":{}})",
      R"({"data":[@nulll],"extensions":{}})",
      R"({"data":{@"a":true"b"},"extensions":{}})",
      R"({"data":{@"a":{},"b":[]} , "extensions" : {} })",
      R"({"data":{@"a":{}}, "extensions":{"x":{"extensions":{}}}})",
  };
  int plain_count = 0;
  for (const std::string& c : cases) {
    const size_t at = c.find('@');
    ASSERT_NE(at, std::string::npos) << c;
    for (size_t blanks = 0; blanks <= 70; ++blanks) {
      std::string text = c;
      text.replace(at, 1, std::string(blanks, ' '));
      bool plain = false;
      ASSERT_NO_FATAL_FAILURE(ExpectPlainAgrees(text, {"extensions", "errors", "data", "a", "x", "s", "n"}, plain));
      if (plain) ++plain_count;
    }
  }
  EXPECT_GT(plain_count, 0);
}

// The end PlainObjectEach takes for the object or array value at `p`,
// read byte by byte with the 64-byte block rules of its reader: each block
// from `p` on is taken or refused whole. A block is refused when it holds a
// backslash outside strings, a string that does not start plainly, or more
// open brackets (outside strings) than the levels left below `max_depth`;
// otherwise its brackets are matched one by one against the open levels,
// and the value ends at the bracket that closes its own level, unless a
// bracket of the wrong kind came before it in the block. A backslash
// escapes the next byte wherever it stands (outside strings it refuses the
// block anyway). -1 when refused or cut short.
int64_t ReferencePlainEnd(std::string_view t, int64_t p, int max_depth) {
  const int64_t n = static_cast<int64_t>(t.size());
  auto at = [&](int64_t i) { return i < n ? t[i] : '\0'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<char> closers = {0};  // [d]: the byte that closes level d
  bool escape_next = false;
  bool in_string = false;
  for (int64_t base = p; base < n; base += 64) {
    bool inside[64];
    bool quote[64];
    for (int k = 0; k < 64; ++k) {
      const char c = at(base + k);
      const bool escaped = escape_next;
      escape_next = !escaped && c == '\\';
      quote[k] = c == '"' && !escaped;
      if (quote[k]) in_string = !in_string;
      inside[k] = in_string;  // opening quotes inside, closing ones not
    }
    int opens = 0;
    for (int k = 0; k < 64; ++k) {
      const char c = at(base + k);
      if (inside[k]) {
        if (!quote[k]) continue;
        // An opening quote: after "{", "[", "," or a ":" right after a
        // quote, or else after such a byte with white space between.
        const char before = at(base + k - 1);
        const bool good = before == '{' || before == '[' || before == ',' ||
                          (before == ':' && base + k - 2 >= 0 && at(base + k - 2) == '"');
        if (good) continue;
        int64_t r = base + k - 1;
        while (r > p && space(t[r])) --r;
        bool plainly = t[r] == '{' || t[r] == '[' || t[r] == ',';
        if (t[r] == ':') {
          --r;
          while (r > p && space(t[r])) --r;
          plainly = r > p && t[r] == '"';
        }
        if (!plainly) return -1;
        continue;
      }
      if (c == '\\') return -1;
      if (c == '{' || c == '[') ++opens;
    }
    if (static_cast<int>(closers.size()) - 1 + opens > max_depth) return -1;
    bool mismatch = false;
    for (int k = 0; k < 64; ++k) {
      const char c = at(base + k);
      if (inside[k]) continue;
      if (c == '{' || c == '[') {
        closers.push_back(static_cast<char>(c + 2));
      } else if (c == '}' || c == ']') {
        mismatch = mismatch || closers.back() != c;
        closers.pop_back();
        if (closers.size() == 1) return mismatch ? -1 : base + k + 1;
      }
    }
    if (mismatch) return -1;
  }
  return -1;
}

// A well-formed value of random shape: objects and arrays up to `depth`
// levels, strings with escapes, quotes and brackets in them, numbers,
// literals, blanks between tokens; ~`budget` bytes.
std::string RandomValue(const std::function<uint64_t(uint64_t)>& next, int depth, int& budget) {
  const std::string_view blanks[] = {"", "", "", " ", "\n  "};
  auto blank = [&] { return std::string(blanks[next(std::size(blanks))]); };
  const uint64_t kind = depth > 0 && budget > 0 ? next(6) : 2 + next(4);
  std::string out;
  if (kind < 2) {
    const bool object = kind == 0;
    out += object ? '{' : '[';
    const uint64_t count = next(5);
    for (uint64_t i = 0; i < count && budget > 0; ++i) {
      if (i > 0) out += ',';
      out += blank();
      if (object) out += "\"k" + std::to_string(i) + "\"" + blank() + ":" + blank();
      out += RandomValue(next, depth - 1, budget);
      out += blank();
    }
    out += object ? '}' : ']';
  } else if (kind == 2 || kind == 3) {
    const std::string_view pieces[] = {"a", "text ", "\\\"", "\\\\", "}", "]", "{[", ",:", "\\n", "x"};
    out += '"';
    for (uint64_t i = next(40); i > 0; --i) out += pieces[next(std::size(pieces))];
    out += '"';
  } else if (kind == 4) {
    out += std::to_string(next(100000));
  } else {
    out += next(2) ? "true" : "null";
  }
  budget -= static_cast<int>(out.size());
  return out;
}

// The block reader of PlainObjectEach takes exactly the values the byte
// by byte reading above takes, and ends them at the same byte. Values:
// well-formed ones of random shape, as such and with one byte changed or
// added (a backslash, quote, bracket, blank, comma or colon), and long runs
// of random bytes of a few mixes (blocks without a backslash, strings and
// escapes that run on into the next block, brackets of the wrong kind,
// nesting past the limit); each the value of a member "v" followed by a
// member "extensions".
TEST(PlainObjectEach, EndsValuesAsAByteByByteReading) {
  const std::string_view mixes[] = {
      R"({}[]{}[]"""",,::aaaaaaaaaaaaaaaa1)",
      R"({}[]"""",:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\)",
      R"({}[]""\\\,:aaaaaaaaaaaa)",
      R"({}[]""",:    aaaa)",
      R"({{{{{{{{{{[[[[[[[[[[}}}}}}}}}}]]]]]]]]]]""a,:)",
  };
  const std::string_view edits = R"(\"{}[] ,:)";
  uint64_t state = 0x853c49e6748fea9bu;
  const std::function<uint64_t(uint64_t)> next = [&](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  const int max_depth = kMaxWalkDepth - 2;  // the outer object is one level of the walk's
  int plain_count = 0;
  int total = 0;
  for (int round = 0; round < 12000; ++round) {
    std::string value;
    const uint64_t source = next(4);
    if (source < 2) {
      do {
        int budget = static_cast<int>(next(1500));
        value = RandomValue(next, 1 + static_cast<int>(next(8)), budget);
      } while (value[0] != '{' && value[0] != '[');
      if (source == 1) {
        const size_t at = 1 + next(value.size() - 1);
        if (next(2)) {
          value[at] = edits[next(edits.size())];
        } else {
          value.insert(at, 1, edits[next(edits.size())]);
        }
      }
    } else if (source == 2) {
      const std::string_view mix = mixes[next(std::size(mixes))];
      value = next(2) ? "{" : "[";
      for (size_t i = next(700); i > 0; --i) value += mix[next(mix.size())];
      for (size_t i = next(value.size()); i > 0; --i) value += next(2) ? ']' : '}';
    } else {
      // Nesting about the limit, the levels closing in the same block or
      // blocks later.
      const size_t levels = 990 + next(12);
      value = std::string(levels, '[') + std::string(next(130), ' ') + std::string(levels, ']');
    }
    const std::string text = R"({"v":)" + value + R"(,"extensions":{}})";
    const int64_t want = ReferencePlainEnd(text, 5, max_depth);
    bool plain = false;
    const std::vector<Read> got = Collect(Plain, text, plain);
    ++total;
    if (want < 0) {
      ASSERT_FALSE(plain) << text;
      continue;
    }
    if (want == static_cast<int64_t>(5 + value.size())) {
      ASSERT_TRUE(plain) << text;
      ++plain_count;
    }
    if (plain) {
      ASSERT_FALSE(got.empty()) << text;
      ASSERT_EQ(got[0].end, want) << text;
    }
  }
  // Both kinds of text were met.
  EXPECT_GT(plain_count, total / 5);
  EXPECT_LT(plain_count, total * 4 / 5);
}

// The vector search agrees with a plain substring search at every offset
// and length around its 64- and 128-byte steps, with many near misses.
TEST(HoldsQuotedName, AgreesWithASubstringSearch) {
  const std::string_view pieces[] = {R"("extensions")", R"("ex)", R"(x")", R"("extension")", "xx", R"(")",
                                     R"("Extensions")", "abc", R"("e")", R"("extensionss")"};
  uint64_t state = 0x2545f4914f6cdd1du;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  int found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const uint64_t parts = next(40);
    for (uint64_t i = 0; i < parts; ++i) text += pieces[next(std::size(pieces))];
    for (const std::string_view name : {std::string_view("extensions"), std::string_view("ex"),
                                        std::string_view("e"), std::string_view("")}) {
      const std::string quoted = "\"" + std::string(name) + "\"";
      const bool want = text.find(quoted) != std::string::npos;
      ASSERT_EQ(HoldsQuotedName(text, name), want) << name << " in " << text;
      found += want ? 1 : 0;
    }
  }
  EXPECT_GT(found, 1000);
  // Right at the ends of the text and of its 64- and 128-byte steps.
  for (size_t size = 12; size < 300; ++size) {
    for (size_t at = 0; at + 12 <= size; ++at) {
      std::string text(size, 'x');
      text.replace(at, 12, R"("extensions")");
      ASSERT_TRUE(HoldsQuotedName(text, "extensions")) << size << " " << at;
      text[at + 11] = 'x';
      ASSERT_FALSE(HoldsQuotedName(text, "extensions")) << size << " " << at;
    }
  }
}

}  // namespace
}  // namespace quorb::libs::jsonw
