#include "libs/log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/json_text.h"
#include "libs/log/log_test_hooks.h"
#include "libs/log/thread_signals.h"
#include "libs/log/write_batch.h"
#include "libs/pkgerrors/with_stack.h"
#include "testutil/log_text.h"
#include "testutil/malloc_threshold.h"
#include "testutil/scoped_env.h"

namespace quorb::libs::log {
namespace {

using test_hooks::CaptureSink;
using test_hooks::ScopedLogger;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

using testutil::ScopedEnv;

const Config kJson{"trace", "json", false};
const Config kConsole{"trace", "console", true};

// The one line the sink received.
std::string OnlyLine(const CaptureSink& sink, Stream want = Stream::kStderr) {
  auto lines = sink.Lines();
  EXPECT_EQ(lines.size(), 1u);
  if (lines.size() != 1) return "";
  EXPECT_EQ(lines[0].first, want);
  return lines[0].second;
}

TEST(LogTest, LevelNames) {
  struct Case {
    const char* name;
    Level level;
  };
  const Case cases[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"off", Level::kDisabled},
      {"WARN", Level::kInfo},   {"Off", Level::kInfo},          {"", Level::kInfo},
      {"warning", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
  for (const char* name : {"trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"}) {
    EXPECT_EQ(LevelName(ParseLevel(name)), name);
  }
}

TEST(LogTest, ConfigFromDefaultsAndEnvironment) {
  {
    ScopedEnv level("LOG_LEVEL", nullptr), type("LOG_TYPE", nullptr), color("LOG_NOCOLOR", nullptr);
    std::string fault;
    Config config = LoadConfig(&fault);
    EXPECT_EQ(config.LogLevel, "info");
    EXPECT_EQ(config.LogType, "console");
    EXPECT_FALSE(config.LogNoColor);
    EXPECT_EQ(fault, "");
  }
  {
    ScopedEnv level("LOG_LEVEL", "off"), type("LOG_TYPE", "json"), color("LOG_NOCOLOR", "1");
    Config config = LoadConfig();
    EXPECT_EQ(config.LogLevel, "off");
    EXPECT_EQ(config.LogType, "json");
    EXPECT_TRUE(config.LogNoColor);
  }
  {
    // A value that does not parse: the defaults, never a fault.
    ScopedEnv level("LOG_LEVEL", "debug"), color("LOG_NOCOLOR", "yes");
    std::string fault;
    Config config = LoadConfig(&fault);
    EXPECT_EQ(config.LogLevel, "info");
    EXPECT_FALSE(config.LogNoColor);
    EXPECT_EQ(
        fault,
        R"(LOG_NOCOLOR="yes" is refused: not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, )"
        R"(False is expected)");
  }
}

TEST(LogTest, ActiveLevelFiltersEvents) {
  struct Case {
    const char* level;
    const char* get_level;
    int written;  // of the seven events below
  };
  const Case cases[] = {
      {"trace", "trace", 7}, {"warn", "warn", 4},         {"WARN", "info", 5},
      {"off", "disabled", 0}, {"disabled", "disabled", 0}, {"panic", "panic", 1},
  };
  for (const Case& c : cases) {
    CaptureSink sink;
    ScopedLogger logger(Config{c.level, "json", false}, &sink);
    EXPECT_EQ(GetLevel(), c.get_level);
    Trace().Msg("t");
    Debug().Msg("d");
    Info().Msg("i");
    Warn().Msg("w");
    Error().Msg("e");
    Fatal().Msg("f");  // returns: the process goes on
    Panic().Msg("p");  // returns: nothing is raised
    EXPECT_EQ(static_cast<int>(sink.Lines().size()), c.written) << c.level;
    EXPECT_EQ(Enabled(Level::kInfo), c.written >= 5) << c.level;
    EXPECT_EQ(Info().Enabled(), c.written >= 5) << c.level;
  }
}

TEST(LogTest, JsonLayout) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  const unsigned line = __LINE__ + 1;
  Info().Str("user", "a\"b<").Int("n", -3).Uint("u", 18446744073709551615u).Bool("ok", true).Float("f", 1.5)
      .Float("nan", std::numeric_limits<double>::quiet_NaN()).Strs("roles", {"x", "y"}).RawJson("raw", R"({"k":[1]})")
      .Msg("hello \"you\"");
  EXPECT_THAT(OnlyLine(sink),
              MatchesRegex(R"(\{"level":"info","user":"a\\"b\\u003c","n":-3,"u":18446744073709551615,"ok":true,)"
                           R"("f":1\.5,"nan":"NaN","roles":\["x","y"\],"raw":\{"k":\[1\]\},)"
                           R"re("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})",)re"
                           R"("caller":"[^"]*libs/log/log_test\.cc:)" +
                           std::to_string(line) + R"(","_msg":"hello \\"you\\""\})"
                                                  "\n"));
}

TEST(LogTest, EmptyMessageHasNoMessageMember) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  Warn().Str("k", "v").Send();
  Warn().Msg("");
  Error().Msgf("{} of {}", 2, "three");
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0].second, StartsWith(R"({"level":"warn","k":"v","time":")"));
  EXPECT_THAT(lines[0].second, Not(HasSubstr("_msg")));
  EXPECT_THAT(lines[1].second, Not(HasSubstr("_msg")));
  EXPECT_THAT(lines[2].second, HasSubstr(R"(,"_msg":"2 of three"})"));
}

TEST(LogTest, ConsoleLines) {
  {
    CaptureSink sink;
    ScopedLogger logger(Config{"info", "console", true}, &sink);
    const unsigned line = __LINE__ + 1;
    Info().Str("a", "x").Str("s", "two words").Int("n", 3).Msg("started");
    EXPECT_THAT(OnlyLine(sink, Stream::kStdout),
                MatchesRegex(R"([0-9T:+Z-]+ INF [^ ]*libs/log/log_test\.cc:)" + std::to_string(line) +
                             R"( > started a=x s="two words" n=3)"
                             "\n"));
  }
  {
    // "JSON" is not "json": console text, coloured by default on a
    // terminal.
    CaptureSink sink(/*terminal=*/true);
    ScopedLogger logger(Config{"info", "JSON", false}, &sink);
    Info().Str("a", "x").Msg("coloured");
    std::string text = OnlyLine(sink, Stream::kStdout);
    EXPECT_THAT(text, HasSubstr("\x1b[32mINF\x1b[0m"));
    EXPECT_THAT(text, HasSubstr("coloured"));
    EXPECT_EQ(GetConfig().LogType, "JSON");
  }
}

// The fake time of the limit of events a caller's request can cause.
std::atomic<int64_t> fake_limit_ns{0};
int64_t FakeLimitNow() { return fake_limit_ns.load(); }

[[gnu::noinline]] void LimitedErrorHere(int n) { Error(kLimited).Int("n", n).Msg("refused"); }
[[gnu::noinline]] void LimitedErrorThere(int n) { Error(kLimited).Int("n", n).Msg("refused"); }

