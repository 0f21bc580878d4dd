#include "sidecar/steps/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/engine_test_fixture.h"

namespace quorb::sidecar::steps {
namespace {

using namespace sidecar::testing;  // NOLINT

TEST(Checks, DeprecatedFieldsBecomeTheObserveExtension) {
  Settings s = Guarded();
  s.profiles["anon"].Observe.emplace().DeprecatedExtension = true;
  s.Service().EnableExtensionsOutput = true;
  TestEngine e(s);
  // Each text again and again: the later requests read the outcome that
  // an earlier one kept.
  for (int i = 0; i < 3; ++i) {
    Outcome o = e.Query("{ legacy me { id } }");
    EXPECT_EQ(o.rd->appendExtensions.Get("observe"),
              R"([{"field":"legacy","message":"field is deprecated","type":"Query"}])")
        << i;
    Outcome none = e.Query("{ me { id } }");
    EXPECT_EQ(none.rd->appendExtensions.Get("observe"), std::nullopt) << i;
  }
}

// The extension's text as the JSON writer writes it: members in the order
// of their names, escapes as everywhere in the library, objects in the
// order the fields were found, after what the buffer holds already.
TEST(Checks, TheObserveExtensionIsWrittenAsTheWriterWritesIt) {
  using gql::query::query_observer::Deprecated;
  const struct {
    std::vector<Deprecated> found;
    std::string_view want;
  } cases[] = {
      {{}, "[]"},
      {{{"Query", "legacy"}}, R"([{"field":"legacy","message":"field is deprecated","type":"Query"}])"},
      {{{"Query", "legacy"}, {"User", "login"}},
       R"([{"field":"legacy","message":"field is deprecated","type":"Query"},)"
       R"({"field":"login","message":"field is deprecated","type":"User"}])"},
      {{{"A<B>&\"", "f\\\n"}}, R"([{"field":"f\\\n","message":"field is deprecated","type":"A\u003cB\u003e\u0026\""}])"},
  };
  for (const auto& c : cases) {
    std::string json = "x";
    AppendObserved(json, c.found);
    EXPECT_EQ(json, "x" + std::string(c.want));
  }
}

}  // namespace
}  // namespace quorb::sidecar::steps
