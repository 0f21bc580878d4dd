#include "libs/compress/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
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

bool DetectHardware() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#else
bool DetectHardware() { return false; }
#endif

const bool kHasHardware = DetectHardware();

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

}  // namespace internal

uint32_t Crc32c(std::string_view data, uint32_t crc) {
#if defined(__x86_64__)
  if (kHasHardware) return Crc32cSse42(data, crc);
#endif
  return internal::Crc32cPortable(data, crc);
}

}  // namespace quorb::libs::compress
