#include "tikmer/tikmer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorb::tikmer {
namespace {

using std::chrono::nanoseconds;

// A clock that stands still until the test moves it.
struct FakeClock {
  std::shared_ptr<nanoseconds> now = std::make_shared<nanoseconds>(0);
  Clock AsClock() const {
    return [now = now] { return TimePoint(*now); };
  }
  void Set(int64_t ns) const { *now = nanoseconds(ns); }
};

// A stopped timer whose steps took the given nanoseconds, in order.
std::unique_ptr<Timer> TimerWithSteps(const std::vector<std::pair<std::string, int64_t>>& steps) {
  FakeClock clock;
  auto t = New(clock.AsClock());
  int64_t at = 1'000'000'000;
  clock.Set(at);
  t->Start();
  for (const auto& [label, ns] : steps) {
    at += ns;
    clock.Set(at);
    t->Step(label);
  }
  clock.Set(at + 999);  // not recorded: Stop drops the open step
  t->Stop();
  return t;
}

// Each call gives the boundary it made; Stop gives the last one (the
// dropped step's start) without reading the clock.
TEST(TikmerTest, StepsAreContiguousAndInOrder) {
  FakeClock clock;
  auto t = New(clock.AsClock());
  const auto at = [](int64_t ns) { return TimePoint(nanoseconds(ns)); };
  clock.Set(100);
  EXPECT_EQ(t->Start(), at(100));
  clock.Set(250);
  EXPECT_EQ(t->Step("a"), at(250));
  clock.Set(600);
  EXPECT_EQ(t->Step("b"), at(600));
  clock.Set(5000);
  EXPECT_EQ(t->Stop(), at(600));

  EXPECT_EQ(t->GetResults(), (Results{{{"a", 150}, {"b", 350}}}));
  EXPECT_EQ(t->GetResultMap(), (ResultMap{{{"a", 150}}, {{"b", 350}}}));
}

TEST(TikmerTest, StartThenStopRecordsNothing) {
  auto t = New();
  t->Start();
  t->Stop();
  EXPECT_TRUE(t->GetResults().Steps.empty());
  EXPECT_TRUE(t->GetResultMap().empty());
}

TEST(TikmerTest, SameLabelTwiceGivesTwoEntries) {
  auto t = TimerWithSteps({{"x", 1}, {"x", 2}});
  EXPECT_EQ(t->GetResultMap(), (ResultMap{{{"x", 1}}, {{"x", 2}}}));
}

TEST(TikmerTest, RestartAppendsToSteps) {
  FakeClock clock;
  auto t = New(clock.AsClock());
  t->Start();
  clock.Set(10);
  t->Step("a");
  t->Stop();
  clock.Set(100);
  t->Start();
  clock.Set(130);
  t->Step("b");
  t->Stop();
  EXPECT_EQ(t->GetResults(), (Results{{{"a", 10}, {"b", 30}}}));
}

// A reset timer is as a new one on the same clock, whatever state it was
// in: running or stopped, with known and other labels.
TEST(TikmerTest, ResetMakesTheTimerNewAgain) {
  FakeClock clock;
  for (const bool running : {false, true}) {
    auto t = New(clock.AsClock());
    clock.Set(0);
    t->Start();
    clock.Set(5);
    t->Step("parse request");
    t->Step("not a known label");
    if (!running) t->Stop();
    t->Reset();
    EXPECT_TRUE(t->GetResultMap().empty()) << running;
    EXPECT_THROW(t->Step("a"), Fault) << running;
    EXPECT_THROW(t->Stop(), Fault) << running;
    clock.Set(100);
    t->Start();
    clock.Set(140);
    t->Step("b");
    t->Stop();
    EXPECT_EQ(t->GetResults(), (Results{{{"b", 40}}})) << running;
    EXPECT_EQ(t->GetResultMap(), (ResultMap{{{"b", 40}}})) << running;
  }
}

TEST(TikmerTest, UpdateResultMapMatchesGetResultMap) {
  // Labels the library writes and others; a map updated at each stop, as
  // the request record's is, ends equal to a new one whatever it held.
  auto t = TimerWithSteps({{"parse request", 5}, {"custom step label, long enough", 7}, {"", 1}, {"parse request", 9}});
  const ResultMap want{{{"parse request", 5}}, {{"custom step label, long enough", 7}}, {{"", 1}}, {{"parse request", 9}}};
  EXPECT_EQ(t->GetResultMap(), want);
  const ResultMap before[] = {
      {},
      {{{"parse request", 5}}},
      {{{"parse request", 4}}, {{"other", 7}}},
      {{{"parse request", 5}, {"extra", 1}}, {}, {{"", 2}}, {{"parse request", 9}}, {{"left over", 3}}},
  };
  for (const ResultMap& b : before) {
    ResultMap out = b;
    t->UpdateResultMap(out);
    EXPECT_EQ(out, want);
  }

  // Stop, run on, stop again: the kept entries plus the new step.
  FakeClock clock;
  auto r = New(clock.AsClock());
  ResultMap record;
  r->Start();
  clock.Set(10);
  r->Step("check access");
  r->Stop();
  r->UpdateResultMap(record);
  EXPECT_EQ(record, (ResultMap{{{"check access", 10}}}));
  r->Start();
  clock.Set(25);
  r->Step("get response body");
  r->Stop();
  r->UpdateResultMap(record);
  EXPECT_EQ(record, (ResultMap{{{"check access", 10}}, {{"get response body", 15}}}));
  EXPECT_EQ(r->GetResults(), (Results{{{"check access", 10}, {"get response body", 15}}}));
}

TEST(TikmerTest, AppendResultMapAfterEachStopEndsAsGetResultMap) {
  // A record's maps appended to at each stop, over runs of known labels,
  // others and repeated ones, equal a new build after every stop.
  FakeClock clock;
  auto t = New(clock.AsClock());
  const std::vector<std::vector<std::string_view>> runs = {
      {"check access", "custom step label, long enough"},
      {},
      {"get response body", "check access", ""},
      {"another custom label"},
  };
  ResultMap record;
  int64_t now = 0;
  for (const auto& run : runs) {
    t->Start();
    for (std::string_view label : run) {
      clock.Set(now += 3);
      t->Step(label);
    }
    clock.Set(now += 1);  // the open step, dropped by Stop
    t->Stop();
    t->AppendResultMap(record);
    EXPECT_EQ(record, t->GetResultMap());
  }
  ASSERT_EQ(record.size(), 6u);
  EXPECT_EQ(record[5], (StepMap{{"another custom label", 3}}));

  // Maps beyond the timer's steps are not the timer's: updated instead.
  ResultMap longer = t->GetResultMap();
  longer.push_back({{"left over", 1}});
  longer[0] = {{"other", 1}};
  t->AppendResultMap(longer);
  EXPECT_EQ(longer, t->GetResultMap());
}

TEST(TikmerTest, ResultMapViewsKnownLabelsAndCopiesOthers) {
  // Two timers' maps of a label the library writes view the same text; an
  // unknown label is copied and outlives the timer.
  const ResultMap a = TimerWithSteps({{"check access", 1}})->GetResultMap();
  const ResultMap b = TimerWithSteps({{"check access", 2}})->GetResultMap();
  EXPECT_EQ(a[0].begin()->first.View().data(), b[0].begin()->first.View().data());
  ResultMap other;
  {
    std::string label = "not a label the library writes";
    auto t = TimerWithSteps({{label, 3}});
    other = t->GetResultMap();
    label.assign(label.size(), 'x');
  }
  EXPECT_EQ(other, (ResultMap{{{"not a label the library writes", 3}}}));
}

// Every label, whether the library's own or not, comes back as it was
// given, and a label is viewed in the table exactly when it equals a listed
// one (found here by plain comparison with each): the library's labels,
// given from the table itself or from a copy elsewhere, and texts that
// differ from one of them in a byte, a case, one byte more or less.
TEST(TikmerTest, LabelsAgreeWithTheListOfKnownLabels) {
  const std::span<const std::string_view> known = KnownLabels();
  ASSERT_FALSE(known.empty());
  std::vector<std::string> labels = {"", "a", "ab", "parse", "check max", "async - "};
  for (std::string_view k : known) {
    const std::string text(k);
    labels.push_back(text);
    labels.push_back(text.substr(0, text.size() - 1));
    labels.push_back(text + " ");
    labels.push_back(" " + text);
    for (const size_t at : {size_t{0}, text.size() / 2, text.size() - 2, text.size() - 1}) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ 0x20);  // case, or blank to NUL
      labels.push_back(changed);
    }
  }
  auto listed = [&](std::string_view label) -> const std::string_view* {
    for (const std::string_view& k : known) {
      if (k == label) return &k;
    }
    return nullptr;
  };

  // Heap copies: found by their bytes.
  std::vector<std::pair<std::string, int64_t>> steps;
  for (size_t i = 0; i < labels.size(); ++i) steps.emplace_back(labels[i], static_cast<int64_t>(i + 1));
  auto t = TimerWithSteps(steps);
  const Results results = t->GetResults();
  const ResultMap map = t->GetResultMap();
  ASSERT_EQ(results.Steps.size(), labels.size());
  ASSERT_EQ(map.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(results.Steps[i], (Step{labels[i], static_cast<int64_t>(i + 1)})) << i;
    EXPECT_EQ(map[i], (StepMap{{labels[i], static_cast<int64_t>(i + 1)}})) << i;
    const std::string_view held = map[i].begin()->first.View();
    const std::string_view* in_table = listed(labels[i]);
    EXPECT_EQ(held.data(), in_table != nullptr ? in_table->data() : held.data()) << labels[i];
    if (in_table == nullptr) {
      for (const std::string_view& k : known) EXPECT_NE(held.data(), k.data()) << labels[i];
    }
  }

  // The table's own texts, as the engine passes them.
  auto r = New();
  r->Start();
  for (std::string_view k : known) r->Step(k);
  r->Stop();
  const ResultMap own = r->GetResultMap();
  ASSERT_EQ(own.size(), known.size());
  for (size_t i = 0; i < known.size(); ++i) EXPECT_EQ(own[i].begin()->first.View().data(), known[i].data()) << i;
}

