// The array type of a document's records (document.h): a std::vector-like
// sequence of trivially copyable records that grows without copying them
// once it is large.
//
// Why not std::vector. A document's arrays grow one record at a time while
// a text is parsed, to sizes that follow the text: tens of megabytes for a
// text of a few megabytes. A vector grows by allocating twice its room,
// copying the records over and freeing the old block, so while it grows the
// old and the new block are both held (three times the old room) and every
// record is written again at each doubling; a new block above malloc's mmap
// threshold is memory the process has not touched before, a page fault a
// page. And glibc's malloc, once such a block is freed, raises its mmap
// threshold to the block's size for the whole host process
// (libs/base/mapped_allocator.h tells the story).
//
// Here an array's block comes from operator new while it is smaller than
// MapFromBytes() (32 MiB), growing as a vector does; from that size on it
// is a mapping of its own that grows by an eighth with mremap, which moves
// the pages rather than their bytes: no copy, no second block while it
// grows, and only the pages written are ever resident. A growing array
// whose doubled block would reach that size moves into a mapping of an
// eighth more than it holds (so from half the size on): the move is its
// last copy, and the old block and the new one together hold about twice
// its records rather than three times. A mapped block goes
// back to the system when the array is freed. Why not map smaller blocks:
// 32 MiB is the most that glibc raises its mmap threshold to, and below it,
// once a block of a size has been freed, malloc serves blocks of that size
// again and again from memory it has touched before, while a mapping is new
// memory every time (and unmapping has its cost too): mapped from 1 MiB on,
// the arrays of a 100 KB query (a few reach a megabyte) made it take 2.5
// times as long in the growth benchmark, and a 1 MB query twice as long.
// Above 32 MiB malloc maps every block afresh as well, so there a mapping
// of our own costs nothing more and grows without the copy. Programs that count heap bytes see mapped blocks through
// libs::base::SetMappedObserver. Builds with AddressSanitizer take every
// block from operator new, so that reads past a block stay visible to it.
//
// Operations are those of std::vector that documents and their callers use,
// with its meaning: iterators are pointers and, as with a vector, any
// operation that may grow the array ends references and iterators into it.
// Appending one of the array's own records is safe. Unlike a vector, a new
// record of `emplace_back(args...)` is made before the array grows and then
// copied into place.
//
// Thread safety: as a std::vector.
#ifndef QUORB_PKG_AST_RECORD_ARRAY_H_
#define QUORB_PKG_AST_RECORD_ARRAY_H_

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "libs/base/mapped_allocator.h"

// 1 where large blocks are mappings, 0 in builds with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define QUORB_RECORD_ARRAY_MAPS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORB_RECORD_ARRAY_MAPS 0
#endif
#endif
#ifndef QUORB_RECORD_ARRAY_MAPS
#define QUORB_RECORD_ARRAY_MAPS 1
#endif

namespace quorb::pkg::ast {

namespace record_array_internal {

inline constexpr bool kMapLargeBlocks = QUORB_RECORD_ARRAY_MAPS != 0;

// The size from which blocks are mappings (RecordArray::MapFromBytes).
inline std::atomic<size_t> map_from_bytes{kMapLargeBlocks ? size_t{32} << 20 : std::numeric_limits<size_t>::max()};

inline constexpr size_t kPageBytes = 4096;

inline size_t RoundToPages(size_t bytes) { return (bytes + kPageBytes - 1) & ~(kPageBytes - 1); }

// A new mapping of `bytes` (a multiple of the page size).
inline void* Map(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  libs::base::ReportMapped(static_cast<ptrdiff_t>(bytes));
  return p;
}

// The mapping `p` of `bytes` made `to_bytes` long, moved where needed.
inline void* Remap(void* p, size_t bytes, size_t to_bytes) {
  void* q = mremap(p, bytes, to_bytes, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  libs::base::ReportMapped(static_cast<ptrdiff_t>(to_bytes) - static_cast<ptrdiff_t>(bytes));
  return q;
}

inline void Unmap(void* p, size_t bytes) noexcept {
  munmap(p, bytes);
  libs::base::ReportMapped(-static_cast<ptrdiff_t>(bytes));
}

// The text a parse on this thread is reading, while one runs (ReadingText):
// the lexer's read offset and the text's length. Null position: none.
struct ReadProgress {
  const int64_t* position = nullptr;
  int64_t length = 0;
};
inline thread_local ReadProgress read_progress;

// Arrays of this many bytes and more that grow while a text is read take
// their new room from the read's progress (RecordArray::Grow).
inline constexpr size_t kProjectFromBytes = size_t{1} << 20;

}  // namespace record_array_internal

// While it lives, arrays that grow on this thread size their new room by
// the records per byte of `*position` bytes of a text of `length` bytes
// read so far: the text is read front to back, so a parse's arrays end
// about as large as their records so far times the text's length over the
// bytes read. `position` must stay valid while it lives.
class ReadingText {
 public:
  ReadingText(const int64_t* position, int64_t length) noexcept
      : saved_(std::exchange(record_array_internal::read_progress, {position, length})) {}
  ~ReadingText() { record_array_internal::read_progress = saved_; }
  ReadingText(const ReadingText&) = delete;
  ReadingText& operator=(const ReadingText&) = delete;

