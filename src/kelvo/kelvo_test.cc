/*
 * Tests record loading end to end: each source alone, the sources in sequence, and the exact text
 * of the faults. TestConfig goes through the cached descriptor that LoadSources builds from
 * DescribeConfig, while OneRecord builds a descriptor by hand so that a test can try a different
 * tag on each pass of a loop. FaultOf turns a thrown Fault into its message, and an empty result
 * means success. ScopedEnv objects stand before the load they concern and stay in scope through
 * it, because the environment source reads the process environment.
 */
#include "kelvo/kelvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "testutil/scoped_env.h"

namespace quorb::kelvo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::HasSubstr;

using testutil::ScopedEnv;

// Nested in TestConfig, so its leaves are reached as PostProcess.WorkerCount in a map and with the
// outer envPrefix in the environment.
struct PostProcessConfig {
  int64_t QueueBuffer = 0;
  int64_t WorkerCount = 0;
};
void DescribeConfig(Fields<PostProcessConfig>& f) {
  using C = PostProcessConfig;
  f("QueueBuffer", &C::QueueBuffer, R"(env:"QUEUE_BUFFER" default:"5000" yaml:"QueueBuffer")");
  f("WorkerCount", &C::WorkerCount, R"(env:"WORKER_COUNT" default:"1" yaml:"WorkerCount")");
}

// Has a field of each kind that some source can fill, plus one nested record; the initial values
// show when a source left a member alone.
struct TestConfig {
  std::string DeploymentEnv;
  bool SidecarEnable = false;
  std::string ServiceURL;
  std::string StorageURL;
  PostProcessConfig PostProcess;
  std::string SidecarJWTSecret;
  nanoseconds BatchInterval{0};
  int64_t UploadChunkSize = 0;
};
void DescribeConfig(Fields<TestConfig>& f) {
  using C = TestConfig;
  f("DeploymentEnv", &C::DeploymentEnv, R"(env:"DEPLOYMENT_ENV" yaml:"DeploymentEnv")");
  f("SidecarEnable", &C::SidecarEnable, R"(env:"ENABLE" default:"true" yaml:"SidecarEnable")");
  f("ServiceURL", &C::ServiceURL, R"(env:"SERVICE_URL" default:"from-default" yaml:"ServiceURL")");
  f("StorageURL", &C::StorageURL, R"(env:"STORAGE_URL" yaml:"StorageURL")");
  // The - here has no effect on the fields inside: records are entered whatever their tag says.
  // The variable for WorkerCount becomes QUORB_POSTPROCESS_WORKER_COUNT.
  f("PostProcess", &C::PostProcess, R"(envPrefix:"POSTPROCESS_" yaml:"-")");
  // The default "never" must not show up, since yaml:"-" hides this leaf from the defaults and the
  // map; the environment can still fill it.
  f("SidecarJWTSecret", &C::SidecarJWTSecret, R"(env:"SIDECAR_JWT_SECRET" default:"never" yaml:"-")");
  f("BatchInterval", &C::BatchInterval, R"(env:"BATCH_INTERVAL" default:"1m30s")");
  f("UploadChunkSize", &C::UploadChunkSize, R"(env:"UPLOAD_CHUNK_SIZE" default:"8388608")");
}

// SidecarJWTSecret and NoSuchField must have no effect: the first is a skipped leaf, the second
// matches no field. A string literal selects the std::string alternative of MapValue, not bool,
// under the C++20 conversion rules.
const LocalData kEndpoints = {{"ServiceURL", "https://agent.test/agent/query"},
                              {"StorageURL", "https://storage.test/query"},
                              {"SidecarJWTSecret", "from-map"},
                              {"NoSuchField", int64_t{1}}};

// Runs `load` and returns the fault's message, or "" when nothing was raised.
template <class F>
std::string FaultOf(F&& load) {
  try {
    load();
  } catch (const Fault& fault) {
    return fault.what();
  }
  return "";
}

