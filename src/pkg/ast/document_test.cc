#include "pkg/ast/document.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ast/test_builders.h"

namespace quorb::pkg::ast {
namespace {

using testing::ObjectType;

TEST(EnumTextTest, NamesAndFallbacks) {
  EXPECT_EQ(String(NodeKindField), "NodeKindField");
  EXPECT_EQ(String(static_cast<NodeKind>(43)), "NodeKindField");
  EXPECT_EQ(String(static_cast<NodeKind>(51)), "NodeKind(51)");
  EXPECT_EQ(String(static_cast<NodeKind>(21)), "NodeKind(21)");
  EXPECT_EQ(String(static_cast<ValueKind>(3)), "ValueKind(3)");
  EXPECT_EQ(String(ValueKindVariable), "ValueKindVariable");
  EXPECT_EQ(String(static_cast<OperationType>(-1)), "OperationType(-1)");
  EXPECT_EQ(String(static_cast<OperationType>(7)), "OperationType(7)");
  EXPECT_EQ(String(OperationTypeSubscription), "OperationTypeSubscription");
  EXPECT_EQ(String(TypeKindNonNull), "TypeKindNonNull");
  EXPECT_EQ(String(SelectionKindInlineFragment), "SelectionKindInlineFragment");
  EXPECT_EQ(String(ArrayIndex), "ArrayIndex");
  EXPECT_EQ(String(static_cast<PathKind>(3)), "PathKind(3)");
  // One running counter across the five node-related enumerations.
  EXPECT_EQ(OperationTypeSubscription + 1, ValueKindUnknown);
  EXPECT_EQ(ValueKindEnum + 1, TypeKindUnknown);
  EXPECT_EQ(TypeKindNonNull + 1, SelectionKindUnknown);
  EXPECT_EQ(SelectionKindInlineFragment + 1, NodeKindUnknown);
  EXPECT_EQ(NodeKindVariableDefinition, 50);
}

TEST(EnumTextTest, KindSets) {
  for (NodeKind k : {NodeKindSchemaExtension, NodeKindObjectTypeExtension, NodeKindInterfaceTypeExtension,
                     NodeKindUnionTypeExtension, NodeKindEnumTypeExtension, NodeKindInputObjectTypeExtension,
                     NodeKindScalarTypeExtension}) {
    EXPECT_TRUE(IsExtensionKind(k)) << String(k);
  }
  EXPECT_FALSE(IsExtensionKind(NodeKindObjectTypeDefinition));
  EXPECT_TRUE(IsAbstractType(NodeKindInterfaceTypeDefinition));
  EXPECT_TRUE(IsAbstractType(NodeKindUnionTypeDefinition));
  EXPECT_FALSE(IsAbstractType(NodeKindObjectTypeDefinition));
}

TEST(RefPoolTest, BlocksAreHandedOutInOrderAndAddedPastTheFirst48) {
  Document doc;
  EXPECT_EQ(doc.Refs.NumBlocks(), 48u);
  EXPECT_EQ(doc.RefIndex, -1);
  EXPECT_EQ(doc.NextRefIndex(), 0);
  for (int i = 1; i < 47; ++i) doc.NextRefIndex();
  EXPECT_EQ(doc.NextRefIndex(), 47);
  EXPECT_EQ(doc.Refs.NumBlocks(), 48u);
  EXPECT_EQ(doc.NextRefIndex(), 48);
  EXPECT_EQ(doc.Refs.NumBlocks(), 49u);
  doc.Reset();
  EXPECT_EQ(doc.NextRefIndex(), 0);
  EXPECT_EQ(doc.Refs.NumBlocks(), 49u);
}

// A pool holds storage for the blocks handed out, not for the 48 present
// from the start: about twice what its lists use, from a few hundred
// bytes for a small query's lists.
TEST(RefPoolTest, StorageFollowsTheBlocksHandedOut) {
  Document doc;
  EXPECT_LT(doc.Refs.RetainedBytes(), 64u);
  for (int lists : {1, 8, 9, 48, 100, 600}) {
    Document d;
    for (int i = 0; i < lists; ++i) {
      RefList l = d.NewEmptyRefs();
      d.Refs.Append(l, i);
      ASSERT_EQ(d.Refs.View(l)[0], i);
    }
    const size_t used = static_cast<size_t>(lists) * RefPool::kBlockSize * sizeof(int32_t);
    EXPECT_LE(d.Refs.RetainedBytes(), std::max<size_t>(2 * used, 256) + 128) << lists << " lists";
    EXPECT_EQ(d.Refs.NumBlocks(), static_cast<size_t>(std::max(lists, 48)));
  }
}

TEST(RefPoolTest, ListOutgrowingItsBlockLeavesOtherListsAlone) {
  Document doc;
  RefList a = doc.NewEmptyRefs();
  EXPECT_EQ(a.cap, 8u);
  for (int i = 0; i < 8; ++i) doc.Refs.Append(a, i);
  const std::span<const int32_t> view_before = doc.Refs.View(a);
  doc.Refs.Append(a, 8);  // moves to storage of its own
  RefList b = doc.NewEmptyRefs();
  EXPECT_EQ(doc.RefIndex, 1);
  EXPECT_TRUE(b.empty());
  for (int i = 0; i < 8; ++i) doc.Refs.Append(b, 100 + i);
  EXPECT_EQ(b.cap, 8u);  // all 8 slots of the next block were free
  std::vector<int32_t> got(doc.Refs.View(a).begin(), doc.Refs.View(a).end());
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // A view taken before the move still shows what it showed.
  EXPECT_EQ(view_before.size(), 8u);
  EXPECT_EQ(view_before[7], 7);
  EXPECT_EQ(doc.Refs.View(b)[0], 100);
}

// Block chunks double (8 blocks, then 8, 16, ..., 256, then 512 each) and
// spill chunks grow from 64 refs: lists on both sides of every chunk
// boundary keep their own refs, views stay valid while the pool grows, and
// a reset pool hands out the same storage again without growing.
TEST(RefPoolTest, ListsAcrossChunkBoundariesStayIndependent) {
  Document doc;
  constexpr int kLists = 1100;  // blocks in nine chunks
  std::vector<RefList> lists;
  std::vector<std::span<const int32_t>> first_views;
  for (int i = 0; i < kLists; ++i) {
    lists.push_back(doc.NewEmptyRefs());
    // Every third list outgrows its block and moves to the spill area,
    // some far past the first spill chunk's room.
    const int n = i % 3 == 0 ? 9 + i % 300 : 1 + i % 8;
    for (int k = 0; k < n; ++k) doc.Refs.Append(lists.back(), i * 1000 + k);
    first_views.push_back(doc.Refs.View(lists.back()));
  }
  auto check = [&] {
    for (int i = 0; i < kLists; ++i) {
      const std::span<const int32_t> view = doc.Refs.View(lists[i]);
      ASSERT_EQ(view.size(), static_cast<size_t>(i % 3 == 0 ? 9 + i % 300 : 1 + i % 8)) << i;
      for (size_t k = 0; k < view.size(); ++k) ASSERT_EQ(view[k], i * 1000 + static_cast<int>(k)) << i;
      ASSERT_EQ(first_views[i].data(), view.data()) << i;
    }
  };
  check();
  EXPECT_EQ(doc.Refs.NumBlocks(), static_cast<size_t>(kLists));

  const size_t retained = doc.Refs.RetainedBytes();
  doc.Reset();
  lists.clear();
  first_views.clear();
  for (int i = 0; i < kLists; ++i) {
    lists.push_back(doc.NewEmptyRefs());
    const int n = i % 3 == 0 ? 9 + i % 300 : 1 + i % 8;
    for (int k = 0; k < n; ++k) doc.Refs.Append(lists.back(), i * 1000 + k);
    first_views.push_back(doc.Refs.View(lists.back()));
  }
  check();
  EXPECT_EQ(doc.Refs.RetainedBytes(), retained);
}

TEST(RefPoolTest, EditsInPlaceAndAliasedAppends) {
  Document doc;
  RefList l = doc.Refs.NewList(std::vector<int32_t>{1, 2, 3});
  doc.Refs.AppendAll(l, doc.Refs.View(l));  // appends a view of itself
  EXPECT_EQ(std::vector<int32_t>(doc.Refs.View(l).begin(), doc.Refs.View(l).end()),
            (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
  doc.Refs.RemoveAt(l, 0);
  // The replacement views the list itself.
  doc.Refs.ReplaceAt(l, 1, doc.Refs.View(l).subspan(3));
  EXPECT_EQ(std::vector<int32_t>(doc.Refs.View(l).begin(), doc.Refs.View(l).end()),
            (std::vector<int32_t>{2, 2, 3, 1, 2, 3}));
  doc.Refs.ReplaceAt(l, 0, {});
  EXPECT_EQ(l.len, 5u);
  EXPECT_EQ(doc.Refs.At(l, 0), 2);
}

// A list of one ref holds that ref alone in the spill area. Each edit the
// pool offers, applied to such a list (growing it past its room, emptying
// it, replacing its ref by 0, 1 or 2 refs or by a view of itself), gives
// what a vector gives, leaves the lists made around it and their views
// alone, and reads the same in a copy of the pool.
TEST(RefPoolTest, ListsOfOneRefTakeEveryEdit) {
  struct Case {
    const char* name;
    std::function<void(RefPool&, RefList&)> edit;
    std::vector<int32_t> want;
  };
  const std::vector<int32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<Case> cases = {
      {"nothing", [](RefPool&, RefList&) {}, {7}},
      {"append", [](RefPool& p, RefList& l) { p.Append(l, 1); }, {7, 1}},
      {"append twice", [](RefPool& p, RefList& l) { p.Append(l, 1), p.Append(l, 2); }, {7, 1, 2}},
      {"append none", [](RefPool& p, RefList& l) { p.AppendAll(l, {}); }, {7}},
      {"append nine", [&](RefPool& p, RefList& l) { p.AppendAll(l, nine); }, {7, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"append itself", [](RefPool& p, RefList& l) { p.AppendAll(l, p.View(l)); }, {7, 7}},
      {"remove", [](RefPool& p, RefList& l) { p.RemoveAt(l, 0); }, {}},
      {"remove, append", [](RefPool& p, RefList& l) { p.RemoveAt(l, 0), p.Append(l, 3); }, {3}},
      {"replace by none", [](RefPool& p, RefList& l) { p.ReplaceAt(l, 0, {}); }, {}},
      {"replace by one", [](RefPool& p, RefList& l) { p.ReplaceAt(l, 0, std::vector<int32_t>{4}); }, {4}},
      {"replace by two", [](RefPool& p, RefList& l) { p.ReplaceAt(l, 0, std::vector<int32_t>{4, 5}); }, {4, 5}},
      {"replace by itself", [](RefPool& p, RefList& l) { p.ReplaceAt(l, 0, p.View(l)); }, {7}},
  };
  const auto refs = [](const RefPool& p, const RefList& l) {
    return std::vector<int32_t>(p.View(l).begin(), p.View(l).end());
  };
  for (const Case& c : cases) {
    Document doc;
    RefList before = doc.Refs.NewListOfOne(5);
    RefList block = doc.NewEmptyRefs();
    doc.Refs.Append(block, 6);
    RefList list = doc.Refs.NewListOfOne(7);
    EXPECT_EQ(list.cap, 1u) << c.name;
    RefList after = doc.Refs.NewListOfOne(8);
    const std::span<const int32_t> before_view = doc.Refs.View(before);
    const std::span<const int32_t> after_view = doc.Refs.View(after);
    c.edit(doc.Refs, list);
    RefList later = doc.Refs.NewListOfOne(9);
    EXPECT_EQ(refs(doc.Refs, list), c.want) << c.name;
    EXPECT_EQ(refs(doc.Refs, before), std::vector<int32_t>{5}) << c.name;
    EXPECT_EQ(refs(doc.Refs, block), std::vector<int32_t>{6}) << c.name;
    EXPECT_EQ(refs(doc.Refs, after), std::vector<int32_t>{8}) << c.name;
    EXPECT_EQ(refs(doc.Refs, later), std::vector<int32_t>{9}) << c.name;
    EXPECT_EQ(before_view[0], 5) << c.name;
    EXPECT_EQ(after_view[0], 8) << c.name;
    RefPool copy;
    copy.CopyFrom(doc.Refs, static_cast<size_t>(doc.RefIndex + 1));
    EXPECT_EQ(refs(copy, list), c.want) << c.name;
    EXPECT_EQ(refs(copy, after), std::vector<int32_t>{8}) << c.name;
    EXPECT_EQ(refs(copy, later), std::vector<int32_t>{9}) << c.name;
  }
}

// Lists of one ref take 4 bytes each, across the spill chunks' boundaries
// (chunks of 64, 128, ... 4096 refs), where a block list takes 32; a reset
// pool makes them again in the storage it kept.
TEST(RefPoolTest, ListsOfOneRefTakeFourBytes) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4095}, size_t{4096},
                         size_t{4097}, size_t{200000}}) {
    Document doc;
    const size_t empty = doc.Refs.RetainedBytes();
    std::vector<RefList> lists;
    for (size_t round = 0; round < 2; ++round) {
      doc.Reset();
      lists.clear();
      for (size_t i = 0; i < n; ++i) lists.push_back(doc.Refs.NewListOfOne(static_cast<int32_t>(i)));
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(lists[i].len, 1u) << n;
        ASSERT_EQ(doc.Refs.At(lists[i], 0), static_cast<int32_t>(i)) << n;
      }
    }
    // The chunks' refs plus the last chunk's slack and their bookkeeping.
    EXPECT_LE(doc.Refs.RetainedBytes() - empty, 5 * n + 16384 + 1024) << n << " lists";
    EXPECT_EQ(doc.RefIndex, -1) << "no block handed out";
  }
}

