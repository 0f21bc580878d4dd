// A map from text keys to values for the analysis outputs, built to be
// filled once per request and reused.
//
// Entries are kept flat in insertion order with an open-addressing index by
// key hash. Keys are views of the map's own `TextStore`, where values that
// view texts keep theirs too (`Keep`). `clear` keeps every entry's storage
// and the store's blocks, so a map that is cleared and filled again with
// keys of similar length allocates nothing. `Reusable` says whether the
// storage kept is small enough to keep idle in a pool.
//
// Iteration (`begin`/`end`, range for) is in ascending byte order of the
// keys, as with `std::map`; the first iteration after a change puts the
// keys in order, under a lock that all maps share, so any number of threads
// may iterate a map that nobody changes. Lookups and `Entry(i)` (insertion
// order) never need the order, and a map that is only looked up never pays
// for it.
//
// A map may instead read as another map that does not change (`View`):
// the map one output measured, read by the outputs of many requests,
// without copying its entries into each. A view is read-only; the first
// write through `Slot`, `Place` or `Reserve` copies the entries in first.
//
// Keys are hashed with `TextHash`, which can continue a path's hash: a
// caller that builds keys part by part ("query" + ".me" + ".id") hashes
// only the new part and looks up with the hash it kept.
// The seed is chosen per process, so key texts chosen by callers cannot be
// made to collide on purpose.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_TEXT_MAP_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_TEXT_MAP_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb::gql::query::query_analyzer {

// A hash of texts read as paths: the parts between dots, each hashed a
// word at a time from what the parts before it left, from a per-process
// seed. So a path's hash followed by "." and a name (`Then`) equals the
// hash of the joined text, and a walk that builds paths part by part
// hashes each part once.
struct TextHash {
  static uint64_t Start() {
    static const uint64_t seed = NewSeed();
    return seed;
  }
  // The hash of a path's text, "." and `name` (which holds no "."), from
  // the path's hash.
  static uint64_t Then(uint64_t path, std::string_view name) { return Part(path, name); }
  static uint64_t Of(std::string_view text) {
    uint64_t h = Start();
    for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.')) {
      h = Part(h, text.substr(0, dot));
      text.remove_prefix(dot + 1);
    }
    return Part(h, text);
  }

 private:
  static uint64_t Part(uint64_t h, std::string_view part) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    const char* p = part.data();
    size_t n = part.size();
    h = (h ^ n) * kMul;
    uint64_t w = 0;
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    // The last one to eight bytes, read as two words that overlap where
    // fewer than eight are left (the length, hashed above, tells them apart).
    if (n >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w = (static_cast<uint64_t>(b) << 32) | a;
    } else if (n > 0) {
      w = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    h = (h ^ w) * kMul;
    return h ^ (h >> 29);
  }
  static uint64_t NewSeed();
};

