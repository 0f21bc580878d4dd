#include "gql/query/query_analyzer/response_analyzer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gql/query/query_analyzer/counts.h"
#include "libs/base/json_events.h"
#include "libs/base/json_value.h"
#include "libs/jsonw/walk.h"

namespace quorb::gql::query::query_analyzer {

namespace jsonw = libs::jsonw;
namespace base = libs::base;
using internal::SaturatingAdd;

namespace {

constexpr std::string_view kErrorsKey = "errors";
constexpr std::string_view kExtensionsKey = "extensions";

__extension__ using Int128 = __int128;

// The mean of two int64 values rounded toward zero, without overflow.
int64_t Mean(int64_t a, int64_t b) { return static_cast<int64_t>((static_cast<Int128>(a) + b) / 2); }

// Stores the first time of a key as it is, each later one as the mean of
// the stored time and the new one.
void AddTime(TimeMap& times, std::string_view key, int64_t duration) {
  auto it = times.find(key);
  if (it == times.end()) {
    times.emplace(std::string(key), duration);
  } else {
    it->second = Mean(it->second, duration);
  }
}

}  // namespace

namespace internal {

// A count list's keys in hash-map order (HashOrderedKeys) for the sets of
// them that answers have: each laid out the first time it is met, for up
// to kKept sets (an answer usually has every key of the list, or the same
// ones each time: what an access rule leaves out is never there), and kept
// while the list is. Other sets are not laid out.
//
// The layouts are weighed before they are made (RetainedBytes): a kept
// request output weighs what it holds for as long as it is kept.
//
// Threads: any number may call For at once (a set met by two at once may
// be laid out twice; one layout is kept); Clear and the destructor need
// that no thread uses the layouts.
class HashOrders {
 public:
  static constexpr size_t kKept = 2;

  HashOrders() = default;
  HashOrders(const HashOrders&) = delete;
  HashOrders& operator=(const HashOrders&) = delete;
  ~HashOrders() { Clear(0, 0); }

  // Drops the layouts, for a list of `keys` keys of `key_bytes` bytes in
  // all.
  void Clear(size_t keys, size_t key_bytes) {
    for (std::atomic<Laid*>& slot : slots_) delete slot.exchange(nullptr, std::memory_order_acq_rel);
    keys_ = keys;
    key_bytes_ = key_bytes;
  }

  // The keys of `entries`, which are those of the list's keys at the
  // positions set in `met`, in hash-map order (the positions are those in
  // `entries`); null when the set is neither kept nor can be.
  const HashOrderedKeys* For(std::span<const CountEntry> entries, std::span<const uint64_t> met) const {
    for (std::atomic<Laid*>& slot : slots_) {
      Laid* laid = slot.load(std::memory_order_acquire);
      if (laid == nullptr) {
        std::unique_ptr<Laid> made = Lay(entries, met);
        if (made == nullptr) return nullptr;
        if (slot.compare_exchange_strong(laid, made.get(), std::memory_order_acq_rel)) return made.release();
        // Another thread's set took the slot first: `laid` is it.
      }
      if (std::equal(met.begin(), met.end(), laid->met.begin(), laid->met.end())) return laid;
    }
    return nullptr;
  }

  // What the layouts may hold on the heap, made or not: each at most all
  // of the list's keys, in storage of the size asked for (a short text's
  // may be a little larger).
  size_t RetainedBytes() const {
    constexpr size_t kShortText = 32;
    return kKept * (sizeof(Laid) + std::max(key_bytes_, kShortText) + 1 + keys_ * 2 * sizeof(uint32_t) +
                    (keys_ + 63) / 64 * sizeof(uint64_t));
  }

 private:
  struct Laid : HashOrderedKeys {
    std::vector<uint64_t> met;
  };

  // The order is read off such a map itself. Null when out of memory.
  static std::unique_ptr<Laid> Lay(std::span<const CountEntry> entries, std::span<const uint64_t> met) {
    try {
      auto laid = std::make_unique<Laid>();
      std::unordered_map<std::string, uint32_t> map;
      map.reserve(entries.size());
      size_t key_bytes = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        map.emplace(entries[i].Key, static_cast<uint32_t>(i));
        key_bytes += entries[i].Key.size();
      }
      laid->text.reserve(key_bytes);
      laid->ends.reserve(entries.size());
      laid->positions.reserve(entries.size());
      for (const auto& [key, position] : map) {
        laid->text += key;
        laid->ends.push_back(static_cast<uint32_t>(laid->text.size()));
        laid->positions.push_back(position);
      }
      laid->met.assign(met.begin(), met.end());
      return laid;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  mutable std::array<std::atomic<Laid*>, kKept> slots_{};
  size_t keys_ = 0;
  size_t key_bytes_ = 0;
};

// The request's side of the data pass, made once per request output (see
// CountPlanSlot).
//
// Keys are matched member name by member name along a tree of the keys
// that count: the map's keys and "errors", split at their dots, one node
// per distinct key prefix (node 0: no name yet). A member name is followed
// from the node of the key that holds it; a name with dots is followed one
// piece at a time, so that a node stands for one key text whatever names
// made it up ("me.id" under "data" is "data.me.id"). A key that no counted
// key starts with has no node (kNone) and can never count: all such keys
// may be taken for one.
//
// Every map entry knows where its count goes in each output list; the
// lists' keys are in ascending order, each once, so that counting a body
// needs no sorting.
class CountPlan {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  struct Node {
    std::string_view label;  // the key piece leading here (the map's text)
    uint64_t head = 0;       // the label's first eight bytes, zeros after a shorter one
    uint64_t head_mask = 0;  // the bits of `head` that the label's bytes fill
    // The label's bytes and the quote that closes them as a member name,
    // as far as they go in eight bytes; a mask of 0 and bytes of 1 where no
    // name can be read this way (a label with a quote or backslash), which
    // no word matches under that mask.
    uint64_t quoted = 0;
    uint64_t quoted_mask = 0;
    uint32_t first_child = kNone;
    uint32_t next_sibling = kNone;
    int32_t entry = -1;  // the map entry of this key (insertion index), or -1
    bool errors = false;  // the key "errors"
  };
  // Where an entry's hits go: a position in each output list, or kNone.
  struct Targets {
    uint32_t path = kNone;
    uint32_t field = kNone;
    uint32_t type = kNone;
  };

