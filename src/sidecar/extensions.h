// The extensions a request adds to its answer: the members of the
// "quorb" object that the engine writes into the response's "extensions".
//
// Values are raw JSON texts, kept back to back in one buffer of the record,
// so that a record's extensions cost one buffer and one short index however
// many are set, and values can be written into place without a copy.
//
// Not thread-safe: an `Extensions` belongs to its request record, which
// serves one thread at a time.
#ifndef QUORB_SIDECAR_EXTENSIONS_H_
#define QUORB_SIDECAR_EXTENSIONS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::sidecar {

// Extension name -> the extension's value as raw JSON. The engine puts at
// most "observe" and "rate_limiter" into it, and adds "trace_id" and
// "status" as it writes the block.
class Extensions {
 public:
  // A member given at serialization only.
  struct Member {
    std::string_view name;
    std::string_view json;
  };

  // Sets `name` to `json` (a value already set is replaced).
  void Set(std::string_view name, std::string_view json);

  // Sets `name` to the bytes `write` appends to the string it is given
  // (which already holds other bytes: `write` only appends). When `write`
  // returns false, what it appended is dropped and `name` keeps what it
  // had. Returns what `write` returned.
  template <class Write>
  bool SetWritten(std::string_view name, Write&& write) {
    Reserve();
    const size_t start = values_.size();
    if (!write(values_)) {
      values_.resize(start);
      return false;
    }
    Place(name, start);
    return true;
  }

  // The value of `name`; none when it is not set.
  std::optional<std::string_view> Get(std::string_view name) const;

  bool Empty() const { return Entries().empty(); }

  // Frees the storage. The value buffer, when small, is kept by the
  // calling thread for the next `Extensions` it fills.
  void Clear();

  // The member "quorb" whose value is an object holding the extensions in
  // ascending byte order of their names, each value as stored:
  //   "quorb":{"observe":[...],"status":"PASSED"}
  // One JSON object member, not a document; an empty map gives
  // "quorb":{}.
  std::string Serialize() const;
  // The same, appended to `out`.
  void SerializeTo(std::string& out) const;
  // The same with `extra` members merged in by name, as if each had been
  // set last (an extra member replaces a stored one of the same name; a
  // later extra one replaces an earlier one). Meant for a handful of
  // members: the merge compares every name with every other.
  void SerializeTo(std::string& out, std::span<const Member> extra) const;

 private:
  struct Entry {
    std::string name;
    size_t start = 0;  // the value's bytes in `values_`
    size_t size = 0;
  };
  // Gives the value buffer its first room.
  void Reserve();
  // Records the bytes of `values_` from `start` to its end as the value
  // of `name`, dropping the bytes of a value it replaces.
  void Place(std::string_view name, size_t start);
  std::string_view Value(const Entry& e) const { return std::string_view(values_).substr(e.start, e.size); }

  // The index, in ascending byte order of names: in the record itself
  // while it holds at most kInline entries, in `more_` once it grew past.
  std::span<Entry> Entries() { return more_.empty() ? std::span<Entry>(inline_.data(), count_) : std::span<Entry>(more_); }
  std::span<const Entry> Entries() const {
    return more_.empty() ? std::span<const Entry>(inline_.data(), count_) : std::span<const Entry>(more_);
  }
  void Insert(size_t at, Entry entry);

  static constexpr size_t kInline = 4;
  std::array<Entry, kInline> inline_;
  size_t count_ = 0;  // entries in inline_
  std::vector<Entry> more_;
  std::string values_;
};

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_EXTENSIONS_H_