 private:
  record_array_internal::ReadProgress saved_;
};

template <class T>
class RecordArray {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "operator new would not align T");

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  // Blocks of this many bytes and more are mappings of their own (never,
  // where blocks are not mapped: the largest size_t).
  static size_t MapFromBytes() noexcept {
    return record_array_internal::map_from_bytes.load(std::memory_order_relaxed);
  }
  // Sets that size for every record array of the program, so that tests
  // reach mapped blocks with small arrays; nothing where blocks are not
  // mapped.
  static void SetMapFromBytes(size_t bytes) noexcept {
    if (record_array_internal::kMapLargeBlocks) {
      record_array_internal::map_from_bytes.store(bytes, std::memory_order_relaxed);
    }
  }

  RecordArray() noexcept = default;
  ~RecordArray() { Release(); }

  // A copy takes room for the records it holds, as a vector's does.
  RecordArray(const RecordArray& other) { assign(other.begin(), other.end()); }
  RecordArray& operator=(const RecordArray& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  RecordArray(RecordArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  RecordArray& operator=(RecordArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
  }
  void swap(RecordArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_bytes_, other.mapped_bytes_);
  }

  // ---- Access -------------------------------------------------------------

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }
  static constexpr size_t max_size() noexcept { return std::numeric_limits<ptrdiff_t>::max() / sizeof(T); }
  // Whether the block is a mapping of its own (for tests).
  bool mapped() const noexcept { return mapped_bytes_ != 0; }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("RecordArray::at");
    return data_[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("RecordArray::at");
    return data_[i];
  }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  friend bool operator==(const RecordArray& a, const RecordArray& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // ---- Changes ------------------------------------------------------------

  void push_back(const T& record) {
    if (size_ == capacity_) {
      const T copy = record;  // the record may be one of ours
      Grow(1);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = record;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    T record(std::forward<Args>(args)...);
    if (size_ == capacity_) Grow(1);
    T* slot = data_ + size_++;
    *slot = record;
    return *slot;
  }
  void pop_back() noexcept { --size_; }
  // Keeps the room, as a vector does.
  void clear() noexcept { size_ = 0; }

  void reserve(size_t n) {
    if (n > capacity_) Reallocate(n);
  }
  // New records are value-initialized (or copies of `record`).
  void resize(size_t n) { resize(n, T()); }
  void resize(size_t n, const T& record) {
    if (n > size_) {
      const T copy = record;
      if (n > capacity_) Grow(n - size_);
      std::fill(data_ + size_, data_ + n, copy);
    }
    size_ = n;
  }

  // The records of [first, last), which must not be records of this array.
  template <class It>
  void assign(It first, It last) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n > capacity_) {
      // Room for exactly the new records; the old ones need not be kept.
      size_ = 0;
      Reallocate(n);
    }
    std::copy(first, last, data_);
    size_ = n;
  }

  iterator insert(const_iterator pos, const T& record) {
    const auto i = static_cast<size_t>(pos - data_);
    const T copy = record;
    if (size_ == capacity_) Grow(1);
    std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (size_ - i) * sizeof(T));
    data_[i] = copy;
    ++size_;
    return data_ + i;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto i = static_cast<size_t>(first - data_);
    const auto j = static_cast<size_t>(last - data_);
    std::memmove(static_cast<void*>(data_ + i), data_ + j, (size_ - j) * sizeof(T));
    size_ -= j - i;
    return data_ + i;
  }

