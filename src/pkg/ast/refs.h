// Child lists of a document: lists of refs held by value in node records,
// with their storage in the document's ref pool.
#ifndef QUORB_PKG_AST_REFS_H_
#define QUORB_PKG_AST_REFS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorb::pkg::ast {

// A ref: the index of a record in one of a document's arrays; -1 for none.
using Ref = int32_t;
inline constexpr Ref kNoRef = -1;

// A child list: `len` refs stored at (`chunk`, `offset`) of the document's
// ref pool, with room for `cap`. The zero value is the empty list without
// storage. A RefList is a plain handle: it means something only in the pool
// of the document whose record holds it. Copying a record copies the handle;
// the pool's operations never change the refs that another handle shows
// (appending past a list's room moves that list to new storage), except
// that a handle of a list of more than 4096 refs that grows shows the
// grown list's storage, whose first refs are the ones it showed.
struct RefList {
  uint32_t chunk = 0;
  uint32_t offset = 0;
  uint32_t len = 0;
  uint32_t cap = 0;

  size_t size() const { return len; }
  bool empty() const { return len == 0; }
};

// The storage of a document's child lists.
//
// Lists live in fixed-size chunks that never move: a view (`View`) of a list
// stays valid, and keeps showing what it showed, while other lists grow or
// new lists are made, until `Reset`; and while the list itself grows, as
// long as it holds at most 4096 refs. A list past that fills a chunk of its
// own, which takes new storage of twice the room as the list grows and
// releases the old one, so that a long list holds about twice its refs
// rather than four times: a view of it ends when it grows. Two kinds of storage share the chunks:
// the blocks (each 8 refs, numbered from 0) that a document hands out to the
// lists that the parser and builders start, and the spill area, bump
// allocated, that takes lists outgrowing their room and lists built from
// given refs. A block takes storage when it is first handed out, and chunks
// start at 256 bytes and double up to 16 KiB, so a pool holds about twice
// what its document's lists use: a small query's pool takes a few hundred
// bytes. `Reset` keeps every chunk, so a reused pool allocates nothing once
// it has grown to its working size.
//
// Not thread safe; the pool belongs to its document.
class RefPool {
 public:
  static constexpr uint32_t kBlockSize = 8;

  RefPool();
  RefPool(const RefPool&) = delete;
  RefPool& operator=(const RefPool&) = delete;
  RefPool(RefPool&&) noexcept = default;
  RefPool& operator=(RefPool&&) noexcept = default;

  // The number of blocks present.
  size_t NumBlocks() const { return num_blocks_; }
  // The number of blocks with storage: blocks [0, StoredBlocks()).
  size_t StoredBlocks() const { return stored_blocks_; }
  // Adds a zero block at the end; returns its number. Its storage is made
  // when it is to be handed out (StoreBlocks).
  size_t AddBlock() { return num_blocks_++; }
  // Adds `n` zero blocks at the end.
  void AddBlocks(size_t n) { num_blocks_ += n; }
  // Gives blocks [StoredBlocks(), n) their storage, zeroed, adding blocks
  // up to `n` when fewer are present.
  void StoreBlocks(size_t n);
  // The empty list with room for 8 refs in block `block` (<
  // StoredBlocks()).
  RefList BlockList(size_t block) const {
    const unsigned k = BlockChunkOf(block);
    RefList list;
    list.chunk = block_chunks_[k];
    list.offset = static_cast<uint32_t>((block - BlockChunkStart(k)) * kBlockSize);
    list.len = 0;
    list.cap = kBlockSize;
    return list;
  }

  // A new list in the spill area holding a copy of `refs`, which may view
  // this pool; the list without storage when `refs` is empty.
  RefList NewList(std::span<const Ref> refs);
  // A new list in the spill area holding `ref` alone, with room for that
  // one ref (4 bytes rather than a block's 32): the list of a selection set
  // that selects one thing, as most inner sets of a query do. Appending to
  // it moves it, as for any full list.
  RefList NewListOfOne(Ref ref);

  // The refs of a list.
  std::span<const Ref> View(const RefList& list) const {
    return std::span<const Ref>(Data(list), list.len);
  }
  std::span<Ref> MutableView(const RefList& list) { return std::span<Ref>(Data(list), list.len); }
  Ref At(const RefList& list, size_t i) const { return Data(list)[i]; }

