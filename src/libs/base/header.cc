#include "libs/base/header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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
void CanonicalInto(std::string_view name, char* out) {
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

}  // namespace quorb::libs::base
