#include "libs/compress/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <nmmintrin.h>
#endif

namespace quorb::libs::compress {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected Castagnoli polynomial

// Slicing-by-8 tables.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}
constexpr auto kTables = MakeTables();

// Shifting a CRC register over `n` zero bytes is linear in the register:
// crc(A || B) = Shift(crc(A), |B|) ^ crc-from-zero(B). `ZeroBytes` keeps
// the operator for one fixed `n` as four 256-entry tables, one per byte of
// the register.
class ZeroBytes {
 public:
  explicit ZeroBytes(size_t n) {
    // The operator as 32 columns (the images of the 32 one-bit registers),
    // raised to the n-th power of the one-zero-byte operator by squaring.
    Matrix one_byte;
    for (int j = 0; j < 32; ++j) {
      const uint32_t c = uint32_t{1} << j;
      one_byte[j] = (c >> 8) ^ kTables[0][c & 0xFF];
    }
    Matrix result;
    for (int j = 0; j < 32; ++j) result[j] = uint32_t{1} << j;
    for (Matrix square = one_byte; n > 0; n >>= 1, square = Times(square, square)) {
      if (n & 1) result = Times(square, result);
    }
    for (uint32_t k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) tables_[k][b] = Apply(result, b << (8 * k));
    }
  }

  uint32_t Shift(uint32_t crc) const {
    return tables_[0][crc & 0xFF] ^ tables_[1][(crc >> 8) & 0xFF] ^ tables_[2][(crc >> 16) & 0xFF] ^
           tables_[3][crc >> 24];
  }

 private:
  using Matrix = std::array<uint32_t, 32>;
  static uint32_t Apply(const Matrix& m, uint32_t v) {
    uint32_t out = 0;
    for (int j = 0; v != 0; ++j, v >>= 1) {
      if (v & 1) out ^= m[j];
    }
    return out;
  }
  // a after b.
  static Matrix Times(const Matrix& a, const Matrix& b) {
    Matrix out;
    for (int j = 0; j < 32; ++j) out[j] = Apply(a, b[j]);
    return out;
  }

  std::array<std::array<uint32_t, 256>, 4> tables_{};
};

#if defined(__x86_64__)
// The instruction takes 8 bytes per cycle at best but waits three cycles
// for its previous result: three independent lanes keep it busy. Input of
// three lanes or more is taken in rounds of three kLane-byte lanes whose
// CRCs are joined by shifting; the rest runs in one lane.
constexpr size_t kLane = 4096;