TEST(LogTest, LimitedPlacesWriteOneLinePerSecondAndCountWhatTheyLeftOut) {
  CaptureSink sink;
  ScopedLogger logger(Config{"info", "json", true}, &sink);
  test_hooks::ScopedLimitClock clock(FakeLimitNow);
  constexpr int64_t kMs = 1'000'000;
  const int64_t base = int64_t{1} << 60;  // past any time the steady clock gave
  // One place's events at these times (ms after `base`); another place
  // logs at every step and is limited on its own.
  struct Step {
    int64_t at_ms;
    const char* want;  // the fields of the line written, or null
  };
  const Step steps[] = {
      {0, R"("n":0,)"},
      {1, nullptr},
      {999, nullptr},
      {1000, R"("n":3,"suppressed":2,)"},
      {1000, nullptr},
      {1999, nullptr},
      {2000, R"("n":6,"suppressed":2,)"},
      {9000, R"("n":7,)"},  // nothing left out in between: no field
      {9000, nullptr},
      {8000, nullptr},  // a clock that went back writes nothing before its second is over
      {10000, R"("n":10,"suppressed":2,)"},
  };
  size_t there = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    fake_limit_ns = base + steps[i].at_ms * kMs;
    const size_t before = sink.Lines().size();
    LimitedErrorHere(static_cast<int>(i));
    const auto lines = sink.Lines();
    if (steps[i].want == nullptr) {
      EXPECT_EQ(lines.size(), before) << "step " << i << ": " << lines.back().second;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << "step " << i;
      EXPECT_THAT(lines.back().second,
                  StartsWith(std::string(R"({"level":"error",)") + steps[i].want + R"("time":")"))
          << "step " << i;
    }
    const size_t mid = sink.Lines().size();
    LimitedErrorThere(static_cast<int>(i));
    there += sink.Lines().size() - mid;
  }
  EXPECT_EQ(there, 5u);  // at 0, 1000, 2000, 9000 and 10000 ms

  // Events below the active level are neither written nor counted, nor do
  // they take the place's second.
  fake_limit_ns = base + 20000 * kMs;
  const SourceLocation place{"quiet.cc", 7};
  const size_t before = sink.Lines().size();
  for (int i = 0; i < 3; ++i) StartLimited(Level::kDebug, place).Msg("quiet");
  StartLimited(Level::kWarn, place).Msg("loud");
  StartLimited(Level::kWarn, place).Msg("loud");
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_THAT(lines.back().second, StartsWith(R"({"level":"warn","time":")"));
}

TEST(LogTest, LimitedPlaceOnConsoleAndWithAnErrorCountsOnTheLineAfter) {
  CaptureSink sink;
  ScopedLogger logger(Config{"info", "console", true}, &sink);
  test_hooks::ScopedLimitClock clock(FakeLimitNow);
  fake_limit_ns = int64_t{1} << 61;
  const quorb::Error err = pkgerrors::New("bad token");
  for (int i = 0; i < 5; ++i) {
    if (i == 4) fake_limit_ns += 1'000'000'000;
    Err(err, kLimited).Str("trace_id", "t").Msg("refused token");
  }
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].second, Not(HasSubstr("suppressed")));
  EXPECT_THAT(lines[1].second, EndsWith(" error=\"bad token\" trace_id=t suppressed=3\n"));
  EXPECT_THAT(lines[1].second, HasSubstr(" ERR "));
}

TEST(LogTest, LimitedPlaceLosesNoCountAcrossThreads) {
  CaptureSink sink;
  ScopedLogger logger(Config{"info", "json", true}, &sink);
  test_hooks::ScopedLimitClock clock(FakeLimitNow);
  fake_limit_ns = int64_t{1} << 62;
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) LimitedErrorHere(i);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sink.Lines().size(), 1u);
  fake_limit_ns += 1'000'000'000;
  LimitedErrorHere(-1);
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1].second, HasSubstr(",\"suppressed\":" + std::to_string(kThreads * kEach - 1) + ","));
}

TEST(LogTest, PreparedTextWritesWhatTheTextWrites) {
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "query Q { field(arg: \"v\") { a b } }\n";
    return t;
  }();
  const std::string texts[] = {"",          "plain",       "two words",    "a=b",    "quote\"d", "back\\slash",
                               "tab\there", "line\nfeed",  "<&>",          "caf\xc3\xa9", "\xff bad", "del\x7f",
                               std::string("nul\0byte", 8), "\xe2\x80\xa8", long_text};
  // The time is the only part of two lines that may differ.
  const SourceLocation loc{"src/x.cc", 7};
  for (const Config& config : {kJson, Config{"info", "console", true}, Config{"info", "console", false}}) {
    for (const std::string& text : texts) {
      for (std::string_view key : {"query", "error"}) {
        SCOPED_TRACE(config.LogType + (config.LogNoColor ? " plain " : " coloured ") + std::string(key) + ": " + text);
        CaptureSink sink(/*terminal=*/true);
        ScopedLogger logger(config, &sink);
        const PreparedText prepared(text);
        Error(loc).Str(key, text).Int("n", 1).Msg("m");
        Error(loc).Str(key, prepared).Int("n", 1).Msg("m");
        const auto lines = sink.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(testutil::EraseTimestamps(lines[1].second), testutil::EraseTimestamps(lines[0].second));
      }
    }
  }
}

// The line an event writes, put together from the layout the logger
// documents, with the time "2000-01-01T00:00:00Z": what the logger wrote
// before it kept the fixed parts of lines and made keys on the stack.
struct RefField {
  std::string key;
  std::string value;  // a text value
};

std::string ReferenceLine(const Config& config, Level level, const SourceLocation& loc,
                          std::string_view message, const std::vector<RefField>& fields) {
  const std::string time = "2000-01-01T00:00:00Z";
  const std::string caller = CallerText(loc.file, loc.line);
  const bool color = !config.LogNoColor;
  if (config.LogType == "json") {
    std::string out = R"({"level":")" + std::string(LevelName(level)) + "\"";
    for (const RefField& f : fields) {
      out += ',';
      base::AppendJsonString(out, f.key);
      out += ':';
      base::AppendJsonString(out, f.value);
    }
    out += R"(,"time":")" + time + R"(","caller":)";
    base::AppendJsonString(out, caller);
    if (!message.empty()) {
      out += R"(,"_msg":)";
      base::AppendJsonString(out, message);
    }
    return out + "}\n";
  }
  static const std::map<Level, std::pair<std::string, std::string>> kLevels = {
      {Level::kInfo, {"INF", "\x1b[32m"}},
      {Level::kWarn, {"WRN", "\x1b[31m"}},
      {Level::kError, {"ERR", "\x1b[1m\x1b[31m"}}};
  const auto& [name, level_color] = kLevels.at(level);
  auto paint = [&](std::string_view code, std::string_view text) {
    return color ? std::string(code) + std::string(text) + "\x1b[0m" : std::string(text);
  };
  std::string out = paint("\x1b[90m", time) + " " + paint(level_color, name) + " " +
                    paint("\x1b[1m", caller) + paint("\x1b[36m", " >");
  if (!message.empty()) out += " " + std::string(message);
  for (const RefField& f : fields) {
    const bool is_error = f.key == "error";
    std::string value;
    if (f.value.empty() || f.value.find_first_of(std::string(" \"=\\\x7f", 5)) != std::string::npos ||
        std::any_of(f.value.begin(), f.value.end(),
                    [](char c) { return static_cast<unsigned char>(c) < ' '; })) {
      base::AppendJsonString(value, f.value);
    } else {
      value = f.value;
    }
    out += " ";
    if (is_error) {
      out += paint("\x1b[31m", f.key + "=" + value);
    } else {
      out += paint("\x1b[36m", f.key + "=") + value;
    }
  }
  return out + "\n";
}