  void Make(const TextMap<typeInfo>& paths) {
    nodes_.clear();
    nodes_.push_back(Node{});
    last_child_.assign(1, kNone);
    targets_.assign(paths.size(), Targets{});
    for (size_t i = 0; i < paths.size(); ++i) nodes_[Insert(paths.Entry(i).first)].entry = static_cast<int32_t>(i);
    nodes_[Insert(kErrorsKey)].errors = true;
    empty_key_ = Child(0, std::string_view());
    guesses_ = std::make_unique<std::atomic<uint32_t>[]>(2 * nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      guesses_[2 * i].store(nodes_[i].first_child, std::memory_order_relaxed);
      guesses_[2 * i + 1].store(nodes_[i].next_sibling, std::memory_order_relaxed);
    }

    // The output lists: every key once, ascending.
    struct Keyed {
      std::string_view key;
      uint32_t entry;
    };
    std::vector<Keyed> keyed;
    const auto list = [&](std::vector<std::string_view>& keys, std::vector<size_t>& hashes,
                          HashOrders& in_hash_order, uint32_t Targets::*target) {
      std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
      keys.clear();
      hashes.clear();
      for (const Keyed& k : keyed) {
        if (keys.empty() || keys.back() != k.key) {
          keys.push_back(k.key);
          hashes.push_back(std::hash<std::string_view>()(k.key));
        }
        targets_[k.entry].*target = static_cast<uint32_t>(keys.size() - 1);
      }
      keyed.clear();
      size_t key_bytes = 0;
      for (const std::string_view key : keys) key_bytes += key.size();
      in_hash_order.Clear(keys.size(), key_bytes);
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      keyed.push_back(Keyed{paths.Entry(i).second.TypePath, static_cast<uint32_t>(i)});
    }
    list(path_keys_, path_hashes_, path_order_, &Targets::path);
    for (size_t i = 0; i < paths.size(); ++i) {
      const typeInfo& info = paths.Entry(i).second;
      if (!info.IsScalar) keyed.push_back(Keyed{info.TypeName, static_cast<uint32_t>(i)});
    }
    list(type_keys_, type_hashes_, type_order_, &Targets::type);
    // "<parent type>:<field>" texts are the plan's own: laid out first, so
    // that the views taken of them stay put.
    field_texts_.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
      const typeInfo& info = paths.Entry(i).second;
      if (info.ParentTypeName.empty()) continue;
      field_texts_.append(info.ParentTypeName);
      field_texts_ += ':';
      field_texts_.append(info.FieldName);
    }
    size_t at = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      const typeInfo& info = paths.Entry(i).second;
      if (info.ParentTypeName.empty()) continue;
      const size_t n = info.ParentTypeName.size() + 1 + info.FieldName.size();
      keyed.push_back(Keyed{std::string_view(field_texts_).substr(at, n), static_cast<uint32_t>(i)});
      at += n;
    }
    list(field_keys_, field_hashes_, field_order_, &Targets::field);
  }

  // The node of the key that `name` (a member name's raw bytes) makes
  // under the key of `node`.
  uint32_t Follow(uint32_t node, std::string_view name) const {
    const char* p = name.data();
    const char* const end = p + name.size();
    while (node != kNone) {
      // Names are short: a loop finds the dot sooner than a call.
      const char* dot = p;
      while (dot != end && *dot != '.') ++dot;
      node = Child(node, std::string_view(p, static_cast<size_t>(dot - p)));
      if (dot == end) return node;
      p = dot + 1;
    }
    return kNone;
  }

  // The child of `node` (not kNone) reached by `label`, a name without
  // dots, or kNone. `readable`: eight bytes may be read from label.data().
  uint32_t Child(uint32_t node, std::string_view label, bool readable = false) const {
    for (uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling) {
      if (Labelled(c, label, readable)) return c;
    }
    return kNone;
  }

  // The child of `node` (not kNone) tried first for a member after
  // `previous` (a child of `node`, or kNone for the first member), or
  // kNone: the one that came there last time a guess missed (see Learn),
  // else the next child. An answer lists the members of an object in the
  // order the request's fields run with its fragments' fields in place,
  // the same for every answer; the children are in the order of the map,
  // which has them mostly so.
  [[gnu::always_inline]] uint32_t Guess(uint32_t node, uint32_t previous) const {
    return (previous == kNone ? guesses_[2 * size_t{node}] : guesses_[2 * size_t{previous} + 1])
        .load(std::memory_order_relaxed);
  }

  // Notes that the member after `previous` under `node` (as for Guess) was
  // `found`, a child of `node`, where the guess was another. A guess is only
  // tried: any child of `node` is a sound one, so threads may note theirs
  // at once.
  void Learn(uint32_t node, uint32_t previous, uint32_t found) const {
    if (found == kNone) return;
    (previous == kNone ? guesses_[2 * size_t{node}] : guesses_[2 * size_t{previous} + 1])
        .store(found, std::memory_order_relaxed);
  }

  // Whether the member name whose bytes start at `name` (after its opening
  // quote; the text ends at `end`) is the label of `node`, that is the
  // label's bytes and then a quote: a label holds no quote or backslash,
  // so that quote closes the name, and the name holds no dot. Names are
  // short: most are compared, with their quote, as one word.
  [[gnu::always_inline]] bool NameIs(uint32_t node, const char* name, const char* end) const {
    const Node& at = nodes_[node];
    const size_t n = at.label.size();
    if (at.quoted_mask == 0 || end - name <= static_cast<ptrdiff_t>(n)) return false;
    if (std::endian::native == std::endian::little && end - name >= static_cast<ptrdiff_t>(sizeof(uint64_t))) {
      uint64_t word;
      std::memcpy(&word, name, sizeof word);
      if ((word & at.quoted_mask) != at.quoted) return false;
      return n < sizeof word || (SameBytes(at.label.data() + 8, name + 8, n - 8) && name[n] == '"');
    }
    return SameBytes(at.label.data(), name, n) && name[n] == '"';
  }

  // NameIs for a name from which eight bytes may be read.
  [[gnu::always_inline]] bool NameIsWithin(uint32_t node, const char* name, const char* end) const {
    if constexpr (std::endian::native != std::endian::little) return NameIs(node, name, end);
    const Node& at = nodes_[node];
    uint64_t word;
    std::memcpy(&word, name, sizeof word);
    if ((word & at.quoted_mask) != at.quoted) return false;
    const size_t n = at.label.size();
    return n < sizeof word || (end - name > static_cast<ptrdiff_t>(n) &&
                               SameBytes(at.label.data() + 8, name + 8, n - 8) && name[n] == '"');
  }

