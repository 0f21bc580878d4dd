#include "libs/base/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorb::libs::base {
namespace {

// For each byte, what it becomes in a canonical name: [0] where the byte
// starts a word (upper case), [1] inside a word (lower case); 0 for a byte
// that is not allowed in a header name (0 itself is not allowed).
struct CaseTable {
  std::array<std::array<char, 256>, 2> to{};
};

constexpr CaseTable MakeCaseTable() {
  CaseTable t;
  auto allow = [&t](unsigned char c) {
    t.to[0][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.to[1][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  for (int c = '0'; c <= '9'; ++c) allow(static_cast<unsigned char>(c));
  for (int c = 'a'; c <= 'z'; ++c) allow(static_cast<unsigned char>(c));
  for (int c = 'A'; c <= 'Z'; ++c) allow(static_cast<unsigned char>(c));
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) allow(c);
  return t;
}
constexpr CaseTable kCase = MakeCaseTable();

// Writes the canonical form of `name` to `out` (name.size() bytes), in one
// pass; a byte that is not allowed makes it a plain copy.
void CanonicalBytewise(std::string_view name, char* out) {
  size_t inside = 0;  // 0 at the start of a word
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char to = kCase.to[inside][c];
    if (to == 0) {
      std::copy(name.begin(), name.end(), out);
      return;
    }
    out[i] = to;
    inside = c == '-' ? 0 : 1;
  }
}

#if defined(__SSE2__)
// The canonical form of 16 bytes of a name whose words are letters and
// digits between hyphens; `after_hyphen` has 0xFF in its first byte when
// the byte before them is a hyphen (or they begin the name). Sets `plain`
// to the mask of the bytes that are letters, digits or hyphens, and
// `hyphens` to the hyphens.
__m128i CanonicalBlock(__m128i v, __m128i after_hyphen, uint32_t& plain, __m128i& hyphens) {
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  // Signed compares: bytes from 0x80 up are below every bound.
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                        _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  const __m128i digits =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  hyphens = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
  plain = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, digits), hyphens)));
  const __m128i starts = _mm_or_si128(_mm_slli_si128(hyphens, 1), after_hyphen);
  const __m128i case_bit = _mm_and_si128(letters, _mm_set1_epi8(0x20));
  // Letters in lower case, those that start a word flipped to upper case.
  return _mm_xor_si128(_mm_or_si128(v, case_bit), _mm_and_si128(case_bit, starts));
}
#endif

// Copies the n bytes at `from` to `to` (kPiece <= n <= 2 * kPiece) in two
// overlapping pieces of a fixed size, from the start and up to the end.
template <size_t kPiece>
void CopyInPieces(char* to, const char* from, size_t n) {
  std::memcpy(to, from, kPiece);
  std::memcpy(to + n - kPiece, from + n - kPiece, kPiece);
}

#if defined(__SSE2__)
// Writes the canonical form of `name` (kPiece to 2 * kPiece bytes, at most
// 32) to `out` when its words are letters and digits between hyphens;
// false, having written nothing, for any other name.
template <size_t kPiece>
bool CanonicalBlocks(std::string_view name, char* out) {
  const size_t n = name.size();
  alignas(16) char in[32] = {};
  CopyInPieces<kPiece>(in, name.data(), n);
  uint32_t plain_lo = 0;
  uint32_t plain_hi = 0;
  __m128i hyphens_lo;
  __m128i hyphens_hi;
  const __m128i lo = CanonicalBlock(_mm_load_si128(reinterpret_cast<const __m128i*>(in)),
                                    _mm_cvtsi32_si128(0xFF), plain_lo, hyphens_lo);
  __m128i hi = _mm_setzero_si128();
  if constexpr (kPiece > 8) {
    hi = CanonicalBlock(_mm_load_si128(reinterpret_cast<const __m128i*>(in + 16)),
                        _mm_srli_si128(hyphens_lo, 15), plain_hi, hyphens_hi);
  }
  const uint64_t want = (uint64_t{1} << n) - 1;
  if (((plain_lo | (uint64_t{plain_hi} << 16)) & want) != want) return false;
  alignas(16) char cased[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(cased), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(cased + 16), hi);
  CopyInPieces<kPiece>(out, cased, n);
  return true;
}
#endif

// Writes the canonical form of `name` to `out` (name.size() bytes). Names
// of 8 to 32 bytes of letters, digits and hyphens (most header names) are
// cased 16 bytes at a time; any other name byte by byte.
void CanonicalInto(std::string_view name, char* out) {
#if defined(__SSE2__)
  const size_t n = name.size();
  if (n >= 8 && n <= 16 && CanonicalBlocks<8>(name, out)) return;
  if (n > 16 && n <= 32 && CanonicalBlocks<16>(name, out)) return;
#endif
  CanonicalBytewise(name, out);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  CanonicalInto(name, out.data());
  return out;
}

void CanonicalHeaderKeyTo(std::string& out, std::string_view name) {
  out.resize(name.size());
  CanonicalInto(name, out.data());
}

void CanonicalHeaderKeyInto(std::string_view name, char* out) { CanonicalInto(name, out); }

