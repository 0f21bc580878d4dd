/*
 * Compares a report's text with strings written out by hand, and checks that HasErrors and AsError
 * agree with that text. Further tests cover Reset, the independence of a recorded path from the
 * one it was taken from, and the wording of the ready-made errors.
 */
#include "pkg/operationreport/report.h"

#include <gtest/gtest.h>

namespace quorb::pkg::operationreport {
namespace {

// The names are views, so the characters passed in must outlive the path; the string literals used
// here do.
ast::Path NamesPath(std::initializer_list<std::string_view> names) {
  ast::Path p;
  for (std::string_view n : names) p.Items.push_back(ast::PathItem{ast::FieldName, 0, n});
  return p;
}

TEST(ReportTest, TextForm) {
  struct Case {
    const char* name;
    std::vector<const char*> internal;
    std::vector<ExternalError> external;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"one internal", {"boom"}, {}, "internal: boom"},
      {"internal then external",
       {"a", "b"},
       {ExternalError{"m", NamesPath({"query", "user"}), {{1, 2}}}},
       "internal: a\ninternal: b\nexternal: m, locations: [{Line:1 Column:2}], path: [query,user]"},
      {"only external, no path, two locations",
       {},
       {ExternalError{"x", {}, {{1, 2}, {3, 4}}}, ExternalError{"y", {}, {}}},
       "external: x, locations: [{Line:1 Column:2} {Line:3 Column:4}], path: []\n"
       "external: y, locations: [], path: []"},
  };
  for (const Case& c : cases) {
    Report r;
    for (const char* text : c.internal) r.AddInternalError(libs::pkgerrors::New(text));
    for (const ExternalError& e : c.external) r.AddExternalError(e);
    EXPECT_EQ(r.Error(), c.want) << c.name;
    // An empty wanted text stands for a report without errors, so the one column also gives the
    // expected HasErrors.
    EXPECT_EQ(r.HasErrors(), !c.want.empty()) << c.name;
    EXPECT_EQ(r.AsError().Text(), c.want) << c.name;
  }
}

TEST(ReportTest, ResetEmptiesAndRecordedPathIsACopy) {
  Report r;
  ast::Path walker_path = NamesPath({"query", "user"});
  ExternalError e = ErrTypeUndefined("Foo");
  e.Path = walker_path;
  r.AddExternalError(e);
  // Shortens the source path after the error was recorded: had the report shared its items, the
  // text below would be [query].
  walker_path.Items.pop_back();
  EXPECT_EQ(r.ExternalErrors[0].Path.String(), "[query,user]");
  // With the external error from above, both lists now hold an entry, so a Reset that missed
  // either one would leave HasErrors true.
  r.AddInternalError(libs::pkgerrors::New("x"));
  r.Reset();
  EXPECT_FALSE(r.HasErrors());
  EXPECT_FALSE(r.AsError());
}

TEST(ReportTest, ErrorConstructors) {
  EXPECT_EQ(ErrFieldUndefinedOnType("id", "User").Message, "field: id not defined on type: User");
  EXPECT_EQ(ErrTypeUndefined("Foo").Message, "Unknown type \"Foo\".");
  EXPECT_EQ(ErrFragmentUndefined("F").Message, "fragment: F undefined");
  EXPECT_TRUE(ErrFragmentUndefined("F").Path.Items.empty());
  EXPECT_TRUE(ErrFragmentUndefined("F").Locations.empty());
}

}  // namespace
}  // namespace quorb::pkg::operationreport
