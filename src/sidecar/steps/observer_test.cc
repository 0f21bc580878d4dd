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
  Outcome o = e.Query("{ legacy me { id } }");
  EXPECT_EQ(o.rd->appendExtensions.Get("observe"),
            R"([{"field":"legacy","message":"field is deprecated","type":"Query"}])");
  Outcome none = e.Query("{ me { id } }");
  EXPECT_EQ(none.rd->appendExtensions.Get("observe"), std::nullopt);
}

}  // namespace
}  // namespace quorb::sidecar::steps
