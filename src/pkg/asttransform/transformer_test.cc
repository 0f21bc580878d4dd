/*
 * Checks the order in which queued edits reach their target, how long the queue lives, and the
 * effect on a real document. The first two tests apply the queue to a Recorder, which turns each
 * call into a line of text, so one vector comparison covers order and arguments together. The last
 * test applies it to an ast::Document and compares the printed selections.
 */
#include "pkg/asttransform/transformer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/ast/document.h"

namespace quorb::pkg::asttransform {
namespace {

// Records the edits it receives.
class Recorder : public ast::Transformable {
 public:
  void AppendSelectionSet(int32_t set, int32_t append_set) override {
    calls.push_back("append " + std::to_string(set) + " " + std::to_string(append_set));
  }
  void DeleteRootNode(ast::Node node) override { calls.push_back("delete " + std::to_string(node.Ref)); }
  void EmptySelectionSet(int32_t set) override { calls.push_back("empty " + std::to_string(set)); }
  void ReplaceFragmentSpread(int32_t set, int32_t spread, int32_t replace_set) override {
    calls.push_back("replace " + std::to_string(set) + " " + std::to_string(spread) + " " +
                    std::to_string(replace_set));
  }
  void ReplaceFragmentSpreadWithInlineFragment(int32_t set, int32_t spread, int32_t replace_set,
                                               const ast::TypeCondition& tc) override {
    calls.push_back("inline " + std::to_string(set) + " " + std::to_string(spread) + " " +
                    std::to_string(replace_set) + " on " + std::to_string(tc.Type) + "@" + tc.On.String());
  }
  std::vector<std::string> calls;
};

TEST(TransformerTest, DeeperFirstThenSmallerOrder) {
  Transformer t;
  // The set numbers spell out the precedence, 25 being depth 2 and order 5, and the edits are
  // queued in neither queue order nor sorted order, so leaving out the sort would fail the test.
  t.EmptySelectionSet({1, 0}, 1);
  t.EmptySelectionSet({3, 0}, 3);
  t.EmptySelectionSet({2, 5}, 25);
  t.EmptySelectionSet({2, 1}, 21);
  Recorder r;
  t.ApplyTransformations(r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"empty 3", "empty 21", "empty 25", "empty 1"}));
}

TEST(TransformerTest, QueueIsKeptUntilReset) {
  Transformer t;
  Recorder empty_queue;
  t.ApplyTransformations(empty_queue);
  EXPECT_TRUE(empty_queue.calls.empty());

  // All four share depth 0, so Order 0 to 3 alone fixes the sequence expected below.
  t.DeleteRootNode({0, 0}, ast::Node{ast::NodeKindFragmentDefinition, 4});
  t.AppendSelectionSet({0, 1}, 1, 2);
  t.ReplaceFragmentSpread({0, 2}, 1, 3, 4);
  t.ReplaceFragmentSpreadWithInlineFragment({0, 3}, 1, 3, 4, ast::TypeCondition{{1, 1, 5, 7}, 9});
  // One recorder takes both applications, so its calls add up to eight: the four edits, then the
  // same four again.
  Recorder r;
  t.ApplyTransformations(r);
  t.ApplyTransformations(r);
  const std::vector<std::string> once = {"delete 4", "append 1 2", "replace 1 3 4", "inline 1 3 4 on 9@1:5-1:7"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(r.calls, twice);
  t.Reset();
  Recorder after_reset;
  t.ApplyTransformations(after_reset);
  EXPECT_TRUE(after_reset.calls.empty());
}

TEST(TransformerTest, AppliesToADocument) {
  ast::Document doc;
  const int32_t a = doc.AddSelectionSet().Ref;
  const int32_t b = doc.AddSelectionSet().Ref;
  doc.AddSelection(a, ast::Selection{ast::SelectionKindField, 0});
  doc.AddSelection(b, ast::Selection{ast::SelectionKindField, 1});
  Transformer t;
  // Set a starts with field 0 and set b with field 1. Emptying a first and then appending b leaves
  // field 1 alone; in queue order the append would run first and the emptying would wipe out both.
  t.AppendSelectionSet({1, 0}, a, b);
  t.EmptySelectionSet({2, 0}, a);  // deeper: applied first
  t.ApplyTransformations(doc);
  EXPECT_EQ(doc.PrintSelections(doc.Refs.View(doc.SelectionSets[a].SelectionRefs)), "[{Kind:SelectionKindField Ref:1}]");
}

}  // namespace
}  // namespace quorb::pkg::asttransform