TEST(LogTest, LinesOfManyPlacesAndKeysWriteTheDocumentedBytes) {
  // Events that differ in one part each (place, level, message, keys that
  // need escaping or are long), logged in turn and again in a row, so that
  // a part kept from an earlier event is reused exactly where it applies.
  // Lines 7 and 11 share a slot of what a thread keeps.
  const std::string long_file = "/build/quorb/src/" + std::string(300, 'd') + ".cc";
  const std::string long_message(300, 'm');
  const std::string key64(64, 'k'), key65(65, 'k');
  struct Case {
    Level level;
    SourceLocation loc;
    std::string message;
    std::vector<RefField> fields;
  };
  const std::vector<Case> cases = {
      {Level::kError, {"src/x.cc", 7}, "HashQueryString", {{"trace_id", "1a2b3c4d"}, {"error", "bad \"q\""}}},
      {Level::kError, {"src/x.cc", 7}, "HashQueryString", {{"trace_id", "5e6f7a8b"}, {"error", "bad \"q\""}}},
      {Level::kError, {"src/x.cc", 11}, "HashQueryString", {{"error", "e"}}},
      {Level::kWarn, {"src/x.cc", 7}, "HashQueryString", {{"error", "e"}}},
      {Level::kError, {"src/x.cc", 7}, "other", {}},
      {Level::kError, {"src/x.cc", 7}, "", {{"k", "v"}}},
      {Level::kError, {"src/y.cc", 7}, "HashQueryString", {{"error", "e"}}},
      {Level::kInfo,
       {"/home/dev/quorb/src/a.cc", 8},
       "with \"quotes\" <&>",
       {{"a\"b", "1"}, {"<k>&", "two words"}}},
      {Level::kInfo,
       {"quorb/a\"b\\c.cc", 9},
       "m",
       {{"caf\xc3\xa9", "x"}, {"\xff", "y"}, {"t\tab", "z"}, {"del\x7f", "w"}}},
      {Level::kInfo,
       {"src/x.cc", 10},
       "m",
       {{key64, "a=b"}, {key65, "line\nfeed"}, {"", ""}, {"error", "x y"}}},
      {Level::kInfo, {long_file.c_str(), 12}, "m", {{"k", "v"}}},
      {Level::kInfo, {"src/x.cc", 13}, long_message, {{"k", "v"}}},
      {Level::kInfo, {"src/x.cc", 13}, long_message + "!", {{"k", "v"}}},
  };
  std::vector<size_t> order;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) order.push_back(i);
  }
  for (size_t i = 0; i < cases.size(); ++i) order.insert(order.end(), {i, i});
  for (const Config& config : {kJson, Config{"trace", "console", false}, Config{"trace", "console", true}}) {
    SCOPED_TRACE(config.LogType + (config.LogNoColor ? " plain" : " coloured"));
    CaptureSink sink(/*terminal=*/true);
    ScopedLogger logger(config, &sink);
    for (size_t i : order) {
      Event e = NewEvent(cases[i].level, cases[i].loc);
      for (const RefField& f : cases[i].fields) e.Str(f.key, f.value);
      e.Msg(cases[i].message);
    }
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), order.size());
    for (size_t n = 0; n < order.size(); ++n) {
      const Case& c = cases[order[n]];
      EXPECT_EQ(testutil::EraseTimestamps(lines[n].second),
                testutil::EraseTimestamps(ReferenceLine(config, c.level, c.loc, c.message, c.fields)))
          << "line " << n << ", case " << order[n];
    }
  }
}

TEST(LogTest, APlaceThatLogsAgainInTheNextSecondWritesTheNewTime) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  const SourceLocation loc{"src/x.cc", 7};
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  Error(loc).Msg("m");
  const time_t first = now();
  Error(loc).Msg("m");
  while (now() == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Error(loc).Msg("m");
  const auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto time_of = [](const std::string& line) {
    const size_t at = line.find(R"("time":")");
    return at == std::string::npos ? std::string() : line.substr(at + 8, line.find('"', at + 8) - at - 8);
  };
  EXPECT_NE(time_of(lines[2].second), time_of(lines[0].second));
  EXPECT_NE(time_of(lines[2].second), time_of(lines[1].second));
  EXPECT_EQ(testutil::ReplaceTimeMembers(lines[2].second, "T"),
            testutil::ReplaceTimeMembers(lines[0].second, "T"));
}

TEST(LogTest, CallerText) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"/home/dev/quorb/src/sidecar/sidecar.cc", "src/sidecar/sidecar.cc:42"},
      {"quorb/src/a.cc", "src/a.cc:42"},
      {"/ci/quorb/quorb/src/a.cc", "/ci/quorb/quorb/src/a.cc:42"},
      {"/work/main/src/a.cc", "/work/main/src/a.cc:42"},
  };
  for (const Case& c : cases) EXPECT_EQ(CallerText(c.file, 42), c.want) << c.file;
}

[[gnu::noinline]] quorb::Error Failing() { return pkgerrors::Wrap(pkgerrors::New("disk full"), "save"); }

