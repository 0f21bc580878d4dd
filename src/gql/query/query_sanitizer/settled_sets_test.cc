// The sanitizer's word that the set rules have nothing to change
// (OperationSanitizer::SetsSettled), and the normalization that takes it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gql/query/query_normalizer/query_normalizer.h"
#include "gql/query/query_parser/pipeline_fixture.h"
#include "gql/query/query_parser/test_schema.h"
#include "gql/query/query_sanitizer/query_sanitizer.h"
#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"

namespace quorb::gql::query::query_sanitizer {
namespace {

namespace ast = pkg::ast;

ast::Document* Schema() { return query_parser::fixture::BuiltSchema(query_parser::fixture::kSchema).Def.get(); }

// The text parsed, pruned and inlined; the error's text when a step
// refuses it.
struct Prepared {
  ast::Document doc;
  pkg::operationreport::Report report;
  OperationSanitizer sanitizer;
  query_normalizer::FragmentSpreadInliner inliner;
  std::vector<gqltypes::Path> pruned;
};

bool Prepare(std::string_view text, Prepared& p) {
  if (p.doc.Input.ResetInputString(text)) return false;
  pkg::astparser::Parser().Parse(p.doc, p.report);
  if (p.report.HasErrors()) return false;
  auto pruned = p.sanitizer.Run(Schema(), &p.doc, &p.report);
  if (p.report.HasErrors() || !pruned) return false;
  p.pruned = std::move(*pruned);
  p.inliner.Inline(Schema(), &p.doc, &p.report, p.sanitizer.SpreadsMet());
  return !p.report.HasErrors();
}

// The document printed with what the printer and the report say.
std::string Outcome(const ast::Document& doc, const pkg::operationreport::Report& report) {
  if (report.HasErrors()) return "error: " + report.Error();
  auto [text, err] = pkg::astprinter::PrintString(&doc, nullptr);
  return text + (err ? " | " + err.Text() : std::string());
}

bool Settled(std::string_view text) {
  Prepared p;
  EXPECT_TRUE(Prepare(text, p)) << text << ": " << p.report.Error();
  return p.sanitizer.SetsSettled();
}

TEST(SetsSettled, WhatTheSetRulesWouldChange) {
  const struct {
    std::string_view text;
    bool settled;
  } cases[] = {
      {"{ me { id name } }", true},
      {"{ me { id id } }", false},
      {"{ me { a: id a: id } }", false},
      {"{ me { a: id b: id } }", true},
      {"{ me { id: id } }", false},
      {"{ me { a: id a: name } }", true},  // one response name, not one field: nothing to merge
      {"{ me { __typename __typename } }", false},
      {"{ me { __typename a: __typename } }", true},
      {"{ me { friends { id } friends { name } } }", false},
      {"{ me { friends(first: 1) { id } friends(first: 2) { id } } }", false},
      {"{ a: me { id } b: me { id } }", true},
      {"{ me { id } user(id: 1) { id } }", true},
      {"{ me { id bogus bogus } }", true},  // pruned fields leave no repeat
      {"{ me { ... on User { id } } }", false},
      {"{ me { ...F } } fragment F on User { id }", false},
      {"query Q($v: Boolean!) { me { id @include(if: $v) name } }", true},
      {"{ me { friends { id pet { __typename } } pet { __typename } } }", true},
      // A repeat split by a set below on the same type, which meets the
      // same definitions.
      {"{ me { id friends { id } id } }", false},
      {"{ me { id friends { friends { id } } id } }", false},
      {"{ me { id friends { id } name } }", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Settled(c.text), c.settled) << c.text;
}

// Fragment-free operations most of the time (the documents the word is
// given for), with what makes the set rules act: aliases naming their
// field, repeated fields and aliases, fields with selections to merge,
// __typename, unknown fields, include/skip, and now and then an inline
// fragment or a spread.
std::vector<std::string> Generated(size_t count) {
  std::mt19937 rng(44);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string_view> user = {"id", "name", "__typename", "bogus", "friends", "friends(first: 2)",
                                              "pet"};
  const std::vector<std::string_view> pet = {"__typename", "bogus"};
  const std::vector<std::string_view> root = {"me", "user(id: 1)", "user(id: 2)", "name", "bogus", "pets"};
  const std::vector<std::string_view> aliases = {"a", "b", "c"};
  const std::vector<std::string_view> directives = {"", "", "", "", "", " @include(if: true)", " @skip(if: $v)"};
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    bool spread = false;
    std::function<std::string(std::string_view, int)> set = [&](std::string_view type, int depth) {
      const std::vector<std::string_view>& fields = type == "Query" ? root : type == "User" ? user : pet;
      std::string s = "{";
      const size_t items = 1 + pick(5);
      for (size_t i = 0; i < items; ++i) {
        const size_t odd = pick(40);
        if (odd == 0) {
          s += " ... on " + std::string(type == "Pet" ? "Dog" : type) + " " + set(type == "Pet" ? "Pet" : type, depth + 1);
          continue;
        }
        if (odd == 1 && type == "User") {
          s += " ...F";
          spread = true;
          continue;
        }
        const std::string_view call = fields[pick(fields.size())];
        const std::string_view name = call.substr(0, call.find('('));
        s += " ";
        const size_t alias = pick(8);
        if (alias == 0) s += std::string(name) + ": ";
        if (alias == 1 || alias == 2) s += std::string(aliases[pick(aliases.size())]) + ": ";
        s += std::string(call) + std::string(directives[pick(directives.size())]);
        const bool nested = name == "me" || name == "user" || name == "friends" || name == "pet" || name == "pets";
        if (nested) {
          const std::string_view child = name == "pet" || name == "pets" ? "Pet" : "User";
          s += " " + (depth > 3 ? std::string(child == "Pet" ? "{ __typename }" : "{ id }") : set(child, depth + 1));
        }
      }
      return s + " }";
    };
    std::string text = "query Q($v: Boolean!) " + set("Query", 0);
    if (spread) text += " fragment F on User { id name }";
    out.push_back(std::move(text));
  }
  return out;
}

// Where the sanitizer says so, normalizing without the set rules' walk
// gives the document and report the walker's normalization gives; the
// sanitizer says so for a good share of the texts, and not for the rest.
TEST(SetsSettled, NormalizingWithoutTheSetRulesAgreesWithTheWalker) {
  size_t settled = 0;
  size_t unsettled = 0;
  size_t prepared = 0;
  for (const std::string& text : Generated(3000)) {
    Prepared p;
    if (!Prepare(text, p)) continue;
    ++prepared;
    (p.sanitizer.SetsSettled() ? settled : unsettled)++;
    ast::Document copy;
    copy.CopyFrom(p.doc);
    pkg::operationreport::Report walker_report;
    pkg::astnormalization::OperationNormalizer().NormalizeOperationWithWalker(&copy, Schema(), &walker_report);
    pkg::astnormalization::OperationNormalizer().NormalizeMeasuredOperation(
        &p.doc, Schema(), &p.report, p.inliner.InlinedWalkHolds(), p.sanitizer.SetsSettled());
    ASSERT_EQ(Outcome(p.doc, p.report), Outcome(copy, walker_report)) << text;
  }
  EXPECT_GT(prepared, 2500u);
  EXPECT_GT(settled, 500u);
  EXPECT_GT(unsettled, 500u);
}

// Every set of up to three items from a few that nest sets of one type in
// each other (the generator above seldom makes a repeat with such a set
// between its fields), under two roots.
std::vector<std::string> Listed() {
  const std::vector<std::string_view> items = {"id",
                                               "name",
                                               "a: id",
                                               "friends { id }",
                                               "friends { id name }",
                                               "friends { friends { id } }",
                                               "pet { __typename }",
                                               "__typename"};
  std::vector<std::string> out;
  std::function<void(const std::string&, int)> each = [&](const std::string& set, int left) {
    if (!set.empty()) out.push_back("{ me {" + set + " } user(id: 1) {" + set + " } }");
    if (left == 0) return;
    for (const std::string_view item : items) each(set + " " + std::string(item), left - 1);
  };
  each("", 3);
  return out;
}

// The whole parse agrees with the passes run one by one, each with its own
// walk, on the same texts.
TEST(SetsSettled, TheParseAgreesWithThePassesOneByOne) {
  query_parser::QueryParser parser;
  std::vector<std::string> texts = Generated(1500);
  for (std::string& text : Listed()) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    Prepared p;
    std::string want;
    if (Prepare(text, p)) {
      pkg::astnormalization::OperationNormalizer().NormalizeOperation(&p.doc, Schema(), &p.report);
      p.sanitizer.DropVariablesLeftUnused(&p.doc);
      want = Outcome(p.doc, p.report);
    } else {
      want = "error: " + p.report.Error();
    }
    gqltypes::Request request;
    request.Query = text;
    auto got = parser.Parse(*Schema(), request);
    if (!got) {
      EXPECT_EQ("error: " + got.error().Text(), want) << text;
      continue;
    }
    pkg::operationreport::Report none;
    ASSERT_EQ(Outcome(*got->Operation, none), want) << text;
    EXPECT_EQ(got->Pruned.size(), p.pruned.size()) << text;
  }
}

}  // namespace
}  // namespace quorb::gql::query::query_sanitizer