// A long list grown one ref at a time, or by appending itself, holds about
// twice its refs: the storage it outgrew goes back as it grows. The pool's
// bytes per ref, with the list's refs intact, for lists on both sides of
// the 4096 refs from which a list fills a chunk of its own.
TEST(RefPoolTest, LongListsHoldAboutTwiceTheirRefs) {
  struct Case {
    size_t refs;
    bool doubling;  // grown by appending a view of itself
    double max_bytes_per_ref;
  };
  // Bytes a ref with the outgrown storage kept, for comparison: 16.4,
  // 15.2, 12.6, 8.4, 8.0 and 11.2.
  const Case cases[] = {
      {5000, false, 17},  {70000, false, 8.5},   {333333, false, 6.5},
      {1000000, false, 4.5}, {1 << 20, true, 4.5}, {3000000, false, 6},
  };
  for (const Case& c : cases) {
    Document doc;
    RefList l = doc.NewEmptyRefs();
    if (c.doubling) {
      doc.Refs.Append(l, 0);
      while (l.len < c.refs) doc.Refs.AppendAll(l, doc.Refs.View(l));
    } else {
      for (size_t i = 0; i < c.refs; ++i) doc.Refs.Append(l, static_cast<int32_t>(i));
    }
    ASSERT_EQ(l.len, c.refs);
    const std::span<const int32_t> view = doc.Refs.View(l);
    for (size_t i = 0; i < c.refs; ++i) ASSERT_EQ(view[i], c.doubling ? 0 : static_cast<int32_t>(i)) << i;
    const double per_ref = static_cast<double>(doc.Refs.RetainedBytes()) / static_cast<double>(c.refs);
    EXPECT_LE(per_ref, c.max_bytes_per_ref) << c.refs << " refs";
    // Other lists made afterwards and a copy of the pool still read right.
    RefList other = doc.Refs.NewList(std::vector<int32_t>{7, 8, 9});
    RefPool copy;
    copy.CopyFrom(doc.Refs, doc.Refs.NumBlocks());
    EXPECT_EQ(copy.At(l, c.refs - 1), c.doubling ? 0 : static_cast<int32_t>(c.refs - 1));
    EXPECT_EQ(copy.At(other, 2), 9);
    // A pool reset and grown the same way again and again keeps at most
    // twice that: the short lists of a new start bump into the long list's
    // old chunk, and the long list takes one more of its own.
    const size_t retained = doc.Refs.RetainedBytes();
    for (int round = 0; round < 3; ++round) {
      doc.Reset();
      RefList again = doc.NewEmptyRefs();
      for (size_t i = 0; i < c.refs; ++i) doc.Refs.Append(again, static_cast<int32_t>(i));
      EXPECT_EQ(doc.Refs.At(again, c.refs - 1), static_cast<int32_t>(c.refs - 1));
      EXPECT_LE(doc.Refs.RetainedBytes(), 2 * retained + 65536) << c.refs << " refs, round " << round;
    }
  }
}

