// The record's count maps: text keys to numbers, kept flat.
//
// A `FlatTextMap` holds its entries in three runs: the keys' bytes back to
// back in one text, the end of each key in that text, and the values, each
// in the order the entries were added, which is also the order of
// iteration. A record's maps are filled once and then read from start to
// end by the encoders, which write keys and values as runs of their own: a
// flat map is read at memory speed, and a cleared one keeps its storage
// for the next record (spare_records.h), so filling it allocates nothing.
//
// Keys are unique. Adding through `operator[]`, `emplace` and
// `try_emplace` looks the key up first: by a scan while the map is small,
// through a hash index made for larger maps by the first such call (and
// kept up to date from then on). `Append` adds without looking, for a
// caller whose keys are known to be new. Const lookups (`find`, `at`,
// `count`, `contains`) use the index when there is one and scan otherwise:
// they never change the map, so any number of threads may read a map that
// nobody changes.
//
// Equality is that of maps: the same keys with the same values, in any
// order.
//
// `FillInHashOrder` gives a map the order that a
// `std::unordered_map<std::string, V>` sized for its entries would iterate
// them in: the order in which records' maps listed their entries when they
// were such maps, so that the blocks written for a request are the same
// bytes as then.
#ifndef QUORB_QUERYDATA_FLAT_MAP_H_
#define QUORB_QUERYDATA_FLAT_MAP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorb::querydata {

template <class V>
class FlatTextMap {
 public:
  using key_type = std::string_view;
  using mapped_type = V;
  using value_type = std::pair<std::string_view, V>;
  using size_type = size_t;

  // Reads entries by position; an entry is given as a pair by value (its
  // key views the map's text).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FlatTextMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    value_type operator*() const { return {map_->KeyAt(i_), map_->values_[i_]}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

    // The entry's position.
    size_t Index() const { return i_; }

   private:
    friend class FlatTextMap;
    const_iterator(const FlatTextMap* map, size_t i) : map_(map), i_(i) {}
    const FlatTextMap* map_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;

  FlatTextMap() = default;
  FlatTextMap(std::initializer_list<std::pair<std::string_view, V>> entries) {
    for (const auto& [k, v] : entries) emplace(k, v);
  }
  // The entries of a range of pairs (a later duplicate key is dropped, as
  // a map's insert does).
  template <class It>
  FlatTextMap(It first, It last) {
    for (; first != last; ++first) emplace(std::string_view(first->first), static_cast<V>(first->second));
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Empties the map, keeping its storage.
  void clear() {
    text_.clear();
    ends_.clear();
    values_.clear();
    index_.clear();
  }
  // Room for `entries` entries with `key_bytes` bytes of keys in all.
  void reserve(size_t entries, size_t key_bytes) {
    ends_.reserve(entries);
    values_.reserve(entries);
    text_.reserve(key_bytes);
  }

  // Makes the map hold `n` entries whose keys have `key_bytes` bytes in
  // all, the i-th being `entry(i)` (a pair of the key and the value),
  // without looking keys up: the caller knows them to be distinct. Keeps
  // the map's storage.
  template <class Entry>
  void AssignDistinct(size_t n, size_t key_bytes, Entry entry) {
    if (key_bytes > std::numeric_limits<uint32_t>::max()) throw std::length_error("FlatTextMap: keys above 4 GiB");
    index_.clear();
    text_.resize(key_bytes);
    ends_.resize(n);
    values_.resize(n);
    char* const text = text_.data();
    uint32_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto [key, value] = entry(i);
      std::memcpy(text + at, key.data(), key.size());
      at += static_cast<uint32_t>(key.size());
      ends_[i] = at;
      values_[i] = value;
    }
  }

  // Makes the map hold the keys whose bytes lie back to back in `text`,
  // the i-th ending at `ends[i]` (as KeyBytes and KeyEnds give them), the
  // i-th with the value `value(i)`, without looking keys up: the caller
  // knows them to be distinct. Keeps the map's storage.
  template <class Value>
  void AssignRuns(std::string_view text, std::span<const uint32_t> ends, Value value) {
    if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("FlatTextMap: keys above 4 GiB");
    index_.clear();
    text_.assign(text);
    ends_.assign(ends.begin(), ends.end());
    values_.resize(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) values_[i] = value(i);
  }

  // Adds an entry without looking `key` up: the caller knows it is new.
  void Append(std::string_view key, V value) {
    if (key.size() > std::numeric_limits<uint32_t>::max() - text_.size()) {
      throw std::length_error("FlatTextMap: keys above 4 GiB");
    }
    text_.append(key);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
    values_.push_back(value);
    if (!index_.empty()) Indexed(size() - 1);
  }

  // The value of `key` and whether it was added (as 0, or `value`).
  std::pair<V*, bool> try_emplace(std::string_view key, V value = V()) {
    const size_t i = Lookup(key);
    if (i != kAbsent) return {&values_[i], false};
    Append(key, value);
    return {&values_.back(), true};
  }
  std::pair<const_iterator, bool> emplace(std::string_view key, V value) {
    const auto [v, added] = try_emplace(key, value);
    return {const_iterator(this, static_cast<size_t>(v - values_.data())), added};
  }
  V& operator[](std::string_view key) { return *try_emplace(key).first; }

  const_iterator find(std::string_view key) const { return const_iterator(this, Find(key)); }
  size_t count(std::string_view key) const { return Find(key) == size() ? 0 : 1; }
  bool contains(std::string_view key) const { return count(key) == 1; }
  const V& at(std::string_view key) const {
    const size_t i = Find(key);
    if (i == size()) throw std::out_of_range("FlatTextMap::at: no such key");
    return values_[i];
  }

