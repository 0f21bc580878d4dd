/*
 * Checks lookup, iteration and editing of JSON text, and the scanner that finds a container's
 * closing bracket. Most tests are tables: a loop passes each row to the function and asserts
 * whether a result or an error came back before it reads either one. Expected values are raw
 * bytes, so a string loses its quotes but keeps its escapes, and an edit must leave the
 * surrounding text as it was, blanks included. The scanner tests instead compare two
 * implementations with a simple byte-by-byte reader over pseudo-random texts, whose fixed seeds
 * make a failing text come up again on the next run.
 */
#include "libs/jsonw/jsonw.h"

#include "libs/jsonw/scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorb::libs::jsonw {
namespace {

// The vector copies the views, not the characters they point to. That is enough here because the
// callers pass string literals, which live as long as the program.
std::vector<std::string_view> Keys(std::initializer_list<std::string_view> k) { return k; }

TEST(GetTest, FindsValuesByKeyPath) {
  struct Case {
    std::string text;
    std::vector<std::string_view> keys;
    std::string_view want;
    ValueType type;
  };
  // The escaped quote in "b" shows that a lookup does not decode: the row that reaches it expects
  // the four bytes x\"y, backslash included.
  const std::string body = R"({"data":{"a":[1,{"b":"x\"y"}],"n":null},"errors":[{"message":"x"}],"t":true})";
  // An empty key list selects the whole document. Keys are compared in their written form too, so
  // the member k\"q is found by a key that also contains the backslash, and "a.b" is one name
  // because Get does not split at dots.
  const Case cases[] = {
      {body, Keys({"errors"}), R"([{"message":"x"}])", ValueType::Array},
      {body, Keys({"data", "a", "[1]", "b"}), R"(x\"y)", ValueType::String},
      {body, Keys({"data", "a", "[0]"}), "1", ValueType::Number},
      {body, Keys({"data", "a", "[*]"}), R"([1,{"b":"x\"y"}])", ValueType::Array},
      {body, Keys({"data", "n"}), "null", ValueType::Null},
      {body, Keys({"t"}), "true", ValueType::Boolean},
      {body, Keys({}), body, ValueType::Object},
      {R"({"a": 1 ,"b":2})", Keys({"a"}), "1", ValueType::Number},
      {R"({"a.b":{"c":-2.5e3}})", Keys({"a.b", "c"}), "-2.5e3", ValueType::Number},
      {R"([[0,1],[2,3]])", Keys({"[1]", "[0]"}), "2", ValueType::Number},
      {" \n{ \"a\" : { \"b\" : [ ] } } ", Keys({"a", "b"}), "[ ]", ValueType::Array},
      {R"({"k\"q":1})", Keys({R"(k\"q)"}), "1", ValueType::Number},
  };
  for (const auto& c : cases) {
    auto got = Get(c.text, c.keys);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->value, c.want) << c.text;
    EXPECT_EQ(got->type, c.type) << c.text;
  }
}

// In readable text, a path that leads nowhere gives ErrKeyPathNotFound, also when a key does not
// suit the value it meets, such as a name applied to an array or to a number. Text that ends
// before the search is settled reports the construct that was cut short: {"a":1 asked for "b" is
// ErrMalformedObject, not a missing key. A nested member never stands in for one at the level
// asked for.
TEST(GetTest, ReportsMissingAndMalformedInput) {
  struct Case {
    std::string text;
    std::vector<std::string_view> keys;
    // Points at the library's fixed error value, so the row refers to that object itself instead
    // of holding a copy.
    const Error* want;
  };
  const Case cases[] = {
      {R"({"data":{}})", Keys({"errors"}), &ErrKeyPathNotFound},
      {R"({"b":{"a":1}})", Keys({"a"}), &ErrKeyPathNotFound},
      {R"({"a":[1,2]})", Keys({"a", "[x]"}), &ErrKeyPathNotFound},
      {R"({"a":[1,2]})", Keys({"a", "[2]"}), &ErrKeyPathNotFound},
      {R"({"a":[1,2]})", Keys({"a", "b"}), &ErrKeyPathNotFound},
      {R"({"a":1})", Keys({"a", "b"}), &ErrKeyPathNotFound},
      {R"(["a"])", Keys({"a"}), &ErrKeyPathNotFound},
      {"", Keys({"a"}), &ErrMalformedJson},
      {" \t\r\n", Keys({}), &ErrMalformedJson},
      {R"({"a":"abc)", Keys({"a"}), &ErrMalformedString},
      {R"({"a":"abc\")", Keys({"a"}), &ErrMalformedString},
      {R"({"a":[1,2)", Keys({"a"}), &ErrMalformedArray},
      {R"({"a":{"b":1)", Keys({"a"}), &ErrMalformedObject},
      {R"({"x":{"b":1,"a":1)", Keys({"a"}), &ErrMalformedObject},
      {R"({"a":1)", Keys({"b"}), &ErrMalformedObject},
      {R"({"a":nul})", Keys({"a"}), &ErrUnknownValueType},
      {R"({"a":undefined})", Keys({"a"}), &ErrUnknownValueType},
      {R"({"a" 1})", Keys({"a"}), &ErrMalformedObject},
      {R"({"a":)", Keys({"a"}), &ErrMalformedObject},
      {"[1,", Keys({"[3]"}), &ErrMalformedArray},
  };
  for (const auto& c : cases) {
    auto got = Get(c.text, c.keys);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.text << ": got " << got.error().Text() << ", want " << c.want->Text();
  }
}

