#include "libs/uuid/uuid.h"

#include <uuid/uuid.h>

#include <bit>
#include <cstring>

namespace quorb::libs::uuid {
namespace {

// The eight lower-case hexadecimal digits of the four bytes at `in`, in
// order, written to `out`: the nibbles are spread one to a byte and turned
// into digits together.
void HexDigits(const std::uint8_t* in, char* out) {
  std::uint64_t x = std::uint64_t{in[0]} << 24 | std::uint64_t{in[1]} << 16 | std::uint64_t{in[2]} << 8 | in[3];
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;  // the first digit's nibble in the top byte
  const std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // nibbles 10-15
  x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  std::memcpy(out, &x, sizeof x);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Marks 16 random bytes as a version-4, RFC 4122 variant UUID.
Uuid Version4(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid{bytes};
}

// xoshiro256** over a per-thread state.
struct FastSource {
  std::uint64_t s[4];

  FastSource() {
    // Seed from the system source; an all-zero state would stay zero.
    do {
      uuid_t seed_a, seed_b;
      uuid_generate_random(seed_a);
      uuid_generate_random(seed_b);
      std::memcpy(&s[0], seed_a, 16);
      std::memcpy(&s[2], seed_b, 16);
    } while ((s[0] | s[1] | s[2] | s[3]) == 0);
  }

  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t Next() {
    const std::uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

// Reads 32 hexadecimal digits from `text`, skipping hyphens at the
// positions of the 36-character form when `hyphens` is set.
std::optional<Uuid> ReadHex(std::string_view text, bool hyphens) {
  Uuid out;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = HexValue(text[pos]);
    int lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace

void Uuid::AppendTo(std::string& out) const {
  // 8-4-4-4-12 digits: the four groups of four bytes written whole, the
  // middle ones split by hyphens.
  char text[36];
  char digits[8];
  HexDigits(&bytes[0], text);
  text[8] = '-';
  HexDigits(&bytes[4], digits);
  std::memcpy(text + 9, digits, 4);
  text[13] = '-';
  std::memcpy(text + 14, digits + 4, 4);
  text[18] = '-';
  HexDigits(&bytes[8], digits);
  std::memcpy(text + 19, digits, 4);
  text[23] = '-';
  std::memcpy(text + 24, digits + 4, 4);
  HexDigits(&bytes[12], text + 28);
  out.append(text, sizeof text);
}

std::string Uuid::String() const {
  std::string out;
  out.reserve(36);
  AppendTo(out);
  return out;
}

Uuid NewRandom() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), raw, 16);
  return Version4(bytes);
}

Uuid NewFast() {
  thread_local FastSource source;
  std::array<std::uint8_t, 16> bytes;
  const std::uint64_t a = source.Next();
  const std::uint64_t b = source.Next();
  std::memcpy(bytes.data(), &a, 8);
  std::memcpy(bytes.data() + 8, &b, 8);
  return Version4(bytes);
}

std::optional<Uuid> Parse(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ReadHex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return ReadHex(text.substr(1, 36), true);
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUrn[i]) return std::nullopt;
      }
      return ReadHex(text.substr(kUrn.size()), true);
    }
    case 32:
      return ReadHex(text, false);
    default:
      return std::nullopt;
  }
}

}  // namespace quorb::libs::uuid