// A resolved field gives back the nodes it was made from, for every node
// kind and for refs at both ends of their range; an entry made by default
// names no node.
TEST(ResolvedFieldTest, KeepsEveryNodeKindAndRef) {
  const ResolvedField none;
  EXPECT_EQ(none.Declaring(), InvalidNode);
  EXPECT_EQ(none.Type(), InvalidNode);
  EXPECT_EQ(none.FieldDefinition, -1);
#define QUORB_TEST_KIND(member, ...) member,
  const NodeKind kinds[] = {QUORB_AST_NODE_KINDS(QUORB_TEST_KIND)};
#undef QUORB_TEST_KIND
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const NodeKind kind = kinds[k];
    for (const int32_t ref : {-1, 0, 1, INT32_MAX}) {
      const Node declaring{kind, ref};
      const Node type{kinds[std::size(kinds) - 1 - k], ref == -1 ? INT32_MAX : -1};
      const ResolvedField r(declaring, ByteSliceReference{3, 7}, ref, type);
      EXPECT_EQ(r.Declaring(), declaring) << String(kind) << " " << ref;
      EXPECT_EQ(r.Type(), type) << String(kind) << " " << ref;
      EXPECT_EQ(r.Name, (ByteSliceReference{3, 7}));
      EXPECT_EQ(r.FieldDefinition, ref);
    }
  }
}

