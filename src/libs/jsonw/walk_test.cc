#include "libs/jsonw/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorb::libs::jsonw {
namespace {

std::string Join(const std::vector<Segment>& keys) {
  std::string s;
  for (const auto& k : keys) {
    if (!s.empty()) s += '.';
    s += k.kind == Segment::Kind::kIndex ? "#" + KeyText(k) : KeyText(k);
  }
  return s;
}

// Each call as "keys=val".
std::vector<std::string> Calls(std::string_view text, Error* err = nullptr) {
  std::vector<std::string> calls;
  Error e = Walk(text, [&](WalkObject& o) { calls.push_back(Join(o.Keys) + "=" + std::string(o.Val)); });
  if (err) *err = e;
  return calls;
}

// Texts made from a seed text by one to four random edits (a character
// replaced, up to three erased, one inserted; characters from `alphabet`),
// from a fixed seed of its own.
class Mutator {
 public:
  explicit Mutator(uint64_t state) : state_(state) {}

  std::string Edit(const std::string& seed, std::string_view alphabet) {
    std::string text = seed;
    const uint64_t edits = 1 + Next(4);
    for (uint64_t e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = Next(text.size());
      const uint64_t op = Next(3);
      if (op == 0) {
        text[at] = alphabet[Next(alphabet.size())];
      } else if (op == 1) {
        text.erase(at, 1 + Next(3));
      } else {
        text.insert(at, 1, alphabet[Next(alphabet.size())]);
      }
    }
    return text;
  }

 private:
  uint64_t Next(uint64_t bound) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return (state_ >> 33) % bound;
  }

  uint64_t state_;
};

TEST(WalkTest, ReportsValuesInTheOrderTheyEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"a":[1,"x"],"b":{"c":null}})", {"a.#0=1", "a.#1=x", R"(a=[1,"x"])", "b.c=null", R"(b={"c":null})"}},
      {R"({"a": 1 ,"b":2})", {"a=1 ", "b=2"}},
      {R"({"a,]}":"v,]}[{","b":"q\"}"})", {"a,]}=v,]}[{", R"(b=q\"})"}},
      {R"({"e":"\\","f":true})", {R"(e=\\)", "f=true"}},
      {R"([{"a":[]},false])", {"#0.a=[]", R"(#0={"a":[]})", "#1=false"}},
      {R"({"a":{"b":{"c":[[1]]}}})",
       {"a.b.c.#0.#0=1", "a.b.c.#0=[1]", "a.b.c=[[1]]", R"(a.b={"c":[[1]]})", R"(a={"b":{"c":[[1]]}})"}},
      {"\"top\"", {}},
      {"42", {}},
      {"{}", {}},
      // Cut short: what ended is reported, the open literal is not.
      {R"({"a":1,"b":{"c":2)", {"a=1"}},
      {R"({"a":1,"b":{"c":2})", {"a=1", "b.c=2", R"(b={"c":2})"}},
      {"], \"x\" }", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Calls(c.text), c.want) << c.text;
}

TEST(WalkTest, PositionsPointIntoTheText) {
  const std::string text = R"({"name":"v","list":[10]})";
  std::vector<WalkObject> seen;
  std::vector<std::string> keys;
  EXPECT_FALSE(Walk(text, [&](WalkObject& o) {
    EXPECT_EQ(text.substr(o.ValStart, o.ValEnd - o.ValStart), o.Val);
    keys.push_back(std::to_string(o.KeyStart) + ":" + std::to_string(o.KeyEnd));
  }));
  // "name" spans 2..6, the array's "[" is at 19, "list" spans 13..17.
  EXPECT_EQ(keys, (std::vector<std::string>{"2:6", "19:0", "13:17"}));
}

