#include "libs/base/header.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorb::libs::base {
namespace {

constexpr std::array<bool, 256> MakeTokenBytes() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenByte = MakeTokenBytes();

// Writes the canonical form of `name` to `out` (name.size() bytes).
void CanonicalInto(std::string_view name, char* out) {
  std::copy(name.begin(), name.end(), out);
  for (unsigned char c : name) {
    if (!kTokenByte[c]) return;
  }
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char& c = out[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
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
  Header::const_iterator it;
  if (name.size() <= kOnStack) {
    char canonical[kOnStack];
    CanonicalInto(name, canonical);
    it = h.find(std::string_view(canonical, name.size()));
  } else {
    it = h.find(CanonicalHeaderKey(name));
  }
  if (it == h.end()) return {};
  return it->second;
}

std::string_view HeaderGet(const Header& h, std::string_view name) {
  auto values = HeaderValues(h, name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

}  // namespace quorb::libs::base
