#include "pkg/ast/refs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorb::pkg::ast {

RefPool::RefPool() = default;

uint32_t RefPool::NewChunk(uint32_t size) {
  Chunk c;
  // Blocks are zeroed when added; spill storage is written before it is read.
  c.data = std::make_unique_for_overwrite<Ref[]>(size);
  c.size = size;
  chunks_.push_back(std::move(c));
  return static_cast<uint32_t>(chunks_.size() - 1);
}

void RefPool::StoreBlocks(size_t n) {
  num_blocks_ = std::max(num_blocks_, n);
  for (; stored_blocks_ < n; ++stored_blocks_) {
    const unsigned k = BlockChunkOf(stored_blocks_);
    if (k >= block_chunks_.size()) {
      block_chunks_.push_back(NewChunk(static_cast<uint32_t>(BlockChunkBlocks(k) * kBlockSize)));
    }
    Ref* data = chunks_[block_chunks_[k]].data.get() + (stored_blocks_ - BlockChunkStart(k)) * kBlockSize;
    std::fill(data, data + kBlockSize, 0);
  }
}

RefList RefPool::Spill(uint32_t n) {
  if (n == 0) n = kBlockSize;
  for (;;) {
    if (spill_chunk_ < spill_chunks_.size()) {
      const Chunk& c = chunks_[spill_chunks_[spill_chunk_]];
      if (c.size - spill_used_ >= n) {
        RefList list;
        list.chunk = spill_chunks_[spill_chunk_];
        list.offset = spill_used_;
        list.cap = n;
        spill_used_ += n;
        return list;
      }
      // The rest of this chunk lies idle until Reset.
      chunks_[spill_chunks_[spill_chunk_]].used = spill_used_;
      ++spill_chunk_;
      spill_used_ = 0;
      continue;
    }
    const uint32_t room = spill_chunks_.size() < std::bit_width(kMaxSpillRefs / kFirstSpillRefs)
                              ? kFirstSpillRefs << spill_chunks_.size()
                              : kMaxSpillRefs;
    spill_chunks_.push_back(NewChunk(std::max(n, room)));
  }
}

RefList RefPool::NewList(std::span<const Ref> refs) {
  if (refs.size() > UINT32_MAX / 2) throw std::length_error("ref list too long");
  if (refs.empty()) return RefList{};
  // Chunks never move, so `refs` stays readable while storage is taken.
  RefList list = Spill(static_cast<uint32_t>(std::max<size_t>(refs.size(), kBlockSize)));
  if (!refs.empty()) std::memcpy(Data(list), refs.data(), refs.size() * sizeof(Ref));
  list.len = static_cast<uint32_t>(refs.size());
  return list;
}

RefList RefPool::NewListOfOne(Ref ref) {
  RefList list = Spill(1);
  Data(list)[0] = ref;
  list.len = 1;
  return list;
}

std::unique_ptr<Ref[]> RefPool::Reserve(RefList& list, size_t n) {
  if (n <= list.cap) return nullptr;
  if (n > UINT32_MAX / 2) throw std::length_error("ref list too long");
  const uint32_t cap = static_cast<uint32_t>(std::max<size_t>({n, size_t{list.cap} * 2, kBlockSize * 2}));
  // A list without room (cap 0) names no chunk: chunks_ is read only for
  // one that has storage, as Data does.
  if (list.cap > kMaxSpillRefs && list.offset == 0 && list.cap == chunks_[list.chunk].size) {
    // The list fills a chunk of its own: the chunk takes the larger
    // storage and the old one goes back once the caller has read it.
    Chunk& own = chunks_[list.chunk];
    auto grown = std::make_unique_for_overwrite<Ref[]>(cap);
    std::memcpy(grown.get(), own.data.get(), size_t{list.len} * sizeof(Ref));
    std::unique_ptr<Ref[]> old = std::move(own.data);
    own.data = std::move(grown);
    own.size = cap;
    // Still wholly handed out, as the bump counts it.
    if (spill_chunk_ < spill_chunks_.size() && spill_chunks_[spill_chunk_] == list.chunk) {
      spill_used_ = cap;
    } else {
      own.used = cap;
    }
    list.cap = cap;
    return old;
  }
  RefList moved = Spill(cap);
  if (list.len > 0) std::memcpy(Data(moved), Data(list), list.len * sizeof(Ref));
  moved.len = list.len;
  list = moved;
  return nullptr;
}

void RefPool::AppendSlow(RefList& list, Ref ref) {
  const std::unique_ptr<Ref[]> old = Reserve(list, size_t{list.len} + 1);
  Data(list)[list.len++] = ref;
}

void RefPool::AppendAll(RefList& list, std::span<const Ref> refs) {
  if (refs.empty()) return;
  // The old storage stays readable until the refs are copied, so `refs`
  // (even a view of this very list) remains readable.
  const std::unique_ptr<Ref[]> old = Reserve(list, size_t{list.len} + refs.size());
  std::memmove(Data(list) + list.len, refs.data(), refs.size() * sizeof(Ref));
  list.len += static_cast<uint32_t>(refs.size());
}