TEST(StepMapTest, ShapesOrderAndLookups) {
  // Held inline or in a tree, equal entries compare equal.
  const StepMap one = StepMap::One(StepLabel::Static("parse request"), 5);
  EXPECT_EQ(one, (StepMap{{"parse request", 5}}));
  EXPECT_NE(one, (StepMap{{"parse request", 6}}));
  EXPECT_NE(one, (StepMap{{"parse request", 5}, {"z", 1}}));
  EXPECT_NE(one, StepMap());
  EXPECT_TRUE(StepMap().empty());
  EXPECT_EQ(StepMap().begin(), StepMap().end());

  // Entries in byte order of their labels; a label given twice keeps its
  // first value.
  const StepMap many{{"b", 2}, {"a", 1}, {"B", 3}, {"a", 9}};
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& [label, ns] : many) seen.emplace_back(std::string(label), ns);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"B", 3}, {"a", 1}, {"b", 2}}));
  EXPECT_EQ(many.size(), 3u);
  EXPECT_EQ(many.at("a"), 1);
  EXPECT_TRUE(many.contains("B"));
  EXPECT_FALSE(many.contains("c"));
  EXPECT_EQ(one.find("parse request"), one.begin());
  EXPECT_EQ(one.find("parse"), one.end());
  EXPECT_THROW((void)one.at("parse"), std::out_of_range);

  // Changing an inline map keeps its entry; SetIfOnly only changes a map
  // that is exactly {label: ...}, held inline.
  StepMap m = one;
  EXPECT_TRUE(m.SetIfOnly("parse request", 7));
  EXPECT_FALSE(m.SetIfOnly("validation", 7));
  m["validation"] = 2;
  EXPECT_EQ(m, (StepMap{{"parse request", 7}, {"validation", 2}}));
  EXPECT_FALSE(m.SetIfOnly("parse request", 8));
  EXPECT_EQ(one.at("parse request"), 5);  // the copy's source is unchanged
  m.clear();
  EXPECT_TRUE(m.empty());

  // Only a map without a tree and with a viewed label frees nothing when
  // destroyed.
  EXPECT_TRUE(one.FreesNothing());
  EXPECT_TRUE(StepMap().FreesNothing());
  EXPECT_FALSE(StepMap::One(StepLabel("parse request"), 5).FreesNothing());
  EXPECT_FALSE((StepMap{{"parse request", 5}}).FreesNothing());
  EXPECT_FALSE(many.FreesNothing());
}

