// A process-wide pool of growable byte buffers, so that code which assembles
// short byte texts again and again reuses buffers instead of allocating.
#ifndef QUORB_PKG_POOL_BYTES_BUFFER_H_
#define QUORB_PKG_POOL_BYTES_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::pkg::pool {

// A growable byte buffer with a write end and a read position.
class Buffer {
 public:
  Buffer() = default;

  void Write(std::string_view bytes) { data_.append(bytes); }
  void WriteByte(char c) { data_.push_back(c); }
  // The unread bytes; valid until the next write or Reset.
  std::string_view Bytes() const { return std::string_view(data_).substr(read_); }
  size_t Len() const { return data_.size() - read_; }
  size_t Cap() const { return data_.capacity(); }
  // Marks up to `n` bytes as read.
  void Skip(size_t n) { read_ += std::min(n, Len()); }
  // Length 0 and read position 0; the storage is kept.
  void Reset() {
    data_.clear();
    read_ = 0;
  }
  void Reserve(size_t n) { data_.reserve(n); }

 private:
  std::string data_;
  size_t read_ = 0;
};

// The pool. Get and Put may be called from any number of threads at once; a
// buffer is used by one thread between Get and Put. The pool keeps a bounded
// number of free buffers and drops any handed back beyond that.
class BytesBufferPool {
 public:
  // A free buffer, or a new one of length 0 with room for 1024 bytes.
  std::unique_ptr<Buffer> Get();
  // Empties the buffer (keeping its storage) and hands it back.
  void Put(std::unique_ptr<Buffer> buf);

 private:
  static constexpr size_t kMaxFree = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

// The process-wide pool.
BytesBufferPool& BytesBuffer();

}  // namespace quorb::pkg::pool

#endif  // QUORB_PKG_POOL_BYTES_BUFFER_H_