  const Node& At(uint32_t node) const { return nodes_[node]; }
  // The node of the key "" (a value whose path has no names), or kNone.
  uint32_t EmptyKey() const { return empty_key_; }
  size_t Entries() const { return targets_.size(); }
  const Targets& TargetsOf(size_t entry) const { return targets_[entry]; }
  const std::vector<std::string_view>& PathKeys() const { return path_keys_; }
  const std::vector<std::string_view>& FieldKeys() const { return field_keys_; }
  const std::vector<std::string_view>& TypeKeys() const { return type_keys_; }
  // std::hash of each key of the lists above.
  const std::vector<size_t>& PathHashes() const { return path_hashes_; }
  const std::vector<size_t>& FieldHashes() const { return field_hashes_; }
  const std::vector<size_t>& TypeHashes() const { return type_hashes_; }
  // The keys of each list above in hash-map order, for the sets of them
  // that answers have.
  const HashOrders& PathsInHashOrder() const { return path_order_; }
  const HashOrders& FieldsInHashOrder() const { return field_order_; }
  const HashOrders& TypesInHashOrder() const { return type_order_; }

  size_t RetainedBytes() const {
    return nodes_.capacity() * sizeof(Node) + nodes_.size() * 2 * sizeof(uint32_t) +
           last_child_.capacity() * sizeof(uint32_t) +
           targets_.capacity() * sizeof(Targets) + field_texts_.capacity() +
           (path_keys_.capacity() + field_keys_.capacity() + type_keys_.capacity()) * sizeof(std::string_view) +
           (path_hashes_.capacity() + field_hashes_.capacity() + type_hashes_.capacity()) * sizeof(size_t) +
           path_order_.RetainedBytes() + field_order_.RetainedBytes() + type_order_.RetainedBytes();
  }

 private:
  [[gnu::always_inline]] bool Labelled(uint32_t node, std::string_view label, bool readable) const {
    const Node& at = nodes_[node];
    const size_t n = label.size();
    if (at.label.size() != n) return false;
    // Names are short: their first eight bytes are compared as one word
    // where they can be read as one.
    if (readable && std::endian::native == std::endian::little) {
      uint64_t head;
      std::memcpy(&head, label.data(), sizeof head);
      return (head & at.head_mask) == at.head &&
             (n <= sizeof head || SameBytes(at.label.data() + 8, label.data() + 8, n - 8));
    }
    // The first byte tells most siblings apart.
    return n == 0 || (at.label[0] == label[0] && SameBytes(at.label.data(), label.data(), n));
  }

  // Names are short: compared in place rather than by a call.
  static bool SameBytes(const char* a, const char* b, size_t n) {
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t), a += sizeof(uint64_t), b += sizeof(uint64_t)) {
      uint64_t x, y;
      std::memcpy(&x, a, sizeof x);
      std::memcpy(&y, b, sizeof y);
      if (x != y) return false;
    }
    for (; n > 0; --n, ++a, ++b) {
      if (*a != *b) return false;
    }
    return true;
  }

  // The node of `key`, made where missing.
  uint32_t Insert(std::string_view key) {
    uint32_t node = 0;
    for (;;) {
      const size_t dot = key.find('.');
      const std::string_view label = key.substr(0, dot);
      uint32_t child = Child(node, label);
      if (child == kNone) {
        child = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{label});
        const size_t head_bytes = std::min(label.size(), sizeof(uint64_t));
        if (head_bytes > 0) std::memcpy(&nodes_.back().head, label.data(), head_bytes);
        nodes_.back().head_mask =
            head_bytes == sizeof(uint64_t) ? ~uint64_t{0} : (uint64_t{1} << (8 * head_bytes)) - 1;
        if (label.find_first_of("\"\\") == std::string_view::npos) {
          Node& added = nodes_.back();
          added.quoted = added.head;
          added.quoted_mask = added.head_mask;
          if (label.size() < sizeof(uint64_t)) {
            added.quoted |= uint64_t{'"'} << (8 * label.size());
            added.quoted_mask |= uint64_t{0xff} << (8 * label.size());
          }
        } else {
          nodes_.back().quoted = 1;
        }
        last_child_.push_back(kNone);
        // Children in the order first met, as the response lists them
        // mostly.
        if (last_child_[node] == kNone) {
          nodes_[node].first_child = child;
        } else {
          nodes_[last_child_[node]].next_sibling = child;
        }
        last_child_[node] = child;
      }
      node = child;
      if (dot == std::string_view::npos) return node;
      key.remove_prefix(dot + 1);
    }
  }

  std::vector<Node> nodes_;
  // Per node, the guess for its first member and for the member after it.
  std::unique_ptr<std::atomic<uint32_t>[]> guesses_;
  std::vector<uint32_t> last_child_;  // while making: each node's last child
  uint32_t empty_key_ = kNone;
  std::vector<Targets> targets_;  // by map entry
  std::string field_texts_;
  std::vector<std::string_view> path_keys_, field_keys_, type_keys_;
  std::vector<size_t> path_hashes_, field_hashes_, type_hashes_;
  HashOrders path_order_, field_order_, type_order_;
};

CountPlanSlot::CountPlanSlot() = default;
CountPlanSlot::CountPlanSlot(const CountPlanSlot&) {}
CountPlanSlot& CountPlanSlot::operator=(const CountPlanSlot&) {
  made_for_.store(0, std::memory_order_relaxed);
  return *this;
}
CountPlanSlot::~CountPlanSlot() = default;

const CountPlan& CountPlanSlot::For(const TextMap<typeInfo>& paths) const {
  const uint64_t want = paths.Changes() + 1;
  if (made_for_.load(std::memory_order_acquire) == want) return *plan_;
  static std::mutex mu;  // taken by the first count after a change only
  const std::lock_guard lock(mu);
  if (made_for_.load(std::memory_order_relaxed) != want) {
    if (plan_ == nullptr) plan_ = std::make_unique<CountPlan>();
    plan_->Make(paths);
    made_for_.store(want, std::memory_order_release);
  }
  return *plan_;
}

size_t CountPlanSlot::RetainedBytes() const {
  return plan_ == nullptr ? 0 : sizeof(CountPlan) + plan_->RetainedBytes();
}

}  // namespace internal