 private:
  // Room for `extra` more records: a block of operator new grows as a
  // vector's (the size again, or what is needed when that is more), a
  // mapped one by an eighth of its size. Growing a mapping costs no copy,
  // only the moving of its page table entries, so a small step keeps the
  // room that is mapped but never written small at little cost. A block of
  // operator new whose doubled room would be a mapping's size becomes a
  // mapping of an eighth more than it holds instead: the doubled block
  // would be memory the process has not touched before either (malloc maps
  // blocks of that size afresh), and held beside the old one it made the
  // array hold three times its records while it moved; the smaller mapping
  // holds about twice.
  void Grow(size_t extra) {
    if (extra > max_size() - size_) throw std::length_error("RecordArray: too many records");
    if (mapped()) {
      Reallocate(size_ + std::max(size_ / 8, extra), true);
      return;
    }
    const size_t doubled = size_ + std::max(size_, extra);
    const size_t grown = std::min(doubled, Projected(extra));
    if (grown <= max_size() && grown * sizeof(T) >= MapFromBytes()) {
      Reallocate(size_ + std::max(size_ / 8, extra), true);
      return;
    }
    Reallocate(grown);
  }

  // The room a large array needs for the whole text being read on this
  // thread (ReadingText), a sixteenth more, and at least an eighth more
  // than it holds; the largest size_t where no read is in progress or the
  // array is small.
  size_t Projected(size_t extra) const noexcept {
    const record_array_internal::ReadProgress& read = record_array_internal::read_progress;
    if (read.position == nullptr || size_ * sizeof(T) < record_array_internal::kProjectFromBytes) {
      return std::numeric_limits<size_t>::max();
    }
    const int64_t at = *read.position;
    if (at <= 0) return std::numeric_limits<size_t>::max();
    const size_t least = size_ + std::max(size_ / 8, extra);
    // The lexer reads a little ahead of the parse: once it has read the
    // whole text, only the last tokens' records are still to come.
    if (at >= read.length) return least;
    const double whole = static_cast<double>(size_) * static_cast<double>(read.length) / static_cast<double>(at);
    if (whole >= static_cast<double>(max_size())) return std::numeric_limits<size_t>::max();
    const auto projected = static_cast<size_t>(whole + whole / 16) + extra;
    return std::max(projected, least);
  }

  // Makes the room at least `n` records, keeping the records: a mapping
  // when the block is one already or when `n` records take the mapping
  // size, else a block of operator new.
  void Reallocate(size_t n) {
    if (n > max_size()) throw std::length_error("RecordArray: too many records");
    Reallocate(n, mapped() || n * sizeof(T) >= MapFromBytes());
  }

  // The same, the room a mapping when `map` holds (a mapped block grows
  // where it is, with mremap), else a block of operator new (`map` must
  // then be false only for a block that is not mapped).
  void Reallocate(size_t n, bool map) {
    namespace in = record_array_internal;
    if (n > max_size()) throw std::length_error("RecordArray: too many records");
    const size_t bytes = n * sizeof(T);
    if (!map) {
      T* block = static_cast<T*>(::operator new(bytes));
      if (size_ != 0) std::memcpy(static_cast<void*>(block), data_, size_ * sizeof(T));
      Release();
      data_ = block;
      capacity_ = n;
      return;
    }
    const size_t to_bytes = in::RoundToPages(bytes);
    if (mapped()) {
      data_ = static_cast<T*>(in::Remap(data_, mapped_bytes_, to_bytes));
    } else {
      T* block = static_cast<T*>(in::Map(to_bytes));
      if (size_ != 0) std::memcpy(static_cast<void*>(block), data_, size_ * sizeof(T));
      Release();
      data_ = block;
    }
    mapped_bytes_ = to_bytes;
    capacity_ = to_bytes / sizeof(T);
  }

  // Frees the block; the size is left as it is.
  void Release() noexcept {
    if (data_ == nullptr) return;
    if (mapped()) {
      record_array_internal::Unmap(data_, mapped_bytes_);
    } else {
      ::operator delete(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    mapped_bytes_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_bytes_ = 0;  // of the mapping, 0 for a block of operator new
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_RECORD_ARRAY_H_
