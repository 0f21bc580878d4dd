#include "libs/base/header.h"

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

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!kTokenByte[c]) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::span<const std::string> HeaderValues(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end()) return {};
  return it->second;
}

std::string_view HeaderGet(const Header& h, std::string_view name) {
  auto values = HeaderValues(h, name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

}  // namespace quorb::libs::base