// A one-field record whose tag a test chooses at run time.
template <class M>
struct One {
  M Value{};
};
// Owns both the record and its descriptor. DescriptorOf builds one descriptor per type and keeps
// it, which would fix the tag at the first use; this goes round it.
template <class M>
struct OneRecord {
  explicit OneRecord(const std::string& tag, const std::string& name = "Value") {
    Fields<One<M>> f;
    f(name, &One<M>::Value, tag);
    descriptor = std::move(f).Take();
  }
  // The reference points at this object's own members, so nothing else has to outlive the call.
  void Load(const std::vector<SourcePtr>& sources) { LoadSources(RecordRef{&descriptor, &record}, sources); }
  Descriptor descriptor;
  One<M> record;
};

TEST(KelvoTest, DefaultsThenMapThenEnvironment) {
  ScopedEnv service("QUORB_SERVICE_URL", "");  // empty: leaves what is there
  ScopedEnv storage("QUORB_STORAGE_URL", "https://env.test/query");
  ScopedEnv workers("QUORB_POSTPROCESS_WORKER_COUNT", "3");
  // This variable must hold no value, because the default 5000 is expected to survive the
  // environment load.
  ScopedEnv buffer("QUORB_POSTPROCESS_QUEUE_BUFFER", nullptr);
  ScopedEnv secret("QUORB_SIDECAR_JWT_SECRET", "s3cret");
  ScopedEnv enable("QUORB_ENABLE", "F");
  ScopedEnv interval("QUORB_BATCH_INTERVAL", "250ms");
  ScopedEnv chunk("QUORB_UPLOAD_CHUNK_SIZE", nullptr);
  ScopedEnv deployment("QUORB_DEPLOYMENT_ENV", nullptr);

  // The same object goes through three separate calls; each keeps what the earlier ones set unless
  // it has a value of its own.
  TestConfig config;
  LoadSources(&config, {DefaultSource()});
  // No default pair, so the member keeps its initial value.
  EXPECT_EQ(config.DeploymentEnv, "");
  EXPECT_TRUE(config.SidecarEnable);
  EXPECT_EQ(config.ServiceURL, "from-default");
  EXPECT_EQ(config.PostProcess.QueueBuffer, 5000);
  EXPECT_EQ(config.PostProcess.WorkerCount, 1);
  EXPECT_EQ(config.SidecarJWTSecret, "");  // yaml:"-": no default
  EXPECT_EQ(config.BatchInterval, seconds(90));
  EXPECT_EQ(config.UploadChunkSize, 8388608);

  LoadSources(&config, {LocalMap(kEndpoints)});
  EXPECT_EQ(config.ServiceURL, "https://agent.test/agent/query");
  EXPECT_EQ(config.StorageURL, "https://storage.test/query");
  EXPECT_EQ(config.SidecarJWTSecret, "");  // yaml:"-": no map value either

  LoadSources(&config, {EnvSource("QUORB")});
  EXPECT_EQ(config.ServiceURL, "https://agent.test/agent/query");
  EXPECT_EQ(config.StorageURL, "https://env.test/query");
  EXPECT_EQ(config.PostProcess.WorkerCount, 3);
  EXPECT_EQ(config.PostProcess.QueueBuffer, 5000);
  EXPECT_EQ(config.SidecarJWTSecret, "s3cret");  // the environment ignores "-"
  EXPECT_FALSE(config.SidecarEnable);
  EXPECT_EQ(config.BatchInterval, std::chrono::milliseconds(250));

  // All three in one call give the same result.
  TestConfig again;
  LoadSources(&again, {DefaultSource(), LocalMap(kEndpoints), EnvSource("QUORB")});
  EXPECT_EQ(again.StorageURL, "https://env.test/query");
  EXPECT_EQ(again.PostProcess.WorkerCount, 3);
  EXPECT_EQ(again.SidecarJWTSecret, "s3cret");
}

TEST(KelvoTest, LoadSourcesFaults) {
  // The cast gives the template a type to deduce T from; a bare nullptr has none.
  EXPECT_EQ(FaultOf([] { LoadSources(static_cast<TestConfig*>(nullptr), {DefaultSource()}); }),
            "config must be of type struct pointer");
  TestConfig config;
  EXPECT_EQ(FaultOf([&] { LoadSources(&config, {}); }), "no sources passed in");
}

