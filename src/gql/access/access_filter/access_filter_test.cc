#include "gql/access/access_filter/access_filter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_parser/access_parser.h"
#include "libs/base/json_writer.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "testutil/heap_bytes/heap_bytes.h"
#include "testutil/small_stack.h"

namespace quorb::gql::access::access_filter {
namespace {

using libs::base::JsonValue;

access_ast::AccessDocumentPtr Rules(std::string_view text) {
  std::vector<access_ast::Source> s = {access_ast::Source{"role", text}};
  auto d = access_parser::Parse(s, [](std::string_view) { return true; });
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

struct Outcome {
  std::string query;      // the printed document
  std::string paths;      // "<kind>:<name>=[a.b, c]" per key, joined by " "
  std::string messages;   // joined by "; "
  std::string variables;  // compact JSON
  std::string missing = {};  // "<argument>:<input type>" per argument rule whose type has no block, joined by " "
};

Outcome FilterText(std::string_view rules, std::string_view query, std::string_view variables = "{}",
            void (*edit)(pkg::ast::Document&) = nullptr) {
  auto access = Rules(rules);
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
  EXPECT_FALSE(report.HasErrors()) << query;
  if (edit != nullptr) edit(doc);
  auto vars = libs::base::ParseJson(variables);
  EXPECT_TRUE(vars) << variables;
  const std::string access_before = access->String();
  const std::string printed_before = pkg::astprinter::PrintString(&doc, nullptr).first;
  const JsonValue vars_before = *vars;
  const bool may_edit = MayEditVariables(access.get(), doc, &*vars);
  FilterResult r = Filter(access.get(), doc, &*vars);
  EXPECT_EQ(access->String(), access_before);
  Outcome o;
  auto [text, err] = pkg::astprinter::PrintString(&doc, nullptr);
  EXPECT_FALSE(err) << err.Text();
  o.query = text;
  // Callers skip the print of a document the filter did not edit, and
  // read the variables before the filter where it cannot change them.
  if (!r.Edited) {
    EXPECT_EQ(text, printed_before) << "edited without saying so: " << query;
  }
  if (!may_edit) {
    EXPECT_EQ(*vars, vars_before) << "variables changed where they cannot: " << query;
  }
  for (const auto& [key, paths] : r.PrunedPaths) {
    if (!o.paths.empty()) o.paths += ' ';
    o.paths += fmt::format("{}:{}=[", static_cast<int>(key.Kind), key.Name);
    for (size_t i = 0; i < paths.size(); ++i) o.paths += (i ? ", " : "") + paths[i].String();
    o.paths += ']';
  }
  for (size_t i = 0; i < r.Messages.size(); ++i) o.messages += (i ? "; " : "") + r.Messages[i];
  o.variables = *libs::base::MarshalJson(*vars);
  for (const MissingInputType& m : r.MissingInputTypes) {
    o.missing += (o.missing.empty() ? "" : " ") + m.Argument + ":" + m.InputType;
  }
  return o;
}

struct Case {
  std::string_view name;
  std::string_view rules;
  std::string_view query;
  std::string_view variables;
  Outcome want;
};

void Check(const Case& c) {
  Outcome got = FilterText(c.rules, c.query, c.variables.empty() ? "{}" : c.variables);
  EXPECT_EQ(got.query, c.want.query) << c.name;
  EXPECT_EQ(got.paths, c.want.paths) << c.name;
  EXPECT_EQ(got.messages, c.want.messages) << c.name;
  EXPECT_EQ(got.variables, c.want.variables.empty() ? "{}" : c.want.variables) << c.name;
  EXPECT_EQ(got.missing, c.want.missing) << c.name;
}

TEST(FilterTest, FieldsAndPaths) {
  const Case cases[] = {
      {"no block for the keyword", "query { a }", "mutation { b }", "", {"", "2:=[]", "", ""}},
      {"nothing survives", "query { a }", "query Q { b c }", "", {"", "1:Q=[b, c]", "", ""}},
      {"nested removal", "query { a { b } }", "{ a { b c } }", "", {"{a {b}}", "1:=[a.c]", "", ""}},
      {"names not aliases", "query { a }", "{ x: secret y: a }", "", {"{y: a}", "1:=[secret]", "", ""}},
      {"__typename is tested on the name", "query { a }", "{ __typename: secret t: __typename a }", "",
       {"{t: __typename a}", "1:=[secret]", "", ""}},
      {"__typename below a bare rule", "query { user }", "{ user { __typename secret } }", "",
       {"{user {__typename}}", "1:=[user.secret]", "", ""}},
      {"wildcard depth 0", "query { *(depth: 0) }", "{ id me { name } }", "", {"{id}", "1:=[me]", "", ""}},
      {"wildcard depth 1", "query { *(depth: 1) }", "{ me { name friends { name } } }", "",
       {"{me {name}}", "1:=[me.friends]", "", ""}},
      {"negative depth", "query { *(depth: -1) }", "{ id }", "", {"", "1:=[]", "", ""}},
      {"inline fragment adds no path element", "query { user { name id } }",
       "{ user { ... on User { name secret } id } }", "",
       {"{user {... on User {name} id}}", "1:=[user.secret]", "", ""}},
      {"emptied inline fragment is removed", "query { user { id } }", "{ user { ... on User { secret } id } }", "",
       {"{user {id}}", "1:=[user.secret]", "", ""}},
      {"inline fragments use no budget", "query { *(depth: 0) }", "{ ... on Query { ... { id } } }", "",
       {"{... on Query {...{id}}}", "", "", ""}},
      {"type reference without a type block", "query { a: T }", "{ a { __typename x } }", "",
       {"{a {__typename}}", "1:=[a.x]", "", ""}},
      {"type block below a rule", "query { me: User } type User { name }", "{ me { name secret } }", "",
       {"{me {name}}", "1:=[me.secret]", "", ""}},
      {"type block applies wherever named", "query { a { b: User } } type User { name friend: User }",
       "{ a { b { name friend { name x } } } }", "", {"{a {b {name friend {name}}}}", "1:=[a.b.friend.x]", "", ""}},
      {"wildcard ignores the listed rule's own rules", "query { * a(x: X) { y } }", "{ a(x: 1, z: 2) { secret } b }",
       "", {"{a(x: 1){secret} b}", "", "a (z)", "", "x:X"}},
      {"block without a set allows nothing", "query", "{ a }", "", {"", "1:=[a]", "", ""}},
      {"two operations", "query { a }", "query A { a b } mutation B { c }", "",
       {"query A {a}", "1:A=[b] 2:B=[]", "", ""}},
  };
  for (const Case& c : cases) Check(c);
}

// Each operation keeps exactly the variable definitions its kept selections
// use, directives included; a value goes only when no kept operation
// defines it.
TEST(FilterTest, VariableDefinitions) {
  const Case cases[] = {
      {"used only by removed fields", "query { x }", "query ($a: Int, $b: Int) { x(v: $a) y(v: $b) }",
       R"({"a":1,"b":2,"c":3})", {"query($a: Int){x(v: $a)}", "1:=[y]", "", R"({"a":1,"c":3})"}},
      {"used by a field dropped later", "query { x y }", "query ($a: Int) { x(v: $a) { secret } y }", R"({"a":1})",
       {"{y}", "1:=[x.secret]", "", "{}"}},
      {"used by a directive", "query { x }", "query ($c: Boolean) { x @include(if: $c) }", R"({"c":true})",
       {"query($c: Boolean){x @include(if: $c)}", "", "", R"({"c":true})"}},
      {"used by a directive of a removed field", "query { x }", "query ($c: Boolean) { x y @include(if: $c) }",
       R"({"c":true})", {"{x}", "1:=[y]", "", "{}"}},
      {"kept by another operation", "query { x }", "query A($v: Int) { x(v: $v) } query B($v: Int) { y(v: $v) }",
       R"({"v":1})", {"query A($v: Int){x(v: $v)}", "1:B=[y]", "", R"({"v":1})"}},
      {"operation without a block", "query { x }", "query A($v: Int) { x } mutation B($w: Int) { y(v: $w) }",
       R"({"v":1,"w":2})", {"query A {x}", "2:B=[]", "", "{}"}},
      {"used by the operation's directive", "query { x }", "query ($c: Boolean, $d: Int) @a(if: $c) { x y(v: $d) }",
       R"({"c":true,"d":1})", {"query($c: Boolean)@a(if: $c) {x}", "1:=[y]", "", R"({"c":true})"}},
      {"used below __typename, which stays with all it holds", "query { x }",
       "query ($a: Int, $b: Int, $c: Boolean) { __typename(v: $a) @include(if: $c) { y(v: $b) } x }",
       R"({"a":1,"b":2,"c":true})",
       {"query($a: Int, $b: Int, $c: Boolean){__typename(v: $a)@include(if: $c) {y(v: $b)}x}", "", "",
        R"({"a":1,"b":2,"c":true})"}},
      {"used by an inline fragment's directive", "query { x { y } }",
       "query ($c: Boolean, $d: Boolean) { x { ... @include(if: $c) { y } ... @skip(if: $d) { z } } }",
       R"({"c":true,"d":false})", {"query($c: Boolean){x {... @include(if: $c){y}}}", "1:=[x.z]", "", R"({"c":true})"}},
      {"used in a set kept whole under a wildcard", "query { * }",
       "query ($a: Int, $c: Boolean, $t: Int) { x(v: $a) { ... @include(if: $c) { y } __typename { z(v: $t) } } }",
       R"({"a":1,"c":true,"t":2})",
       {"query($a: Int, $c: Boolean, $t: Int){x(v: $a){... @include(if: $c) {y} __typename {z(v: $t)}}}", "", "",
        R"({"a":1,"c":true,"t":2})"}},
      {"used only where a wildcard's depth ends", "query { *(depth: 1) }",
       "query ($a: Int, $b: Int, $c: Boolean) { x(v: $a) { w y @include(if: $c) { z(v: $b) } } }",
       R"({"a":1,"b":2,"c":true})", {"query($a: Int){x(v: $a){w}}", "1:=[x.y]", "", R"({"a":1})"}},
      {"used by an argument an input rule keeps", "query { x(p: In) } input In { k }",
       "query ($a: Int, $b: Int) { x(p: {k: $a, secret: $b}) }", R"({"a":1,"b":2})",
       {"query($a: Int){x(p: {k: $a})}", "", "x (p.secret)", R"({"a":1})"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(FilterTest, ArgumentsAndInputValues) {
  const Case cases[] = {
      {"rule without arguments keeps all", "query { user }", "{ user(a: 1, b: {c: 2}) }", "",
       {"{user(a: 1, b: {c: 2})}", "", "", ""}},
      {"unlisted argument", "query { user(id: UserId) }", "{ user(name: \"x\", id: 1) }", "",
       {"{user(id: 1)}", "", "user (name)", "", "id:UserId"}},
      {"literal input field", "mutation { createUser(input: NewUser) } input NewUser { name }",
       "mutation { createUser(input: {name: \"a\", admin: true}) }", "",
       {"mutation{createUser(input: {name: \"a\"})}", "", "createUser (input.admin)", ""}},
      {"variable input field", "mutation { createUser(input: NewUser) } input NewUser { name }",
       "mutation ($in: NewUser) { createUser(input: $in) }", R"({"in":{"admin":true,"name":"a"}})",
       {"mutation($in: NewUser){createUser(input: $in)}", "", "createUser ($in.admin)", R"({"in":{"name":"a"}})"}},
      {"default of a variable not supplied", "mutation { createUser(input: NewUser) } input NewUser { name }",
       "mutation ($in: NewUser = {name: \"a\", admin: true}) { createUser(input: $in) }", "",
       {"mutation($in: NewUser = {name: \"a\"}){createUser(input: $in)}", "", "createUser ($in.admin)", ""}},
      {"supplied value and default", "mutation { c(input: I) } input I { name }",
       "mutation ($in: I = {admin: true}) { c(input: $in) }", R"({"in":{"name":"a","x":1}})",
       {"mutation($in: I = {}){c(input: $in)}", "", "c ($in.x); c ($in.admin)", R"({"in":{"name":"a"}})"}},
      {"list positions", "query { f(arg: I) } input I { a }", "{ f(arg: [{a: 1}, {a: 1, b: 2}]) }", "",
       {"{f(arg: [{a: 1},{a: 1}])}", "", "f (arg[1].b)", ""}},
      {"nested rules", "query { f(arg: I) } input I { a { b } }", "{ f(arg: {a: {b: 1, c: 2}, d: 3}) }", "",
       {"{f(arg: {a: {b: 1}})}", "", "f (arg.a.c); f (arg.d)", ""}},
      {"nested rules in a variable, in key order", "query { f(arg: I) } input I { a { b } }",
       "query ($v: I) { f(arg: $v) }", R"({"v":{"d":3,"a":[{"b":1,"c":2},null]}})",
       {"query($v: I){f(arg: $v)}", "", "f ($v.a[0].c); f ($v.d)", R"({"v":{"a":[{"b":1},null]}})"}},
      {"variable inside a literal", "query { f(arg: I) } input I { a { b } }", "query ($v: J) { f(arg: {a: $v}) }",
       R"({"v":{"b":1,"x":2}})", {"query($v: J){f(arg: {a: $v})}", "", "f ($v.x)", R"({"v":{"b":1}})"}},
      {"variable not supplied", "query { f(arg: I) } input I { a }", "query ($v: I) { f(arg: $v) }", "",
       {"query($v: I){f(arg: $v)}", "", "", ""}},
      {"null values pass quietly", "query { f(arg: I) } input I { a { b } }", "query ($v: I) { f(arg: $v) }",
       R"({"v":null})", {"query($v: I){f(arg: $v)}", "", "", R"({"v":null})"}},
      {"input type not found keeps the argument", "query { f(arg: Missing) }", "{ f(arg: {x: 1}) }", "",
       {"{f(arg: {x: 1})}", "", "", "", "arg:Missing"}},
      {"wildcard input block allows no field", "query { f(arg: I) } input I { * }", "{ f(arg: {x: 1, y: 2}) }", "",
       {"{f(arg: {})}", "", "f (arg.x); f (arg.y)", ""}},
      {"scalar under a rule's set", "query { f(arg: I) } input I { a { b } }", "{ f(arg: {a: 5}) }", "",
       {"{f(arg: {a: 5})}", "", "", ""}},
  };
  for (const Case& c : cases) Check(c);
}

// Variables of any shape: the filter has no failure path.
TEST(FilterTest, VariablesOfAnyKind) {
  auto access = Rules("query { f(arg: I) } input I { a }");
  for (JsonValue* vars : {static_cast<JsonValue*>(nullptr), new JsonValue(5.0), new JsonValue("text"),
                          new JsonValue(JsonValue::Array{})}) {
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("query ($v: I) { f(arg: $v) g }");
    FilterResult r = Filter(access.get(), doc, vars);
    EXPECT_EQ(pkg::astprinter::PrintString(&doc, nullptr).first, "query($v: I){f(arg: $v)}");
    ASSERT_EQ(r.PrunedPaths.size(), 1u);
    delete vars;
  }
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("{ a }");
  FilterResult none = Filter(nullptr, doc, nullptr);
  EXPECT_EQ(pkg::astprinter::PrintString(&doc, nullptr).first, "");
  EXPECT_NE(none.Find(gqltypes::OperationKey{gqltypes::OperationKind::kQuery, ""}), nullptr);
}

// The document comes out the same whatever the variables hold: only the
// variables and the messages follow their values.
TEST(FilterTest, DocumentEditsDoNotDependOnVariables) {
  struct Case {
    std::string_view rules, query;
  };
  const Case cases[] = {
      {"query { f(arg: I) g } input I { a { b } }", "query ($v: I, $w: I) { f(arg: $v) g(arg: $w) h }"},
      {"query { f(arg: I) } input I { a }", "query ($v: I = {a: 1, b: 2}) { f(arg: {a: $v, c: [$v]}) }"},
      {"query { f } mutation { m(x: I) } input I { a }",
       "query Q($v: I) { f @include(if: $v) } mutation M($w: I) { m(x: $w) n(y: $v) }"},
  };
  const std::string_view variables[] = {"{}", "null", "5", R"({"v":{"a":{"b":1,"c":2},"z":3},"w":[1,{"a":2}]})",
                                        R"({"v":null,"w":{"a":1,"b":2}})"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string want = FilterText(c.rules, c.query, "{}").query;
    for (std::string_view v : variables) EXPECT_EQ(FilterText(c.rules, c.query, v).query, want) << v;
  }
}

// A call that never read the variables' values leaves the same outcome
// whatever they hold, and the same variables but for the members of the
// removed definitions, which it names.
TEST(FilterTest, ReadsVariablesOnlyWhereTheyMatter) {
  struct Case {
    std::string_view rules, query;
    bool reads;
    std::string_view removed;  // RemovedVariables, joined by ","
  };
  const Case cases[] = {
      {"query { f(arg: I) } input I { a }", "query ($v: I) { f(arg: $v) }", true, ""},
      {"query { f(arg: I) } input I { a { b } }", "query ($v: J = {b: 1}) { f(arg: {a: $v}) }", true, ""},
      {"query { f(arg: I) } input I { a }", "query ($v: J) { f(arg: {a: $v}) }", false, ""},  // a leaf allowed whole
      {"query { f }", "query ($v: Int) { f g(x: $v) }", false, "v"},  // a definition removed
      {"query { f(arg: I) g } input I { a }", "query ($v: Int) { f(arg: {a: 1}) g(x: $v) }", false, ""},
      {"query { f(arg: I) } input I { a }", "query ($v: I, $w: Int) { f(arg: $v) g(x: $w) }", true, "w"},
      {"query { f(x: Missing) }", "query ($v: Int) { f(x: $v) }", false, ""},
      {"query { f }", "{ f g }", false, ""},
      // Removed by two operations: named once; kept by another: not removed.
      {"query { f }", "query A($w: Int, $v: Int) { g(x: $v) } query B($v: Int) { h(x: $v) }", false, "v,w"},
      {"query { f }", "query A($v: Int) { g(x: $v) } query B($v: Int) { f(x: $v) }", false, ""},
      {"query { f }", "query A($v: Int) { f(x: $v) } mutation M($v: Int, $w: Int) { m(x: $v, y: $w) }", false, "w"},
  };
  const std::string_view variables[] = {"{}", "null", "7", "[1]", R"({"v":{"a":1,"b":2},"w":3})",
                                        R"({"v":null,"u":"x"})", R"({"w":[{"a":1}],"v":"s"})"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto access = Rules(c.rules);
    for (std::string_view v : variables) {
      auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(c.query);
      auto vars = libs::base::ParseJson(v);
      ASSERT_TRUE(vars.has_value());
      const JsonValue before = *vars;
      const bool may_edit = MayEditVariables(access.get(), doc, &*vars);
      FilterResult r = Filter(access.get(), doc, &*vars);
      EXPECT_EQ(r.ReadVariables, c.reads) << v;
      std::string removed;
      for (const std::string& name : r.RemovedVariables) removed += (removed.empty() ? "" : ",") + name;
      EXPECT_EQ(removed, c.removed) << v;
      if (!MayReadVariableValues(access.get())) {
        EXPECT_FALSE(r.ReadVariables) << v;
      }
      // The members gone from the variables are those handed back.
      if (before.IsObject()) {
        for (const auto& [name, value] : before.AsObject()) {
          const bool dropped = std::any_of(r.DroppedVariables.begin(), r.DroppedVariables.end(),
                                           [&](const auto& member) { return member.key() == name; });
          EXPECT_EQ(dropped, vars->Find(name) == nullptr) << v << " " << name;
        }
      }
      EXPECT_LE(r.DroppedVariables.size(), before.IsObject() ? before.AsObject().size() : 0) << v;
      if (!may_edit) {
        EXPECT_TRUE(*vars == before) << v;
      }
      if (!c.reads) {
        // The variables as they came, less the members named.
        JsonValue want = before;
        if (want.IsObject()) {
          for (const std::string& name : r.RemovedVariables) want.MutableObject().erase(name);
        }
        EXPECT_TRUE(*vars == want) << v;
        const Outcome fresh = FilterText(c.rules, c.query, "{}");
        EXPECT_EQ(pkg::astprinter::PrintString(&doc, nullptr).first, fresh.query);
        EXPECT_EQ(r.Messages.size(), 0u);
      }
    }
  }
}

// Two inline fragments sharing one selection set (as fragment inlining
// makes them) are filtered each under its own rules.
TEST(FilterTest, SharedSelectionSetUnderDifferentRules) {
  auto share = [](pkg::ast::Document& doc) {
    ASSERT_EQ(doc.InlineFragments.size(), 2u);
    doc.InlineFragments[1].SelectionSet = doc.InlineFragments[0].SelectionSet;
  };
  Outcome o = FilterText("query { a { x y } b { y } }", "{ a { ... on T { x y } } b { ... on T { z } } }", "{}", +share);
  EXPECT_EQ(o.query, "{a {... on T {x y}} b {... on T {y}}}");
  EXPECT_EQ(o.paths, "1:=[b.x]");
}

TEST(FilterTest, NothingAppendedWhenNothingRemoved) {
  auto access = Rules("query { a(x: I) { b } } input I { c }");
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString("query ($v: I) { a(x: {c: $v}) { b __typename } }");
  const size_t fields = doc.Fields.size(), sets = doc.SelectionSets.size(), values = doc.ObjectValues.size();
  JsonValue vars(JsonValue::Object{{"v", JsonValue(1)}});
  FilterResult r = Filter(access.get(), doc, &vars);
  EXPECT_FALSE(r.Edited);
  EXPECT_TRUE(r.PrunedPaths.empty());
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_EQ(doc.Fields.size(), fields);
  EXPECT_EQ(doc.SelectionSets.size(), sets);
  EXPECT_EQ(doc.ObjectValues.size(), values);
}

// Every kind of edit is reported, also those that record no path or
// message; and whether the variables may change is told before the call.
TEST(FilterTest, SaysWhetherItEditsTheDocumentAndTheVariables) {
  struct Case {
    std::string_view rules, query, variables;
    bool edited, may_edit_variables;
  };
  const Case cases[] = {
      {"query { f g }", "{ f g }", R"({"v":1})", false, false},
      {"query { f g }", "query ($v: Int) { f(x: $v) }", R"({"v":1})", false, true},
      {"query { f }", "{ f g }", R"({"v":1})", true, false},
      {"query { f }", "query ($v: Int) { f }", R"({"v":1})", true, true},  // an unused definition only
      {"query { f }", "query ($v: Int) { f }", "{}", true, false},
      {"query { f }", "query ($v: Int) { f }", "null", true, false},
      {"query { f(arg: I) } input I { a }", "query ($v: I = {a: 1, b: 2}) { f(arg: $v) }", "{}", true, false},
      {"query { f(arg: I) } input I { a }", "{ f(arg: {a: 1}) }", R"({"w":{"a":1}})", false, true},
      {"query { f(x: Int) }", "{ f(x: 1, y: 2) }", "{}", true, false},
      {"query { f }", "{ f } mutation M { g }", R"({"v":1})", true, false},  // no block for the mutation
      {"query { f }", "{ f } { f g } { f }", "{}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + std::string(c.variables));
    auto access = Rules(c.rules);
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(c.query);
    ASSERT_FALSE(report.HasErrors());
    auto vars = libs::base::ParseJson(c.variables);
    ASSERT_TRUE(vars.has_value());
    EXPECT_EQ(MayEditVariables(access.get(), doc, &*vars), c.may_edit_variables);
    EXPECT_EQ(Filter(access.get(), doc, &*vars).Edited, c.edited);
  }
}

// Operations removed in one pass keep the others in their order.
TEST(FilterTest, ManyRemovedOperations) {
  std::string query, want;
  for (int i = 0; i < 2000; ++i) {
    query += fmt::format("query Q{} {{ f }} mutation M{} {{ g }} ", i, i);
    want += fmt::format("{}query Q{} {{f}}", i ? " " : "", i);
  }
  const Outcome o = FilterText("query { f }", query);
  EXPECT_EQ(o.query, want);
}

// An operation keeps exactly the definitions its kept fields use, with
// few definitions and uses and with many: each field of the list uses one
// of them, every third is removed, and a definition may be used by kept
// and removed fields both.
TEST(FilterTest, DefinitionsKeptAmongFewAndManyUses) {
  auto access = Rules("query { x }");
  for (const int defs : {1, 3, 8, 9, 30}) {
    for (const int fields : {defs, 3 * defs + 1}) {
      std::string query = "query Q(";
      for (int d = 0; d < defs; ++d) query += fmt::format("$v{}: Int ", d);
      query += ") {";
      std::set<std::string> used;
      for (int f = 0; f < fields; ++f) {
        const int d = (f * 7) % defs;
        const bool kept = f % 3 != 0;
        query += fmt::format(" {}(v: $v{})", kept ? "x" : "y", d);
        if (kept) used.insert(fmt::format("v{}", d));
      }
      query += " }";
      auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
      ASSERT_FALSE(report.HasErrors()) << report.Error();
      const FilterResult r = Filter(access.get(), doc, nullptr);
      std::vector<std::string> kept_defs;
      const pkg::ast::OperationDefinition& op = doc.OperationDefinitions[0];
      if (op.HasVariableDefinitions) {
        for (const int32_t def : doc.Refs.View(op.VariableDefinitions.Refs)) {
          kept_defs.emplace_back(doc.VariableValueNameBytes(doc.VariableDefinitions[def].VariableValue.Ref));
        }
      }
      std::vector<std::string> want_kept, want_removed;
      for (int d = 0; d < defs; ++d) {
        const std::string name = fmt::format("v{}", d);
        (used.count(name) != 0 ? want_kept : want_removed).push_back(name);
      }
      std::sort(want_removed.begin(), want_removed.end());
      EXPECT_EQ(kept_defs, want_kept) << query;
      EXPECT_EQ(r.RemovedVariables, want_removed) << query;
    }
  }
}

TEST(FilterTest, ManyDroppedVariableDefinitionsKeepLittleOnTheThread) {
  // Definitions nothing uses are all removed, each name once and in order;
  // the thread's working lists keep four bytes a definition, not a view of
  // each name.
  constexpr int kNames = 40000;
  std::string query = "query Q(";
  for (int i = 0; i < kNames; ++i) query += fmt::format("$v{}: Int ", i);
  query += "$v0: Int) { x }";
  auto access = Rules("query { x }");
  auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
  ASSERT_FALSE(report.HasErrors()) << report.Error();
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  std::vector<std::string> want;
  for (int i = 0; i < kNames; ++i) want.push_back(fmt::format("v{}", i));
  std::sort(want.begin(), want.end());
  int64_t kept = 0;
  // A thread of its own: its working lists start empty.
  std::thread([&] {
    const int64_t before = in_use();
    {
      const FilterResult r = Filter(access.get(), doc, nullptr);
      EXPECT_EQ(r.RemovedVariables, want);
    }
    kept = in_use() - before;
  }).join();
  EXPECT_LT(kept, int64_t{8} * kNames) << "bytes kept on the thread: " << kept;
}

TEST(FilterTest, DroppedDefinitionsPeakAtTheCopiesOfTheirNames) {
  // Many definitions nothing uses, of short names and of names longer than
  // a string holds itself: at its peak the filter holds what it hands back
  // (the removed names' copies) and what it keeps on the thread (its list
  // of four bytes a definition), not also its sorted lists of the names
  // (sixteen bytes a definition), which go before the names are copied.
  constexpr int kNames = 40000;
  for (const std::string_view prefix : {"v", "aRatherLongVariableName"}) {
    SCOPED_TRACE(prefix);
    std::string query = "query Q(";
    for (int i = 0; i < kNames; ++i) query += fmt::format("${}{}: Int ", prefix, i);
    query += ") { x }";
    auto access = Rules("query { x }");
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    int64_t peak = 0;
    int64_t held = 0;
    // A thread of its own: its working lists start empty.
    std::thread([&] {
      const int64_t before = testutil::StartHeapPeak();
      const FilterResult r = Filter(access.get(), doc, nullptr);
      peak = testutil::HeapPeak() - before;
      held = testutil::HeapBytes() - before;
      EXPECT_EQ(r.RemovedVariables.size(), size_t{kNames});
    }).join();
    EXPECT_LT(peak - held, int64_t{4} * kNames) << "peak " << peak << ", held after the call " << held;
  }
}

TEST(FilterTest, RemovedVariablesAreNamedInByteOrderOnce) {
  // Names that share their first eight bytes, are eight bytes long, are
  // each other's beginnings or differ only in letter case: the removed
  // ones are named in the order of their bytes, each once, and a name a
  // kept operation defines is not removed, whatever order the text gives.
  struct Case {
    std::vector<std::string> dropped, kept;
  };
  const Case cases[] = {
      {{"abcdefgh", "abcdefghi", "abcdefgha", "abcdefgh_", "abcdefgZ", "abcdefghij", "abcdefg", "abcdefghZ", "a",
        "ab", "B", "b", "_", "zzzzzzzzzzzz", "zzzzzzzz", "zzzzzzzzz"},
       {"abcdefghi", "b", "zzzzzzzz"}},
      {{"longVariableNameA", "longVariableNameB", "longVariableName", "longVariableNameA", "longVariablf", "l"},
       {"longVariableNameB", "longVariableName"}},
      {{"x1", "x10", "x2", "x100", "x1", "x10000000", "x1000000", "x100000000"}, {}},
      {{"same", "same", "same"}, {"same"}},
  };
  auto access = Rules("query { f }");
  for (const Case& c : cases) {
    std::vector<std::string> order = c.dropped;
    for (int turn = 0; turn < 4; ++turn) {
      // Turns: as listed, reversed, and rotated twice.
      if (turn == 1) std::reverse(order.begin(), order.end());
      if (turn >= 2) std::rotate(order.begin(), order.begin() + 1, order.end());
      std::string query = "query A(";
      for (const std::string& name : order) query += fmt::format("${}: Int ", name);
      query += ") { f } mutation M($m: Int) { g(x: $m) }";
      if (!c.kept.empty()) {
        query += " query B(";
        for (const std::string& name : c.kept) query += fmt::format("${}: Int ", name);
        query += ") { f(";
        for (size_t i = 0; i < c.kept.size(); ++i) query += fmt::format("a{}: ${} ", i, c.kept[i]);
        query += ") }";
      }
      SCOPED_TRACE(query);
      std::vector<std::string> want = order;
      want.push_back("m");
      std::sort(want.begin(), want.end());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      std::erase_if(want, [&](const std::string& n) { return std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end(); });
      auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
      ASSERT_FALSE(report.HasErrors()) << report.Error();
      const FilterResult r = Filter(access.get(), doc, nullptr);
      EXPECT_EQ(r.RemovedVariables, want);
    }
  }
}

TEST(FilterTest, LongListsOfRemovedVariablesAreNamedInByteOrderOnce) {
  // Hundreds to thousands of definitions (long lists are sorted by the
  // number of their first eight bytes, a digit at a time): names drawn from
  // a pool that shares its first bytes, runs to eight bytes and past,
  // holds each other's beginnings and differs in letter case, given in any
  // order and more than once, some defined by a kept operation too. The
  // removed names are the dropped ones less the kept ones, in the order of
  // their bytes, each once.
  std::mt19937 rng(5);
  const std::string letters = "aAbzZ_09";
  std::vector<std::string> pool;
  for (const std::string base : {"v", "abcdefg", "abcdefgh", "abcdefghij", "longVariableName", "x1000000"}) {
    for (int i = 0; i < 60; ++i) {
      std::string name = base.substr(0, 1 + rng() % base.size());
      for (size_t k = rng() % 4; k > 0; --k) name += letters[rng() % letters.size()];
      if (name[0] >= '0' && name[0] <= '9') name.insert(0, "_");
      pool.push_back(name);
    }
  }
  auto access = Rules("query { f }");
  for (const size_t count : {255, 256, 257, 1000, 4095, 4096, 5000, 20000}) {
    std::vector<std::string> dropped, kept;
    for (size_t i = 0; i < count; ++i) dropped.push_back(pool[rng() % pool.size()]);
    for (size_t i = 0; i < 20; ++i) kept.push_back(pool[rng() % pool.size()]);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::string query = "query A(";
    for (const std::string& name : dropped) query += "$" + name + ": Int ";
    query += ") { f } query B(";
    for (const std::string& name : kept) query += "$" + name + ": Int ";
    query += ") { f(";
    for (size_t i = 0; i < kept.size(); ++i) query += "a" + std::to_string(i) + ": $" + kept[i] + " ";
    query += ") }";
    std::set<std::string> want(dropped.begin(), dropped.end());
    for (const std::string& name : kept) want.erase(name);
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    const FilterResult r = Filter(access.get(), doc, nullptr);
    EXPECT_EQ(r.RemovedVariables, std::vector<std::string>(want.begin(), want.end())) << count;
  }
}

TEST(FilterTest, DefinitionsAreKeptWhereTheOperationUsesThem) {
  // Operations of 20 definitions using some of them, each name once or
  // more, with names it does not define, so that the uses are fewer and
  // more than a short list (searched) holds: the definitions used stay,
  // in their order, and only the others are removed.
  struct Case {
    std::vector<int> uses;  // v<i> for each i; 99 is a name not defined
  };
  const Case cases[] = {
      {{}},
      {{3}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7}},
      {{19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 1, 19}},
      {{2, 4, 6, 8, 10, 12, 14, 16, 18, 2, 4, 6, 8, 10, 12, 14, 16, 18, 99, 0, 0}},
  };
  constexpr int kDefinitions = 20;
  for (const Case& c : cases) {
    std::string query = "query Q(";
    for (int i = 0; i < kDefinitions; ++i) query += fmt::format("{}$v{}: Int", i ? ", " : "", i);
    query += ") { f";
    for (size_t i = 0; i < c.uses.size(); ++i) query += fmt::format("{}a{}: $v{}", i ? ", " : "(", i, c.uses[i]);
    query += c.uses.empty() ? " }" : ") }";
    SCOPED_TRACE(query);
    std::string kept;
    std::vector<std::string> removed;
    for (int i = 0; i < kDefinitions; ++i) {
      if (std::find(c.uses.begin(), c.uses.end(), i) != c.uses.end()) {
        kept += fmt::format("{}$v{}: Int", kept.empty() ? "" : ", ", i);
      } else {
        removed.push_back(fmt::format("v{}", i));
      }
    }
    std::sort(removed.begin(), removed.end());
    auto access = Rules("query { f }");
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(query);
    ASSERT_FALSE(report.HasErrors()) << report.Error();
    const FilterResult r = Filter(access.get(), doc, nullptr);
    EXPECT_EQ(r.RemovedVariables, removed);
    const std::string printed = pkg::astprinter::PrintString(&doc, nullptr).first;
    EXPECT_NE(printed.find(kept.empty() ? "query Q {" : "query Q(" + kept + "){"), std::string::npos) << printed;
  }
}

TEST(FilterTest, DeepSelectionsOnASmallStack) {
  struct Result {
    std::string query;
    size_t paths = 0;
  } result;
  ASSERT_TRUE(testutil::RunOnStack(testutil::HostStackSize(), [&result] {
    // Nesting made of inline fragments, as inlining can produce beyond the
    // parser's own bound.
    auto access = Rules("query { * }");
    std::string q = "{ a ";
    for (int i = 0; i < 60; ++i) q += "{ ... { b ";
    for (int i = 0; i < 60; ++i) q += "} }";
    q += " }";
    auto [doc, report] = pkg::astparser::ParseGraphqlDocumentString(q);
    if (report.HasErrors()) return;
    // Chain the innermost field's set back through fresh copies so that the
    // selections nest far deeper than any parse allows.
    for (int round = 0; round < 4; ++round) {
      const size_t n = doc.Fields.size();
      for (size_t i = 0; i < n; ++i) {
        if (!doc.Fields[i].HasSelections) {
          doc.Fields[i].HasSelections = true;
          doc.Fields[i].SelectionSet = doc.OperationDefinitions[0].SelectionSet;
          break;
        }
      }
    }
    FilterResult fr = Filter(access.get(), doc, nullptr);
    result.paths = fr.PrunedPaths.size();
  }));
  EXPECT_EQ(result.paths, 1u);
}

}  // namespace
}  // namespace quorb::gql::access::access_filter
