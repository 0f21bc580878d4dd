// Shared helpers of the rules: the expansion bound, hashing and the key
// table.
#include <algorithm>
#include <limits>

#include "pkg/astnormalization/rules.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;

// The seed changes the start value, so the same bytes hash differently per seed: Hasher gives each
// kind of text its own. Fragment names use seed 0 both when fragments_ is built and when it is
// searched, and the two must agree.
uint64_t HashBytes(std::string_view bytes, uint64_t seed) {
  // FNV-1a over the bytes, finished by the mixer.
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return Mix(h, bytes.size());
}

uint64_t ExpansionLimit(const Document& doc) {
  return std::max<uint64_t>(kMinExpansionLimit, kExpansionPerSelection * doc.Selections.size());
}

// ---------------------------------------------------------------------------
// ExpansionCheck

int32_t ExpansionCheck::ChildSet(const Document& doc, int32_t selection, bool follow_spreads, bool* via_spread) {
  *via_spread = false;
  const ast::Selection& sel = doc.Selections[selection];
  switch (sel.Kind) {
    case ast::SelectionKindField: {
      const ast::Field& f = doc.Fields[sel.Ref];
      return f.HasSelections ? f.SelectionSet : -1;
    }
    case ast::SelectionKindInlineFragment:
      return doc.InlineFragments[sel.Ref].SelectionSet;
    case ast::SelectionKindFragmentSpread: {
      if (!follow_spreads) return -1;
      const std::string_view name = doc.FragmentSpreadNameBytes(sel.Ref);
      const uint64_t h = HashBytes(name, 0);
      // Pairs are sorted by hash, then by definition index, so (hash, -1) lands before the first
      // entry of that hash. Two names can share a hash, hence the comparison of names; a name
      // defined twice gives its first definition.
      auto it = std::lower_bound(fragments_.begin(), fragments_.end(), std::make_pair(h, int32_t{-1}));
      for (; it != fragments_.end() && it->first == h; ++it) {
        if (doc.FragmentDefinitionNameBytes(it->second) == name) {
          *via_spread = true;
          return doc.FragmentDefinitions[it->second].SelectionSet;
        }
      }
      // A spread of an undefined fragment has no child: it counts as one selection and raises no
      // error here.
      return -1;
    }
    default:
      return -1;
  }
}

ExpansionCheck::Result ExpansionCheck::Measure(const Document& doc, bool follow_spreads, uint64_t limit,
                                               bool count_fragments) {
  return run(doc, follow_spreads, limit, count_fragments, true);
}

bool ExpansionCheck::FragmentCycle(const Document& doc) {
  if (doc.FragmentDefinitions.empty()) return false;
  // With operations and count_fragments both off, nothing is added to the total and only the cycle
  // flag matters. The limit is 2^62 because run computes limit + 1 and adds two capped sizes,
  // which must not wrap.
  constexpr uint64_t kNoLimit = uint64_t{1} << 62;
  return run(doc, true, kNoLimit, false, false).cycle;
}