// Copies `n` bytes from `from` to `to` (which do not overlap). Names and
// most paths are short: up to 32 bytes are moved as words that overlap
// where fewer are left, without a call to the library's copy, which costs
// more than the move itself at these sizes.
inline void CopyText(char* to, const char* from, size_t n) {
  const auto move = [&](size_t at, auto word) {
    std::memcpy(&word, from + at, sizeof word);
    std::memcpy(to + at, &word, sizeof word);
  };
  struct Bytes16 {
    unsigned char b[16];
  };
  if (n >= 16) {
    if (n > 32) {
      std::memcpy(to, from, n);
      return;
    }
    move(0, Bytes16{});
    move(n - 16, Bytes16{});
  } else if (n >= 8) {
    move(0, uint64_t{});
    move(n - 8, uint64_t{});
  } else if (n >= 4) {
    move(0, uint32_t{});
    move(n - 4, uint32_t{});
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Texts copied into blocks that never move: a text kept stays where it is
// until `Clear`, which keeps the blocks for the texts kept after it.
class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  // Texts kept move with the blocks: their views stay valid.
  TextStore(TextStore&& o) noexcept { swap(o); }
  TextStore& operator=(TextStore&& o) noexcept {
    TextStore moved(std::move(o));
    swap(moved);
    return *this;
  }

  // A copy of `text` in the store (which `text` may view).
  std::string_view Keep(std::string_view text) {
    const size_t n = text.size();
    if (n == 0) return {};
    if (n > static_cast<size_t>(end_ - next_)) [[unlikely]] NextBlock(n);
    char* at = next_;
    CopyText(at, text.data(), n);
    next_ += n;
    return std::string_view(at, n);
  }
  // Room for `n` bytes in one block, for the caller to fill with texts it
  // keeps views of (valid as `Keep`'s).
  char* Take(size_t n) {
    if (n > static_cast<size_t>(end_ - next_)) [[unlikely]] NextBlock(n);
    char* at = next_;
    next_ += n;
    return at;
  }
  // A first block with room for `n` bytes when the store has none yet, so
  // that a store about to keep that much starts with one block instead of
  // doubling up to it. Only ever adds room.
  void Reserve(size_t n) {
    if (blocks_.empty() && n > kFirstBlock) NextBlock(n);
  }
  // Forgets every text kept, keeping the blocks.
  void Clear() {
    block_ = 0;
    next_ = blocks_.empty() ? nullptr : blocks_[0].bytes.get();
    end_ = blocks_.empty() ? nullptr : next_ + blocks_[0].size;
  }
  size_t RetainedBytes() const {
    size_t n = blocks_.capacity() * sizeof(Block);
    for (const Block& b : blocks_) n += b.size;
    return n;
  }
  void swap(TextStore& o) noexcept {
    blocks_.swap(o.blocks_);
    std::swap(block_, o.block_);
    std::swap(next_, o.next_);
    std::swap(end_, o.end_);
  }

  // A copy of `head`, "." and `tail`, one text (`head` may view the store).
  std::string_view KeepJoined(std::string_view head, std::string_view tail) {
    const size_t n = head.size() + 1 + tail.size();
    if (n > static_cast<size_t>(end_ - next_)) [[unlikely]] NextBlock(n);
    char* at = next_;
    CopyText(at, head.data(), head.size());
    at[head.size()] = '.';
    CopyText(at + head.size() + 1, tail.data(), tail.size());
    next_ += n;
    return std::string_view(at, n);
  }

 private:
  static constexpr size_t kFirstBlock = 1024;
  static constexpr size_t kLargestBlock = 64 * 1024;
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  // Moves on to a block with room for `n` bytes: the next kept one that has
  // it, or a new one. Out of line, so that `Keep` is inlined where it is
  // called.
  [[gnu::noinline]] void NextBlock(size_t n) {
    size_t b = next_ == nullptr ? 0 : block_ + 1;
    while (b < blocks_.size() && blocks_[b].size < n) ++b;
    if (b == blocks_.size()) {
      const size_t grown = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
      blocks_.push_back(Block{nullptr, std::max(n, grown)});
      blocks_.back().bytes = std::make_unique_for_overwrite<char[]>(blocks_.back().size);
    }
    block_ = b;
    next_ = blocks_[b].bytes.get();
    end_ = next_ + blocks_[b].size;
  }

  std::vector<Block> blocks_;
  size_t block_ = 0;  // the block `next_` is in
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// A list of texts whose cleared items keep their buffers.
class TextList {
 public:
  TextList() = default;
  TextList(const TextList& o) : items_(o.items_.begin(), o.items_.begin() + static_cast<ptrdiff_t>(o.size_)), size_(o.size_) {}
  TextList& operator=(const TextList& o) {
    if (this != &o) {
      clear();
      for (const std::string& s : o) push_back(s);
    }
    return *this;
  }
  TextList(TextList&&) noexcept = default;
  TextList& operator=(TextList&&) noexcept = default;

  void push_back(std::string_view text) {
    if (size_ == items_.size()) items_.emplace_back();
    items_[size_++].assign(text);
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& operator[](size_t i) const { return items_[i]; }
  const std::string* begin() const { return items_.data(); }
  const std::string* end() const { return items_.data() + size_; }
  void clear() { size_ = 0; }
  size_t RetainedBytes() const {
    size_t n = items_.capacity() * sizeof(std::string);
    for (const std::string& s : items_) n += s.capacity() + 1;
    return n;
  }
  friend bool operator==(const TextList& a, const TextList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  std::vector<std::string> items_;  // the first size_ are the list; the rest keep their buffers
  size_t size_ = 0;
};

namespace internal {

inline void ResetValue(int32_t& v) { v = 0; }
inline void ResetValue(TextList& v) { v.clear(); }
inline size_t ValueBytes(const int32_t&) { return 0; }
inline size_t ValueBytes(const TextList& v) { return v.RetainedBytes(); }
inline void KeepTexts(int32_t&, TextStore&) {}
inline void KeepTexts(TextList&, TextStore&) {}

}  // namespace internal

// `V` needs `ResetValue(V&)` (to the value of a new key, keeping buffers),
// `ValueBytes(const V&)` (heap bytes it keeps outside the store) and
// `KeepTexts(V&, TextStore&)` (the texts it views kept again in another
// map's store, for copies), found by argument lookup or in `internal`.
template <class V>
class TextMap {
 public:
  using key_type = std::string_view;
  using mapped_type = V;
  using value_type = std::pair<std::string_view, V>;

  // Storage kept by a cleared map that is still worth keeping idle.
  static constexpr size_t kReusableEntries = 4096;
  static constexpr size_t kReusableBytes = 256 * 1024;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return direct_ != nullptr ? *direct_ : map_->entries_[map_->order_[pos_]].kv; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++pos_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++pos_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.pos_ == b.pos_ && a.direct_ == b.direct_;
    }

   private:
    friend class TextMap;
    const_iterator(const TextMap* map, size_t pos, const value_type* direct = nullptr)
        : map_(map), pos_(pos), direct_(direct) {}
    const TextMap* map_ = nullptr;
    size_t pos_ = 0;
    const value_type* direct_ = nullptr;  // set by `find`
  };
  using iterator = const_iterator;

  TextMap() = default;
  // A copy of a view is a view of the same map.
  TextMap(const TextMap& o) {
    if (o.source_ != nullptr) {
      View(*o.source_, o.holder_);
    } else {
      CopyEntries(o);
    }
  }
  TextMap& operator=(const TextMap& o) {
    if (this != &o) {
      clear();
      if (o.source_ != nullptr) {
        View(*o.source_, o.holder_);
      } else {
        CopyEntries(o);
      }
    }
    return *this;
  }
  TextMap(TextMap&& o) noexcept { swap(o); }
  TextMap& operator=(TextMap&& o) noexcept {
    if (this != &o) {
      TextMap moved(std::move(o));
      swap(moved);
    }
    return *this;
  }

  size_t size() const { return Read().size_; }
  bool empty() const { return Read().size_ == 0; }

  // From now on reads as `source` (a view of a view reads as what that
  // one views), whose entries are not copied: `holder` keeps `source`
  // alive, and nothing may change `source` while any view of it reads it
  // (outputs shared by several requests, for instance, are read-only).
  // The map's own entries are cleared, their storage kept for when it is
  // written again.
  void View(const TextMap& source, std::shared_ptr<const void> holder) {
    const TextMap& read = source.Read();
    if (&read == this) return;
    std::shared_ptr<const void> keep = source.source_ != nullptr ? source.holder_ : std::move(holder);
    clear();
    holder_ = std::move(keep);
    source_ = &read;
    size_ = kViewing;
  }
  // Whether the map reads as another (`View`).
  bool Viewing() const { return source_ != nullptr; }

  // Empties the map, keeping its storage (a view reads as itself again,
  // empty). Texts kept in its store are forgotten with the keys.
  void clear() {
    store_.Clear();
    ++changes_;
    if (source_ != nullptr) [[unlikely]] {
      source_ = nullptr;
      holder_.reset();
      size_ = 0;
      return;  // the entries were cleared when the view began
    }
    if (size_ == 0) return;
    std::fill(index_.begin(), index_.end(), 0u);
    size_ = 0;
    order_.clear();
    sorted_.store(true, std::memory_order_relaxed);
  }

  // Room for `entries` keys, and `text_bytes` of keys and kept texts in a
  // store that has none yet, so that a map filled about that much grows
  // each part once instead of at every doubling. Only ever adds room; what
  // the map holds and its order do not depend on it.
  void Reserve(size_t entries, size_t text_bytes) {
    if (source_ != nullptr) [[unlikely]] Detach();
    if (entries > entries_.capacity()) entries_.reserve(entries);
    size_t cap = index_.empty() ? 16 : index_.size();
    while (entries * 4 > cap * 3) cap *= 2;  // Slot's load rule
    if (cap > index_.size()) Rehash(cap);
    store_.Reserve(text_bytes);
  }

  // A copy of `text` kept with the map's keys, for values that view texts:
  // valid until the map is cleared or destroyed (moves keep it valid).
  std::string_view Keep(std::string_view text) {
    if (source_ != nullptr) [[unlikely]] Detach();
    return store_.Keep(text);
  }

  // The value of `key` (with `hash`, its `TextHash`), made as a new key's
  // value when absent; true when it was made.
  std::pair<V&, bool> Slot(std::string_view key, uint64_t hash) {
    const auto [i, made] = Place(key, hash);
    return {entries_[i].kv.second, made};
  }
  // As `Slot`, giving the entry's insertion index (see `Entry`).
  std::pair<size_t, bool> Place(std::string_view key, uint64_t hash) {
    ++changes_;  // the value may be written through `Slot`'s reference
    if ((size_ + 1) * 4 > index_.size() * 3) Grow();  // a view's count always takes this way
    size_t i = Home(hash);
    for (; index_[i] != 0; i = (i + 1) & mask_) {
      const size_t at = index_[i] - 1;
      const Item& e = entries_[at];
      if (e.hash == hash && e.kv.first == key) return {at, false};
    }
    return {Append(i, store_.Keep(key), hash), true};
  }
  // As `Place` for the key `head` "." `tail` (`tail` holds no "."; `hash`
  // is the joined text's), which is put together only when it is new.
  std::pair<size_t, bool> PlaceJoined(std::string_view head, std::string_view tail, uint64_t hash) {
    ++changes_;
    if ((size_ + 1) * 4 > index_.size() * 3) Grow();
    const size_t n = head.size() + 1 + tail.size();
    size_t i = Home(hash);
    for (; index_[i] != 0; i = (i + 1) & mask_) {
      const size_t at = index_[i] - 1;
      const Item& e = entries_[at];
      if (e.hash == hash && e.kv.first.size() == n && e.kv.first[head.size()] == '.' &&
          std::memcmp(e.kv.first.data(), head.data(), head.size()) == 0 &&
          std::memcmp(e.kv.first.data() + head.size() + 1, tail.data(), tail.size()) == 0) {
        return {at, false};
      }
    }
    return {Append(i, store_.KeepJoined(head, tail), hash), true};
  }
  V& operator[](std::string_view key) { return Slot(key, TextHash::Of(key)).first; }

  // The insertion index of `key` (with `hash`, its `TextHash`), or -1.
  ptrdiff_t IndexOf(std::string_view key, uint64_t hash) const {
    const TextMap& m = Read();
    if (m.size_ == 0) return -1;
    for (size_t i = m.Home(hash); m.index_[i] != 0; i = (i + 1) & m.mask_) {
      const Item& e = m.entries_[m.index_[i] - 1];
      if (e.hash == hash && e.kv.first == key) return static_cast<ptrdiff_t>(m.index_[i] - 1);
    }
    return -1;
  }
  // The entry inserted `i`-th (0 <= i < size()), and its key's hash.
  const value_type& Entry(size_t i) const { return Read().entries_[i].kv; }
  uint64_t HashAt(size_t i) const { return Read().entries_[i].hash; }
  // Its value, to write (as through `Slot`); not of a view: `i` is an
  // index `Place` or `Slot` gave since the map last became a view.
  V& ValueAt(size_t i) {
    assert(source_ == nullptr);
    ++changes_;
    return entries_[i].kv.second;
  }

  const V* Find(std::string_view key) const {
    const ptrdiff_t i = IndexOf(key, TextHash::Of(key));
    return i < 0 ? nullptr : &Read().entries_[static_cast<size_t>(i)].kv.second;
  }
  const V& at(std::string_view key) const {
    const V* v = Find(key);
    if (v == nullptr) throw std::out_of_range("TextMap::at: no such key");
    return *v;
  }
  size_t count(std::string_view key) const { return Find(key) != nullptr ? 1 : 0; }
  bool contains(std::string_view key) const { return Find(key) != nullptr; }

  // In ascending key order; an iterator found by `find` may be compared
  // with `end()` and read, not advanced.
  const_iterator begin() const {
    const TextMap& m = Read();
    m.Sort();
    return const_iterator(&m, 0);
  }
  const_iterator end() const {
    const TextMap& m = Read();
    return const_iterator(&m, m.size_);
  }
  const_iterator find(std::string_view key) const {
    const ptrdiff_t i = IndexOf(key, TextHash::Of(key));
    if (i < 0) return end();
    const TextMap& m = Read();
    return const_iterator(&m, m.size_, &m.entries_[static_cast<size_t>(i)].kv);
  }

  // Heap bytes the map keeps, cleared entries' buffers included (a view's
  // own, not those of the map it reads).
  size_t RetainedBytes() const {
    size_t bytes = entries_.capacity() * sizeof(Item) + index_.capacity() * sizeof(uint32_t) +
                   order_.capacity() * sizeof(uint32_t) + store_.RetainedBytes();
    using internal::ValueBytes;
    for (const Item& e : entries_) bytes += ValueBytes(e.kv.second);
    return bytes;
  }

  // A number that changes whenever the map may have changed (every
  // `clear`, `Slot` and `operator[]`), for what is worked out from the
  // map's entries and kept beside it.
  uint64_t Changes() const { return changes_; }

  // Whether the storage kept is small enough to keep idle.
  bool Reusable() const { return entries_.size() <= kReusableEntries && RetainedBytes() <= kReusableBytes; }

  // Puts the keys in order now, as the first iteration after a change
  // would.
  void Sort() const {
    const TextMap& m = Read();
    if (m.sorted_.load(std::memory_order_acquire)) return;
    m.SortLocked();
  }

  void swap(TextMap& o) noexcept {
    std::swap(source_, o.source_);
    holder_.swap(o.holder_);
    store_.swap(o.store_);
    entries_.swap(o.entries_);
    index_.swap(o.index_);
    order_.swap(o.order_);
    std::swap(size_, o.size_);
    std::swap(mask_, o.mask_);
    std::swap(shift_, o.shift_);
    // Both maps changed: each count moves past where either was.
    changes_ = o.changes_ = std::max(changes_, o.changes_) + 1;
    const bool sorted = sorted_.load(std::memory_order_relaxed);
    sorted_.store(o.sorted_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.sorted_.store(sorted, std::memory_order_relaxed);
  }

 private:
  struct Item {
    value_type kv;
    uint64_t hash = 0;
  };

  // A view's own count: large enough that the first insertion takes the
  // way out of line (`Grow`), which copies the entries in first.
  static constexpr size_t kViewing = SIZE_MAX / 8;

  // The map that reads are answered from.
  const TextMap& Read() const { return source_ != nullptr ? *source_ : *this; }

  // A view from now on holds a copy of the entries it read.
  [[gnu::noinline]] void Detach() {
    const TextMap& source = *source_;
    const std::shared_ptr<const void> holder = std::move(holder_);
    source_ = nullptr;
    size_ = 0;
    ++changes_;
    CopyEntries(source);
  }

  size_t Home(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_); }

  // Adds an entry for the kept text `key` (with `hash`) at the free index
  // slot `i` and returns its insertion index.
  size_t Append(size_t i, std::string_view key, uint64_t hash) {
    if (size_ == entries_.size()) entries_.emplace_back();
    Item& e = entries_[size_];
    e.kv.first = key;
    e.hash = hash;
    using internal::ResetValue;
    ResetValue(e.kv.second);
    index_[i] = static_cast<uint32_t>(++size_);
    sorted_.store(false, std::memory_order_relaxed);
    return size_ - 1;
  }

  [[gnu::noinline]] void SortLocked() const {
    static std::mutex mu;  // rarely taken: only by the first iteration after a change
    const std::lock_guard lock(mu);
    if (sorted_.load(std::memory_order_relaxed)) return;
    order_.resize(size_);
    for (size_t i = 0; i < size_; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(),
              [this](uint32_t a, uint32_t b) { return entries_[a].kv.first < entries_[b].kv.first; });
    sorted_.store(true, std::memory_order_release);
  }

  void CopyEntries(const TextMap& o) {
    using internal::KeepTexts;
    if (size_ == 0 && o.size_ > 0) {
      // Into an empty map: the same entries in the same insertion order,
      // so the same index; only the texts are kept anew. The key order
      // comes along where it is made.
      if (entries_.size() < o.size_) entries_.resize(o.size_);
      // The keys go into one stretch of the store, taken at once.
      size_t key_bytes = 0;
      for (size_t i = 0; i < o.size_; ++i) key_bytes += o.entries_[i].kv.first.size();
      char* at = store_.Take(key_bytes);
      for (size_t i = 0; i < o.size_; ++i) {
        const Item& from = o.entries_[i];
        Item& e = entries_[i];
        const size_t n = from.kv.first.size();
        if (n == 0) {
          e.kv.first = {};
        } else {
          CopyText(at, from.kv.first.data(), n);
          e.kv.first = std::string_view(at, n);
          at += n;
        }
        e.hash = from.hash;
        e.kv.second = from.kv.second;
        KeepTexts(e.kv.second, store_);
      }
      size_ = o.size_;
      // The index its insertions would have grown to: the original's
      // where it is that size (room it was given ahead is not copied).
      size_t cap = 16;
      while (size_ * 4 > cap * 3) cap *= 2;  // Slot's load rule
      if (o.index_.size() == cap) {
        index_.assign(o.index_.begin(), o.index_.end());
        mask_ = o.mask_;
        shift_ = o.shift_;
      } else {
        Rehash(cap);
      }
      ++changes_;
      if (o.sorted_.load(std::memory_order_acquire)) {
        order_.assign(o.order_.begin(), o.order_.end());
        sorted_.store(true, std::memory_order_relaxed);
      } else {
        sorted_.store(false, std::memory_order_relaxed);
      }
      return;
    }
    for (size_t i = 0; i < o.size_; ++i) {
      V& value = Slot(o.entries_[i].kv.first, o.entries_[i].hash).first;
      value = o.entries_[i].kv.second;
      KeepTexts(value, store_);
    }
  }

  void Grow() {
    if (source_ != nullptr) [[unlikely]] {
      Detach();
      if ((size_ + 1) * 4 <= index_.size() * 3) return;
    }
    Rehash(index_.empty() ? 16 : index_.size() * 2);
  }

  void Rehash(size_t cap) {
    index_.assign(cap, 0u);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
    for (size_t n = 0; n < size_; ++n) {
      size_t i = Home(entries_[n].hash);
      while (index_[i] != 0) i = (i + 1) & mask_;
      index_[i] = static_cast<uint32_t>(n + 1);
    }
  }

  TextStore store_;              // the keys' bytes and the texts values view
  std::vector<Item> entries_;    // the first size_ are the map, in insertion order
  std::vector<uint32_t> index_;   // 0: empty; else an entry's insertion index + 1
  mutable std::vector<uint32_t> order_;  // insertion indexes in key order, once sorted
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  uint64_t changes_ = 0;
  mutable std::atomic<bool> sorted_{true};  // order_ holds the key order
  const TextMap* source_ = nullptr;          // the map a view reads as
  std::shared_ptr<const void> holder_;       // keeps source_ alive
};

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_TEXT_MAP_H_