TEST(StepMapTest, EntriesStayInPlaceWhenMapsMove) {
  // A reader keeps the places of the values it will fill while the list of
  // maps grows.
  std::vector<StepMap> list;
  std::vector<int64_t*> places;
  for (int i = 0; i < 40; ++i) {
    list.push_back(i % 2 == 0 ? StepMap::One(StepLabel("first"), 0) : StepMap());
    places.push_back(&list.back().try_emplace("k" + std::to_string(i)).first->second);
    places.push_back(&list.back()["z"]);
  }
  for (size_t p = 0; p < places.size(); ++p) *places[p] = static_cast<int64_t>(p);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].at("k" + std::to_string(i)), static_cast<int64_t>(2 * i));
    EXPECT_EQ(list[i].at("z"), static_cast<int64_t>(2 * i + 1));
    EXPECT_EQ(list[i].size(), i % 2 == 0 ? 3u : 2u);
  }
  // Copies are independent; an owned label outlives the map it came from.
  std::vector<StepMap> copy = list;
  copy[0]["first"] = 99;
  EXPECT_EQ(list[0].at("first"), 0);
  StepMap kept;
  {
    const StepMap source = StepMap::One(StepLabel(std::string(40, 'q')), 4);
    kept = source;
  }
  EXPECT_EQ(kept.begin()->first.View(), std::string(40, 'q'));
}