namespace {

using internal::CountPlan;

// The data pass. Every value is counted on the node of its key (see
// CountPlan), compared with the previous value's node: two keys are the
// same text exactly when they reach the same node, and keys without a node
// never count. A value found in the map is counted on its entry; `Finish`
// turns the entries' counts into the output's lists. Buffers are kept per
// thread and found once per pass.
//
// A body that is one strictly formed object (the common answer) is read by
// a loop of its own (`Strict`), which meets the values in the order and
// with the keys the walk reports them; any other text, and a strictly
// formed one past the walk's nesting bound, is read by the walk.
// The byte classes of the strict loop (DataPass::Strict).
constexpr uint8_t kBlank = 1;          // between tokens
constexpr uint8_t kOpensLiteral = 2;   // the first byte of a number or word
constexpr uint8_t kLiteral = 4;        // a byte of a number or word

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> out{};
  for (const char c : std::string_view(" \t\n\r")) out[static_cast<uint8_t>(c)] = kBlank;
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    if (digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.') {
      out[static_cast<size_t>(c)] |= kLiteral;
    }
    if (digit || c == '-' || c == 't' || c == 'f' || c == 'n') out[static_cast<size_t>(c)] |= kOpensLiteral;
  }
  return out;
}();

inline uint8_t ByteClass(char c) { return kByteClasses[static_cast<uint8_t>(c)]; }

[[gnu::always_inline]] inline const char* SkipBlanks(const char* p, const char* end) {
  // No blank is above " ": most tokens follow the one before directly.
  if (p != end && static_cast<uint8_t>(*p) > ' ') return p;
  while (p != end && ByteClass(*p) == kBlank) ++p;
  return p;
}

// The closing quote of a string whose bytes start at `p` (the first quote
// not escaped by a backslash), or null when `end` comes first. With
// `kNames`, `split` is set when the string holds a dot or a backslash: a
// member name that a key must be split at (CountPlan::Follow). Sixteen
// bytes are looked at a time where the CPU has the instructions for it.
template <bool kNames>
[[gnu::always_inline]] inline const char* StringEnd(const char* p, const char* end, bool& split) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i dot = _mm_set1_epi8('.');
  unsigned splits = 0;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
    const unsigned d = kNames ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, dot))) : 0;
    const unsigned stop = q | b;
    if (stop == 0) {
      splits |= d;
      p += 16;
      continue;
    }
    const int i = __builtin_ctz(stop);
    if (kNames) splits |= (d | b) & ((2u << i) - 1);
    if (((q >> i) & 1) != 0) {
      split = split || splits != 0;
      return p + i;
    }
    // A backslash: the byte after it belongs to the string, whatever it is.
    if (end - p < i + 2) return nullptr;
    p += i + 2;
  }
  split = split || splits != 0;
#endif
  while (p != end) {
    const char c = *p;
    if (c == '"') return p;
    if (c == '\\') {
      split = true;
      if (end - p < 2) return nullptr;
      p += 2;
      continue;
    }
    if (c == '.') split = true;
    ++p;
  }
  return nullptr;
}

class DataPass {
 public:
  struct Level {
    uint32_t node;   // of the key through this level
    uint32_t names;  // member names through this level
  };
  struct Open {
    uint32_t node = 0;  // of the container's key
    bool array = false;
    uint32_t last = CountPlan::kNone;  // the node of the member read last, while a member is read
  };

  // The calling thread's buffers, reused by every pass on it.
  struct Buffers {
    std::vector<int64_t> hits;  // per entry of the request's map, by insertion index
    std::vector<Level> levels;
    std::vector<Open> open;  // the strict loop's open containers, by depth (kMaxWalkDepth places)
    std::vector<int64_t> sums;  // per key of an output list; 0 between passes
    std::vector<CountEntry> types, fields, paths;
    std::vector<uint64_t> met;  // per output list, the keys with a count, one bit each
  };

  DataPass(const CountPlan& plan, std::string_view body) : plan_(plan), body_(body), b_(ThreadBuffers()) {
    if (b_.hits.size() < plan_.Entries()) b_.hits.resize(plan_.Entries());
    hits_ = b_.hits.data();
    Forget();
  }

  // Counts the body; false when the walk stopped at the nesting bound.
  // `compact`: compact text is read by the loop for it (see Strict).
  bool Run(bool compact) {
    if (Strict(compact)) {
      strict_ = true;
      return true;
    }
    Forget();
    return !jsonw::Walk(body_, *this);
  }

  // Whether the outermost object may carry an "extensions" member: false
  // only when the pass saw every root member and none was one.
  bool MayHaveExtensions(bool complete) const { return extensions_ || !complete; }

  // See ResponseCounts::WithoutErrorsMember.
  bool WithoutErrorsMember() const { return strict_ && !errors_member_ && !odd_root_word_; }

  // A value reported by the walk.
  void operator()(jsonw::WalkObject& obj) {
    const size_t kept = obj.KeysKept;
    const size_t n = obj.Keys.size();
    std::vector<Level>& levels = b_.levels;
    Level at = kept == 0 ? Level{0, 0} : levels[kept - 1];
    levels.resize(n);
    for (size_t i = kept; i < n; ++i) {
      const jsonw::Segment& seg = obj.Keys[i];
      if (seg.kind == jsonw::Segment::Kind::kName) {
        at.node = plan_.Follow(at.node, seg.name);
        ++at.names;
      }
      levels[i] = at;
    }
    if (n == 1 && obj.Keys[0].kind == jsonw::Segment::Kind::kName) NoteRootMember(obj.Keys[0].name);
    Count(at.names == 0 ? plan_.EmptyKey() : at.node, IsArray(obj));
  }

  // Finish's totals alone. Leaves the thread's counters at 0 for the next
  // pass.
  ResponseTotals Totals() {
    int64_t total = 0;
    for (size_t entry = 0; entry < plan_.Entries(); ++entry) {
      const int64_t hits = std::exchange(hits_[entry], 0);
      if (hits != 0 && plan_.TargetsOf(entry).type != CountPlan::kNone) total += hits;
    }
    return ResponseTotals{Saturated(total), error_count_};
  }

