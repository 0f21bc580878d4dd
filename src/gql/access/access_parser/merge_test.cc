/*
 * Checks the union of parsed access documents, from whole documents down to single selection sets.
 * `MergeDoc` turns a text into a document, the tests pass lists of plain pointers to the merge,
 * and the outcome is compared as canonical text, as JSON or record by record. The parsed documents
 * stay owned by the test while a result is in use, because the result may share their records. The
 * last test merges the same two documents from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_parser/access_parser.h"

namespace quorb::gql::access::access_parser {
namespace {

AccessDocumentPtr MergeDoc(std::string_view text) {
  std::vector<Source> s = {Source{"role", text}};
  auto d = Parse(s, [](std::string_view) { return true; });
  EXPECT_TRUE(d) << text;
  return d ? std::move(*d) : nullptr;
}

// Used as a full snapshot: comparing it before and after a merge shows that the inputs were not
// changed, including parts that the canonical text leaves out.
std::string MergedJson(const AccessDocument& doc) {
  std::string out;
  doc.MarshalGQL(out);
  return out;
}

TEST(MergeTest, NoDocumentGivesNone) {
  EXPECT_EQ(MergeAccessDocuments({}), nullptr);
  std::vector<const AccessDocument*> nulls = {nullptr, nullptr};
  EXPECT_EQ(MergeAccessDocuments(nulls), nullptr);
}

// The union of two roles in both orders, as compact canonical text.
TEST(MergeTest, UnionDependsOnOrderWhereRulesDiffer) {
  // `ab` is the expected text when `a` comes first in the list, `ba` when `b` does.
  struct Case {
    std::string_view a;
    std::string_view b;
    std::string_view ab;
    std::string_view ba;
  };
  // Plain field sets join the same way in both orders. Where two rules differ in arguments or type
  // name, the earlier one's are kept: `a: T` joined with `a { y }` gives `a: T { y }`, but the
  // reverse order loses the `T`. A wildcard on either side of a field wins over listed fields, and
  // of two wildcards the earlier depth stays.
  const Case cases[] = {
      {"query { a { x } }", "query { a { y } b }", "query { a { x y } b }", "query { a { x y } b }"},
      {"query { a { x } }", "query { a { * } }", "query { a { * } }", "query { a { * } }"},
      {"query { a { *(depth:1) } }", "query { a { *(depth:5) } }", "query { a { *(depth:1) } }",
       "query { a { *(depth:5) } }"},
      {"query { * }", "query { a }", "query { * }", "query { * }"},
      {"query { users }", "query { users(filter: F) }", "query { users }", "query { users(filter: F) }"},
      {"query { a: T }", "query { a { y } }", "query { a: T { y } }", "query { a { y } }"},
      {"type T { a }", "type T { b } type U { c }", "\ntype T { a b }\ntype U { c }",
       "\ntype T { a b }\ntype U { c }"},
      {"input I { a }", "input I { b { c } }", "\ninput I { a b { c } }", "\ninput I { a b { c } }"},
      {"query { a }", "mutation { b }", "query { a }\nmutation { b }", "query { a }\nmutation { b }"},
      {"mutation { *(depth: 2) }", "mutation { *(depth: 3) }", "mutation { *(depth:2) }",
       "mutation { *(depth:3) }"},
  };
  for (const Case& c : cases) {
    AccessDocumentPtr a = MergeDoc(c.a);
    AccessDocumentPtr b = MergeDoc(c.b);
    const std::string a_json = MergedJson(*a);
    const std::string b_json = MergedJson(*b);
    // The null between the two documents must be skipped without affecting the result.
    std::vector<const AccessDocument*> ab = {a.get(), nullptr, b.get()};
    std::vector<const AccessDocument*> ba = {b.get(), a.get()};
    EXPECT_EQ(MergeAccessDocuments(ab)->String(), c.ab) << c.a << " + " << c.b;
    EXPECT_EQ(MergeAccessDocuments(ba)->String(), c.ba) << c.b << " + " << c.a;
    // The roles read afterwards are exactly as parsed.
    EXPECT_EQ(MergedJson(*a), a_json);
    EXPECT_EQ(MergedJson(*b), b_json);
  }
}

TEST(MergeTest, WildcardAloneKeepsTheOtherRules) {
  AccessDocumentPtr a = MergeDoc("query { * }");
  AccessDocumentPtr b = MergeDoc("query { a }");
  // The two orders take different paths. With the wildcard first, the set union keeps it from its
  // base; with it second, that union ignores it and the block merge adds it afterwards. The fields
  // are read from the records because the canonical text would print only `*`.
  for (auto order : {std::vector<const AccessDocument*>{a.get(), b.get()},
                     std::vector<const AccessDocument*>{b.get(), a.get()}}) {
    AccessDocumentPtr m = MergeAccessDocuments(order);
    const SelectionSet* set = m->Operations.Find("query")->SelectionSet;
    EXPECT_EQ(set->FullSelection, 999);
    EXPECT_NE(set->Fields.Find("a"), nullptr);
  }
}

TEST(MergeTest, MapsAppearOnlyWhenFilledAndFlagIsAnyInput) {
  AccessDocumentPtr a = MergeDoc("query { a }");
  AccessDocumentPtr b = MergeDoc("mutation { * }");
  std::vector<const AccessDocument*> ab = {a.get(), b.get()};
  AccessDocumentPtr m = MergeAccessDocuments(ab);
  // Neither input has types or inputs, and joining two absent maps must leave the map absent, not
  // present and empty.
  EXPECT_FALSE(m->Types.present());
  EXPECT_FALSE(m->Inputs.present());
  EXPECT_TRUE(m->HasFullSelection);
  std::vector<const AccessDocument*> only_a = {a.get()};
  AccessDocumentPtr single = MergeAccessDocuments(only_a);
  // A single document still gives a new one with equal content, so the caller owns the result
  // separately from its input.
  EXPECT_NE(single.get(), a.get());
  EXPECT_EQ(MergedJson(*single), MergedJson(*a));
  EXPECT_FALSE(single->HasFullSelection);
}

TEST(MergeTest, SelectionSetUnion) {
  access_ast::Arena arena;
  // Three sets for the edge cases: one with a field, one that is empty but not null, and one with
  // a wildcard and no fields.
  AccessDocumentPtr d = MergeDoc("type A { x } type E { } type W { * }");
  const SelectionSet* a = d->Types.Find("A")->SelectionSet;
  const SelectionSet* e = d->Types.Find("E")->SelectionSet;
  const SelectionSet* w = d->Types.Find("W")->SelectionSet;
  EXPECT_EQ(MergeSelectionSet(a, nullptr, arena), a);
  EXPECT_EQ(MergeSelectionSet(nullptr, nullptr, arena), nullptr);
  EXPECT_EQ(MergeSelectionSet(nullptr, e, arena), nullptr);
  // With no base, a set without fields gives null even if it has a wildcard. The callers that
  // merge rules and blocks handle wildcards themselves, so the loss does not reach a merged
  // document.
  EXPECT_EQ(MergeSelectionSet(nullptr, w, arena), nullptr);
  EXPECT_EQ(MergeSelectionSet(nullptr, a, arena), a);
  // Other's wildcard is not looked at.
  EXPECT_FALSE(MergeSelectionSet(a, w, arena)->FullSelection);
  // The base's wildcard does survive: `w` gains `x`, so a new set is made with the base's depth.
  EXPECT_EQ(MergeSelectionSet(w, a, arena)->FullSelection, 999);
}

TEST(MergeTest, ManyThreadsOnSharedDocuments) {
  AccessDocumentPtr a = MergeDoc("query { a { x } u(f: F) } type T { p { q } } input F { n }");
  AccessDocumentPtr b = MergeDoc("query { a { y } b: T } type T { p { r } } input F { m }");
  // Both documents have `a`, `p` and `F` with different contents, so each merge has to build new
  // records at several levels while it reads the shared ones.
  const std::string want = "query { a { x y } b: T u(f: F) }\ntype T { p { q r } }\ninput F { m n }";
  std::vector<std::thread> threads;
  // One counter for each thread, so no two threads write to the same element and no lock is
  // needed.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<const AccessDocument*> docs = {a.get(), b.get()};
        if (MergeAccessDocuments(docs)->String() != want) ++bad[t];
      }
    });
  }
  // All threads are joined before the counters are read and before the documents they use are
  // destroyed.
  for (auto& th : threads) th.join();
  for (int n : bad) EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace quorb::gql::access::access_parser