TEST(InputTest, AppendsAndViews) {
  Document doc;
  ASSERT_FALSE(doc.Input.ResetInputString("0123456789"));
  EXPECT_EQ(doc.Input.Length, 10);
  EXPECT_EQ(doc.Input.TextPosition.String(), "1:1-1:1");
  const std::string_view before = doc.Input.ByteSliceString(ByteSliceReference{2, 5});
  ByteSliceReference r = doc.Input.AppendInputString("abc");
  EXPECT_EQ(r, (ByteSliceReference{10, 13}));
  EXPECT_EQ(doc.Input.Length, 13);
  // Grow the input well past its first buffer; the early view stays.
  const std::string big(100000, 'z');
  doc.Input.AppendInputBytes(big);
  EXPECT_EQ(before, "234");
  // Appending a view of the input itself copies the bytes the view showed.
  ByteSliceReference copy = doc.Input.AppendInputBytes(before);
  EXPECT_EQ(doc.Input.ByteSlice(copy), "234");
  // Empty append: empty range at the end, nothing added.
  const int64_t len = doc.Input.Length;
  ByteSliceReference e = doc.Input.AppendInputString("");
  EXPECT_EQ(e.Start, static_cast<uint32_t>(len));
  EXPECT_EQ(e.Length(), 0u);
  EXPECT_EQ(doc.Input.Length, len);
  EXPECT_TRUE(doc.Input.ByteSliceReferenceContentEquals(ByteSliceReference{2, 5}, copy));
  EXPECT_FALSE(doc.Input.ByteSliceReferenceContentEquals(ByteSliceReference{2, 5}, r));
}