TEST(KelvoTest, FlagDefaults) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  // Spelling is matched exactly, so tRUE fails. The last case is a default that exists but is
  // empty, which is parsed and refused rather than treated as absent.
  const Case cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", std::nullopt}, {"tRUE", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    OneRecord<bool> one(std::string("default:\"") + c.text + "\"");
    // Starts from the opposite of the expected flag, so a load that wrote nothing would fail: for
    // "1" the member starts as false, for "0" as true.
    one.record.Value = !c.value.value_or(false);
    std::string fault = FaultOf([&] { one.Load({DefaultSource()}); });
    if (c.value) {
      EXPECT_EQ(fault, "") << c.text;
      EXPECT_EQ(one.record.Value, *c.value) << c.text;
    } else {
      EXPECT_EQ(fault, std::string("strconv.ParseBool: parsing \"") + c.text + "\": invalid syntax");
    }
  }
}

TEST(KelvoTest, IntegerDefaultsAreSigned64Bit) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
    const char* fault;
  };
  // Covers both ends of the range and one step past the upper one. 007 is read as decimal 7, and
  // 4294967296 is 2^32, which would come out as 0 if cut to 32 bits.
  const Case cases[] = {
      {"5000", 5000, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"4294967296", int64_t{1} << 32, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"12a", std::nullopt, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1.5", std::nullopt, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
  };
  for (const Case& c : cases) {
    OneRecord<int64_t> one(std::string("default:\"") + c.text + "\"");
    EXPECT_EQ(FaultOf([&] { one.Load({DefaultSource()}); }), c.fault) << c.text;
    if (c.value) {
      EXPECT_EQ(one.record.Value, *c.value) << c.text;
    }
  }
}

TEST(KelvoTest, EnvironmentIntegersAreSigned32Bit) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
    const char* fault;
  };
  // Here 4294967296 must be refused, not cut down to its low 32 bits, which are all zero. The
  // limits themselves pass and one step beyond either of them fails.
  const Case cases[] = {
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648LL, ""},
      {"2147483648", std::nullopt,
       R"(LOG_VALUE="2147483648" is refused: out of range: a whole number from -2147483648 to 2147483647 is expected)"},
      {"4294967296", std::nullopt,
       R"(LOG_VALUE="4294967296" is refused: out of range: a whole number from -2147483648 to 2147483647 is expected)"},
      {"-2147483649", std::nullopt,
       R"(LOG_VALUE="-2147483649" is refused: out of range: a whole number from -2147483648 to 2147483647 is expected)"},
      {"many", std::nullopt,
       R"(LOG_VALUE="many" is refused: not a whole number: a whole number from -2147483648 to 2147483647 is expected)"},
      {"1.5", std::nullopt,
       R"(LOG_VALUE="1.5" is refused: not a whole number: a whole number from -2147483648 to 2147483647 is expected)"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("LOG_VALUE", c.text);
    // The default 9 runs first and gives the refused cases a value to fall back on.
    OneRecord<int64_t> one(R"(env:"VALUE" default:"9")");
    EXPECT_EQ(FaultOf([&] { one.Load({DefaultSource(), EnvSource("LOG")}); }), c.fault) << c.text;
    // A fault leaves what the earlier source set.
    EXPECT_EQ(one.record.Value, c.value.value_or(9)) << c.text;
  }
}

// An operator reads these: the variable, its value and what was expected,
// in words rather than the names of types or parsing functions.
TEST(KelvoTest, EnvironmentFaultsNameTheVariableItsValueAndWhatIsExpected) {
  {
    ScopedEnv env("LOG_NOCOLOR", "yes");
    OneRecord<bool> one(R"(env:"NOCOLOR")", "LogNoColor");
    EXPECT_EQ(
        FaultOf([&] { one.Load({EnvSource("LOG")}); }),
        R"(LOG_NOCOLOR="yes" is refused: not a flag: one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, )"
        R"(False is expected)");
  }
  {
    // A bare number has no unit and is not taken as seconds.
    ScopedEnv env("LOG_WAIT", "90");
    OneRecord<nanoseconds> one(R"(env:"WAIT")", "Wait");
    EXPECT_EQ(
        FaultOf([&] { one.Load({EnvSource("LOG")}); }),
        R"(LOG_WAIT="90" is refused: not a duration: a number with a unit, such as 300ms, 1.5s or 2h45m, is )"
        R"(expected)");
  }
  {
    ScopedEnv env("LOG_RATIO", "0.5");
    // double has no kind of its own and becomes kOther, so a set variable for it is refused, here
    // with the field's name in the text.
    OneRecord<double> one(R"(env:"RATIO")", "Ratio");
    EXPECT_EQ(FaultOf([&] { one.Load({EnvSource("LOG")}); }),
              R"(LOG_RATIO="0.5" is refused: the field Ratio cannot be set from the environment)");
  }
}

