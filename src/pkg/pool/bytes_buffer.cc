/*
 * Keeps free buffers in a list under a mutex, handing out the one returned last; a new one is made
 * after the lock is released.
 */
#include "pkg/pool/bytes_buffer.h"

namespace quorb::pkg::pool {

std::unique_ptr<Buffer> BytesBufferPool::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      std::unique_ptr<Buffer> buf = std::move(free_.back());
      free_.pop_back();
      return buf;
    }
  }
  auto buf = std::make_unique<Buffer>();
  buf->Reserve(1024);
  return buf;
}

void BytesBufferPool::Put(std::unique_ptr<Buffer> buf) {
  if (!buf) return;
  // Emptied before locking, so the lock covers the list alone.
  buf->Reset();
  std::lock_guard<std::mutex> lock(mu_);
  // With 64 already free, buf keeps its buffer and frees it on return.
  if (free_.size() < kMaxFree) free_.push_back(std::move(buf));
}

BytesBufferPool& BytesBuffer() {
  // Never destroyed: threads may still hand buffers back during exit.
  static BytesBufferPool* pool = new BytesBufferPool();
  return *pool;
}

}  // namespace quorb::pkg::pool