TEST(InputTest, ResetFromAViewOfItselfAndVariables) {
  Input in;
  ASSERT_FALSE(in.ResetInputString("query { a }"));
  in.Variables = R"({"a":1})";
  in.InputPosition = 5;
  ASSERT_FALSE(in.ResetInputBytes(in.RawBytes().substr(6)));
  EXPECT_EQ(in.RawBytes(), "{ a }");
  EXPECT_EQ(in.Length, 5);
  EXPECT_EQ(in.Variables, "");
  EXPECT_EQ(in.InputPosition, 0);
}

// An input given a shared text reads it where it lies until the first
// append, and otherwise behaves as an input that copied the text: generated
// runs of appends (of new bytes and of views of the input itself), resets
// from views of itself and copies, over inputs reused from run to run (so
// that the own buffer is sometimes large enough for the text, sometimes
// not). Views taken along the way keep their bytes until the next reset,
// and a reset lets go of the shared text.
TEST(InputTest, ASharedTextReadsAsACopiedOne) {
  std::mt19937 rng(7);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const size_t sizes[] = {0, 1, 15, 16, 255, 256, 257, 1000, 70000};
  Input copied;
  Input shared;
  Input copy;
  for (int run = 0; run < 300; ++run) {
    const auto text = std::make_shared<const std::string>(bytes(sizes[pick(std::size(sizes))]));
    ASSERT_FALSE(copied.ResetInputBytes(*text));
    ASSERT_FALSE(shared.ResetInputShared(text));
    EXPECT_EQ(shared.RawBytes().data(), text->data()) << run;
    EXPECT_EQ(text.use_count(), 2) << run;
    EXPECT_GE(shared.RetainedBytes(), text->size()) << run;
    std::vector<std::pair<std::string_view, std::string>> views;
    for (int op = 0, ops = static_cast<int>(pick(7)); op < ops; ++op) {
      const size_t len = shared.RawBytes().size();
      const size_t start = pick(len + 1);
      const size_t count = pick(len - start + 1);
      switch (pick(5)) {
        case 0: {  // new bytes
          const std::string more = bytes(pick(4) == 0 ? 5000 : pick(300));
          EXPECT_EQ(shared.AppendInputBytes(more), copied.AppendInputBytes(more)) << run;
          break;
        }
        case 1:  // a view of the input itself
          EXPECT_EQ(shared.AppendInputBytes(shared.RawBytes().substr(start, count)),
                    copied.AppendInputBytes(copied.RawBytes().substr(start, count)))
              << run;
          break;
        case 2: {  // a view kept for later
          const ByteSliceReference ref{static_cast<uint32_t>(start), static_cast<uint32_t>(start + count)};
          views.emplace_back(shared.ByteSlice(ref), std::string(copied.ByteSlice(ref)));
          break;
        }
        case 3:  // a reset from a view of itself, which ends the views
          ASSERT_FALSE(shared.ResetInputBytes(shared.RawBytes().substr(start, count)));
          ASSERT_FALSE(copied.ResetInputBytes(copied.RawBytes().substr(start, count)));
          views.clear();
          break;
        default:
          copy.CopyFrom(shared);
          EXPECT_EQ(copy.RawBytes(), copied.RawBytes()) << run;
          EXPECT_EQ(copy.Length, copied.Length) << run;
          break;
      }
      ASSERT_EQ(shared.RawBytes(), copied.RawBytes()) << run << " op " << op;
      EXPECT_EQ(shared.Length, copied.Length) << run;
    }
    for (const auto& [view, want] : views) EXPECT_EQ(view, want) << run;
    shared.Reset();
    EXPECT_EQ(text.use_count(), 1) << run;
    EXPECT_EQ(shared.RawBytes(), "") << run;
  }
  // No text, or an empty one, is an empty input.
  ASSERT_FALSE(shared.ResetInputShared(nullptr));
  EXPECT_EQ(shared.RawBytes(), "");
  ASSERT_FALSE(shared.ResetInputShared(std::make_shared<const std::string>()));
  EXPECT_EQ(shared.RawBytes(), "");
  EXPECT_EQ(shared.AppendInputString("{ a }"), (ByteSliceReference{0, 5}));
  EXPECT_EQ(shared.RawBytes(), "{ a }");
}