TEST(WalkTest, LargeArraysKeepWholeIndexes) {
  std::string text = "{\"a\":[";
  for (int i = 0; i < 300; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  text += "]}";
  int checked = 0;
  EXPECT_FALSE(Walk(text, [&](WalkObject& o) {
    if (o.Keys.size() == 2) {
      EXPECT_EQ(KeyText(o.Keys[1]), std::string(o.Val));
      ++checked;
    }
  }));
  EXPECT_EQ(checked, 300);
}

TEST(WalkTest, DeepNestingStopsTheWalkWithAnError) {
  const std::string ok = std::string(kMaxWalkDepth, '[') + std::string(kMaxWalkDepth, ']');
  Error err;
  EXPECT_EQ(Calls(ok, &err).size(), static_cast<size_t>(kMaxWalkDepth - 1));
  EXPECT_FALSE(err);

  const std::string deep = "{\"a\":1," + std::string(2'000'000, '[') + std::string(2'000'000, ']') + "}";
  // On a small stack, as on a host thread.
  std::vector<std::string> calls;
  std::thread t([&] { calls = Calls(deep, &err); });
  t.join();
  EXPECT_TRUE(err.Is(ErrWalkTooDeep));
  EXPECT_EQ(calls, (std::vector<std::string>{"a=1"}));
}

// The keys are the walk's own level-by-level path: a caller copies them to
// change them, and a walk started inside an action leaves the outer path as
// it was.
TEST(WalkTest, KeysCopiedToChangeAndWalksNest) {
  std::vector<std::string> inner;
  std::vector<std::string> outer;
  EXPECT_FALSE(Walk(R"({"a":{"b":1},"c":[2]})", [&](WalkObject& o) {
    std::vector<Segment> mine = o.Keys;
    mine.clear();
    if (o.Val.front() == '{') {
      EXPECT_FALSE(
          Walk(o.Val, [&](WalkObject& i) { inner.push_back(Join(i.Keys) + "=" + std::string(i.Val)); }));
    }
    outer.push_back(Join(o.Keys) + "=" + std::string(o.Val));
  }));
  EXPECT_EQ(inner, (std::vector<std::string>{"b=1"}));
  EXPECT_EQ(outer, (std::vector<std::string>{"a.b=1", R"(a={"b":1})", "c.#0=2", "c=[2]"}));
}

// The path is kept level by level: a deep body reports every value with its
// whole path, the array indices moving on at each comma and coming back
// right after a nested container closes.
TEST(WalkTest, DeepPathsKeptLevelByLevel) {
  constexpr int kLevels = 990;
  std::string body;
  for (int i = 0; i < kLevels; ++i) body += i % 2 == 0 ? "[0," : R"({"k":)";
  body += "7";
  for (int i = kLevels; i-- > 0;) body += i % 2 == 0 ? ",9]" : "}";
  int64_t values = 0;
  std::string deepest;
  std::string last_nine;
  Error err = Walk(body, [&](WalkObject& o) {
    ++values;
    if (o.Val == "7") deepest = Join(o.Keys);
    if (o.Val == "9") last_nine = Join(o.Keys);
  });
  EXPECT_FALSE(err);
  std::string want;
  for (int i = 0; i < kLevels; ++i) want += i % 2 == 0 ? (i == 0 ? "#1" : ".#1") : ".k";
  EXPECT_EQ(deepest, want);
  EXPECT_EQ(last_nine, "#2");  // the outermost array's third element
  EXPECT_EQ(values, 1 + 2 * (kLevels / 2) + (kLevels - 1));
}

// KeysKept counts the leading segments that still stand for the same
// members and arrays: a reader that keeps text per level and redoes only
// the segments from there on sees every key path as a full join does.
TEST(WalkTest, KeysKeptMarksTheUnchangedPrefix) {
  std::vector<std::string> kept;
  EXPECT_FALSE(Walk(R"({"a":[1,"x",{"b":2}],"c":{"d":null,"e":[]}})",
                    [&](WalkObject& o) { kept.push_back(Join(o.Keys) + "/" + std::to_string(o.KeysKept)); }));
  EXPECT_EQ(kept, (std::vector<std::string>{"a.#0/0", "a.#1/2", "a.#2.b/2", "a.#2/2", "a/1", "c.d/0", "c.e/1",
                                            "c/1"}));

  const std::string text =
      R"({"data":{"u":[{"n":"a","f":[{"n":"b"},{"n":"c"}]},{"n":"d","f":[]}],"":{"":1,"x":[[2,3],[4]]}},"z":0})";
  std::vector<std::string> levels;
  bool all_equal = true;
  EXPECT_FALSE(Walk(text, [&](WalkObject& o) {
    levels.resize(o.KeysKept);
    for (size_t i = o.KeysKept; i < o.Keys.size(); ++i) {
      levels.push_back((i ? levels[i - 1] + "." : "") + (o.Keys[i].kind == Segment::Kind::kIndex ? "#" : "") +
                       (o.Keys[i].kind == Segment::Kind::kIndex ? "" : std::string(o.Keys[i].name)));
    }
    std::string full;
    for (size_t i = 0; i < o.Keys.size(); ++i) {
      full += (i ? "." : "") + (o.Keys[i].kind == Segment::Kind::kIndex ? std::string("#")
                                                                         : std::string(o.Keys[i].name));
    }
    if (levels.back() != full) all_equal = false;
  }));
  EXPECT_TRUE(all_equal);
}

// The answer HasTopLevelMember stands in for: a walk that looks for a value
// whose key path is the one name.
bool WalkedMember(std::string_view text, std::string_view name) {
  bool found = false;
  // Too deep texts included: what the walk reported before it stopped.
  (void)Walk(text, [&](WalkObject& o) {
    found = found || (o.Keys.size() == 1 && o.Keys[0].kind == Segment::Kind::kName && o.Keys[0].name == name);
  });
  return found;
}

TEST(HasTopLevelMemberTest, AgreesWithTheWalkOnWellFormedAndMalformedText) {
  const std::string open999 = std::string(999, '['), close999 = std::string(999, ']');
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {R"({"extensions":{}})", true},
      {R"({"data":{"a":[1,{"b":"}"}]},"errors":[],"extensions" :  null })", true},
      {R"({"data":{"extensions":1}})", false},
      {R"({"data":[{"extensions":1}]})", false},
      {R"([{"extensions":1}])", false},
      {R"("extensions")", false},
      {"", false},
      {"{", false},
      {"}", false},
      // Names are raw bytes: escapes are not decoded.
      {R"({"extension\u0073":1})", false},
      {R"({"extensions\\":1})", false},
      {R"({"x":"\"extensions\":1"})", false},
      {R"({"ext\"ensions":1})", false},
      // Duplicates.
      {R"({"a":1,"a":2,"extensions":3,"extensions":4})", true},
      // Cut short after the member: only a value that ended counts.
      {R"({"extensions":1)", false},
      {R"({"extensions":"x)", false},
      {R"({"extensions":1,)", true},
      {R"({"extensions":{"a":1})", true},
      {R"({"extensions":[)", false},
      // Garbage after the object, or a second top-level value.
      {R"({"extensions":1}garbage)", true},
      {R"({"a":1}}{"extensions":2})", true},
      {R"(1{"extensions":2})", true},
      {R"({{"extensions":1}})", true},
      // Missing separators and mismatched brackets move the walk's levels.
      {R"({"a":"b" "extensions":1})", true},
      {R"({"a" "extensions":1})", false},
      {R"({"a":[1}, "extensions":2})", false},
      {R"({\"extensions":1})", false},
      // Nesting: the walk stops at the level past the limit, before the member.
      {R"({"a":)" + open999 + close999 + R"(,"extensions":1})", true},
      {R"({"a":[)" + open999 + close999 + R"(],"extensions":1})", false},
      {R"({"extensions":1,"a":[)" + open999 + close999 + "]}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WalkedMember(c.text, "extensions"), c.want) << c.text;
    EXPECT_EQ(HasTopLevelMember(c.text, "extensions"), c.want) << c.text;
  }
}