TEST(LogTest, ErrorsWriteStackThenError) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);

  // A plain error: the frames of the logging call, a flat list whose first
  // frame is the function that logs.
  Error().Err(pkgerrors::New("plain")).Msg("m1");
  // An error with stacks: its captures, a list of lists.
  Error().Err(Failing()).Msg("m2");
  // An error that wraps an error with stacks is not one itself.
  Error().Err(pkgerrors::Errorf("outer: {}", Failing().Text())).Msg("m3");
  // No error: no member at all.
  Error().Err(quorb::Error()).Msg("m4");

  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0].second,
              ContainsRegex(R"(^\{"level":"error","stack":\["[^"]*log_test\.cc:[0-9]+:)"
                            R"(LogTest_ErrorsWriteStackThenError_Test::TestBody"[^]]*\],"error":"plain","time")"));
  EXPECT_THAT(lines[1].second,
              ContainsRegex(R"(^\{"level":"error","stack":\[\["[^"]*log_test\.cc:[0-9]+:Failing",)"
                            R"([^]]*\]\],"error":"save: disk full","time")"));
  EXPECT_THAT(lines[2].second, ContainsRegex(R"("stack":\["[^[]*\],"error":"outer: save: disk full")"));
  EXPECT_THAT(lines[3].second, StartsWith(R"({"level":"error","time":")"));
}

TEST(LogTest, ConsoleStacksAreOneShortFieldOrTheirOwnLinesAtDebugLevel) {
  // Above debug level: the innermost frame (of a plain error: the function
  // that logs; of an error with stacks: where it was first wrapped) and
  // how many more frames there are, as one field. At debug level: every
  // frame on a line of its own after the event's line.
  for (const char* level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    CaptureSink sink;
    ScopedLogger logger(Config{level, "console", true}, &sink);
    Error().Err(pkgerrors::New("plain")).Msg("m1");
    Error().Err(pkgerrors::Wrap(Failing(), "again")).Msg("m2");
    const auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string body =
        "LogTest_ConsoleStacksAreOneShortFieldOrTheirOwnLinesAtDebugLevel_Test::TestBody";
    // Patterns with real line feeds: "text" is what a line holds.
    const std::string text = "[^\n]*";
    const std::string frames = "(    [^\n]+\n)+";
    if (std::string_view(level) == "info") {
      EXPECT_THAT(lines[0].second, MatchesRegex(text + R"( > m1 stack="[^"]*log_test\.cc:[0-9]+:)" + body +
                                                R"( \+[0-9]+" error=plain)" + "\n"));
      EXPECT_THAT(lines[1].second,
                  MatchesRegex(text + R"( > m2 stack="[^"]*log_test\.cc:[0-9]+:Failing \+[0-9]+")" +
                               R"( error="again: save: disk full")" + "\n"));
    } else {
      EXPECT_THAT(lines[0].second, MatchesRegex(text + " > m1 error=plain\n  stack:\n    " + text +
                                                R"(log_test\.cc:[0-9]+:)" + body + "\n" + frames));
      EXPECT_THAT(
          lines[1].second,
          MatchesRegex(text + R"( > m2 error="again: save: disk full")" + "\n  stack 1 of 2:\n    " + text +
                       R"(log_test\.cc:[0-9]+:Failing)" + "\n" + frames + "  stack 2 of 2:\n    " + text +
                       R"(log_test\.cc:[0-9]+:)" + body + "\n" + frames));
    }
  }
}

// Logs `err` from one line, with its text prepared or not.
[[gnu::noinline]] void LogError(const quorb::Error& err, const PreparedText* text) {
  auto e = Error(SourceLocation{"src/x.cc", 7});
  (text != nullptr ? e.Err(err, *text) : e.Err(err)).Str("k", "v").Msg("m");
}

TEST(LogTest, AnErrorWithItsTextPreparedWritesWhatTheErrorWrites) {
  // The time is the only part of two lines that may differ.
  struct Case {
    quorb::Error err;
    bool stack_of_caller;  // its "stack" holds the frames of the logging call
  };
  const Case cases[] = {{pkgerrors::New("plain"), true},
                        {pkgerrors::New("two words \"quoted\"\n"), true},
                        {Failing(), false},
                        {pkgerrors::Errorf("outer: {}", Failing().Text()), true},
                        {quorb::Error(), false}};
  for (const Config& config : {kJson, Config{"info", "console", true}, Config{"info", "console", false}}) {
    for (const auto& [err, stack_of_caller] : cases) {
      SCOPED_TRACE(config.LogType + (config.LogNoColor ? " plain: " : " coloured: ") + err.Text());
      CaptureSink sink(/*terminal=*/true);
      ScopedLogger logger(config, &sink);
      const PreparedText text(err.Text());
      for (const PreparedText* prepared : {static_cast<const PreparedText*>(nullptr), &text}) LogError(err, prepared);
      const auto lines = sink.Lines();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(testutil::EraseTimestamps(lines[1].second), testutil::EraseTimestamps(lines[0].second));
      if (stack_of_caller && config.LogType == "json") {
        // The stack starts at the function that logs.
        EXPECT_THAT(lines[1].second, ContainsRegex(R"("stack":\["[^"]*log_test\.cc:[0-9]+:LogError",)"));
      }
    }
  }
}

[[gnu::noinline]] void LogFromPlaceA() { Error().Err(pkgerrors::New("a")).Msg("a"); }
[[gnu::noinline]] void LogFromPlaceB() { Error().Err(pkgerrors::New("b")).Msg("b"); }

std::string StackOf(const std::string& line) {
  const size_t from = line.find(R"("stack":)");
  const size_t to = line.find(R"(],"error")");
  if (from == std::string::npos || to == std::string::npos) return "";
  return line.substr(from, to - from);
}

TEST(LogTest, RepeatedErrorsWriteTheStackOfEachPlace) {
  // The same place twice writes the same stack; another place, or the
  // first again after it, writes its own.
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  for (char place : std::string_view("AABA")) {
    if (place == 'A') {
      LogFromPlaceA();
    } else {
      LogFromPlaceB();
    }
  }
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(StackOf(lines[0].second), HasSubstr("LogFromPlaceA"));
  EXPECT_EQ(StackOf(lines[1].second), StackOf(lines[0].second));
  EXPECT_THAT(StackOf(lines[2].second), HasSubstr("LogFromPlaceB"));
  EXPECT_THAT(StackOf(lines[2].second), Not(HasSubstr("LogFromPlaceA")));
  EXPECT_EQ(StackOf(lines[3].second), StackOf(lines[0].second));
}

TEST(LogTest, ErrStartsAnEventCarryingTheError) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  Err(pkgerrors::New("lookup failed")).Str("profile", "gold").Msg("m1");
  // No error: an info event without "stack" and "error".
  Err(quorb::Error()).Str("profile", "gold").Msg("m2");
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The stack starts at the caller, not inside the logger.
  EXPECT_THAT(lines[0].second,
              ContainsRegex(R"(^\{"level":"error","stack":\["[^"]*log_test\.cc:[0-9]+:)"
                            R"(LogTest_ErrStartsAnEventCarryingTheError_Test::TestBody"[^]]*\],)"
                            R"("error":"lookup failed","profile":"gold","time")"));
  EXPECT_THAT(lines[1].second, StartsWith(R"({"level":"info","profile":"gold","time":")"));
  EXPECT_THAT(lines[1].second, HasSubstr(R"("_msg":"m2"})"));
}

TEST(LogTest, DerivedLoggerAddsItsFieldsToEveryEvent) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  Logger request_log;
  request_log.Str("trace_id", "4bf92f35").Int("attempt", 2).Bool("subgraph", false);
  request_log.Info().Str("k", "v").Msg("one");
  request_log.Debug().Dur("took", std::chrono::microseconds(1500)).Send();
  request_log.Err(pkgerrors::New("boom")).Msg("two");
  Logger copy = request_log;
  copy.Str("stage", "response");
  copy.Warn().Msg("three");
  request_log.Trace().Msg("four");
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string fixed = R"("trace_id":"4bf92f35","attempt":2,"subgraph":false)";
  EXPECT_THAT(lines[0].second, StartsWith(R"({"level":"info",)" + fixed + R"(,"k":"v","time":")"));
  EXPECT_THAT(lines[1].second, StartsWith(R"({"level":"debug",)" + fixed + R"(,"took":1.5,"time":")"));
  EXPECT_THAT(lines[2].second, ContainsRegex(R"(^\{"level":"error",)" + fixed +
                                             R"(,"stack":\["[^"]*log_test\.cc:[0-9]+:)"
                                             R"(LogTest_DerivedLoggerAddsItsFieldsToEveryEvent_Test::TestBody")"));
  EXPECT_THAT(lines[3].second, StartsWith(R"({"level":"warn",)" + fixed + R"(,"stage":"response","time":")"));
  // The copy's field stays with the copy.
  EXPECT_THAT(lines[4].second, StartsWith(R"({"level":"trace",)" + fixed + R"(,"time":")"));

  // Below the level: nothing, and the fixed fields are not even formatted.
  ScopedLogger quiet(Config{"warn", "json", false}, &sink);
  request_log.Info().Msg("dropped");
  EXPECT_EQ(sink.Lines().size(), 5u);
}

TEST(LogTest, DurationFieldsAreMilliseconds) {
  CaptureSink sink;
  ScopedLogger logger(Config{"info", "console", true}, &sink);
  Info().Dur("old", std::chrono::seconds(90)).Dur("new", std::chrono::microseconds(250)).Msg("interval");
  EXPECT_THAT(OnlyLine(sink, Stream::kStdout), HasSubstr("> interval old=90000 new=0.25\n"));
}

TEST(LogTest, MarshalStackForms) {
  std::optional<std::string> with_stacks = MarshalStack(Failing());
  ASSERT_TRUE(with_stacks);
  EXPECT_THAT(*with_stacks, StartsWith(R"([[")"));
  std::optional<std::string> plain = MarshalStack(pkgerrors::New("x"));
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, ContainsRegex(R"(^\["[^"]*log_test\.cc:[0-9]+:LogTest_MarshalStackForms_Test::TestBody")"));
}

TEST(LogTest, EventsNest) {
  CaptureSink sink;
  ScopedLogger logger(kJson, &sink);
  auto inner = [] {
    Debug().Msg("inner");
    return std::string("value");
  };
  Info().Str("k", inner()).Msg("outer");
  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].second, HasSubstr(R"("_msg":"inner")"));
  EXPECT_THAT(lines[1].second, HasSubstr(R"("k":"value")"));
  EXPECT_THAT(lines[1].second, HasSubstr(R"("_msg":"outer")"));
}

// Logs from 8 threads at once to standard error, redirected to `target`:
// short events (one write call below PIPE_BUF, written side by side) and
// long ones (written alone), 200 of each per thread.
void LogFromManyThreads(int target) {
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(target, STDERR_FILENO), 0);
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        const std::string long_value(10000, 'v'), short_value(100, 'v');
        for (int i = 0; i < 200; ++i) {
          Info().Int("thread", t).Str("payload", long_value).Msg("tick");
          Info().Int("thread", t).Str("payload", short_value).Msg("tick");
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
}

// Each line is one whole event: its start, the complete payload and its
// end, with nothing of another event in between.
void ExpectWholeEvents(std::istream& in) {
  std::string line;
  int longs = 0, shorts = 0;
  while (std::getline(in, line)) {
    const int count = longs + shorts;
    const bool is_long = line.size() > 10000;
    (is_long ? longs : shorts)++;
    const std::string payload = "\"payload\":\"" + std::string(is_long ? 10000 : 100, 'v') + "\",\"time\":";
    EXPECT_THAT(line, StartsWith(R"({"level":"info","thread":)")) << count;
    EXPECT_EQ(line.find(payload), std::string_view(R"({"level":"info","thread":0,)").size()) << count;
    EXPECT_THAT(line, EndsWith(R"("_msg":"tick"})")) << count;
  }
  EXPECT_EQ(longs, 8 * 200);
  EXPECT_EQ(shorts, 8 * 200);
}

TEST(LogTest, EventsFromManyThreadsArriveWholeOnStandardError) {
  char path[] = "/tmp/quorb_log_test_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  LogFromManyThreads(file);
  close(file);
  std::ifstream in(path);
  ExpectWholeEvents(in);
  std::remove(path);
}

TEST(LogTest, EventsFromManyThreadsArriveWholeThroughAPipe) {
  // A pipe takes a write call longer than PIPE_BUF in pieces, between which
  // another write call could land.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  LogFromManyThreads(fds[1]);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::istringstream in(received);
  ExpectWholeEvents(in);
}

// Each write call to the process's output holds whole events and at most
// PIPE_BUF bytes, or one longer event alone: a packet socket as standard
// error keeps the bytes of every write call apart. Four threads log short
// events (many to a call) and a few longer than PIPE_BUF.
TEST(LogTest, WriteCallsHoldWholeEventsAndAtMostPipeBufBytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<std::string> calls;
  bool truncated = false;
  std::thread reader([&] {
    std::vector<char> buf(size_t{4} << 20);
    ssize_t n;
    while ((n = recv(fds[0], buf.data(), buf.size(), MSG_TRUNC)) > 0) {
      truncated = truncated || static_cast<size_t>(n) > buf.size();
      calls.emplace_back(buf.data(), std::min(buf.size(), static_cast<size_t>(n)));
    }
  });
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  constexpr int kThreads = 4, kShort = 500, kLong = 10;
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string long_value(PIPE_BUF + 500, 'v'), short_value(100, 'v');
        for (int i = 0; i < kShort; ++i) {
          Info().Int("thread", t).Str("payload", short_value).Msg("tick");
          if (i % (kShort / kLong) == 0) Info().Int("thread", t).Str("payload", long_value).Msg("tick");
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_FALSE(truncated);
  size_t events = 0, longest_call = 0;
  for (const std::string& call : calls) {
    const auto lines = static_cast<size_t>(std::count(call.begin(), call.end(), '\n'));
    events += lines;
    EXPECT_THAT(call, EndsWith("\n"));
    if (lines > 1) longest_call = std::max(longest_call, call.size());
    EXPECT_TRUE(call.size() <= PIPE_BUF || lines == 1) << call.size() << " bytes, " << lines << " events";
  }
  EXPECT_LE(longest_call, size_t{PIPE_BUF});
  EXPECT_EQ(events, size_t{kThreads} * (kShort + kLong));
}

// A batch gathers its thread's events (a nested batch changes nothing) and
// writes them whole and in order when it ends; an event longer than
// PIPE_BUF is written after those gathered before it.
TEST(LogTest, ABatchWritesItsThreadsEventsTogetherWhenItEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const auto drain = [&] {
    test_hooks::FlushOutput();  // what was handed to the process's output so far
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  std::string before_end, after_end, long_written;
  const std::string long_value(PIPE_BUF, 'v');
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    {
      WriteBatch batch;
      Info().Int("n", 1).Msg("a");
      {
        WriteBatch nested;
        Info().Int("n", 2).Msg("b");
      }
      before_end = drain();
      Info().Str("payload", long_value).Msg("long");
      long_written = drain();
      Info().Int("n", 3).Msg("c");
    }
    after_end = drain();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(before_end, "");
  std::vector<std::string> lines;
  std::istringstream in(long_written + after_end);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith(R"({"level":"info","n":1,)"));
  EXPECT_THAT(lines[1], StartsWith(R"({"level":"info","n":2,)"));
  EXPECT_THAT(lines[2], StartsWith(R"({"level":"info","payload":")" + long_value + "\""));
  EXPECT_THAT(lines[2], EndsWith(R"("_msg":"long"})"));
  EXPECT_THAT(lines[3], StartsWith(R"({"level":"info","n":3,)"));
  EXPECT_THAT(after_end, StartsWith(R"({"level":"info","n":3,)"));  // only the last one waited for the end
}

// The process's own output, with and without a batch, writes the bytes a
// sink installed for tests receives, in either format: short events and
// one longer than PIPE_BUF.
TEST(LogTest, TheProcessOutputWritesWhatASinkReceives) {
  const std::string long_value(PIPE_BUF, 'v');
  const auto log_events = [&] {
    for (int i = 0; i < 3; ++i) {
      Error(SourceLocation{"src/x.cc", 7})
          .Str("trace_id", "1a2b3c4d")
          .Str("query", "q { a }")
          .Msg("HashQueryString");
      Info(SourceLocation{"src/y.cc", 8}).Int("n", i).Send();
    }
    Info(SourceLocation{"src/z.cc", 9}).Str("payload", long_value).Msg("long");
  };
  for (const Config& config : {kJson, kConsole}) {
    SCOPED_TRACE(config.LogType);
    const bool json = config.LogType == "json";
    const int fd = json ? STDERR_FILENO : STDOUT_FILENO;
    std::string want;
    {
      CaptureSink sink;
      ScopedLogger logger(config, &sink);
      log_events();
      for (const auto& [stream, line] : sink.Lines()) {
        EXPECT_EQ(stream, json ? Stream::kStderr : Stream::kStdout);
        want += line;
      }
    }
    for (bool batched : {false, true}) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      const int saved = dup(fd);
      ASSERT_GE(saved, 0);
      ASSERT_GE(dup2(fds[1], fd), 0);
      {
        ScopedLogger logger(config, nullptr);  // the process's own output
        std::optional<WriteBatch> batch;
        if (batched) batch.emplace();
        log_events();
      }
      dup2(saved, fd);
      close(saved);
      std::string got;
      char buf[65536];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(fds[0]);
      close(fds[1]);
      EXPECT_EQ(testutil::EraseTimestamps(got), testutil::EraseTimestamps(want))
          << (batched ? "batched" : "alone");
    }
  }
}

// Reads everything from `fd` until its write end is closed, slowly when
// `slow` (a reader that lags behind the writers).
std::thread ReadAll(int fd, std::string& into, bool slow) {
  return std::thread([fd, &into, slow] {
    char buf[PIPE_BUF];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
}

// The process's descriptor `target` (standard error or output) redirected
// into a pipe that ReadAll reads until Finish puts the descriptor back and
// returns everything written meanwhile.
class PipedOutput {
 public:
  PipedOutput(int target, bool slow) : target_(target) {
    if (pipe(fds_) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    reader_ = ReadAll(fds_[0], received_, slow);
    saved_ = dup(target_);
    if (saved_ < 0 || dup2(fds_[1], target_) < 0) ADD_FAILURE() << "dup: " << std::strerror(errno);
  }
  PipedOutput(const PipedOutput&) = delete;
  PipedOutput& operator=(const PipedOutput&) = delete;
  ~PipedOutput() { Finish(); }

  std::string Finish() {
    if (!reader_.joinable()) return std::move(received_);
    if (saved_ >= 0) {
      dup2(saved_, target_);
      close(saved_);
    }
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
    return std::move(received_);
  }

 private:
  const int target_;
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string received_;
};

TEST(LogTest, ConsoleTextIsColouredOnlyOnATerminal) {
  // A file or a pipe gets plain text; LogNoColor still turns colour off on
  // a terminal.
  struct Case {
    bool terminal;
    bool no_color;
    bool coloured;
  };
  const Case cases[] = {
      {true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "terminal " << c.terminal << ", LogNoColor " << c.no_color);
    CaptureSink sink(c.terminal);
    ScopedLogger logger(Config{"info", "console", c.no_color}, &sink);
    Error().Err(pkgerrors::New("boom")).Str("k", "v").Msg("m");
    EXPECT_EQ(OnlyLine(sink, Stream::kStdout).find('\x1b') != std::string::npos, c.coloured);
  }
  // The process's own standard output sent into a pipe.
  std::string piped;
  {
    PipedOutput out(STDOUT_FILENO, /*slow=*/false);
    {
      ScopedLogger logger(Config{"info", "console", false}, nullptr);
      Error().Err(pkgerrors::New("boom")).Str("k", "v").Msg("into a pipe");
    }
    piped = out.Finish();
  }
  EXPECT_THAT(piped, HasSubstr(" > into a pipe stack="));
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;
}

// Each thread's events, numbered by "n" in the order the thread finished
// them, are all there, in that order, each on a whole line of its own.
void ExpectEachThreadInOrder(const std::string& text, int threads, int per_thread, std::string_view msg) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  std::istringstream in(text);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"level":"info","thread":%d,"n":%d,)", &t, &n), 2)
        << count << ": " << line.substr(0, 200);
    EXPECT_THAT(line, EndsWith(std::string(R"("_msg":")") + std::string(msg) + "\"}")) << count;
    ASSERT_TRUE(t >= 0 && t < threads) << t;
    EXPECT_EQ(n, next[static_cast<size_t>(t)]++) << "thread " << t;
  }
  EXPECT_EQ(count, threads * per_thread);
}

// 8 threads log 13 MB to a pipe whose reader lags: the queue fills, and
// events that find it full are written by their own threads, after the
// queue and before any event queued after them.
TEST(LogTest, EachThreadsEventsArriveInOrderAlsoWhenTheQueueIsFull) {
  PipedOutput err(STDERR_FILENO, /*slow=*/true);
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        const std::string payload(1000, 'v');
        for (int i = 0; i < 1500; ++i) Info().Int("thread", t).Int("n", i).Str("payload", payload).Msg("seq");
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string received = err.Finish();
  ExpectEachThreadInOrder(received, 8, 1500, "seq");
}

// The process's first event starts the logger, which makes the queue's
// room then, while other threads may already flush it (text written
// straight to standard output flushes first): a flush must find the queue
// not yet made or made, never while it is being made. In a process of its
// own, as ctest runs each test, this test logs the process's first events;
// ThreadSanitizer reported the race when the room was made without the
// queue's lock.
TEST(LogTest, FlushesWhileTheFirstEventsStartTheLoggerFindTheQueueWhole) {
  PipedOutput err(STDERR_FILENO, /*slow=*/false);
  constexpr int kThreads = 4, kEvents = 50;
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    std::atomic<bool> flushing{false};
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      while (!done.load()) {
        test_hooks::FlushOutput();
        flushing.store(true);
      }
    });
    while (!flushing.load()) std::this_thread::yield();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kEvents; ++n) Info().Int("thread", t).Int("n", n).Msg("first");
      });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    flusher.join();
  }
  const std::string received = err.Finish();
  ExpectEachThreadInOrder(received, kThreads, kEvents, "first");
}

// Threads copy their events into the queue after reserving room for them,
// and the queue may be taken for writing between the two: what is taken
// is written only once every event in it is copied in. Eight threads log
// events of many lengths (each payload telling its thread and number, so
// that room written out early, before its copy or with a reused block's
// old text, shows) while another thread takes the queue again and again.
TEST(LogTest, EventsCopiedWhileTheQueueIsTakenArriveWholeAndInOrder) {
  PipedOutput err(STDERR_FILENO, /*slow=*/false);
  constexpr int kThreads = 8, kEvents = 600;
  // Mostly short; every fourth long enough (up to 48 KB) that its copy
  // takes a while.
  const auto payload = [](int t, int n) {
    const size_t size = n % 4 == 3 ? 8000 + static_cast<size_t>(n * 997 + t * 131) % 40000
                                   : 20 + static_cast<size_t>(n * 37 + t * 11) % 3000;
    return std::string(size, static_cast<char>('a' + (t * 7 + n) % 26));
  };
  {
    ScopedLogger logger(kJson, nullptr);  // the process's own output
    std::atomic<bool> done{false};
    std::thread taker([&] {
      while (!done.load()) test_hooks::FlushOutput();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payload] {
        for (int n = 0; n < kEvents; ++n) Info().Int("thread", t).Int("n", n).Str("payload", payload(t, n)).Msg("copied");
      });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    taker.join();
  }
  const std::string received = err.Finish();
  ExpectEachThreadInOrder(received, kThreads, kEvents, "copied");
  std::istringstream in(received);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), R"({"level":"info","thread":%d,"n":%d,)", &t, &n), 2) << count;
    EXPECT_NE(line.find(R"("payload":")" + payload(t, n) + R"(","time":)"), std::string::npos)
        << "thread " << t << " event " << n;
  }
}

