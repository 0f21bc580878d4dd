/*
 * Pins the column names to their positions and checks that ConvertErrors keeps order and that Copy
 * shares no data with its source.
 */
#include "querydata/query_data.h"

#include <gtest/gtest.h>

#include <set>

namespace quorb::querydata {
namespace {

using gql::gqltypes::Errors;
using gql::gqltypes::NewError;
using gql::gqltypes::Path;

// A repeated name would make the set smaller than kColumnCount. The fixed positions catch an entry
// that was moved, added or dropped before them.
TEST(ColumnNames, AreUniqueAndStartAndEndAsStored) {
  std::set<std::string_view> names(kColumnNames.begin(), kColumnNames.end());
  EXPECT_EQ(names.size(), kColumnCount);
  EXPECT_EQ(kColumnNames.front(), "id");
  EXPECT_EQ(kColumnNames[6], "observed_at");
  EXPECT_EQ(kColumnNames[39], "errors");
  EXPECT_EQ(kColumnNames.back(), "query_variables");
}

TEST(ConvertErrors, OneMapPerErrorInOrder) {
  Errors errors;
  // The list position 3 comes out as the text "3". The next error repeats the message on purpose:
  // in one joint map the second "boom" would collide with the first.
  errors.errors.push_back(NewError("boom", Path({std::string("user"), int64_t{3}, std::string("name")})));
  errors.errors.push_back(NewError("boom", Path({std::string("other")})));
  errors.errors.push_back(NewError("no path"));
  const auto got = ConvertErrors(errors);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ErrorMap{{"boom", {"user", "3", "name"}}}));
  EXPECT_EQ(got[1], (ErrorMap{{"boom", {"other"}}}));
  EXPECT_EQ(got[2], (ErrorMap{{"no path", {}}}));
  EXPECT_TRUE(ConvertErrors(Errors{}).empty());
}

TEST(Copy, NullGivesNullAndCopiesAreIndependent) {
  EXPECT_EQ(Copy(nullptr), nullptr);

  QueryData src;
  src.OrgName = "org";
  src.Roles = {"admin"};
  src.TypeCounts = {{"User", 2}};
  src.Errors = {{{"m", {"a"}}}};
  src.ErrorReasonsMap = {{"R", {0}}};
  src.Tikmer = {{{"parse", 5}}};
  auto copy = Copy(&src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, src);

  // Each change hits a different container, some of them a list inside a map, so sharing at an
  // inner level would show up in the source checks below.
  copy->TypeCounts["Query"] = 1;
  copy->Roles.push_back("guest");
  copy->Errors[0]["m"].push_back("b");
  copy->ErrorReasonsMap["R"].push_back(1);
  copy->Tikmer[0]["parse"] = 6;
  EXPECT_EQ(src.TypeCounts, (Int32Map{{"User", 2}}));
  EXPECT_EQ(src.Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(src.Errors[0].at("m"), std::vector<std::string>{"a"});
  EXPECT_EQ(src.ErrorReasonsMap.at("R"), std::vector<int32_t>{0});
  EXPECT_EQ(src.Tikmer[0].at("parse"), 5);

  QueryData empty;
  auto empty_copy = Copy(&empty);
  EXPECT_TRUE(empty_copy->TypeCounts.empty());
  EXPECT_TRUE(empty_copy->ErrorReasonsMap.empty());
}

}  // namespace
}  // namespace quorb::querydata