// Depth-first over selection sets with its own stack; state_ is 0 for unseen, 1 for on the stack,
// 2 for finished. A set is walked at most once, but its size is added wherever it is reached: { a
// ...F ...F } with three leaf fields in F measures 1 + (1 + 3) + (1 + 3) = 9.
ExpansionCheck::Result ExpansionCheck::run(const Document& doc, bool follow_spreads, uint64_t limit,
                                           bool count_fragments, bool operations) {
  Result result;
  const size_t n = doc.SelectionSets.size();
  state_.assign(n, 0);
  // Numbers of an earlier run may remain in both arrays; they are read only for sets whose state_
  // is 2, which this run has written.
  size_.resize(n);
  height_.resize(n);
  fragments_.clear();
  if (follow_spreads) {
    for (size_t i = 0; i < doc.FragmentDefinitions.size(); ++i) {
      fragments_.emplace_back(HashBytes(doc.FragmentDefinitionNameBytes(static_cast<int32_t>(i)), 0),
                              static_cast<int32_t>(i));
    }
    std::sort(fragments_.begin(), fragments_.end());
  }
  // One past the limit is enough to know it was passed, and it keeps sizes from overflowing: with
  // a limit of 100, 80 + 80 is held as 101.
  const uint64_t cap = limit + 1;  // sizes saturate here
  auto measure = [&](int32_t root) -> uint64_t {
    if (root < 0 || static_cast<size_t>(root) >= n) return 0;
    if (state_[root] == 2) return size_[root];
    if (state_[root] == 1) return 0;
    stack_.clear();
    stack_.push_back(Frame{root, 0, 0, 0});
    state_[root] = 1;
    // The kind of the edge into a finished set is found again from the
    // parent's selection rather than kept per frame.
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      const std::span<const int32_t> view = doc.Refs.View(doc.SelectionSets[top.set].SelectionRefs);
      if (top.next < view.size()) {
        const int32_t sel = view[top.next++];
        top.size = std::min(cap, top.size + 1);
        bool via = false;
        const int32_t child = ChildSet(doc, sel, follow_spreads, &via);
        if (child < 0 || static_cast<size_t>(child) >= n) continue;
        if (state_[child] == 2) {
          top.size = std::min(cap, top.size + size_[child]);
          top.height = std::max(top.height, height_[child] + (via ? 1 : 0));
          continue;
        }
        if (state_[child] == 1) {
          // The child is still on the stack, so the path leads back into itself. It is not pushed
          // again, which keeps the walk finite.
          result.cycle = true;
          continue;
        }
        if (top.size >= cap) continue;  // already past the limit: no need to look deeper
        state_[child] = 1;
        stack_.push_back(Frame{child, 0, 0, 0});
        continue;
      }
      const Frame done = top;
      stack_.pop_back();
      state_[done.set] = 2;
      size_[done.set] = done.size;
      height_[done.set] = done.height;
      if (!stack_.empty()) {
        Frame& parent = stack_.back();
        // The selection that led here is the one before parent.next.
        const std::span<const int32_t> pview = doc.Refs.View(doc.SelectionSets[parent.set].SelectionRefs);
        bool via = false;
        (void)ChildSet(doc, pview[parent.next - 1], follow_spreads, &via);
        // The selection itself was counted when it was read, so only the child's size is still to
        // be added.
        parent.size = std::min(cap, parent.size + done.size);
        parent.height = std::max(parent.height, done.height + (via ? 1 : 0));
      }
    }
    return size_[root];
  };
  for (const ast::Node& node : doc.RootNodes) {
    int32_t set = -1;
    if (node.Kind == ast::NodeKindOperationDefinition) {
      if (!operations) continue;
      set = doc.OperationDefinitions[node.Ref].SelectionSet;
    } else if (node.Kind == ast::NodeKindFragmentDefinition) {
      set = doc.FragmentDefinitions[node.Ref].SelectionSet;
      if (!count_fragments) {
        (void)measure(set);
        continue;
      }
    } else {
      continue;
    }
    result.total = std::min(cap, result.total + measure(set));
    if (result.total > limit) {
      result.too_large = true;
      break;
    }
  }
  return result;
}

// The most spreads on one path down from the set, as the last run found it: a set that spreads A,
// where A spreads a B of plain fields, has height 2. A set that run did not finish, for instance
// because it stopped at the limit, gives -1.
int32_t ExpansionCheck::SpreadHeight(int32_t set) const {
  if (set < 0 || static_cast<size_t>(set) >= state_.size() || state_[set] != 2) return -1;
  return height_[set];
}

// ---------------------------------------------------------------------------
// Hasher