std::span<const std::string> HeaderValues(const Header& h, std::string_view name) {
  // Names that fit are put in canonical form on the stack: a lookup
  // allocates nothing.
  constexpr size_t kOnStack = 64;
  // A request's few headers are looked through in order: most names differ
  // in length, and only a name of the same length needs the canonical form
  // and a comparison.
  constexpr size_t kScanned = 8;
  if (name.size() > kOnStack) {
    auto it = h.find(CanonicalHeaderKey(name));
    return it == h.end() ? std::span<const std::string>() : std::span<const std::string>(it->second);
  }
  char canonical[kOnStack];
  if (h.size() <= kScanned) {
    bool made = false;
    for (const auto& [key, values] : h) {
      if (key.size() != name.size()) continue;
      if (!made) {
        CanonicalInto(name, canonical);
        made = true;
      }
      if (std::memcmp(key.data(), canonical, name.size()) == 0) return values;
    }
    return {};
  }
  CanonicalInto(name, canonical);
  auto it = h.find(std::string_view(canonical, name.size()));
  if (it == h.end()) return {};
  return it->second;
}

std::string_view HeaderGet(const Header& h, std::string_view name) {
  auto values = HeaderValues(h, name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

HeaderList::HeaderList(const Header& map) {
  for (const auto& [name, values] : map) {
    // Each name once: a run that holds values adds them, one that holds
    // none sets the name to none.
    pending_at_ = names_.size();
    names_.append(name);
    StartRun(name, values.empty(), true);
    for (const std::string& v : values) PushValue(v);
  }
}

void HeaderList::clear() {
  names_.clear();
  values_.clear();
  ends_.clear();
  runs_.clear();
  pending_at_ = 0;
  any_sets_ = false;
}

void HeaderList::AddName(std::string_view key) {
  names_.resize(pending_at_ + key.size());
  CanonicalInto(key, names_.data() + pending_at_);
}

void HeaderList::StartRun(std::string_view name, bool sets, bool pending) {
  StartRun(name, sets, pending, !runs_.empty() && NameOf(runs_.back()) == name);
}

void HeaderList::StartRun(std::string_view name, bool sets, bool pending, bool as_last) {
  size_t at = pending_at_;
  if (as_last) {
    at = runs_.back().name_at;  // the name once for both runs
    names_.resize(pending_at_);
  } else if (!pending) {
    names_.resize(pending_at_);
    names_.append(name);
  }
  runs_.push_back(Run{at, name.size(), sets ? 1u : 0u, ends_.size()});
  pending_at_ = names_.size();
  any_sets_ = any_sets_ || sets;
}

void HeaderList::Append(std::string_view value, bool jwt) {
  const std::string_view name =
      jwt ? std::string_view("Authorization") : std::string_view(names_).substr(pending_at_);
  if (!runs_.empty() && NameOf(runs_.back()) == name) {
    names_.resize(pending_at_);
  } else {
    StartRun(name, false, !jwt, false);
  }
  PushValue(value);
}

void HeaderList::Sets() { StartRun(std::string_view(names_).substr(pending_at_), true, true); }

void HeaderList::Add(std::string_view name, std::string_view value) {
  names_.resize(pending_at_);
  names_.append(name);
  Append(value);
}

void HeaderList::Reserve(size_t runs, size_t values, size_t name_bytes, size_t value_bytes) {
  runs_.reserve(runs);
  ends_.reserve(values);
  names_.reserve(name_bytes);
  values_.reserve(value_bytes);
}

std::string_view HeaderList::Get(std::string_view name) const {
  // Only a name of the same length needs the canonical form and a
  // comparison: most lookups of a request's few headers meet none.
  const Run* const runs = runs_.data();
  size_t r = 0;
  while (r < runs_.size() && runs[r].name_size != name.size()) ++r;
  if (r == runs_.size()) return {};
  constexpr size_t kOnStack = 64;
  if (name.size() > kOnStack) return Find(CanonicalHeaderKey(name), r);
  char canonical[kOnStack];
  CanonicalInto(name, canonical);
  return Find(std::string_view(canonical, name.size()), r);
}

std::string_view HeaderList::Find(std::string_view canonical, size_t r) const {
  std::string_view found;
  bool have = false;
  for (; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    if (run.name_size != canonical.size() ||
        std::memcmp(names_.data() + run.name_at, canonical.data(), canonical.size()) != 0) {
      continue;
    }
    if (run.sets) {
      have = run.first < EndOf(r);
      found = have ? ValueAt(run.first) : std::string_view();
    } else if (!have) {
      // A run that does not set holds a value; without runs that set,
      // the first is the answer.
      if (!any_sets_) return ValueAt(run.first);
      have = true;
      found = ValueAt(run.first);
    }
  }
  return found;
}

std::string_view HeaderGet(const HeaderList& h, std::string_view name) { return h.Get(name); }

Header HeaderList::ToMap() const {
  Header out;
  for (size_t r = 0; r < runs_.size(); ++r) {
    std::vector<std::string>& values = out[std::string(NameOf(runs_[r]))];
    if (runs_[r].sets) values.clear();
    for (size_t i = runs_[r].first; i < EndOf(r); ++i) values.emplace_back(ValueAt(i));
  }
  return out;
}

size_t HeaderList::RetainedBytes() const {
  return names_.capacity() + values_.capacity() + ends_.capacity() * sizeof(size_t) + runs_.capacity() * sizeof(Run);
}

}  // namespace quorb::libs::base