  // Entries by position, in the map's order.
  std::string_view KeyAt(size_t i) const {
    const uint32_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_.data() + start, ends_[i] - start);
  }
  const V& ValueAt(size_t i) const { return values_[i]; }
  V& ValueAt(size_t i) { return values_[i]; }

  // The runs themselves: every key's bytes back to back, each key's end in
  // them, and the values.
  std::string_view KeyBytes() const { return text_; }
  std::span<const uint32_t> KeyEnds() const { return ends_; }
  std::span<const V> Values() const { return values_; }

  // Heap bytes the map keeps.
  size_t RetainedBytes() const {
    const size_t text = text_.capacity() > std::string().capacity() ? text_.capacity() + 1 : 0;
    return text + ends_.capacity() * sizeof(uint32_t) + values_.capacity() * sizeof(V) +
           index_.capacity() * sizeof(uint32_t);
  }

  friend bool operator==(const FlatTextMap& a, const FlatTextMap& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const size_t j = b.Find(a.KeyAt(i));
      if (j == b.size() || !(b.values_[j] == a.values_[i])) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kAbsent = std::numeric_limits<size_t>::max();
  // Maps of up to this many entries are looked up by a scan.
  static constexpr size_t kScanned = 16;

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

  // The position of `key`, or size().
  size_t Find(std::string_view key) const {
    if (index_.empty()) {
      for (size_t i = 0; i < size(); ++i) {
        if (KeyAt(i) == key) return i;
      }
      return size();
    }
    const size_t mask = index_.size() - 1;
    for (size_t slot = Hash(key) & mask; index_[slot] != 0; slot = (slot + 1) & mask) {
      if (KeyAt(index_[slot] - 1) == key) return index_[slot] - 1;
    }
    return size();
  }

  // Find for a caller about to add: makes the index once the map is past
  // kScanned entries.
  size_t Lookup(std::string_view key) {
    if (index_.empty() && size() >= kScanned) Reindex(size() + 1);
    const size_t i = Find(key);
    return i == size() ? kAbsent : i;
  }

  // Makes the index for at least `n` entries (at most half its slots used).
  void Reindex(size_t n) {
    size_t slots = 64;
    while (slots < 2 * n) slots *= 2;
    index_.assign(slots, 0);
    for (size_t i = 0; i < size(); ++i) Place(i);
  }
  // Indexes the entry at `i`, just added; grows the index when needed.
  void Indexed(size_t i) {
    if (2 * size() > index_.size()) {
      Reindex(size());
    } else {
      Place(i);
    }
  }
  void Place(size_t i) {
    const size_t mask = index_.size() - 1;
    size_t slot = Hash(KeyAt(i)) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = static_cast<uint32_t>(i + 1);
  }

  std::string text_;
  std::vector<uint32_t> ends_;
  std::vector<V> values_;
  std::vector<uint32_t> index_;  // empty, or slots of position + 1 (0: free)
};

namespace internal {

// The bucket count of a std::unordered_map<std::string, V> sized with
// reserve(n).
size_t HashOrderBuckets(size_t n);

// The positions 0..n-1 of entries with the hashes `hashes`, given in turn
// to a std::unordered_map sized with reserve(n), in the order it iterates
// them: an entry that opens a bucket goes to the front of the map's list,
// one whose bucket is open goes to the front of that bucket's run. So the
// runs come in the reverse order of their buckets' first entries, and
// each run in the reverse order of its entries. Fills `order`; `scratch`
// is working storage.
void HashOrder(std::span<const size_t> hashes, std::vector<uint32_t>& order, std::vector<uint32_t>& scratch);

// The working lists of FillInHashOrder, the calling thread's.
struct HashOrderLists {
  std::vector<size_t> hashes;
  std::vector<uint32_t> order, scratch;
  std::vector<const void*> entries;
};
HashOrderLists& ThreadHashOrderLists();

}  // namespace internal

// Makes `map` hold exactly `entries`, added in turn (distinct keys), in
// the order of a std::unordered_map<std::string, V> sized with reserve()
// for them and given them in turn (see the file comment). `key`, `value`
// and `hash` read an entry; `hash` gives std::hash of its key, for a caller
// that has it at hand. Reuses the map's storage and the thread's working
// lists.
template <class V, class Entries, class Key, class Value, class Hash>
void FillInHashOrder(FlatTextMap<V>& map, const Entries& entries, Key key, Value value, Hash hash) {
  map.clear();
  const size_t n = std::size(entries);
  if (n == 0) return;
  internal::HashOrderLists& lists = internal::ThreadHashOrderLists();
  lists.hashes.resize(n);
  size_t key_bytes = 0;
  size_t i = 0;
  for (const auto& e : entries) {
    lists.hashes[i++] = hash(e);
    key_bytes += key(e).size();
  }
  internal::HashOrder(lists.hashes, lists.order, lists.scratch);
  const auto pair = [&](const auto& e) { return std::pair(key(e), static_cast<V>(value(e))); };
  if constexpr (std::ranges::random_access_range<const Entries>) {
    map.AssignDistinct(n, key_bytes, [&](size_t j) { return pair(entries[lists.order[j]]); });
  } else {
    using Entry = std::ranges::range_value_t<const Entries>;
    lists.entries.clear();
    for (const auto& e : entries) lists.entries.push_back(&e);
    map.AssignDistinct(n, key_bytes, [&](size_t j) {
      return pair(*static_cast<const Entry*>(lists.entries[lists.order[j]]));
    });
  }
}

// The same, hashing the keys.
template <class V, class Entries, class Key, class Value>
void FillInHashOrder(FlatTextMap<V>& map, const Entries& entries, Key key, Value value) {
  FillInHashOrder(map, entries, key, value, [&key](const auto& e) { return std::hash<std::string_view>()(key(e)); });
}

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_FLAT_MAP_H_