void RefPool::RemoveAt(RefList& list, size_t pos) {
  Ref* data = Data(list);
  std::memmove(data + pos, data + pos + 1, (list.len - pos - 1) * sizeof(Ref));
  --list.len;
}

void RefPool::ReplaceAt(RefList& list, size_t pos, std::span<const Ref> refs) {
  const size_t old_len = list.len;
  const size_t new_len = old_len - 1 + refs.size();
  // Build the result in fresh storage when the replacement may alias the
  // list or does not fit; otherwise shift in place.
  const Ref* self = Data(list);
  const bool aliases = !refs.empty() && self != nullptr && refs.data() < self + list.cap &&
                       self < refs.data() + refs.size();
  if (aliases || new_len > list.cap) {
    RefList fresh = Spill(static_cast<uint32_t>(std::max<size_t>({new_len, size_t{list.cap}, kBlockSize})));
    Ref* out = Data(fresh);
    std::memcpy(out, self, pos * sizeof(Ref));
    if (!refs.empty()) std::memcpy(out + pos, refs.data(), refs.size() * sizeof(Ref));
    std::memcpy(out + pos + refs.size(), self + pos + 1, (old_len - pos - 1) * sizeof(Ref));
    fresh.len = static_cast<uint32_t>(new_len);
    list = fresh;
    return;
  }
  Ref* data = Data(list);
  std::memmove(data + pos + refs.size(), data + pos + 1, (old_len - pos - 1) * sizeof(Ref));
  if (!refs.empty()) std::memcpy(data + pos, refs.data(), refs.size() * sizeof(Ref));
  list.len = static_cast<uint32_t>(new_len);
}

size_t RefPool::RetainedBytes() const {
  size_t bytes = chunks_.capacity() * sizeof(Chunk) +
                 (block_chunks_.capacity() + spill_chunks_.capacity()) * sizeof(uint32_t);
  for (const Chunk& c : chunks_) bytes += size_t{c.size} * sizeof(Ref);
  return bytes;
}

void RefPool::CopyFrom(const RefPool& source, size_t blocks_used) {
  if (&source == this) return;
  // The chunks in use: the block chunks of the blocks handed out and the
  // spill chunks up to the one being bumped into.
  const size_t blocks = std::min(blocks_used, source.stored_blocks_);
  size_t block_chunks = 0;
  while (block_chunks < source.block_chunks_.size() && BlockChunkStart(static_cast<unsigned>(block_chunks)) < blocks) {
    ++block_chunks;
  }
  const size_t spill_chunks = std::min(source.spill_chunk_ + 1, source.spill_chunks_.size());

  if (chunks_.size() < source.chunks_.size()) chunks_.resize(source.chunks_.size());
  const auto take = [&](uint32_t chunk) {
    const uint32_t size = source.chunks_[chunk].size;
    if (chunks_[chunk].size >= size) return;
    chunks_[chunk].data = std::make_unique_for_overwrite<Ref[]>(size);
    chunks_[chunk].size = size;
  };
  block_chunks_.assign(source.block_chunks_.begin(), source.block_chunks_.begin() + block_chunks);
  spill_chunks_.assign(source.spill_chunks_.begin(), source.spill_chunks_.begin() + spill_chunks);
  for (uint32_t chunk : block_chunks_) take(chunk);
  for (uint32_t chunk : spill_chunks_) take(chunk);
  // Chunks with storage that the copy does not use are bumped into after
  // the copy's spill chunks.
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].size == 0) continue;
    const auto in = [&](const std::vector<uint32_t>& list) {
      return std::find(list.begin(), list.end(), static_cast<uint32_t>(i)) != list.end();
    };
    if (!in(block_chunks_) && !in(spill_chunks_)) spill_chunks_.push_back(static_cast<uint32_t>(i));
  }
  num_blocks_ = source.num_blocks_;
  stored_blocks_ = std::min(source.stored_blocks_, BlockChunkStart(static_cast<unsigned>(block_chunks)));
  spill_chunk_ = source.spill_chunk_;
  spill_used_ = source.spill_used_;

  const auto copy = [&](uint32_t chunk, size_t n) {
    if (n > 0) std::memcpy(chunks_[chunk].data.get(), source.chunks_[chunk].data.get(), n * sizeof(Ref));
  };
  for (unsigned k = 0; k < block_chunks; ++k) {
    copy(block_chunks_[k], std::min(BlockChunkBlocks(k), blocks - BlockChunkStart(k)) * kBlockSize);
  }
  for (size_t j = 0; j < spill_chunks; ++j) {
    const uint32_t used = j < source.spill_chunk_ ? source.chunks_[spill_chunks_[j]].used : spill_used_;
    chunks_[spill_chunks_[j]].used = used;
    copy(spill_chunks_[j], used);
  }
}

void RefPool::Reset() {
  spill_chunk_ = 0;
  spill_used_ = 0;
}

}  // namespace quorb::pkg::ast