  // The counts of the entries hit, each list in ascending key order with
  // every key once (entries that share a key add up). Leaves the thread's
  // counters at 0 for the next pass.
  ResponseCounts Finish() {
    const size_t n_paths = plan_.PathKeys().size();
    const size_t n_fields = plan_.FieldKeys().size();
    const size_t n_types = plan_.TypeKeys().size();
    std::vector<int64_t>& sums = b_.sums;
    if (sums.size() < n_paths + n_fields + n_types) sums.resize(n_paths + n_fields + n_types);
    int64_t* path_sums = sums.data();
    int64_t* field_sums = path_sums + n_paths;
    int64_t* type_sums = field_sums + n_fields;
    // Sized first: once the counts are summed, nothing may throw before
    // they are back to 0.
    if (b_.types.size() < n_types) b_.types.resize(n_types);
    if (b_.fields.size() < n_fields) b_.fields.resize(n_fields);
    if (b_.paths.size() < n_paths) b_.paths.resize(n_paths);
    const auto words = [](size_t keys) { return (keys + 63) / 64; };
    b_.met.assign(words(n_paths) + words(n_fields) + words(n_types), 0);
    const std::span<uint64_t> path_met(b_.met.data(), words(n_paths));
    const std::span<uint64_t> field_met(path_met.data() + path_met.size(), words(n_fields));
    const std::span<uint64_t> type_met(field_met.data() + field_met.size(), words(n_types));
    int64_t total = 0;
    for (size_t entry = 0; entry < plan_.Entries(); ++entry) {
      const int64_t hits = std::exchange(hits_[entry], 0);
      if (hits == 0) continue;
      const CountPlan::Targets& t = plan_.TargetsOf(entry);
      path_sums[t.path] += hits;
      if (t.field != CountPlan::kNone) field_sums[t.field] += hits;
      if (t.type != CountPlan::kNone) {
        type_sums[t.type] += hits;
        total += hits;
      }
    }
    ResponseCounts out;
    out.ErrorCount = error_count_;
    out.TypeCountTotal = Saturated(total);
    out.TypeCounts = List(plan_.TypeKeys(), plan_.TypeHashes(), type_sums, b_.types, type_met);
    out.FieldCounts = List(plan_.FieldKeys(), plan_.FieldHashes(), field_sums, b_.fields, field_met);
    out.PathCounts = List(plan_.PathKeys(), plan_.PathHashes(), path_sums, b_.paths, path_met);
    const auto ordered = [](std::span<const CountEntry> list, std::span<const uint64_t> met,
                            const internal::HashOrders& orders) { return list.empty() ? nullptr : orders.For(list, met); };
    out.TypeKeysInHashOrder = ordered(out.TypeCounts, type_met, plan_.TypesInHashOrder());
    out.FieldKeysInHashOrder = ordered(out.FieldCounts, field_met, plan_.FieldsInHashOrder());
    out.PathKeysInHashOrder = ordered(out.PathCounts, path_met, plan_.PathsInHashOrder());
    return out;
  }

 private:
  static Buffers& ThreadBuffers() {
    thread_local Buffers buffers;
    return buffers;
  }

  static int32_t Saturated(int64_t n) {
    return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
  }

  // The keys with a count, in the plan's order, written to `out` (with a
  // place for every key), each also set in `met`; their sums go back to 0.
  static std::span<const CountEntry> List(const std::vector<std::string_view>& keys,
                                          const std::vector<size_t>& hashes, int64_t* sums,
                                          std::vector<CountEntry>& out, std::span<uint64_t> met) {
    const size_t n = keys.size();
    CountEntry* const first = out.data();
    CountEntry* next = first;
    for (size_t word = 0; word < met.size(); ++word) {
      uint64_t bits = 0;
      const size_t from = word * 64;
      const size_t to = std::min(n, from + 64);
      for (size_t i = from; i < to; ++i) {
        if (sums[i] == 0) continue;
        *next++ = CountEntry{keys[i], Saturated(sums[i]), hashes[i]};
        bits |= uint64_t{1} << (i - from);
        sums[i] = 0;
      }
      met[word] = bits;
    }
    return {first, next};
  }

  // A value with the key of `node`.
  [[gnu::always_inline]] void Count(uint32_t node, bool array) {
    // A value whose key equals the previous value's is not counted.
    if (node == previous_) return;
    previous_ = node;
    if (node == CountPlan::kNone) return;
    const CountPlan::Node& n = plan_.At(node);
    if (n.errors) {
      SaturatingAdd(error_count_, 1);
      return;
    }
    if (n.entry < 0 || array) return;
    ++hits_[n.entry];
  }

  // Back to no value counted, for the walk to count the body afresh.
  void Forget() {
    // Also what a pass cut short by an exception left.
    std::fill_n(hits_, plan_.Entries(), 0);
    previous_ = plan_.EmptyKey();
    error_count_ = 0;
    extensions_ = false;
    errors_member_ = false;
    odd_root_word_ = false;
  }

  // Where the strict loop stands between two tokens: before the next
  // member or element of the innermost container, or before its end.
  struct Cursor {
    const char* p;      // the next byte to read
    size_t depth;       // containers open (the outermost object is 1), held in b_.open
    uint32_t top_node;  // the innermost container's, as its Open holds them
    bool top_array;
    uint32_t last;  // the node of the innermost container's member read last
    bool opened;    // at the first byte inside the innermost container
  };

  // Counts the body when it is one strictly formed object: strings end at
  // the first quote after an even run of backslashes, numbers and words are
  // runs of letters, digits and "+-.", blanks only between tokens and after
  // the object, no deeper than the walk goes. On such text the walk reports
  // each member and element as it ends, keyed by the names leading to it,
  // and so does this loop. False at the first byte that leaves the form
  // (having counted some values: see Forget).
  //
  // Text without blanks between tokens, as upstreams mostly send it, is
  // read by a loop of its own as far as it keeps to that form (Compact);
  // the general loop goes on from where that one stops.
  bool Strict(bool compact) {
    const char* p = SkipBlanks(body_.data(), End());
    if (p == End() || *p != '{') return false;
    if (b_.open.size() < static_cast<size_t>(jsonw::kMaxWalkDepth)) b_.open.resize(jsonw::kMaxWalkDepth);
    b_.open[0] = Open{};
    Cursor at{p + 1, 1, 0, false, CountPlan::kNone, true};
    if (compact) Compact(at);
    return General(at);
  }

  // Compact reads no further than this many bytes before the end: each
  // token's first bytes, and a member name's first eight, are there.
  static constexpr ptrdiff_t kCompactSlack = 16;
  // How far ahead of the token it reads Compact asks for the body's bytes.
  // Each token's reading waits for the one before, so the CPU cannot run
  // ahead to the next lines of the body by itself, and a body written on
  // another core (a kept copy) arrives a line at a time, each read waiting
  // for its line: asked for this far ahead, the lines arrive while the
  // tokens before them are read.
  static constexpr ptrdiff_t kCompactAhead = 512;

