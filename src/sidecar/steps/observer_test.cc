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

// The observer's walk serves the naming rules too on a text's first
// request; later requests read what the first kept. Both give what each
// check gives alone: the rules' first violation, where their own walk
// would end, and every deprecated field, also those after it.
TEST(Checks, TheObserverAndTheNamingRulesGiveTheSameFromOneWalk) {
  Settings s = Guarded();
  s.profiles["anon"].Observe.emplace().DeprecatedExtension = true;
  s.Service().EnableExtensionsOutput = true;
  auto& rules = s.config.Security.emplace().Validation.emplace();
  rules.AliasName = "^[a-z]+$";
  rules.OperationName = "^[A-Z]";
  rules.Arguments.emplace().String = "^[a-z]*$";
  TestEngine e(s);
  constexpr std::string_view kLegacy = R"([{"field":"legacy","message":"field is deprecated","type":"Query"}])";
  const struct {
    std::string_view query;
    std::string_view error;  // "" for none
    std::optional<std::string_view> observe;
  } cases[] = {
      {"{ legacy me { id } }", "", kLegacy},
      {"{ Bad: me { id } legacy }",
       R"({"message":"alias name 'Bad' does not comply with rule '^[a-z]+$'","path":["me"]} REQUEST_VALIDATION_ERROR)",
       kLegacy},
      {"query lower { me { id } legacy }",
       R"({"message":"operation name 'lower' does not comply with rule '^[A-Z]'"} REQUEST_VALIDATION_ERROR)", kLegacy},
      {R"({ search(text: "X") { id } legacy })",
       R"({"message":"argument name 'X' does not comply with rule '^[a-z]*$'","path":["search"]} REQUEST_VALIDATION_ERROR)",
       kLegacy},
      {R"({ search(text: "x") { Bad: id } })",
       R"({"message":"alias name 'Bad' does not comply with rule '^[a-z]+$'","path":["id"]} REQUEST_VALIDATION_ERROR)",
       std::nullopt},
      {"{ me { id } }", "", std::nullopt},
  };
  for (int i = 0; i < 3; ++i) {
    for (const auto& c : cases) {
      Outcome o = e.Query(std::string(c.query));
      if (c.error.empty()) {
        EXPECT_THAT(o.Errors(), ::testing::IsEmpty()) << c.query << " " << i;
      } else {
        EXPECT_THAT(o.Errors(), ::testing::ElementsAre(std::string(c.error))) << c.query << " " << i;
      }
      EXPECT_EQ(o.rd->appendExtensions.Get("observe"), c.observe) << c.query << " " << i;
    }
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
