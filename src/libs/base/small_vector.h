// A vector that holds its first few elements inside itself.
//
// `SmallVector<T, N>` keeps up to N elements in storage of its own and
// moves them to the heap only when an (N+1)-th arrives; from then on it
// grows as std::vector does (doubling). Lists that are usually short and
// made per request (a request's errors, for one) then cost no allocation
// in the common case.
//
// Elements are contiguous: begin() and end() are pointers, so the vector
// converts to std::span. Any operation that grows the vector invalidates
// pointers into it, as with std::vector. Moving a vector that holds its
// elements inline moves them one by one (the source is left empty); one
// on the heap hands its block over. T must be nothrow move constructible
// (growth moves the elements and cannot undo half a move).
//
// Not safe for concurrent use without a lock, like the standard containers.
#ifndef QUORB_LIBS_BASE_SMALL_VECTOR_H_
#define QUORB_LIBS_BASE_SMALL_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quorb::libs::base {

template <class T, size_t N>
class SmallVector {
  static_assert(N > 0, "a SmallVector holds at least one element inline");
  static_assert(std::is_nothrow_move_constructible_v<T>, "growth moves elements and cannot undo half a move");

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() noexcept = default;
  SmallVector(std::initializer_list<T> items) : SmallVector(items.begin(), items.end()) {}
  template <class It, class = std::enable_if_t<!std::is_integral_v<It>>>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  SmallVector(const SmallVector& other) : SmallVector(other.begin(), other.end()) {}
  SmallVector(SmallVector&& other) noexcept { TakeFrom(other); }
  ~SmallVector() {
    clear();
    FreeHeap();
  }

  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      clear();
      FreeHeap();
      TakeFrom(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }

  // Replaces the contents with [first, last).
  template <class It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_t>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }
  // Whether the elements are in the vector's own storage.
  bool inline_storage() const noexcept { return data_ == Inline(); }

  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // Made before the move, so that an argument that refers to an
      // element of this vector is read while it is still there.
      T value(std::forward<Args>(args)...);
      Grow(capacity_ * 2);
      return *::new (static_cast<void*>(data_ + size_++)) T(std::move(value));
    }
    return *::new (static_cast<void*>(data_ + size_++)) T(std::forward<Args>(args)...);
  }

  void pop_back() noexcept { std::destroy_at(data_ + --size_); }

  // Destroys the elements; the storage stays (a heap block is kept).
  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

  // Room for at least `n` elements.
  void reserve(size_t n) {
    if (n > capacity_) Grow(std::max(n, capacity_ * 2));
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* Inline() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* Inline() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_)); }

  // Moves the elements into a heap block for `n`.
  void Grow(size_t n) {
    T* block = std::allocator<T>().allocate(n);
    std::uninitialized_move(data_, data_ + size_, block);
    std::destroy(data_, data_ + size_);
    FreeHeap();
    data_ = block;
    capacity_ = n;
  }

  void FreeHeap() noexcept {
    if (!inline_storage()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = Inline();
    capacity_ = N;
  }

  // Takes `other`'s elements into this empty, inline vector; leaves
  // `other` empty and inline.
  void TakeFrom(SmallVector& other) noexcept {
    if (other.inline_storage()) {
      std::uninitialized_move(other.data_, other.data_ + other.size_, data_);
      size_ = other.size_;
      other.clear();
      return;
    }
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = other.Inline();
    other.size_ = 0;
    other.capacity_ = N;
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = Inline();
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_SMALL_VECTOR_H_