  // The strict loop on compact text: each token starts where the one
  // before ends, so no blanks are looked for, and the end of the text only
  // where a token may run into it. Stops at the first byte that is not
  // where such text has it (a blank, or anything the strict form refuses),
  // in the last kCompactSlack bytes, or at the end of the outermost object,
  // and leaves `at` at the last value or container end it read whole: what
  // it counted up to there is what the general loop counts. The state
  // changes only there, `q` reading ahead.
  void Compact(Cursor& at) {
    const char* const end = End();
    Open* const open = b_.open.data();
    const char* p = at.p;
    size_t depth = at.depth;
    uint32_t top_node = at.top_node;
    bool top_array = at.top_array;
    uint32_t last = at.last;
    bool opened = at.opened;
    char closer = top_array ? ']' : '}';
    // The first lines at once; later ones kCompactAhead bytes ahead of the
    // token read (the body's last byte once that is nearer).
    for (ptrdiff_t ahead = 0; ahead < kCompactAhead && ahead < end - p; ahead += 64) __builtin_prefetch(p + ahead);
    while (end - p >= kCompactSlack) {
      __builtin_prefetch(end - p > kCompactAhead ? p + kCompactAhead : end - 1);
      const char* q = p;
      if (*q == closer) {
        // The end of the innermost container, which is then a value of the
        // one holding it; the outermost object's is the general loop's.
        if (depth == 1) break;
        --depth;
        Count(top_node, top_array);
        const Open& outer = open[depth - 1];
        top_node = outer.node;
        top_array = outer.array;
        closer = top_array ? ']' : '}';
        last = outer.last;
        opened = false;
        p = q + 1;
        continue;
      }
      if (!opened) {
        if (*q != ',') break;
        ++q;
      }
      uint32_t node = top_node;  // of the key of the value read next
      uint32_t member = last;    // `last` once the value is read
      if (!top_array) {
        if (*q != '"') break;
        const char* const name = q + 1;
        const uint32_t guess = node == CountPlan::kNone ? CountPlan::kNone : plan_.Guess(node, last);
        if (guess != CountPlan::kNone && plan_.NameIsWithin(guess, name, end)) {
          const std::string_view label = plan_.At(guess).label;
          q = name + label.size() + 1;
          if (depth == 1) NoteRootMember(label);
          node = guess;
          member = guess;
          // A name of up to seven bytes ends within the first nine after
          // `p`: its colon and the value's first byte are before the end.
          if (label.size() < sizeof(uint64_t)) {
            if (*q != ':') break;
            ++q;
            goto value;
          }
        } else {
          bool split = false;
          q = StringEnd<true>(name, end, split);
          if (q == nullptr) break;
          const std::string_view raw(name, static_cast<size_t>(q - name));
          ++q;
          if (depth == 1) NoteRootMember(raw);
          if (split) {
            node = plan_.Follow(node, raw);
            member = CountPlan::kNone;
          } else if (node != CountPlan::kNone) {
            const uint32_t found = plan_.Child(node, raw, true);
            plan_.Learn(node, last, found);
            node = found;
            member = found;
          }
        }
        if (end - q < 2 || *q != ':') break;
        ++q;
      }
    value:
      const char c = *q;
      if (c == '"') {
        bool split = false;
        q = StringEnd<false>(q + 1, end, split);
        if (q == nullptr) break;
        ++q;
      } else if (c == '{' || c == '[') {
        if (depth >= static_cast<size_t>(jsonw::kMaxWalkDepth)) break;
        open[depth - 1].last = member;
        top_node = node;
        top_array = c == '[';
        closer = top_array ? ']' : '}';
        open[depth] = Open{top_node, top_array, CountPlan::kNone};
        ++depth;
        last = CountPlan::kNone;
        opened = true;
        p = q + 1;
        continue;
      } else if ((ByteClass(c) & kOpensLiteral) != 0) {
        const char* word = q++;
        while (q < end && (ByteClass(*q) & kLiteral) != 0) ++q;
        if (depth == 1) NoteRootWord(std::string_view(word, static_cast<size_t>(q - word)));
      } else {
        break;
      }
      Count(node, false);
      last = member;
      opened = false;
      p = q;
    }
    at = Cursor{p, depth, top_node, top_array, last, opened};
  }

  // The strict loop on any text, from `at`.
  bool General(const Cursor& at) {
    Open* const open = b_.open.data();
    const char* p = at.p;
    size_t depth = at.depth;
    // The innermost container, as open[depth - 1] holds it: kept in two
    // locals, and each of its fields written and read on its own, so that
    // no read spans the stores of several fields just made (which the CPU
    // cannot forward, and waits for).
    uint32_t top_node = at.top_node;
    bool top_array = at.top_array;
    uint32_t last = at.last;
    bool opened = at.opened;
    for (;;) {
      p = SkipBlanks(p, End());
      if (p == End()) return false;
      const char closer = top_array ? ']' : '}';
      if (!opened || *p != closer) {
        if (!opened) {
          // After a value: the next one, or the end of the container.
          if (*p == closer) goto close;
          if (*p != ',') return false;
          p = SkipBlanks(p + 1, End());
          if (p == End()) return false;
        }
        uint32_t node = top_node;  // of the key of the value read next
        if (!top_array) {
          if (*p != '"') return false;
          const char* name = ++p;
          const uint32_t guess = node == CountPlan::kNone ? CountPlan::kNone : plan_.Guess(node, last);
          if (guess != CountPlan::kNone && plan_.NameIs(guess, name, End())) {
            // The member the request's order has next: the name is its
            // label, read up to its closing quote.
            const std::string_view label = plan_.At(guess).label;
            p = name + label.size() + 1;
            if (depth == 1) NoteRootMember(label);
            node = guess;
            last = guess;
          } else {
            bool split = false;
            p = StringEnd<true>(p, End(), split);
            if (p == nullptr) return false;
            const std::string_view raw(name, static_cast<size_t>(p - name));
            ++p;
            if (depth == 1) NoteRootMember(raw);
            if (split) {
              node = plan_.Follow(node, raw);
              last = CountPlan::kNone;
            } else if (node != CountPlan::kNone) {
              const bool readable = End() - name >= static_cast<ptrdiff_t>(sizeof(uint64_t));
              const uint32_t found = plan_.Child(node, raw, readable);
              plan_.Learn(node, last, found);
              node = found;
              last = found;
            }
          }
          p = SkipBlanks(p, End());
          if (p == End() || *p != ':') return false;
          p = SkipBlanks(p + 1, End());
          if (p == End()) return false;
        }
        const char c = *p;
        if (c == '"') {
          bool split = false;
          p = StringEnd<false>(p + 1, End(), split);
          if (p == nullptr) return false;
          ++p;
        } else if (c == '{' || c == '[') {
          if (depth >= static_cast<size_t>(jsonw::kMaxWalkDepth)) return false;
          open[depth - 1].last = last;
          top_node = node;
          top_array = c == '[';
          open[depth] = Open{top_node, top_array, CountPlan::kNone};
          ++depth;
          last = CountPlan::kNone;
          ++p;
          opened = true;
          continue;
        } else if ((ByteClass(c) & kOpensLiteral) != 0) {
          const char* word = p++;
          while (p < End() && (ByteClass(*p) & kLiteral) != 0) ++p;
          if (depth == 1) NoteRootWord(std::string_view(word, static_cast<size_t>(p - word)));
        } else {
          return false;
        }
        Count(node, false);
        opened = false;
        continue;
      }
    close:
      // *p closes the innermost container, which is then a value of the
      // one holding it (the outermost is no value).
      ++p;
      if (--depth == 0) return SkipBlanks(p, End()) == End();
      Count(top_node, top_array);
      const Open& outer = open[depth - 1];
      top_node = outer.node;
      top_array = outer.array;
      last = outer.last;
      opened = false;
    }
  }