// Text written straight to standard output comes after the events logged
// before it, as it did when each event was written by its own thread.
TEST(LogTest, WriteAllToStandardOutputComesAfterTheEventsBeforeIt) {
  PipedOutput out(STDOUT_FILENO, /*slow=*/false);
  {
    ScopedLogger logger(kConsole, nullptr);
    Info().Msg("logged");
    EXPECT_TRUE(WriteAll(STDOUT_FILENO, "written\n"));
    Info().Msg("logged again");
  }
  const std::string received = out.Finish();
  EXPECT_THAT(received, MatchesRegex(".* INF .* > logged\nwritten\n.* INF .* > logged again\n"));
}

// A child of fork has no thread to write for it: its events are written at
// once (it ends here with _exit, which writes nothing that waits), and the
// events its parent queued are written once, by the parent.
TEST(LogTest, AChildOfForkWritesItsOwnEventsButNotItsParents) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  int status = -1;
  {
    ScopedLogger logger(kJson, nullptr);
    Info().Msg("parent");
    const pid_t pid = fork();
    if (pid == 0) {
      Info().Msg("child");
      _exit(0);
    }
    waitpid(pid, &status, 0);
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string received;
  ReadAll(fds[0], received, /*slow=*/false).join();
  close(fds[0]);
  EXPECT_EQ(status, 0);
  std::vector<std::string> messages;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.rfind(':') + 1));
  EXPECT_THAT(messages, ::testing::UnorderedElementsAre("\"parent\"}", "\"child\"}"));
}