// Short texts of JSON bytes, mutated at random (a fixed seed): the scan and
// the walk agree on every one.
TEST(HasTopLevelMemberTest, AgreesWithTheWalkOnMutatedText) {
  const std::string seeds[] = {
      R"({"data":{"a":[1,"x"],"b":null},"extensions":{"c":true}})",
      R"({"a":[{"a":1}],"extensions":"e\"}"})",
      R"([{"a":{"extensions":[]}},{"a":-1.5e3}])",
  };
  const std::string_view alphabet = R"({}[]",:\ ane1tx)";
  Mutator mutator(0x9e3779b97f4a7c15u);
  int checked = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      const std::string text = mutator.Edit(seed, alphabet);
      for (const std::string_view name : {std::string_view("extensions"), std::string_view("a")}) {
        ASSERT_EQ(HasTopLevelMember(text, name), WalkedMember(text, name)) << name << " in " << text;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 18000);
}

// Every report of a walk, whole: key path, value, positions, KeysKept.
std::vector<std::string> Reports(std::string_view text, bool each_byte, std::string* err) {
  std::vector<std::string> out;
  auto action = [&](WalkObject& o) {
    out.push_back(Join(o.Keys) + "=" + std::string(o.Val) + " @" + std::to_string(o.KeyStart) + ":" +
                  std::to_string(o.KeyEnd) + "/" + std::to_string(o.ValStart) + ":" + std::to_string(o.ValEnd) +
                  " kept " + std::to_string(o.KeysKept));
  };
  using Action = decltype(action);
  const internal::WalkFn fn = [](void* ctx, WalkObject& o) { (*static_cast<Action*>(ctx))(o); };
  const Error e = each_byte ? internal::WalkEachByteImpl(text, fn, &action) : internal::WalkImpl(text, fn, &action);
  *err = e ? e.Text() : "";
  return out;
}