TEST(TikmerTest, RunningTimerListsOpenStep) {
  FakeClock clock;
  auto t = New(clock.AsClock());
  t->Start();
  clock.Set(10);
  t->Step("a");
  clock.Set(20);
  EXPECT_EQ(t->GetResults(), (Results{{{"a", 10}, {"", 0}}}));
}

TEST(TikmerTest, MisuseFaults) {
  struct Case {
    const char* name;
    std::function<void(Timer&)> misuse;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"start twice", [](Timer& t) { t.Start(), t.Start(); }, "tikmer already running"},
      {"step before start", [](Timer& t) { t.Step("a"); }, "tikmer not running"},
      {"step after stop", [](Timer& t) { t.Start(), t.Stop(), t.Step("a"); }, "tikmer not running"},
      {"stop before start", [](Timer& t) { t.Stop(); }, "tikmer already stopped"},
      {"stop twice", [](Timer& t) { t.Start(), t.Stop(), t.Stop(); }, "tikmer already stopped"},
  };
  for (const Case& c : cases) {
    auto t = New();
    try {
      c.misuse(*t);
      ADD_FAILURE() << c.name << ": no fault";
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), c.fault) << c.name;
    }
  }
}

TEST(TikmerTest, CopyIsDeepAndKeepsClockAndState) {
  FakeClock clock;
  auto original = New(clock.AsClock());
  original->Start();
  clock.Set(10);
  original->Step("a");

  auto copy = original->Copy();
  clock.Set(25);
  copy->Step("b");  // running, like the original
  copy->Stop();
  clock.Set(40);
  original->Step("c");
  original->Stop();

  EXPECT_EQ(copy->GetResults(), (Results{{{"a", 10}, {"b", 15}}}));
  EXPECT_EQ(original->GetResults(), (Results{{{"a", 10}, {"c", 30}}}));
}