struct InnerConfig {
  double Ratio = 0;
  nanoseconds Wait{0};
};
void DescribeConfig(Fields<InnerConfig>& f) {
  f("Ratio", &InnerConfig::Ratio, R"(default:"0.5")");
  // Without a tag the defaults and the environment pass over Wait, while a map can still address
  // it as Inner.Wait.
  f("Wait", &InnerConfig::Wait);
}
struct Outer {
  InnerConfig Inner;
};
void DescribeConfig(Fields<Outer>& f) { f("Inner", &Outer::Inner, R"(yaml:"-")"); }

// In the second load Ratio comes first but has no map entry, so the walk goes on and the fault is
// raised at Wait.
TEST(KelvoTest, UnsupportedTypesWithPath) {
  Outer outer;
  // A "-" on a nested record skips nothing: its fields are still visited.
  EXPECT_EQ(FaultOf([&] { LoadSources(&outer, {DefaultSource()}); }),
            "unsupported config attr type double* with path [Inner Ratio]");
  // The map source does not read time spans.
  EXPECT_EQ(FaultOf([&] { LoadSources(&outer, {LocalMap({{"Inner.Wait", int64_t{5}}})}); }),
            "unsupported config attr type std::chrono::nanoseconds* with path [Inner Wait]");
  // A field without a value in the source is left alone, whatever its kind.
  EXPECT_EQ(FaultOf([&] { LoadSources(&outer, {LocalMap({}), EnvSource("KELVO_TEST_NONE")}); }), "");
}

TEST(KelvoTest, MapValuesMustMatchTheFieldKind) {
  TestConfig config;
  // Dots in the key follow the nesting of the records.
  LoadSources(&config, {LocalMap({{"PostProcess.QueueBuffer", int64_t{42}}, {"SidecarEnable", true}})});
  EXPECT_EQ(config.PostProcess.QueueBuffer, 42);
  EXPECT_TRUE(config.SidecarEnable);
  EXPECT_EQ(FaultOf([&] { LoadSources(&config, {LocalMap({{"PostProcess.QueueBuffer", "42"}})}); }),
            "value of type std::string is not assignable to type int64_t with path [PostProcess QueueBuffer]");
  EXPECT_EQ(FaultOf([&] { LoadSources(&config, {LocalMap({{"ServiceURL", false}})}); }),
            "value of type bool is not assignable to type std::string with path [ServiceURL]");
}

TEST(KelvoTest, TagParsing) {
  struct Case {
    const char* tag;
    const char* value;
  };
  const Case cases[] = {
      {R"(default:"a")", "a"},
      {R"(default:"a" default:"b")", "b"},      // a later pair replaces an earlier one
      {R"(default:""quoted"")", "quoted"},      // all quotes trimmed from both ends
      {R"(default:"x:y")", "x:y"},              // split at the first colon only
      {R"(json:"-" default:"a")", "keep"},      // skipped by the defaults source
      {R"(kelvo:"-" default:"a")", "keep"},
      {R"(yaml:"name" default:"a")", "a"},
      {"", "keep"},
  };
  for (const Case& c : cases) {
    OneRecord<std::string> one(c.tag);
    // A tag that yields no default must leave this text in place.
    one.record.Value = "keep";
    one.Load({DefaultSource()});
    EXPECT_EQ(one.record.Value, c.value) << c.tag;
  }
}

}  // namespace
}  // namespace quorb::kelvo