uint64_t Hasher::Value(const Document& doc, const ast::Value& value) {
  uint64_t h = 0x51ed270b27d4a3c1ULL;
  stack_.clear();
  stack_.push_back(value);
  while (!stack_.empty()) {
    const ast::Value v = stack_.back();
    stack_.pop_back();
    h = Mix(h, static_cast<uint64_t>(v.Kind));
    switch (v.Kind) {
      case ast::ValueKindString:
        h = Mix(h, doc.StringValueIsBlockString(v.Ref) ? 1 : 0);
        h = Mix(h, HashBytes(doc.StringValueContentBytes(v.Ref), 1));
        break;
      case ast::ValueKindInteger:
        h = Mix(h, doc.IntValueIsNegative(v.Ref) ? 1 : 0);
        h = Mix(h, HashBytes(doc.IntValueRaw(v.Ref), 2));
        break;
      case ast::ValueKindFloat:
        h = Mix(h, doc.FloatValueIsNegative(v.Ref) ? 1 : 0);
        h = Mix(h, HashBytes(doc.FloatValueRaw(v.Ref), 3));
        break;
      case ast::ValueKindBoolean:
        h = Mix(h, doc.BooleanValue(v.Ref) ? 1 : 0);
        break;
      case ast::ValueKindVariable:
        h = Mix(h, HashBytes(doc.VariableValueNameBytes(v.Ref), 4));
        break;
      case ast::ValueKindEnum:
        h = Mix(h, HashBytes(doc.EnumValueNameBytes(v.Ref), 5));
        break;
      case ast::ValueKindList: {
        const std::span<const int32_t> items = doc.Refs.View(doc.ListValues[v.Ref].Refs);
        // Without the count, [[1], 2] and [[1, 2]] would feed the same sequence of kinds and
        // numbers.
        h = Mix(h, items.size());
        for (size_t i = items.size(); i-- > 0;) stack_.push_back(doc.Values[items[i]]);
        break;
      }
      case ast::ValueKindObject: {
        const std::span<const int32_t> fields = doc.Refs.View(doc.ObjectValues[v.Ref].Refs);
        h = Mix(h, fields.size());
        for (int32_t f : fields) h = Mix(h, HashBytes(doc.ObjectFieldNameBytes(f), 6));
        for (size_t i = fields.size(); i-- > 0;) stack_.push_back(doc.ObjectFields[fields[i]].Value);
        break;
      }
      default:
        break;
    }
  }
  return h;
}

uint64_t Hasher::Arguments(const Document& doc, std::span<const int32_t> arguments) {
  uint64_t h = Mix(0x2545f4914f6cdd1dULL, arguments.size());
  for (int32_t a : arguments) {
    h = Mix(h, HashBytes(doc.ArgumentNameBytes(a), 7));
    h = Mix(h, Value(doc, doc.ArgumentValue(a)));
  }
  return h;
}

uint64_t Hasher::Directives(const Document& doc, std::span<const int32_t> directives) {
  uint64_t h = Mix(0x9e3779b97f4a7c15ULL, directives.size());
  for (int32_t d : directives) {
    h = Mix(h, HashBytes(doc.DirectiveNameBytes(d), 8));
    h = Mix(h, Arguments(doc, doc.DirectiveArgumentSet(d)));
  }
  return h;
}

// ---------------------------------------------------------------------------
// KeyTable

void KeyTable::Start(size_t n) {
  // A power of two, so that mask_ can replace a modulo, and at least twice n: n = 20 gives 64.
  // slots_ never shrinks; a smaller table uses only its first mask_ + 1 slots.
  size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  if (slots_.size() < cap) slots_.resize(cap);
  mask_ = cap - 1;
  count_ = 0;
  // A new generation makes older slots read as empty without touching them. Once the counter wraps
  // to 0, slots written long ago could match again, so all are reset and counting restarts at 1.
  if (++gen_ == 0) {
    for (Slot& s : slots_) s.gen = 0;
    gen_ = 1;
  }
}

void KeyTable::Insert(uint64_t key, int32_t value) {
  // Keeps at least half the slots free, so the probe below always ends. Of 16 slots the eighth
  // entry still fits; the ninth grows the table first. The key is not searched for, so inserting
  // it twice stores two entries.
  if (2 * (count_ + 1) > mask_ + 1) Grow();
  ++count_;
  for (size_t i = key & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.gen != gen_) {
      s = Slot{key, gen_, value};
      return;
    }
  }
}

void KeyTable::Grow() {
  moving_.clear();
  for (size_t i = 0; i <= mask_; ++i) {
    if (slots_[i].gen == gen_) moving_.push_back(slots_[i]);
  }
  // Start empties the table, hence the copy taken first. It doubles the size it is given, so 16
  // slots become 64 and the inserts below cannot trigger another growth.
  Start(2 * (mask_ + 1));
  for (const Slot& s : moving_) Insert(s.key, s.value);
}

}  // namespace quorb::pkg::astnormalization::internal