  const char* End() const { return body_.data() + body_.size(); }

  // An array's bytes run from its "[" to its "]"; a string's start after its
  // opening quote, so a string that reads "[...]" is not taken for one.
  bool IsArray(const jsonw::WalkObject& obj) const {
    if (obj.Val.size() < 2 || obj.Val.front() != '[' || obj.Val.back() != ']') return false;
    return !(obj.ValStart > 0 && body_[static_cast<size_t>(obj.ValStart) - 1] == '"');
  }

  // Member names are raw bytes; one with an escape may still read
  // "extensions".
  void NoteRootMember(std::string_view raw) {
    if (base::EqualFoldAscii(raw, kExtensionsKey) || raw.find('\\') != std::string_view::npos) extensions_ = true;
    if (raw == kErrorsKey) errors_member_ = true;
  }

  // A number or word that is a root member's value: a number is any run
  // that starts with "-" or a digit, a word is true, false or null.
  void NoteRootWord(std::string_view word) {
    if (word[0] == '-' || (word[0] >= '0' && word[0] <= '9')) return;
    if (word != "true" && word != "false" && word != "null") odd_root_word_ = true;
  }

  const CountPlan& plan_;
  std::string_view body_;
  Buffers& b_;
  int64_t* hits_;  // b_.hits
  uint32_t previous_;
  bool extensions_ = false;
  bool strict_ = false;          // the body was read by Strict
  bool errors_member_ = false;   // a root member's name is "errors"
  bool odd_root_word_ = false;   // a root member's value is a word other than true, false or null
  int32_t error_count_ = 0;
};

// Reads "extensions"."tracing" of a response as a record decoder would:
// member names matched without regard to ASCII case, a later member of the
// same name overriding an earlier one, values of the wrong kind skipped,
// durations taken only as integers within the int64 range.
class TracingReader final : public base::JsonEvents {
 public:
  struct Resolver {
    std::vector<std::string> names;  // the path's names, positions left out
    std::string parent_type;
    std::string field_name;
    int64_t duration = 0;
  };

  bool has_tracing = false;
  int64_t duration = 0;
  std::vector<Resolver> resolvers;

  void BeginObject() override {
    const Ctx ctx = ValueContext();
    Ctx inner = Ctx::kIgnored;
    switch (ctx) {
      case Ctx::kRoot:
      case Ctx::kExtensions:
      case Ctx::kExecution:
        inner = ctx;
        break;
      case Ctx::kTracing:
        has_tracing = true;
        inner = Ctx::kTracing;
        break;
      case Ctx::kResolver:
        resolvers.emplace_back();
        inner = Ctx::kResolver;
        break;
      default:
        break;
    }
    stack_.push_back(inner);
  }
  void EndObject() override { stack_.pop_back(); }
  void BeginArray() override {
    const Ctx ctx = ValueContext();
    Ctx inner = Ctx::kIgnored;
    if (ctx == Ctx::kResolvers) {
      resolvers.clear();
      inner = Ctx::kResolvers;
    } else if (ctx == Ctx::kPath) {
      resolvers.back().names.clear();
      inner = Ctx::kPath;
    }
    stack_.push_back(inner);
  }
  void EndArray() override { stack_.pop_back(); }
  void Key(std::string_view key) override {
    member_ = Member::kNone;
    if (stack_.empty()) return;
    switch (stack_.back()) {
      case Ctx::kRoot:
        if (base::EqualFoldAscii(key, "extensions")) member_ = Member::kExtensions;
        break;
      case Ctx::kExtensions:
        if (base::EqualFoldAscii(key, "tracing")) member_ = Member::kTracing;
        break;
      case Ctx::kTracing:
        if (base::EqualFoldAscii(key, "duration")) member_ = Member::kDuration;
        if (base::EqualFoldAscii(key, "execution")) member_ = Member::kExecution;
        break;
      case Ctx::kExecution:
        if (base::EqualFoldAscii(key, "resolvers")) member_ = Member::kResolvers;
        break;
      case Ctx::kResolver:
        if (base::EqualFoldAscii(key, "path")) member_ = Member::kPath;
        if (base::EqualFoldAscii(key, "parentType")) member_ = Member::kParentType;
        if (base::EqualFoldAscii(key, "fieldName")) member_ = Member::kFieldName;
        if (base::EqualFoldAscii(key, "duration")) member_ = Member::kDuration;
        break;
      default:
        break;
    }
  }
  void String(std::string&& s) override {
    if (stack_.empty()) return;
    const Ctx ctx = stack_.back();
    if (ctx == Ctx::kPath) {
      resolvers.back().names.push_back(std::move(s));
    } else if (ctx == Ctx::kResolver && member_ == Member::kParentType) {
      resolvers.back().parent_type = std::move(s);
    } else if (ctx == Ctx::kResolver && member_ == Member::kFieldName) {
      resolvers.back().field_name = std::move(s);
    }
  }
  void Number(double, std::optional<int64_t> exact) override {
    if (stack_.empty() || member_ != Member::kDuration || !exact) return;
    if (stack_.back() == Ctx::kTracing) duration = *exact;
    if (stack_.back() == Ctx::kResolver) resolvers.back().duration = *exact;
  }
  void Bool(bool) override {}
  void Null() override {
    // null empties a record or list member and leaves a text or number as
    // it was.
    switch (ValueContext()) {
      case Ctx::kExtensions:
      case Ctx::kTracing:
        has_tracing = false;
        duration = 0;
        resolvers.clear();
        break;
      case Ctx::kResolvers:
        resolvers.clear();
        break;
      case Ctx::kPath:
        resolvers.back().names.clear();
        break;
      default:
        break;
    }
  }

