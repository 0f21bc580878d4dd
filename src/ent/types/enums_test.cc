/*
 * Pins the exact texts, numbers and error messages of the settings enumerations in each
 * conversion. The cases call the overloaded free functions directly and cover values outside the
 * tables, input of the wrong kind, and the rule that a failed JSON read keeps its target.
 */
#include "ent/types/enums.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quorb::ent::types {
namespace {

using libs::base::JsonValue;

TEST(Enums, TextsAndUnknownValues) {
  EXPECT_EQ(String(PII::kSSN), "SSN");
  EXPECT_EQ(String(PII::kCreditCard), "CreditCard");
  EXPECT_EQ(String(IntrospectionMode::kPartial), "partial");
  EXPECT_EQ(String(FailureMode::kQueryOnly), "query_only");
  EXPECT_EQ(String(CompositionType::kApolloFederationV1), "ApolloFederation_v1");
  // The next four values probe both ends of the lookup: one past the last index, just below zero,
  // and the smallest 64-bit integer.
  EXPECT_EQ(String(static_cast<IntrospectionMode>(3)), "IntrospectionMode: unknown value");
  EXPECT_EQ(String(static_cast<FailureMode>(-1)), "FailureMode: unknown value");
  EXPECT_EQ(String(static_cast<PII>(2)), "PII: unknown value");
  EXPECT_EQ(String(static_cast<CompositionType>(INT64_MIN)), "CompositionType: unknown value");
}

TEST(Enums, MarshalForms) {
  EXPECT_EQ(MarshalJSON(FailureMode::kBlock), "\"block\"");
  // Writing has no error path, so an unknown value still comes out as a quoted string.
  EXPECT_EQ(MarshalJSON(static_cast<IntrospectionMode>(3)), "\"IntrospectionMode: unknown value\"");
  EXPECT_EQ(MarshalText(PII::kCreditCard), "CreditCard");
  std::ostringstream gql;
  MarshalGQL(PII::kCreditCard, gql);
  EXPECT_EQ(gql.str(), "\"CreditCard\"");
  // Ten letters and two quotes: no line feed follows, unlike the map types' MarshalGQL.
  EXPECT_EQ(gql.str().size(), 12u);
}

TEST(Enums, UnmarshalJSON) {
  FailureMode f = FailureMode::kOpen;
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(UnmarshalJSON("\"query_only\"", &f));
  EXPECT_EQ(f, FailureMode::kQueryOnly);

  struct Case {
    std::string json;
    std::string want;
  };
  // The first two show that matching neither folds case nor trims spaces. The number and the array
  // fail on their kind, and the last text fails in the parser after its five bytes.
  const std::vector<Case> cases = {
      {"\"QUERY_ONLY\"", "FailureMode: invalid value 'QUERY_ONLY'"},
      {"\"block \"", "FailureMode: invalid value 'block '"},
      {"null", "FailureMode: invalid value ''"},
      {"2", "json: cannot unmarshal number into a string"},
      {"[\"open\"]", "json: cannot unmarshal array into a string"},
      {"\"open", "json: unexpected end of JSON input at offset 5"},
  };
  for (const Case& tc : cases) {
    // Set again for each case, so that an overwritten target shows up in its own iteration.
    f = FailureMode::kBlock;
    Error err = UnmarshalJSON(tc.json, &f);
    EXPECT_EQ(err.Text(), tc.want) << tc.json;
    EXPECT_EQ(f, FailureMode::kBlock) << "target changed by " << tc.json;
  }
  // Null fails for every enumeration with its own name.
  PII p;
  IntrospectionMode m;
  CompositionType c;
  EXPECT_EQ(UnmarshalJSON("null", &p).Text(), "PII: invalid value ''");
  EXPECT_EQ(UnmarshalJSON("null", &m).Text(), "IntrospectionMode: invalid value ''");
  EXPECT_EQ(UnmarshalJSON("null", &c).Text(), "CompositionType: invalid value ''");
  // The text written for an unknown value does not read back.
  EXPECT_EQ(UnmarshalJSON(MarshalJSON(static_cast<IntrospectionMode>(3)), &m).Text(),
            "IntrospectionMode: invalid value 'IntrospectionMode: unknown value'");
}

TEST(Enums, UnmarshalTextAndGQL) {
  IntrospectionMode m = IntrospectionMode::kFull;
  EXPECT_FALSE(UnmarshalText("block", &m));
  EXPECT_EQ(m, IntrospectionMode::kBlock);
  EXPECT_EQ(UnmarshalText("Block", &m).Text(), "IntrospectionMode: invalid value 'Block'");
  // Plain text is not unquoted: the quotes count as bytes of the text and spoil the match.
  EXPECT_EQ(UnmarshalText("\"full\"", &m).Text(), "IntrospectionMode: invalid value '\"full\"'");

  CompositionType c = CompositionType::kNone;
  EXPECT_EQ(UnmarshalGQL(JsonValue(1), &c).Text(), "CompositionType enum should be of type string");
  // A default JsonValue is null, which fails here on its kind and not as an invalid value.
  EXPECT_EQ(UnmarshalGQL(JsonValue(), &c).Text(), "CompositionType enum should be of type string");
  EXPECT_FALSE(UnmarshalGQL(JsonValue("ApolloFederation_v1"), &c));
  EXPECT_EQ(c, CompositionType::kApolloFederationV1);
  EXPECT_EQ(UnmarshalGQL(JsonValue("apollofederation_v1"), &c).Text(),
            "CompositionType: invalid value 'apollofederation_v1'");
}

}  // namespace
}  // namespace quorb::ent::types