// What the pipe read at `fd` (of `capacity` bytes) holds once the logger's
// thread has filled it and waits in its write: the amount stops growing
// above half the capacity (write calls of whole events of at most PIPE_BUF
// bytes leave part of each of the pipe's pages unused). Gives up after 5 s
// with what it holds then; -1 when it cannot be read.
int HeldOnceFull(int fd, int capacity) {
  int held = 0, last = -1, steady = 0;
  for (int tries = 0; tries < 20000 && steady < 50; ++tries) {
    if (ioctl(fd, FIONREAD, &held) != 0) return -1;
    steady = held > capacity / 2 && held == last ? steady + 1 : 0;
    last = held;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return held;
}

// Output that nobody reads stalls only the threads that log: a host thread
// that forks while the logger's thread is stuck writing to a full pipe is
// not held up, and its child, which has no share in the parent's writes,
// logs at once (its output goes elsewhere).
TEST(LogTest, ForkIsNotHeldUpByAWriteStuckOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int capacity = fcntl(fds[0], F_SETPIPE_SZ, 65536);
  ASSERT_GT(capacity, 0);
  ASSERT_LE(capacity, 65536);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
  std::string received;
  std::thread reader;
  {
    ScopedLogger logger(kJson, nullptr);
    // Several pipes' worth queued (far below what the queue holds): the
    // logger's thread fills the pipe and waits in its write.
    const std::string payload(1000, 'f');
    for (int i = 0; i < 4 * capacity / 1000; ++i) Info().Int("n", i).Str("payload", payload).Msg("stuck");
    // (No assertion may leave this scope before the reader runs: the
    // logger's end writes what waits.)
    const int held = HeldOnceFull(fds[0], capacity);
    EXPECT_GT(held, capacity / 2) << "the pipe never filled";

    std::atomic<bool> done{false};
    int status = -1;
    std::thread forker([&] {
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDERR_FILENO) < 0) _exit(2);
        Info().Msg("child");
        _exit(0);
      }
      waitpid(pid, &status, 0);
      done = true;
    });
    // A fork that waits for the pipe waits until the reader below starts:
    // the bound only has to outlast a slow fork on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "fork waited for the pipe to be read";
    reader = ReadAll(fds[0], received, /*slow=*/false);
    forker.join();
    EXPECT_EQ(status, 0);
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 4 * capacity / 1000);
}

