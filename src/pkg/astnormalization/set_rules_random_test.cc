// The set rules settle each selection set in one pass. Here they are held
// to the plain form of the rules, applied one change at a time with the
// walker revisiting the set until nothing changes, on random operations.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "pkg/astnormalization/astnormalization.h"
#include "pkg/astnormalization/test_util.h"
#include "pkg/astvisitor/walker.h"
#include "testutil/heap_bytes/heap_bytes.h"

namespace quorb::pkg::astnormalization {
namespace {

using ast::Document;

// The rules one change at a time.
class Reference final : public astvisitor::EnterDocumentVisitor,
                        public astvisitor::EnterSelectionSetVisitor,
                        public astvisitor::EnterFieldVisitor {
 public:
  // The walker is borrowed, not owned: it must outlive this object, which calls back into it to
  // ask for a revisit.
  explicit Reference(astvisitor::Walker* w) : w_(w) {}
  // Each walk hands over its documents here, so one Reference can serve many operations in turn.
  void EnterDocument(Document* op, Document* def) override {
    op_ = op;
    def_ = def;
  }
  // Turns `a: a` into `a`. IsDefined is tested first, so a field without an alias is left alone.
  void EnterField(int ref) override {
    if (op_->Fields[ref].Alias.IsDefined && op_->FieldAliasBytes(ref) == op_->FieldNameBytes(ref)) {
      op_->RemoveFieldAlias(ref);
    }
  }
  // At most one change per visit: the || stops at the first rule that made one, so merging waits
  // until nothing can be inlined, and dropping repeats waits for both. A set with two inlinable
  // fragments therefore needs two visits before MergeOne gets its turn.
  void EnterSelectionSet(int ref) override {
    if (InlineOne(ref) || MergeOne(ref) || DedupOne(ref)) w_->RevisitNode();
  }

 private:
  std::span<const int32_t> View(int set) { return op_->Refs.View(op_->SelectionSets[set].SelectionRefs); }

  bool InlineOne(int set) {
    const std::string_view enclosing = def_->NodeNameBytes(w_->EnclosingTypeDefinition);
    const auto view = View(set);
    for (size_t i = 0; i < view.size(); ++i) {
      const ast::Selection s = op_->Selections[view[i]];
      if (s.Kind != ast::SelectionKindInlineFragment) continue;
      const ast::InlineFragment& f = op_->InlineFragments[s.Ref];
      // A directive applies to the fragment as a whole and would be lost if its selections moved
      // up, so such a fragment stays.
      if (!f.Directives.Refs.empty()) continue;
      const std::string_view cond = op_->InlineFragmentTypeConditionName(s.Ref);
      // A fragment is inlined if it has no type condition (-1), names the enclosing type itself,
      // or names an interface which that type implements. In the test schema `... on Node` inside
      // User qualifies, while `... on User` inside Node does not, since a Node need not be a User.
      if (f.TypeCondition.Type != -1 && cond != enclosing &&
          !def_->TypeDefinitionContainsImplementsInterface(enclosing, cond)) {
        continue;
      }
      // The fragment's selections take its place at position i. The method returns at once because
      // view was taken before this change and must not be read after it.
      op_->ReplaceSelectionOnSelectionSet(set, i, f.SelectionSet);
      return true;
    }
    return false;
  }

  // Joins two fields that have selection sets and agree in name, alias, directives and arguments:
  // `a { x } a { y }` becomes `a { x y }`. Repeats that this brings into the joined set are not
  // looked for here; they are left to the visit of that set.
  bool MergeOne(int set) {
    const auto view = View(set);
    if (view.size() < 2) return false;
    for (size_t i = 0; i < view.size(); ++i) {
      const ast::Selection si = op_->Selections[view[i]];
      if (si.Kind != ast::SelectionKindField) continue;
      // j starts at 0 rather than i + 1, so i == j has to be skipped below. The field at i is the
      // one kept and the field at j the one that goes.
      for (size_t j = 0; j < view.size(); ++j) {
        const ast::Selection sj = op_->Selections[view[j]];
        if (i == j || sj.Kind != ast::SelectionKindField) continue;
        const int a = si.Ref;
        const int b = sj.Ref;
        // Fields without selections have nothing to join; DedupOne deals with those.
        if (!op_->Fields[a].HasSelections || !op_->Fields[b].HasSelections) continue;
        if (op_->FieldNameBytes(a) != op_->FieldNameBytes(b) || op_->FieldAliasBytes(a) != op_->FieldAliasBytes(b) ||
            !op_->DirectiveSetsAreEqual(op_->FieldDirectives(a), op_->FieldDirectives(b)) ||
            !op_->ArgumentSetsAreEquals(op_->FieldArguments(a), op_->FieldArguments(b))) {
          continue;
        }
        // Only the entry in the set's list goes away: field b itself is still read on the next
        // line to append its selections to those of a.
        op_->RemoveFromSelectionSet(set, j);
        op_->AppendSelectionSet(op_->Fields[a].SelectionSet, op_->Fields[b].SelectionSet);
        return true;
      }
    }
    return false;
  }

  // Drops a later copy of a field without selections and keeps the first. `b b b` takes two
  // changes, and so two visits: the first leaves `b b`, the second `b`.
  bool DedupOne(int set) {
    const auto view = View(set);
    if (view.size() < 2) return false;
    for (size_t i = 0; i < view.size(); ++i) {
      const ast::Selection si = op_->Selections[view[i]];
      if (si.Kind != ast::SelectionKindField || op_->Fields[si.Ref].HasSelections) continue;
      // Starting after i means that the copy removed is the later one, which keeps the order of
      // first appearance.
      for (size_t j = i + 1; j < view.size(); ++j) {
        const ast::Selection sj = op_->Selections[view[j]];
        if (sj.Kind != ast::SelectionKindField || op_->Fields[sj.Ref].HasSelections) continue;
        if (op_->FieldsAreEqualFlat(si.Ref, sj.Ref)) {
          op_->RemoveFromSelectionSet(set, j);
          return true;
        }
      }
    }
    return false;
  }

  astvisitor::Walker* w_;
  // Both documents are null until EnterDocument runs, so the other callbacks rely on the walk
  // starting there.
  Document* op_ = nullptr;
  Document* def_ = nullptr;
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  std::string Query() { return "{" + Set(true, 0) + "}"; }

 private:
  // A number from 0 to n - 1; n must be above zero. The draws come from one engine, so adding or
  // removing a call shifts everything generated after it.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Half of the draws give no directive. The rest give one of three forms that differ only in
  // their arguments, so that otherwise equal fields may or may not be merged.
  std::string Directives() {
    switch (Pick(6)) {
      case 0:
        return " @d";
      case 1:
        return " @d(v: 1)";
      case 2:
        return " @d(v: 2)";
      default:
        return "";
    }
  }

  // One draw in five repeats the field's own name, which the alias rule removes. One in five gives
  // `q`, shared by all names, so that different fields can meet under one alias. The other three
  // give none.
  std::string Alias(std::string_view name) {
    switch (Pick(5)) {
      case 0:
        return std::string(name) + ": ";
      case 1:
        return "q: ";
      default:
        return "";
    }
  }

  // Writes the selections of one set. query tells the enclosing type: true for Query with its
  // fields a, b and c, false for A with x, y and z. The top set gets 1 to 14 selections and deeper
  // ones 1 to 6, so none is empty.
  std::string Set(bool query, int depth) {
    std::string s;
    const int n = 1 + Pick(depth == 0 ? 14 : 6);
    for (int i = 0; i < n; ++i) {
      s += " ";
      const int kind = Pick(10);
      // Kinds 0 and 1 give a fragment, 2 to 5 a field with selections, 6 to 9 a plain field. At
      // depth 3 the first two branches are closed and every kind ends as a plain field, which
      // bounds the recursion.
      if (kind < 2 && depth < 3) {
        // The condition is either absent or the enclosing type itself, so a fragment stays in
        // place only if it carries a directive.
        const std::string cond = query ? (Pick(2) ? "" : "on Query ") : (Pick(2) ? "" : "on A ");
        s += "... " + cond + Directives() + "{" + Set(query, depth + 1) + "}";
      } else if (kind < 6 && depth < 3) {
        if (query) {
          s += Pick(2) ? Alias("a") + "a" : Alias("c") + "c(k: " + std::to_string(Pick(2)) + ")";
        } else {
          s += Alias("z") + "z";
        }
        // a, c and z all return A, hence false for the nested set whatever the current type is.
        s += Directives() + " {" + Set(false, depth + 1) + "}";
      } else {
        if (query) {
          s += Alias("b") + "b";
        } else {
          s += Pick(2) ? Alias("x") + "x" : Alias("y") + "y";
        }
        s += Directives();
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(SetRulesRandomTest, OnePassEqualsOneChangeAtATime) {
  auto [schema, schema_report] = astparser::ParseGraphqlDocumentString(testutil::kSchema);
  ASSERT_FALSE(schema_report.HasErrors());
  astvisitor::Walker walker(48);
  Reference ref(&walker);
  walker.RegisterEnterDocumentVisitor(&ref);
  walker.RegisterEnterFieldVisitor(&ref);
  walker.RegisterEnterSelectionSetVisitor(&ref);
  // One normalizer serves all the operations, so anything it carried over from one to the next
  // would show up as a difference.
  OperationNormalizer normalizer;
  Gen gen(20261214);
  int changed = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string q = gen.Query();
    // The text is parsed twice because both sides change their document in place.
    auto [a, ra] = astparser::ParseGraphqlDocumentString(q);
    auto [b, rb] = astparser::ParseGraphqlDocumentString(q);
    ASSERT_FALSE(ra.HasErrors()) << ra.Error() << q;
    operationreport::Report r1, r2;
    walker.Walk(&a, &schema, &r1);
    normalizer.NormalizeOperation(&b, &schema, &r2);
    ASSERT_FALSE(r1.HasErrors()) << r1.Error() << q;
    ASSERT_FALSE(r2.HasErrors()) << r2.Error() << q;
    const std::string want = astprinter::PrintString(&a, nullptr).first;
    const std::string got = astprinter::PrintString(&b, nullptr).first;
    ASSERT_EQ(got, want) << q;
    // Canonical prints the operation without normalizing it, so a mere difference in layout does
    // not count as a change. The count guards the comparison above, which would prove little on
    // operations that no rule touches.
    if (got != testutil::Canonical(q)) ++changed;
  }
  // The random operations exercise the rules.
  EXPECT_GT(changed, 300);
}

// Sets of more than sixteen fields go through a table a field at a time,
// the other checks (a selection that is no field, an alias of its own
// field) made on the way: each is found wherever it stands, and fields
// that differ only inside their aliases are told apart.
TEST(SetRulesMayChangeTest, LargeSets) {
  // With a count of 3000 the aliases run from a1000 to a3999: all have five characters and start
  // alike. extra goes behind them, where it is met last.
  const auto fields = [](int count, const std::string& extra) {
    std::string s = "{ ";
    for (int i = 0; i < count; ++i) s += "a" + std::to_string(1000 + i) + ": f ";
    return s + extra + " }";
  };
  // A repeat needs both the same name and the same alias. Hence `a1000: g` beside `a1000: f`
  // changes nothing, nor does a field named a1000 beside an alias a1000, while `g g` does.
  const struct {
    const char* name;
    std::string text;
    bool may_change;
  } cases[] = {
      {"aliases that differ inside", fields(3000, ""), false},
      {"one alias repeated last", fields(3000, "a1000: f"), true},
      {"one alias repeated on another field", fields(3000, "a1000: g"), false},
      {"a field named like an alias", fields(3000, "a1000"), false},
      {"a field without alias repeated", fields(3000, "g g"), true},
      {"an alias of its own field", fields(3000, "f: f"), true},
      {"an inline fragment", fields(3000, "... { f }"), true},
  };
  // Shared by the cases, so what one leaves in it must not sway the answer for the next.
  std::vector<uint64_t> scratch;
  for (const auto& c : cases) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.text);
    ASSERT_FALSE(report.HasErrors()) << c.name << ": " << report.Error();
    const ast::OperationDefinition& op = doc.OperationDefinitions[0];
    EXPECT_EQ(SetRulesMayChange(doc, doc.Refs.View(doc.SelectionSets[op.SelectionSet].SelectionRefs), scratch),
              c.may_change)
        << c.name;
  }
}

// Sets below the table's size, every size from 1 to 16: fields all
// different, alike but inside (same lengths and end bytes), or one field
// (name and alias) written again at the end, after every other position.
TEST(SetRulesMayChangeTest, SmallSets) {
  const auto check = [](const std::vector<std::string>& fields, bool may_change, const std::string& what) {
    std::string text = "{";
    for (const std::string& f : fields) text += " " + f;
    text += " }";
    auto [doc, report] = astparser::ParseGraphqlDocumentString(text);
    ASSERT_FALSE(report.HasErrors()) << text << ": " << report.Error();
    const ast::OperationDefinition& op = doc.OperationDefinitions[0];
    std::vector<uint64_t> scratch;
    EXPECT_EQ(SetRulesMayChange(doc, doc.Refs.View(doc.SelectionSets[op.SelectionSet].SelectionRefs), scratch),
              may_change)
        << what << ": " << text;
  };
  for (int n = 1; n <= 16; ++n) {
    std::vector<std::string> different, alike, aliased;
    for (int i = 0; i < n; ++i) {
      // Names of one to five equal letters: a, bb, ccc and so on, with i = 5 starting again at one
      // letter as f. The letter differs for each i, so no two names match.
      different.push_back(std::string(static_cast<size_t>(1 + i % 5), static_cast<char>('a' + i)));
      alike.push_back(std::string("x") + static_cast<char>('a' + i) + "z");
      aliased.push_back(std::string("k") + static_cast<char>('a' + i) + ": f");
    }
    check(different, false, "different");
    check(alike, false, "alike but inside");
    check(aliased, false, "aliases of one field");
    // The last field is replaced by a copy of the one at r, so the size stays n: for n = 3 and r =
    // 0, `xaz xbz xcz` becomes `xaz xbz xaz`. A set of one has no earlier field to repeat, and the
    // loop does not run.
    for (int r = 0; r + 1 < n; ++r) {
      for (const auto* fields : {&different, &alike, &aliased}) {
        std::vector<std::string> repeated(fields->begin(), fields->end() - 1);
        repeated.push_back((*fields)[static_cast<size_t>(r)]);
        check(repeated, true, "repeat of " + std::to_string(r));
      }
    }
  }
}

// What a large set's check holds: its table grows with the fields met, so
// a set whose repeat comes early (a field written over and over) is settled
// with a small one, and a set without a repeat ends with 8 to 16 bytes a
// field; the table is never held beside an older one.
TEST(SetRulesMayChangeTest, ScratchFollowsTheFieldsMet) {
  constexpr int kFields = 20000;
  const auto fields = [](const std::function<std::string(int)>& field) {
    std::string s = "{ ";
    for (int i = 0; i < kFields; ++i) s += field(i) + " ";
    return s + "}";
  };
  // most is the limit in bytes for the heap's growth during the check. In the halfway case i %
  // 10000 first repeats at i = 10000, after 10000 different fields, so the limit is 160000 bytes,
  // half of the 320000 allowed for 20000 different ones.
  const struct {
    const char* name;
    std::string text;
    bool may_change;
    int64_t most;
  } cases[] = {
      {"distinct aliases", fields([](int i) { return "a" + std::to_string(100000 + i) + ": f"; }), false,
       16 * kFields},
      {"one field over and over", fields([](int) { return std::string("id"); }), true, 1024},
      {"a repeat halfway", fields([](int i) { return "a" + std::to_string(i % (kFields / 2)) + ": f"; }), true,
       8 * kFields},
  };
  for (const auto& c : cases) {
    auto [doc, report] = astparser::ParseGraphqlDocumentString(c.text);
    ASSERT_FALSE(report.HasErrors()) << c.name << ": " << report.Error();
    const ast::OperationDefinition& op = doc.OperationDefinitions[0];
    // Fresh for each case: capacity left from an earlier one would hide the growth being measured.
    std::vector<uint64_t> scratch;
    // Taken after parsing, so the document's own memory is part of the baseline and not of the
    // peak.
    const int64_t before = quorb::testutil::StartHeapPeak();
    EXPECT_EQ(SetRulesMayChange(doc, doc.Refs.View(doc.SelectionSets[op.SelectionSet].SelectionRefs), scratch),
              c.may_change)
        << c.name;
    const int64_t peak = quorb::testutil::HeapPeak() - before;
    EXPECT_LE(peak, c.most) << c.name << ": " << double(peak) / kFields << " bytes a field";
  }
}

}  // namespace
}  // namespace quorb::pkg::astnormalization