  // Appends one ref; a full list moves to new spill storage of twice the
  // room (its old storage lies idle until Reset, unless it was a chunk of
  // the list's own, see above).
  void Append(RefList& list, Ref ref) {
    if (list.len < list.cap) {
      Data(list)[list.len++] = ref;
      return;
    }
    AppendSlow(list, ref);
  }
  // Appends refs, which may view this pool (the list itself included).
  void AppendAll(RefList& list, std::span<const Ref> refs);
  // Removes the entry at `pos` (< len); later entries move up by one.
  void RemoveAt(RefList& list, size_t pos);
  // Replaces the entry at `pos` (< len) by `refs` (which may view this pool).
  void ReplaceAt(RefList& list, size_t pos, std::span<const Ref> refs);

  // Hands every block and the spill area out again from the start, keeping
  // the storage. Block contents are not cleared: new lists start empty.
  void Reset();

  // Makes this pool a copy of `source` in which every list handle of
  // `source` shows the same refs: chunk i of this pool takes the role of
  // the source's chunk i and at least its size, and the refs of the first
  // `blocks_used` blocks and of the spill area in use are copied. A chunk
  // already large enough keeps its storage, so copying into a pool that
  // once held a copy of a like document allocates nothing; chunks beyond
  // the source's stay as spill storage for later lists. Lists made
  // afterwards in either pool never show in the other.
  void CopyFrom(const RefPool& source, size_t blocks_used);

  // The heap bytes the pool keeps (its chunks and bookkeeping).
  size_t RetainedBytes() const;

 private:
  // Block chunk 0 holds blocks [0, 8); chunks 1 to 6 hold the 4 << k
  // blocks from block 4 << k on, doubling the blocks stored; from block
  // 512 on, each chunk holds 512 blocks (16 KiB), small enough to come from
  // the allocator's heap rather than fresh pages.
  static constexpr uint32_t kFirstChunkBlocks = 8;
  static constexpr uint32_t kMaxChunkBlocks = 512;
  // Spill chunk i holds 64 << i refs, at most 4096, or more for a list
  // that does not fit.
  static constexpr uint32_t kFirstSpillRefs = 64;
  static constexpr uint32_t kMaxSpillRefs = 4096;

  static constexpr unsigned kDoublingChunks = 7;  // chunks 0 to 6 cover blocks [0, 512)
  static_assert(kFirstChunkBlocks << (kDoublingChunks - 1) == kMaxChunkBlocks);

  static unsigned BlockChunkOf(size_t block) {
    if (block < kMaxChunkBlocks) return static_cast<unsigned>(std::bit_width(block / kFirstChunkBlocks));
    return static_cast<unsigned>(kDoublingChunks - 1 + block / kMaxChunkBlocks);
  }
  static size_t BlockChunkStart(unsigned k) {
    if (k >= kDoublingChunks) return size_t{k - (kDoublingChunks - 1)} * kMaxChunkBlocks;
    return k == 0 ? 0 : (size_t{kFirstChunkBlocks / 2} << k);
  }
  static size_t BlockChunkBlocks(unsigned k) {
    if (k >= kDoublingChunks) return kMaxChunkBlocks;
    return k == 0 ? kFirstChunkBlocks : (size_t{kFirstChunkBlocks / 2} << k);
  }

  struct Chunk {
    std::unique_ptr<Ref[]> data;
    uint32_t size = 0;
    // Of a spill chunk the bump has moved past: the refs handed out from it.
    uint32_t used = 0;
  };

  Ref* Data(const RefList& list) const {
    if (list.cap == 0) return nullptr;
    return chunks_[list.chunk].data.get() + list.offset;
  }
  uint32_t NewChunk(uint32_t size);
  // Storage for `n` refs in the spill area.
  RefList Spill(uint32_t n);
  // Makes room for `n` refs in total, moving the list when needed. A list
  // that fills a chunk of its own of more than kMaxSpillRefs refs stays in
  // that chunk, which takes new storage: the old storage is returned, to be
  // released once what it holds has been read.
  std::unique_ptr<Ref[]> Reserve(RefList& list, size_t n);
  void AppendSlow(RefList& list, Ref ref);

  std::vector<Chunk> chunks_;
  std::vector<uint32_t> block_chunks_;  // block chunk k, by BlockChunkStart(k)
  size_t num_blocks_ = 0;
  size_t stored_blocks_ = 0;  // blocks [0, stored_blocks_) have storage
  std::vector<uint32_t> spill_chunks_;  // spill chunks in bump order
  size_t spill_chunk_ = 0;              // index into spill_chunks_
  uint32_t spill_used_ = 0;             // refs used in the current spill chunk
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_REFS_H_