TEST(InputTest, RefusesInputPastThe32BitRange) {
  // A mapping that reserves address space only: the size check comes first
  // and no byte is read.
  const size_t size = static_cast<size_t>(kMaxInputLength) + 1;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  Input in;
  ASSERT_FALSE(in.ResetInputString("x"));
  Error err = in.ResetInputBytes(std::string_view(static_cast<const char*>(p), size));
  munmap(p, size);
  EXPECT_EQ(err.Text(), "input of 4294967296 bytes exceeds the document limit of 4294967295 bytes");
  EXPECT_EQ(in.RawBytes(), "");
  EXPECT_EQ(in.Length, 0);
}

TEST(ByteSliceTest, JSONFormWritesBytesAsTheyAre) {
  EXPECT_EQ(ByteSlice("a\"b").MarshalJSON(), "\"a\"b\"");
  EXPECT_TRUE(ByteSlice("ab").Equals(ByteSlice(std::string("ab"))));
  EXPECT_FALSE(ByteSlice("ab").Equals(ByteSlice("abc")));
  EXPECT_EQ(ByteSlice("ab").String(), "ab");
}

TEST(DocumentTest, NewDocumentAndReset) {
  Document doc = NewDocument();
  EXPECT_FALSE(doc.BooleanValues[0]);
  EXPECT_TRUE(doc.BooleanValues[1]);
  EXPECT_EQ(doc.Input.Length, 0);
  // No room reserved for any kind, no storage for the pool's blocks before
  // they are handed out, a small name index: a few hundred bytes.
  EXPECT_LT(doc.RetainedBytes(), 512u);
  EXPECT_EQ(doc.Fields.capacity(), 0u);
  EXPECT_EQ(doc.FieldDefinitions.capacity(), 0u);
  EXPECT_TRUE(doc.Reusable());

  ASSERT_FALSE(doc.Input.ResetInputString("type User { id: ID }"));
  ObjectType(doc, "User", {"id"});
  doc.Index.QueryTypeName = DefaultQueryTypeName;
  doc.NewEmptyRefs();
  const size_t cap = doc.FieldDefinitions.capacity();
  doc.Reset();
  EXPECT_TRUE(doc.RootNodes.empty());
  EXPECT_TRUE(doc.ObjectTypeDefinitions.empty());
  EXPECT_TRUE(doc.Types.empty());
  EXPECT_EQ(doc.FieldDefinitions.capacity(), cap);
  EXPECT_EQ(doc.RefIndex, -1);
  EXPECT_FALSE(doc.NodeByNameStr("User").second);
  EXPECT_EQ(doc.Index.QueryTypeName, "");
  EXPECT_EQ(doc.Input.RawBytes(), "");
  EXPECT_EQ(doc.NextRefIndex(), 0);
}