 private:
  enum class Ctx : uint8_t { kIgnored, kRoot, kExtensions, kTracing, kExecution, kResolvers, kResolver, kPath };
  enum class Member : uint8_t { kNone, kExtensions, kTracing, kDuration, kExecution, kResolvers, kPath,
                                kParentType, kFieldName };

  // What the value starting now is: the outermost value, a member the
  // reader wants, an element of the resolver list, or something ignored.
  Ctx ValueContext() const {
    if (stack_.empty()) return Ctx::kRoot;
    switch (stack_.back()) {
      case Ctx::kRoot:
        return member_ == Member::kExtensions ? Ctx::kExtensions : Ctx::kIgnored;
      case Ctx::kExtensions:
        return member_ == Member::kTracing ? Ctx::kTracing : Ctx::kIgnored;
      case Ctx::kTracing:
        return member_ == Member::kExecution ? Ctx::kExecution : Ctx::kIgnored;
      case Ctx::kExecution:
        return member_ == Member::kResolvers ? Ctx::kResolvers : Ctx::kIgnored;
      case Ctx::kResolvers:
        return Ctx::kResolver;
      case Ctx::kResolver:
        return member_ == Member::kPath ? Ctx::kPath : Ctx::kIgnored;
      default:
        return Ctx::kIgnored;
    }
  }

  std::vector<Ctx> stack_;
  Member member_ = Member::kNone;
};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void visitResponseTracing(std::string_view body, std::string_view prefix, TimeMap& field_time, TimeMap& path_time) {
  TracingReader reader;
  // A body that is not JSON yields no times.
  if (base::ReadJsonEvents(body, reader)) return;
  if (!reader.has_tracing) return;
  field_time.clear();
  path_time.clear();
  path_time[std::string(prefix)] = reader.duration;
  std::string key;
  for (const TracingReader::Resolver& r : reader.resolvers) {
    key.assign(prefix);
    for (const std::string& name : r.names) {
      key += '.';
      key += name;
    }
    AddTime(path_time, key, r.duration);
    key.assign(r.parent_type);
    key += ':';
    key += r.field_name;
    AddTime(field_time, key, r.duration);
  }
}

}  // namespace

namespace {

ResponseCounts Counted(const RequestVisitorOutput& request, std::string_view body, bool compact) {
  DataPass pass(request.CountPlan.For(request.PathTypes()), body);
  // A walk that stops at the nesting bound has counted what ended before.
  const bool complete = pass.Run(compact);
  ResponseCounts out = pass.Finish();
  out.WithoutErrorsMember = pass.WithoutErrorsMember();
  if (pass.MayHaveExtensions(complete)) {
    visitResponseTracing(body, LowerAscii(request.OperationTypeName), out.FieldTime, out.PathTime);
  }
  return out;
}

}  // namespace

ResponseCounts CountResponse(const RequestVisitorOutput& request, std::string_view body) {
  return Counted(request, body, true);
}

ResponseTotals CountResponseTotals(const RequestVisitorOutput& request, std::string_view body) {
  DataPass pass(request.CountPlan.For(request.PathTypes()), body);
  (void)pass.Run(true);  // a walk stopped at the nesting bound has counted what ended before
  return pass.Totals();
}

ResponseCounts internal::CountResponseByGeneralLoop(const RequestVisitorOutput& request, std::string_view body) {
  return Counted(request, body, false);
}

KeptResponseCounts::KeptResponseCounts(const ResponseCounts& counts)
    : type_count_total_(counts.TypeCountTotal),
      error_count_(counts.ErrorCount),
      field_time_(counts.FieldTime),
      path_time_(counts.PathTime) {
  // Reserved whole: the entries view the keys, which must not move.
  keys_.reserve(counts.TypeCounts.size() + counts.FieldCounts.size() + counts.PathCounts.size());
  const auto keep = [this](std::span<const CountEntry> from, std::vector<CountEntry>& to) {
    to.reserve(from.size());
    for (const CountEntry& e : from) {
      keys_.emplace_back(e.Key);
      to.push_back(CountEntry{keys_.back(), e.Count, e.KeyHash});
    }
  };
  keep(counts.TypeCounts, types_);
  keep(counts.FieldCounts, fields_);
  keep(counts.PathCounts, paths_);
}

ResponseCounts KeptResponseCounts::View() const {
  ResponseCounts out;
  out.TypeCountTotal = type_count_total_;
  out.ErrorCount = error_count_;
  out.TypeCounts = types_;
  out.FieldCounts = fields_;
  out.PathCounts = paths_;
  out.FieldTime = field_time_;
  out.PathTime = path_time_;
  return out;
}

ResponseVisitorOutput AnalyzeResponse(const RequestVisitorOutput& request, std::string_view body) {
  ResponseCounts counts = CountResponse(request, body);
  ResponseVisitorOutput out;
  out.ErrorCount = counts.ErrorCount;
  ent::types::GQLMetric& m = out.Metric;
  m.TypeCountTotal = counts.TypeCountTotal;
  const auto fill = [](std::map<std::string, int32_t, std::less<>>& map, std::span<const CountEntry> entries) {
    for (const CountEntry& e : entries) map.emplace_hint(map.end(), std::string(e.Key), static_cast<int32_t>(e.Count));
  };
  fill(m.TypeCounts, counts.TypeCounts);
  fill(m.FieldCounts, counts.FieldCounts);
  fill(m.PathCounts, counts.PathCounts);
  m.FieldTime = std::move(counts.FieldTime);
  m.PathTime = std::move(counts.PathTime);
  return out;
}

}  // namespace quorb::gql::query::query_analyzer