__attribute__((target("sse4.2"))) uint64_t OneLane(uint64_t c, const unsigned char*& p, size_t& n) {
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  return c;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(std::string_view data, uint32_t crc) {
  static const ZeroBytes& lane_shift = *new ZeroBytes(kLane);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint64_t c = ~crc;
  for (; n >= 3 * kLane; n -= 3 * kLane, p += 3 * kLane) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      uint64_t v0, v1, v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p + kLane + i, 8);
      std::memcpy(&v2, p + 2 * kLane + i, 8);
      c = _mm_crc32_u64(c, v0);
      c1 = _mm_crc32_u64(c1, v1);
      c2 = _mm_crc32_u64(c2, v2);
    }
    c = lane_shift.Shift(lane_shift.Shift(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^
        static_cast<uint32_t>(c2);
  }
  c = OneLane(c, p, n);
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

// Carry-less multiplication folds 128 bits of input forward over T bits:
// with the 128 bits as two 64-bit halves (the first bytes in the low half)
// and bits in the reflected order of the CRC, the low half times
// x^(T+31) mod P plus the high half times x^(T-33) mod P is congruent to
// the 128 bits moved T bits on (the odd exponents make up for the product
// of two reflected values landing one bit off). Folding the whole input
// onto its last 16 bytes leaves their CRC equal to the input's, which the
// CRC32 instruction then finishes.
constexpr uint64_t XPowMod(uint64_t e) {
  uint32_t r = 0x80000000u;  // x^0, reflected
  for (uint64_t i = 0; i < e; ++i) r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
  return r;
}
struct FoldBy {
  uint64_t lo, hi;
};
constexpr FoldBy Fold(uint64_t bits) { return {XPowMod(bits + 31), XPowMod(bits - 33)}; }

#define QUORB_CRC_FOLD_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2")))

QUORB_CRC_FOLD_TARGET inline __m512i Fold4(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}
QUORB_CRC_FOLD_TARGET inline __m512i Constants4(FoldBy f) {
  const auto lo = static_cast<long long>(f.lo);
  const auto hi = static_cast<long long>(f.hi);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}
QUORB_CRC_FOLD_TARGET inline __m128i Fold1(__m128i x, FoldBy f) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(f.hi), static_cast<long long>(f.lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Four 64-byte accumulators, each folded over 256 bytes per round: the
// multiplications of one round do not wait for each other.
QUORB_CRC_FOLD_TARGET uint32_t Crc32cFold(std::string_view data, uint32_t crc) {
  static constexpr FoldBy k2048 = Fold(2048), k512 = Fold(512), k384 = Fold(384), k256 = Fold(256),
                          k128 = Fold(128);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  if (n < 256) return Crc32cSse42(data, crc);
  __m512i x0 = _mm512_loadu_si512(p);
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  // The register before the input goes into its first bytes.
  x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  p += 256;
  n -= 256;
  const __m512i round = Constants4(k2048);
  for (; n >= 256; p += 256, n -= 256) {
    x0 = _mm512_xor_si512(Fold4(x0, round), _mm512_loadu_si512(p));
    x1 = _mm512_xor_si512(Fold4(x1, round), _mm512_loadu_si512(p + 64));
    x2 = _mm512_xor_si512(Fold4(x2, round), _mm512_loadu_si512(p + 128));
    x3 = _mm512_xor_si512(Fold4(x3, round), _mm512_loadu_si512(p + 192));
  }
  const __m512i next = Constants4(k512);
  x1 = _mm512_xor_si512(x1, Fold4(x0, next));
  x2 = _mm512_xor_si512(x2, Fold4(x1, next));
  __m512i x = _mm512_xor_si512(x3, Fold4(x2, next));
  for (; n >= 64; p += 64, n -= 64) x = _mm512_xor_si512(Fold4(x, next), _mm512_loadu_si512(p));
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, x);
  __m128i v = _mm_xor_si128(lanes[3], Fold1(lanes[0], k384));
  v = _mm_xor_si128(v, _mm_xor_si128(Fold1(lanes[1], k256), Fold1(lanes[2], k128)));
  for (; n >= 16; p += 16, n -= 16) {
    v = _mm_xor_si128(Fold1(v, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  uint64_t c = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(v)));
  c = _mm_crc32_u64(c, static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))));
  // The rest continues from the register, as Crc32cSse42 takes it.
  return Crc32cSse42(std::string_view(reinterpret_cast<const char*>(p), n), ~static_cast<uint32_t>(c));
}

bool HasInstruction() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
bool HasFold() {
  __builtin_cpu_init();
  return HasInstruction() && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("vpclmulqdq");
}
#else
bool HasInstruction() { return false; }
bool HasFold() { return false; }
#endif

const bool kHasHardware = HasInstruction();
const bool kHasFold = HasFold();

}  // namespace

namespace internal {

uint32_t Crc32cPortable(std::string_view data, uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

bool Crc32cHasHardware() { return kHasHardware; }

bool Crc32cHas(Crc32cForm form) {
  switch (form) {
    case Crc32cForm::kTables:
      return true;
    case Crc32cForm::kInstruction:
      return kHasHardware;
    case Crc32cForm::kFold:
      return kHasFold;
  }
  return false;
}

uint32_t Crc32cWith(Crc32cForm form, std::string_view data, uint32_t crc) {
#if defined(__x86_64__)
  if (form == Crc32cForm::kFold && kHasFold) return Crc32cFold(data, crc);
  if (form == Crc32cForm::kInstruction && kHasHardware) return Crc32cSse42(data, crc);
#endif
  (void)form;
  return Crc32cPortable(data, crc);
}

}  // namespace internal

uint32_t Crc32c(std::string_view data, uint32_t crc) {
#if defined(__x86_64__)
  if (kHasFold) return Crc32cFold(data, crc);
  if (kHasHardware) return Crc32cSse42(data, crc);
#endif
  return internal::Crc32cPortable(data, crc);
}

}  // namespace quorb::libs::compress