// A document that once held a huge text keeps its storage through Reset,
// so it stops being worth keeping idle; a small one stays reusable.
TEST(DocumentTest, ReusableOnlyWhileItKeepsLittle) {
  Document small;
  ASSERT_FALSE(small.Input.ResetInputString(std::string(10 * 1024, ' ')));
  for (int i = 0; i < 100; ++i) small.Fields.emplace_back();
  EXPECT_TRUE(small.Reusable());

  Document big;
  const size_t fresh = big.RetainedBytes();
  ASSERT_FALSE(big.Input.ResetInputString(std::string(Document::kMaxReusableBytes / 2, ' ')));
  EXPECT_GE(big.RetainedBytes(), fresh + Document::kMaxReusableBytes / 2);
  EXPECT_TRUE(big.Reusable());
  for (int i = 0; big.Reusable(); ++i) {
    big.Fields.emplace_back();
    RefList list = big.NewEmptyRefs();
    big.Refs.Append(list, i);
  }
  EXPECT_GT(big.RetainedBytes(), Document::kMaxReusableBytes);
  big.Reset();
  EXPECT_FALSE(big.Reusable());
}

TEST(DocumentTest, CopyByteSliceReference) {
  Document doc;
  ASSERT_FALSE(doc.Input.ResetInputString("hello"));
  EXPECT_EQ(doc.copyByteSliceReference(ByteSliceReference{3, 3}), (ByteSliceReference{0, 0}));
  EXPECT_EQ(doc.Input.Length, 5);
  ByteSliceReference c = doc.copyByteSliceReference(ByteSliceReference{1, 4});
  EXPECT_EQ(c, (ByteSliceReference{5, 8}));
  EXPECT_EQ(doc.Input.RawBytes(), "helloell");
}