// A thread still looking things up while the process exits (a
// post-processing worker draining its backlog when the host calls exit())
// gets the fixed error values whole: they are never destroyed.
TEST(GetTest, FixedErrorsOutliveExit) {
  // The exit happens in a child process, so that a crash during shutdown becomes a status the
  // parent can examine instead of ending the test run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::thread([] {
      for (;;) {
        auto got = Get(R"({"data":{}})", Keys({"errors"}));
        // Status 3 marks a wrong lookup result. _exit ends the child at once, without running exit
        // handlers or static destructors from this thread.
        if (got.has_value() || !got.error().Is(ErrKeyPathNotFound)) ::_exit(3);
      }
    }).detach();
    // Gives the detached thread time to be in the middle of its lookups when the exit begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Unlike _exit, std::exit runs the static destructors while the detached thread keeps going,
    // which is the overlap under test.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // A child killed by a signal has no exit status, so -1 stands in and the comparison with 0
  // fails.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST(GetTest, DeepNestingNeedsNoStack) {
  // A million levels: lookups skip it with a counter, without recursion.
  std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",\"b\":7}";
  auto got = Get(deep, Keys({"b"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "7");
  // Without the closing brackets, "b" lies inside the unclosed array, so the lookup has to fail
  // rather than return 7.
  std::string cut = "{\"a\":" + std::string(1'000'000, '[') + ",\"b\":7}";
  auto bad = Get(cut, Keys({"b"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrMalformedArray));
}

// Only [*] and brackets around plain digits are special; other bracketed texts, such as [-1] and
// [], stay ordinary names. An empty dotted path yields one segment with an empty name, not an
// empty path.
TEST(ParseKeyTest, KeyTexts) {
  EXPECT_EQ(ParseKey("[*]"), Segment::Wildcard());
  EXPECT_EQ(ParseKey("[12]"), Segment::Index(12));
  EXPECT_EQ(ParseKey("[x]"), Segment::Name("[x]"));
  EXPECT_EQ(ParseKey("[-1]"), Segment::Name("[-1]"));
  EXPECT_EQ(ParseKey("[]"), Segment::Name("[]"));
  EXPECT_EQ(ParseDottedPath("errors.[*]"), (Path{Segment::Name("errors"), Segment::Wildcard()}));
  EXPECT_EQ(ParseDottedPath(""), (Path{Segment::Name("")}));
}

TEST(EachTest, IteratesMembersAndElements) {
  std::vector<std::string> seen;
  Error err = ObjectEach(R"( {"a" : 1 , "b":"x","c":[1,{}] } )", [&](std::string_view name, const Found& v) {
    // Records the type as its number, so the expected strings also fix the enum's values: 1 for a
    // string, 2 for a number, 4 for an array.
    seen.push_back(std::string(name) + "=" + std::string(v.value) + "/" + std::to_string(static_cast<int>(v.type)));
    return true;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1/2", "b=x/1", "c=[1,{}]/4"}));

  seen.clear();
  err = ArrayEach("[true, null ,\"s\"]", [&](int64_t i, const Found& v) {
    seen.push_back(std::to_string(i) + "=" + std::string(v.value));
    // Index 0 returns true and the reading goes on; index 1 returns false, so "s" is not visited.
    // Stopping this way is not an error, as the check on err below shows.
    return i < 1;  // stop after the second element
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"0=true", "1=null"}));

  struct Bad {
    std::string text;
    bool object;
    const Error* want;
  };
  const Bad bad[] = {
      {"[1]", true, &ErrNotContainer},      {"{}", false, &ErrNotContainer},
      {"{\"a\":1,}", true, &ErrMalformedObject}, {"[1,]", false, &ErrMalformedArray},
      {"[1 2]", false, &ErrMalformedArray}, {"", true, &ErrMalformedJson},
      {"{\"a\":x}", true, &ErrUnknownValueType},
  };
  for (const auto& b : bad) {
    // Both callbacks accept everything, so an error can only come from the text or from the wrong
    // kind of container.
    Error e = b.object ? ObjectEach(b.text, [](std::string_view, const Found&) { return true; })
                       : ArrayEach(b.text, [](int64_t, const Found&) { return true; });
    EXPECT_TRUE(e.Is(*b.want)) << b.text << ": " << e.Text();
  }
}

TEST(SetTest, ReplacesAndCreates) {
  struct Case {
    std::string text;
    Path path;
    std::string raw;
    std::string want;
  };
  const auto N = Segment::Name;
  const auto I = Segment::Index;
  // New values go directly after the last value or the opening bracket, ahead of any blanks, so {
  // } becomes {"a":1 }. An index equal to the array's length appends: index 2 in [1,2] gives
  // [1,2,5]. Missing levels are built to suit the next segment, an object for a name and an array
  // for index 0. An empty path replaces the whole text.
  const Case cases[] = {
      {"", {N("a")}, "1", R"({"a":1})"},
      {"null", {N("a")}, "1", R"({"a":1})"},
      {"{}", {N("a")}, "1", R"({"a":1})"},
      {"{ }", {N("a")}, "1", R"({"a":1 })"},
      {R"({"a":1})", {N("a")}, R"("x")", R"({"a":"x"})"},
      {R"({"a":1 , "b":2})", {N("b")}, "[3]", R"({"a":1 , "b":[3]})"},
      {R"({"a":1})", {N("b")}, "2", R"({"a":1,"b":2})"},
      {R"({"a":1})", {N("b"), N("c")}, "2", R"({"a":1,"b":{"c":2}})"},
      {R"({"a":{"x.y":1}})", {N("a"), N("x.y")}, "2", R"({"a":{"x.y":2}})"},
      {R"({"a":[1,2]})", {N("a"), I(1)}, "5", R"({"a":[1,5]})"},
      {R"({"a":[1,2]})", {N("a"), I(2)}, "5", R"({"a":[1,2,5]})"},
      {R"({"a":[1,2]})", {N("a"), Segment::Append()}, "5", R"({"a":[1,2,5]})"},
      {R"({"a":[]})", {N("a"), Segment::Append()}, "5", R"({"a":[5]})"},
      {R"({"a":[ ]})", {N("a"), I(0)}, "5", R"({"a":[5 ]})"},
      {"[]", {Segment::Append()}, "{}", "[{}]"},
      {R"({"a":1})", {N("b"), I(0), N("c")}, "2", R"({"a":1,"b":[{"c":2}]})"},
      {R"({"a":1})", {}, "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    auto got = Set(c.text, c.path, c.raw);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(SetTest, RefusesWhatDoesNotFit) {
  struct Case {
    std::string text;
    Path path;
    const Error* want;
  };
  const auto N = Segment::Name;
  // An index past the length is refused because it would leave a gap: 3 in an array of one, or 1
  // in an array yet to be created. The last two rows show that broken text is reported even though
  // the path names a new member.
  const Case cases[] = {
      {"[1]", {N("a")}, &ErrNotContainer},
      {R"({"a":1})", {N("a"), N("b")}, &ErrNotContainer},
      {R"({"a":{}})", {N("a"), Segment::Index(0)}, &ErrNotContainer},
      {R"({"a":[1]})", {N("a"), Segment::Index(3)}, &ErrIndexOutOfRange},
      {R"({"a":1})", {N("b"), Segment::Index(1)}, &ErrIndexOutOfRange},
      {R"({"a":[1]})", {N("a"), Segment::Wildcard()}, &ErrNotContainer},
      {R"({"a":[1)", {N("b")}, &ErrMalformedArray},
      {R"({"a":1)", {N("b")}, &ErrMalformedObject},
  };
  for (const auto& c : cases) {
    auto got = Set(c.text, c.path, "0");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.text << ": " << got.error().Text();
  }
}

TEST(DeleteTest, RemovesMembersAndElements) {
  struct Case {
    std::string text;
    Path path;
    std::string want;
  };
  const auto N = Segment::Name;
  const auto I = Segment::Index;
  // One comma goes with the removed item, the one before it when it is last. Removing "b" from
  // {"a":1 , "b":2} therefore keeps the blank ahead of that comma and gives {"a":1 }. A path that
  // matches nothing leaves the text unchanged, and an empty path removes everything.
  const Case cases[] = {
      {R"({"a":1,"b":2})", {N("a")}, R"({"b":2})"},
      {R"({"a":1,"b":2})", {N("b")}, R"({"a":1})"},
      {R"({"a":1 , "b":2})", {N("b")}, R"({"a":1 })"},
      {R"({ "a" : 1 , "b":2})", {N("a")}, R"({ "b":2})"},
      {R"({"a":1})", {N("a")}, "{}"},
      {R"({"a":[1,2,3]})", {N("a"), I(1)}, R"({"a":[1,3]})"},
      {R"({"a":{"b":"x","c":[]}})", {N("a"), N("c")}, R"({"a":{"b":"x"}})"},
      {R"({"a":1})", {N("z")}, R"({"a":1})"},
      {"", {N("z")}, ""},
      {R"({"a":1})", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = Delete(c.text, c.path);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto bad = Delete(R"({"a":1,"b":"x)", Path{N("b")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrMalformedString));
}

}  // namespace
}  // namespace quorb::libs::jsonw

namespace quorb::libs::jsonw {
namespace {

// The plain byte-by-byte reading of a container's end, as the reference
// for the block scanner.
int64_t ReferenceBlockEnd(std::string_view t, int64_t p) {
  // The byte at p must be an opening bracket. Only brackets of its kind are counted, so {[} ends
  // at 3 although the square bracket is never closed.
  const char open = t[p], close = open == '{' ? '}' : ']';
  int64_t depth = 0;
  for (int64_t i = p; i < static_cast<int64_t>(t.size()); ++i) {
    if (t[i] == '"') {
      // Skips the string so that brackets inside it are not counted. A backslash advances by two,
      // which keeps \" from ending the string but can step past the end of the text, hence the >=
      // in the check that follows.
      ++i;
      while (i < static_cast<int64_t>(t.size()) && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      if (i >= static_cast<int64_t>(t.size())) return -1;
    } else if (t[i] == open) {
      ++depth;
    } else if (t[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return -1;
}

TEST(BlockEndTest, MatchesByteScanAcrossBlockBoundaries) {
  // Random texts over the bytes that matter, with long backslash runs and
  // strings that cross 64-byte blocks.
  const char alphabet[] = {'{', '}', '[', ']', '"', '\\', '\\', 'a', ' '};
  uint64_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator that relies on unsigned wraparound. The shift drops the low
    // bits, which repeat with short periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int round = 0; round < 20000; ++round) {
    // Both scanners are started at position 0, so the text has to begin with a bracket.
    std::string t = next() % 2 ? "{" : "[";
    const size_t len = next() % 300;
    for (size_t i = 0; i < len; ++i) t += alphabet[next() % sizeof alphabet];
    const int64_t want = ReferenceBlockEnd(t, 0);
    ASSERT_EQ(internal::BlockEnd(t, 0), want) << t;
    ASSERT_EQ(internal::PortableBlockEnd(t, 0), want) << t;
  }
}

// Longer texts of mostly plain bytes, as responses are: blocks without a
// backslash, blocks with one at either edge, strings and escapes that run
// on into the next block, deep nesting that ends only blocks later, text
// after the end, and containers cut short.
TEST(BlockEndTest, MatchesByteScanOnLongMostlyPlainTexts) {
  struct Mix {
    const char* name;
    std::string_view bytes;  // drawn at random, one per position
  };
  // A byte's share of the string is its chance of being drawn, so repeating a character is how a
  // mix gives it more weight.
  const Mix mixes[] = {
      {"no backslash", R"({{{}}}[[]]""aaaaaaaaaaaaaaaaaa,:  )"},
      {"rare backslash", R"({{{}}}[[]]"""aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\)"},
      {"strings and escapes", R"({}[]""\\\aaaaaaaaaaaaaaaaaaaaaa)"},
      {"deep", R"({{{{{{{{{{{{}}}}}}}}}}}"aaaaaaaaa)"},
      {"brackets of the other kind", R"({[[[[[[[]]]]]]]}"aaaaaaa\)"},
  };
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (const Mix& mix : mixes) {
    for (int round = 0; round < 3000; ++round) {
      std::string t = next() % 2 ? "{" : "[";
      const size_t len = next() % 700;
      for (size_t i = 0; i < len; ++i) t += mix.bytes[next() % mix.bytes.size()];
      // Half the texts are closed at the end, so that more reach their end
      // after many blocks.
      if (next() % 2) t += std::string(next() % 24, t[0] == '{' ? '}' : ']');
      // A second start, at the next opening bracket, shifts the block boundaries against the same
      // text. It may fall inside a string; that does no harm, as the reference starts afresh from
      // the same byte.
      const size_t inner = t.find_first_of("{[", 1);
      for (const size_t p : {size_t{0}, inner}) {
        if (p == std::string::npos) continue;
        const int64_t at = static_cast<int64_t>(p);
        const int64_t want = ReferenceBlockEnd(t, at);
        ASSERT_EQ(internal::BlockEnd(t, at), want) << mix.name << ": " << t << " from " << p;
        ASSERT_EQ(internal::PortableBlockEnd(t, at), want) << mix.name << ": " << t << " from " << p;
      }
    }
  }
}

}  // namespace
}  // namespace quorb::libs::jsonw