// Events that wait when the process ends normally are written before it
// ends. In a process of its own (a threadsafe death test runs the test
// again in a new process) whose logger was never replaced for a test. Its
// output goes through a FIFO that this process reads slowly, so that most
// of its events still wait when it calls exit.
// A LOG_LEVEL that names no level: info is in use, and one line says so.
// In a process of its own (the logger is set up once per process).
TEST(LogDeathTest, AnUnknownLevelNameIsReportedWithTheLevelInUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv level("LOG_LEVEL", "verbose");
  ScopedEnv type("LOG_TYPE", "json");
  EXPECT_EXIT(
      {
        Debug().Msg("not written");
        Info().Msg("written");
        test_hooks::FlushOutput();
        std::_Exit(GetLevel() == "info" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      R"(\{"level":"warn","LOG_LEVEL":"verbose","time":"[^"]*","caller":"[^"]*","_msg":"LOG_LEVEL is not a )"
      R"(level name \(trace, debug, info, warn, error, fatal, panic, disabled or off\); info is in use"\})");
}

TEST(LogDeathTest, EventsThatWaitAreWrittenWhenTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again: it takes the parent's FIFO from the
  // environment.
  constexpr const char* kFifoVariable = "QUORB_LOG_TEST_EXIT_FIFO";
  const char* inherited = std::getenv(kFifoVariable);
  std::string path;
  std::optional<ScopedEnv> fifo_variable;
  std::string received;
  std::atomic<bool> child_ended{false};
  std::thread reader;
  if (inherited != nullptr) {
    path = inherited;
  } else {
    char dir[] = "/tmp/quorb_log_exit_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/out";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    fifo_variable.emplace(kFifoVariable, path.c_str());
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    reader = std::thread([fd, &received, &child_ended] {
      char buf[4096];
      for (bool ended = false;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          received.append(buf, static_cast<size_t>(n));
        } else if (ended) {
          break;  // the child is gone and everything it wrote was read
        }
        ended = child_ended.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
  }
  // The child's logger takes its settings from the environment.
  const ScopedEnv type("LOG_TYPE", "json"), level("LOG_LEVEL", "info");
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // what the test program printed stays where it was going
        const int fifo = open(path.c_str(), O_WRONLY);
        if (fifo < 0 || dup2(fifo, STDOUT_FILENO) < 0 || dup2(fifo, STDERR_FILENO) < 0) std::_Exit(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) Info().Int("thread", t).Int("n", i).Msg("exiting");
          });
        }
        for (auto& thread : threads) thread.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  child_ended = true;
  reader.join();
  std::remove(path.c_str());
  std::remove(path.substr(0, path.rfind('/')).c_str());
  ExpectEachThreadInOrder(received, 4, 500, "exiting");
}