TEST(DocumentTest, RootNodes) {
  Document doc;
  ObjectType(doc, "A", {});
  doc.ObjectTypeDefinitions.push_back(ObjectTypeDefinition{});
  doc.ObjectTypeDefinitions.push_back(ObjectTypeDefinition{});
  ObjectTypeDefinition user;
  user.Name = doc.Input.AppendInputString("User");
  doc.ObjectTypeDefinitions.push_back(user);  // ref 3
  doc.ImportRootNode(3, NodeKindObjectTypeDefinition);
  const Node user_node{NodeKindObjectTypeDefinition, 3};
  EXPECT_EQ(doc.RootNodes.back(), user_node);
  EXPECT_EQ(doc.NodeByNameStr("User"), std::make_pair(user_node, true));
  EXPECT_EQ(doc.NodeByName("Nope"), std::make_pair(InvalidNode, false));

  // RemoveRootNode takes out only the first of two equal entries and leaves
  // the name index alone.
  doc.RootNodes.push_back(user_node);
  doc.RemoveRootNode(user_node);
  ASSERT_EQ(doc.RootNodes.size(), 2u);
  EXPECT_EQ(doc.RootNodes[1], user_node);
  EXPECT_TRUE(doc.NodeByNameStr("User").second);
  doc.DeleteRootNode(Node{NodeKindScalarTypeDefinition, 9});  // absent: nothing
  EXPECT_EQ(doc.RootNodes.size(), 2u);

  // Removed entries at the end are passed over.
  EXPECT_TRUE(doc.NodeIsLastRootNode(user_node));
  doc.RootNodes.push_back(Node{NodeKindUnknown, 0});
  doc.RootNodes.push_back(Node{NodeKindUnknown, 1});
  EXPECT_TRUE(doc.NodeIsLastRootNode(user_node));
  EXPECT_FALSE(doc.NodeIsLastRootNode(doc.RootNodes[0]));
  doc.UpdateRootNode(0, 1, NodeKindUnknown);
  EXPECT_EQ(doc.RootNodes[0], (Node{NodeKindUnknown, 1}));

  Document empty;
  EXPECT_FALSE(empty.NodeIsLastRootNode(InvalidNode));
  empty.RootNodes.push_back(Node{NodeKindUnknown, 0});
  EXPECT_FALSE(empty.NodeIsLastRootNode(Node{NodeKindUnknown, 0}));
}

TEST(DocumentTest, RemoveMergedTypeExtensionsKeepsTheList) {
  Document doc;
  const Node a = ObjectType(doc, "A", {});
  const Node ext{NodeKindObjectTypeExtension, 0};
  doc.RootNodes.push_back(ext);
  doc.Index.MergedTypeExtensions.push_back(ext);
  doc.RemoveMergedTypeExtensions();
  EXPECT_EQ(std::vector<Node>(doc.RootNodes.begin(), doc.RootNodes.end()), std::vector<Node>{a});
  EXPECT_EQ(doc.Index.MergedTypeExtensions.size(), 1u);
}

TEST(DocumentTest, TypeDefinitionContainsImplementsInterface) {
  Document doc;
  ObjectType(doc, "User", {"id"}, {"Node"});
  testing::InterfaceType(doc, "Node", {"id"});
  EXPECT_TRUE(doc.TypeDefinitionContainsImplementsInterface("User", "Node"));
  EXPECT_FALSE(doc.TypeDefinitionContainsImplementsInterface("User", "Entity"));
  EXPECT_FALSE(doc.TypeDefinitionContainsImplementsInterface("Node", "Node"));
  EXPECT_FALSE(doc.TypeDefinitionContainsImplementsInterface("Missing", "Node"));
}

}  // namespace
}  // namespace quorb::pkg::ast