// The walk passes over bytes that cannot change its state (blanks, the
// rest of a literal, a string's bytes): on well-formed, malformed, cut and
// too deep texts, mutated at random (a fixed seed), it reports exactly what
// the walk that takes every byte through its state machine reports.
TEST(WalkTest, SkippingBytesChangesNoReport) {
  const std::string nested = std::string(40, '[') + R"({"a" : [ 1 , "x" ] , "b" : tru })" + std::string(40, ']');
  const std::string seeds[] = {
      R"({"data":{"products":[{"id":"p1","name":"Lamp","price":25.5},{"id":"p2","name":"Desk","price":140}]}})",
      R"( { "a" : [ -1.5e+3 , true , false , null , "x\\\"y" ] , "b\\"c" : { } , "e" : [ ] } )",
      R"({"errors":[{"message":"bad \"one\"","path":["a",1]}],"data":null,"extensions":{"t":nul})",
      R"([tru, 12ab, "s" "t", {"k" 1}, nullx, -, ]})",
      nested,
  };
  const std::string_view alphabet = R"({}[]",:\ ane1t-. x)";
  Mutator mutator(0x2545f4914f6cdd1du);
  const auto same = [](const std::string& text) {
    std::string err_skip, err_each;
    const std::vector<std::string> skip = Reports(text, false, &err_skip);
    const std::vector<std::string> each = Reports(text, true, &err_each);
    EXPECT_EQ(skip, each) << text;
    EXPECT_EQ(err_skip, err_each) << text;
    return skip == each && err_skip == err_each;
  };
  int checked = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(same(seed));
    for (int round = 0; round < 800; ++round) {
      ASSERT_TRUE(same(mutator.Edit(seed, alphabet)));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 5 * 800);
  // At the depth limit and one level past it, with blanks, literals and
  // strings before the byte that opens a level too many.
  const std::string open = std::string(kMaxWalkDepth - 1, '[');
  const std::string close = std::string(kMaxWalkDepth - 1, ']');
  for (const std::string& text : {open + R"([ 1 , "a" ])" + close, open + R"( 12 , "a,]" , [ tru ] , 3 )" + close,
                                  open + R"(1,[["x"]])" + close, open + R"( "cut)"}) {
    EXPECT_TRUE(same(text));
  }
}

// A scan inside a walk's action gets a walker of its own.
TEST(HasTopLevelMemberTest, RunsInsideAWalk) {
  int inner = 0;
  EXPECT_FALSE(Walk(R"({"a":{"b":1},"c":2})", [&](WalkObject&) {
    if (HasTopLevelMember(R"({"x":{"y":[]},"b":1})", "b")) ++inner;
  }));
  EXPECT_EQ(inner, 3);
}

}  // namespace
}  // namespace quorb::libs::jsonw
