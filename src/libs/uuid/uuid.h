// UUIDs: random version-4 identifiers and their text forms.
//
// Instance ids, trace ids, upload and worker names are random version-4
// UUIDs written in the 36-character lower-case form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). Ids that come back from peers
// are read in any of the usual forms and compared by that text.
//
// Thread safety: every function may be called from any thread.
#ifndef QUORB_LIBS_UUID_UUID_H_
#define QUORB_LIBS_UUID_UUID_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorb::libs::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The 36-character lower-case form with hyphens.
  std::string String() const;
  // Appends the 36-character form to `out`.
  void AppendTo(std::string& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A random version-4 UUID from the system's random source. For identities
// that must not collide across processes (instance ids).
Uuid NewRandom();

// A random version-4 UUID from a generator of the calling thread, seeded
// once per thread from the system's random source; no system call after the
// first. For per-request ids (trace ids) on the host's threads.
Uuid NewFast();

// Reads a UUID in any of its forms: 36 characters with hyphens, the same in
// braces, with the prefix "urn:uuid:", or 32 hexadecimal digits; letters in
// either case. Nothing when the text is none of them.
std::optional<Uuid> Parse(std::string_view text);

}  // namespace quorb::libs::uuid

#endif  // QUORB_LIBS_UUID_UUID_H_