// The exit writes what waits within a bound also when the pipe fills while
// it writes (nobody reads it): the logger's thread is not stuck in a write
// when the process exits, so the exit takes the writing lock at once, and
// what waits is more than the pipe has room for. An alarm ends the process
// if the exit waits for good.
TEST(LogDeathTest, ExitIsNotHeldUpByAPipeThatFillsWhileWhatWaitsIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ScopedEnv type("LOG_TYPE", "json"), level("LOG_LEVEL", "info");
  EXPECT_EXIT(
      {
        alarm(20);
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[0], F_SETPIPE_SZ, 65536) != 65536) std::_Exit(2);
        std::fflush(stdout);
        if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) std::_Exit(2);
        // The logger's thread starts, writes this event and goes to sleep.
        Info().Msg("first");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // All but about 8 KiB of the pipe filled behind the logger's back.
        const std::string fill(56 * 1024, 'x');
        if (write(fds[1], fill.data(), fill.size()) != static_cast<ssize_t>(fill.size())) std::_Exit(2);
        // About 40 KB wait (below what wakes the thread at once) when the
        // process exits: the first of them wakes the thread, which writes
        // what it finds and then waits for more.
        const std::string payload(100, 'p');
        for (int i = 0; i < 400; ++i) Info().Int("n", i).Str("payload", payload).Msg("waiting");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

#if QUORB_GLIBC_MALLOC
// A burst of output the logger's thread cannot write yet (a pipe nobody
// reads for a while) grows the queue to about a megabyte, given back once
// it is written. Freeing that room must not change how the host's malloc
// behaves for every later block: freeing a block glibc's malloc had mapped
// raises its mmap threshold to that block's size. In a process of its own
// (an earlier test of this program may have raised the threshold already).
// Exit codes: 0 passed, 1 the threshold was raised before the burst, 2 a
// set-up failure, 3 the pipe never filled (no burst), 4 the burst's room
// came back through malloc.
TEST(LogDeathTest, ABurstsRoomGivenBackLeavesMallocsThresholdAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        if (!testutil::MallocMapsBlockOf(testutil::kFirstThresholdProbe)) std::_Exit(1);
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(2);
        const int capacity = fcntl(fds[0], F_SETPIPE_SZ, 65536);
        if (capacity <= 0 || capacity > 65536) std::_Exit(2);
        std::fflush(stderr);
        if (dup2(fds[1], STDERR_FILENO) < 0) std::_Exit(2);
        constexpr int kEvents = 900;  // about 0.9 MB, below what the queue holds
        std::atomic<size_t> read_bytes{0};
        std::thread reader;
        {
          ScopedLogger logger(kJson, nullptr);  // the process's own output
          const std::string payload(1000, 'b');
          for (int i = 0; i < kEvents; ++i) Info().Int("n", i).Str("payload", payload).Msg("burst");
          // The pipe is full and the logger's thread waits in a write: the
          // rest waits in the queue.
          const int held = HeldOnceFull(fds[0], capacity);
          if (held < 0) std::_Exit(2);
          if (held <= capacity / 2) std::_Exit(3);
          // Read into a buffer of its own, so no large block of malloc's
          // is freed here.
          reader = std::thread([fd = fds[0], &read_bytes] {
            char buf[PIPE_BUF];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) read_bytes += static_cast<size_t>(n);
          });
          test_hooks::FlushOutput();
        }
        close(STDERR_FILENO);
        close(fds[1]);
        reader.join();
        if (read_bytes < kEvents * size_t{1000}) std::_Exit(2);
        std::_Exit(testutil::MallocMapsBlockOf(2 * testutil::kFirstThresholdProbe) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif  // QUORB_GLIBC_MALLOC

TEST(WriteAllTest, ClosedPipeNeitherKillsNorRaisesSigpipe) {
  // With the default disposition a SIGPIPE would end this test process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(close(fds[0]), 0);
  EXPECT_FALSE(WriteAll(fds[1], "line\n"));
  EXPECT_FALSE(WriteAll(fds[1], "again\n"));
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(fds[1]);

  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(WriteAll(fds[1], "whole\n"));
  char buf[16] = {};
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "whole\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteAllTest, ThreadThatBlocksSigpipeForGoodConsumesWhatItsWritesRaise) {
  std::thread([] {
    BlockPipeSignalForThread();
    BlockPipeSignalForThread();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(close(fds[0]), 0);
    EXPECT_FALSE(WriteAll(fds[1], "line\n"));
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 1);  // still blocked after the write
    close(fds[1]);
  }).join();
}

// Work that keeps its outcome records its debug events and writes them
// again when the outcome is used; what the replay writes is what the work
// wrote, in either format, the time apart.
TEST(DebugEvents, ReplayWritesTheKeptEventsAgain) {
  const auto without_times = [](const CaptureSink& sink, size_t from) {
    std::vector<std::string> lines;
    for (size_t i = from; i < sink.Lines().size(); ++i) lines.push_back(testutil::ReplaceTimeMembers(sink.Lines()[i].second, ""));
    return lines;
  };
  for (const char* type : {"json", "console"}) {
    SCOPED_TRACE(type);
    CaptureSink sink;
    ScopedLogger logger(Config{"debug", type, true}, &sink);
    DebugEvents kept;
    {
      RecordDebugEvents recording(kept);
      Debug().Str("field", "a b").Int("n", 1).Msg("first");
      Info().Msg("not kept: the caller writes it again");
      Debug().Err(quorb::libs::pkgerrors::New("why")).Send();
    }
    Debug().Msg("after the work: not kept");
    test_hooks::FlushOutput();
    const std::vector<std::string> written = without_times(sink, 0);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_TRUE(kept.Replayable());
    const size_t before = sink.Lines().size();
    kept.Replay();
    test_hooks::FlushOutput();
    EXPECT_THAT(without_times(sink, before), ::testing::ElementsAre(written[0], written[2]));
  }

  // Kept while debug events were not written: nothing to write again, so
  // not usable once they are; usable while they are not.
  struct Case {
    std::string_view name, recorded_level, recorded_type, used_level, used_type;
    bool limited;  // a limited place wrote a debug event during the work
    bool replayable;
  };
  const Case cases[] = {
      {"as recorded", "debug", "json", "debug", "json", false, true},
      {"fewer levels now", "trace", "json", "debug", "json", false, true},
      {"debug off now", "debug", "json", "info", "json", false, true},
      {"recorded without debug", "info", "json", "info", "json", false, true},
      {"recorded without debug, debug on now", "info", "json", "debug", "json", false, false},
      {"more levels now", "debug", "json", "trace", "json", false, false},
      {"another format now", "debug", "json", "debug", "console", false, false},
      {"a limited place", "debug", "json", "debug", "json", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    DebugEvents kept;
    {
      ScopedLogger logger(Config{std::string(c.recorded_level), std::string(c.recorded_type), true}, &sink);
      RecordDebugEvents recording(kept);
      Debug().Msg("walked");
      if (c.limited) StartLimited(Level::kDebug, SourceLocation::Current()).Msg("limited");
    }
    ScopedLogger logger(Config{std::string(c.used_level), std::string(c.used_type), true}, &sink);
    EXPECT_EQ(kept.Replayable(), c.replayable);
  }
}

}  // namespace
}  // namespace quorb::libs::log
