/*
 * Checks a new buffer's room, the reuse of a handed back buffer, and eight threads sharing the
 * process-wide pool.
 */
#include "pkg/pool/bytes_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorb::pkg::pool {
namespace {

TEST(BytesBufferTest, NewBufferIsEmptyWithRoom) {
  BytesBufferPool pool;
  auto buf = pool.Get();
  EXPECT_EQ(buf->Len(), 0u);
  EXPECT_GE(buf->Cap(), 1024u);
}

TEST(BytesBufferTest, HandedBackBufferComesBackEmptyKeepingStorage) {
  BytesBufferPool pool;
  auto buf = pool.Get();
  buf->Write(std::string(5000, 'x'));
  // Leaves the read position at 10, which Put must clear along with the data: otherwise Len would
  // be 0 - 10, wrapped to a huge number.
  buf->Skip(10);
  const size_t cap = buf->Cap();
  Buffer* raw = buf.get();
  pool.Put(std::move(buf));
  auto again = pool.Get();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(again->Bytes(), "");
  EXPECT_EQ(again->Cap(), cap);
}

TEST(BytesBufferTest, SharedPoolUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        auto buf = BytesBuffer().Get();
        // A failed ASSERT returns from this thread's lambda only; the other threads run on and are
        // still joined.
        ASSERT_EQ(buf->Len(), 0u);
        buf->Write("[1,2]");
        std::string copy(buf->Bytes());
        ASSERT_EQ(copy, "[1,2]");
        BytesBuffer().Put(std::move(buf));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace quorb::pkg::pool
