/*
 * Checks the name index through its public methods: filing order, misses, removal, replacement,
 * growth and reset. Each test builds its own index and shares only three constant nodes, one
 * definition and two extensions.
 */
#include "pkg/ast/index.h"

#include <gtest/gtest.h>

#include <string>

namespace quorb::pkg::ast {
namespace {

const Node kDef{NodeKindObjectTypeDefinition, 0};
const Node kExt{NodeKindObjectTypeExtension, 0};
// Differs from kExt only in its second value, so comparisons must look at more than the kind.
const Node kExt2{NodeKindObjectTypeExtension, 1};

TEST(IndexTest, ExtensionFiledBeforeDefinition) {
  Index idx;
  idx.AddNodeBytes("User", kExt);
  idx.AddNodeBytes("User", kDef);
  EXPECT_EQ(idx.FirstNodeByNameBytes("User"), std::make_pair(kExt, true));
  // The definition is found although it was filed second, because the extension before it is
  // skipped.
  EXPECT_EQ(idx.FirstNonExtensionNodeByNameBytes("User"), std::make_pair(kDef, true));
  auto [list, found] = idx.NodesByNameStr("User");
  EXPECT_TRUE(found);
  EXPECT_EQ(std::vector<Node>(list.begin(), list.end()), (std::vector<Node>{kExt, kDef}));
}

TEST(IndexTest, Misses) {
  Index idx;
  idx.AddNodeBytes("Only", kExt);
  idx.AddNodeBytes("Only", kExt2);
  // A name holding only extensions counts as a miss here, while the plain first-node lookup still
  // succeeds.
  EXPECT_EQ(idx.FirstNonExtensionNodeByNameBytes("Only"), std::make_pair(InvalidNode, false));
  EXPECT_EQ(idx.FirstNodeByNameStr("Only"), std::make_pair(kExt, true));
  auto [list, found] = idx.NodesByNameStr("Never");
  EXPECT_FALSE(found);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(idx.FirstNodeByNameStr("Never"), std::make_pair(InvalidNode, false));
}

TEST(IndexTest, EmptyNameIsANameAndFilingTwiceFilesTwice) {
  Index idx;
  idx.AddNodeStr("", kDef);
  idx.AddNodeStr("", kDef);
  // Equal nodes are not merged, so the list has two entries.
  EXPECT_EQ(idx.NodesByNameStr("").first.size(), 2u);
}

TEST(IndexTest, RemoveAndReplace) {
  Index idx;
  idx.QueryTypeName = "Query";
  idx.MutationTypeName = "Mutation";
  idx.SubscriptionTypeName = "Subscription";
  idx.AddNodeBytes("Query", kDef);
  idx.AddNodeBytes("Query", kExt);
  idx.RemoveNodeByName("Query");
  EXPECT_FALSE(idx.NodesByNameStr("Query").second);
  EXPECT_EQ(idx.QueryTypeName, "");
  EXPECT_EQ(idx.MutationTypeName, "Mutation");
  EXPECT_EQ(idx.SubscriptionTypeName, "Subscription");

  idx.AddNodeBytes("T", kExt);
  idx.AddNodeBytes("T", kDef);
  idx.AddNodeBytes("T", kExt);
  // Both kExt entries change in place and kDef keeps its position between them.
  idx.ReplaceNode("T", kExt, kExt2);
  auto list = idx.NodesByNameStr("T").first;
  EXPECT_EQ(std::vector<Node>(list.begin(), list.end()), (std::vector<Node>{kExt2, kDef, kExt2}));
  idx.ReplaceNode("Absent", kExt, kExt2);  // nothing
}

TEST(IndexTest, ManyNamesSurviveGrowthAndRemoval) {
  Index idx;
  // Each node carries its name's number, so a lookup that lands on another name's list shows up.
  // 500 names take the table from 8 to 1024 slots, the last doubling coming at the 385th name.
  for (int i = 0; i < 500; ++i) idx.AddNodeStr("T" + std::to_string(i), Node{NodeKindScalarTypeDefinition, i});
  // Removing 167 names opens holes that probes for the remaining names must not stop at.
  for (int i = 0; i < 500; i += 3) idx.RemoveNodeByName("T" + std::to_string(i));
  for (int i = 0; i < 500; ++i) {
    auto [node, found] = idx.FirstNodeByNameStr("T" + std::to_string(i));
    if (i % 3 == 0) {
      EXPECT_FALSE(found) << i;
    } else {
      EXPECT_EQ(node.Ref, i);
    }
  }
}

TEST(IndexTest, RootTypeNamesAndReset) {
  Index idx;
  EXPECT_FALSE(idx.IsRootOperationTypeNameString(""));  // even while the names are empty
  idx.QueryTypeName = DefaultQueryTypeName;
  idx.SubscriptionTypeName = "Sub";
  EXPECT_TRUE(idx.IsRootOperationTypeNameBytes("Query"));
  EXPECT_TRUE(idx.IsRootOperationTypeNameString("Sub"));
  // The comparison is case-sensitive.
  EXPECT_FALSE(idx.IsRootOperationTypeNameString("query"));
  idx.AddNodeStr("Query", kDef);
  idx.ReplacedFragmentSpreads.push_back(3);
  idx.MergedTypeExtensions.push_back(kExt);
  idx.Reset();
  EXPECT_FALSE(idx.FirstNodeByNameStr("Query").second);
  EXPECT_EQ(idx.QueryTypeName, "");
  EXPECT_EQ(idx.SubscriptionTypeName, "");
  EXPECT_TRUE(idx.ReplacedFragmentSpreads.empty());
  EXPECT_TRUE(idx.MergedTypeExtensions.empty());
  // After the reset the default name is no root name until it is assigned again.
  EXPECT_FALSE(idx.IsRootOperationTypeNameString("Query"));
}

}  // namespace
}  // namespace quorb::pkg::ast
