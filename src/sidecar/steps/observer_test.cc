#include "sidecar/steps/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace quorb::sidecar::steps