TEST(TikmerTest, WriteResultsReport) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> steps;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"parse and validation",
       {{"parse", 1'500'000}, {"validation", 250'000}},
       "parse      : 1.500000ms\n"
       "validation : 0.250000ms\n"
       "------------------------\n"
       "total      : 1.750000ms\n"},
      // "total" is longer than every label: it is not cut, and the dash
      // line follows the longest step line only.
      {"labels shorter than total",
       {{"a", 1'000'000}, {"bc", 2'000'001}},
       "a  : 1.000000ms\n"
       "bc : 2.000001ms\n"
       "----------------\n"
       "total : 3.000001ms\n"},
      {"no steps", {}, "\ntotal : 0.000000ms\n"},
      // Padding counts bytes: "é" is two bytes wide.
      {"multi-byte label",
       {{"\xc3\xa9", 1}, {"ab", 12'345'678'901}},
       "\xc3\xa9 : 0.000001ms\n"
       "ab : 12345.678901ms\n"
       "--------------------\n"
       "total : 12345.678902ms\n"},
  };
  for (const Case& c : cases) {
    auto t = TimerWithSteps(c.steps);
    std::ostringstream out;
    EXPECT_FALSE(t->WriteResults(out)) << c.name;
    EXPECT_EQ(out.str(), c.report) << c.name;
  }
}

TEST(TikmerTest, WriteResultsReportsStreamFailure) {
  auto t = TimerWithSteps({{"a", 1}});
  std::ostream broken(nullptr);
  Error err = t->WriteResults(broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tikmer: writing the report failed");
}

TEST(ResultsTest, MarshalGQL) {
  struct Case {
    Results results;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Results{}, "{\"steps\":[]}\n"},
      {Results{{{"parse", 1'500'000}, {"validation", 250'000}}},
       "{\"steps\":[{\"label\":\"parse\",\"duration\":1500000},"
       "{\"label\":\"validation\",\"duration\":250000}]}\n"},
      {Results{{{"a\"<b>\n", -1}}}, R"({"steps":[{"label":"a\"\u003cb\u003e\n","duration":-1}]})" "\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    c.results.MarshalGQL(out);
    EXPECT_EQ(out.str(), c.json);
  }

  std::ostream broken(nullptr);
  EXPECT_THROW(cases[1].results.MarshalGQL(broken), Fault);
}

TEST(ResultsTest, UnmarshalGQL) {
  struct Case {
    const char* input;
    std::vector<Step> steps;  // appended after the step already there
    const char* error;        // nullptr: no error, and nothing appended on error
  };
  const std::vector<Case> cases = {
      {R"({"steps":[{"label":"parse","duration":1500000},{"label":"parse","duration":-2}]})",
       {{"parse", 1'500'000}, {"parse", -2}},
       nullptr},
      {R"({"steps":[{"label":"a","duration":1.5e6}]})", {{"a", 1'500'000}}, nullptr},
      {R"({"steps":[]})", {}, nullptr},
      {R"({"steps":null})", {}, nullptr},
      {R"({})", {}, nullptr},
      {R"([])", {}, "tikmer: results must be an object"},
      {R"({"steps":{}})", {}, "tikmer: \"steps\" must be a list"},
      {R"({"steps":[{"label":"a","duration":1},"b"]})", {}, "tikmer: step 1 must be an object"},
      {R"({"steps":[{"duration":1}]})", {}, "tikmer: step 0: \"label\" must be a text"},
      {R"({"steps":[{"label":7,"duration":1}]})", {}, "tikmer: step 0: \"label\" must be a text"},
      {R"({"steps":[{"label":"a"}]})", {}, "tikmer: step 0: \"duration\" must be a whole number of nanoseconds"},
      {R"({"steps":[{"label":"a","duration":"1ms"}]})", {},
       "tikmer: step 0: \"duration\" must be a whole number of nanoseconds"},
      {R"({"steps":[{"label":"a","duration":0.5}]})", {},
       "tikmer: step 0: \"duration\" must be a whole number of nanoseconds"},
      {R"({"steps":[{"label":"a","duration":1e19}]})", {},
       "tikmer: step 0: \"duration\" must be a whole number of nanoseconds"},
  };
  for (const Case& c : cases) {
    auto value = libs::base::ParseJson(c.input);
    ASSERT_TRUE(value) << c.input;
    Results results{{{"before", 1}}};
    Error err = results.UnmarshalGQL(*value);
    std::vector<Step> want = {{"before", 1}};
    if (c.error) {
      ASSERT_TRUE(err) << c.input;
      EXPECT_EQ(err.Text(), c.error) << c.input;
    } else {
      EXPECT_FALSE(err) << c.input << ": " << err.Text();
      want.insert(want.end(), c.steps.begin(), c.steps.end());
    }
    EXPECT_EQ(results.Steps, want) << c.input;
  }
}

TEST(ResultsTest, MarshalledResultsReadBack) {
  Results written = TimerWithSteps({{"parse <q>", 1'500'000}, {"validation", 250'000}})->GetResults();
  std::ostringstream out;
  written.MarshalGQL(out);
  auto value = libs::base::ParseJson(out.str());
  ASSERT_TRUE(value);
  Results read;
  EXPECT_FALSE(read.UnmarshalGQL(*value));
  EXPECT_EQ(read, written);
}

}  // namespace
}  // namespace quorb::tikmer
