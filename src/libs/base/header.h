// The HTTP header map of the library, and the flat list a request's headers
// are decoded into (HeaderList).
//
// Keys are held in MIME canonical form (see `CanonicalHeaderKey`); each key
// maps to its values in the order they were added. Lookups canonicalise
// the name they are given, so names match without regard to case.
#ifndef QUORB_LIBS_BASE_HEADER_H_
#define QUORB_LIBS_BASE_HEADER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::libs::base {

using Header = std::map<std::string, std::vector<std::string>, std::less<>>;

// The MIME canonical form of a header name: the first letter and every
// letter after a hyphen in upper case, every other letter in lower case
// ("content-type" gives "Content-Type"). A name holding a byte that is not
// allowed in a header name (anything but letters, digits and
// !#$%&'*+-.^_`|~) is returned unchanged, as is the empty name.
std::string CanonicalHeaderKey(std::string_view name);

// The same form, assigned to `out` (its storage is reused).
void CanonicalHeaderKeyTo(std::string& out, std::string_view name);

// The same form, written to `out`, which has room for name.size() bytes.
void CanonicalHeaderKeyInto(std::string_view name, char* out);

// The first value of the header `name`; empty when there is none.
std::string_view HeaderGet(const Header& h, std::string_view name);

// All values of the header `name`, in order; empty when there is none.
// The span refers into `h` and is valid while the header is not changed.
std::span<const std::string> HeaderValues(const Header& h, std::string_view name);

class HeaderList;
// The first value of the header `name` in a list (HeaderList::Get).
std::string_view HeaderGet(const HeaderList& h, std::string_view name);

// A request's headers as the host handed them, flat: runs of values under a
// name, in the order they were given, every name and value in one of two
// buffers. It holds what a Header would (HeaderList::ToMap): a name's
// values are those of its runs in order, where a run that sets the name
// (an array in the host's text) drops the values before it; a run that
// sets may hold no value, and its name is still there. Lookups put the
// name they are given in canonical form, as HeaderGet does; names are kept
// as they were added (the decoder adds canonical ones).
//
// Storage only grows: clear() keeps it for the next request. Not safe for
// concurrent use while it changes.
class HeaderList {
 public:
  HeaderList() = default;
  // The headers of `map`, its keys kept as they are. Not explicit: a map
  // and a list of the same headers stand for each other.
  HeaderList(const Header& map);  // NOLINT(google-explicit-constructor)

  bool empty() const { return runs_.empty(); }
  // Drops every header, keeping the storage.
  void clear();

  // The first value of the header `name`; empty when there is none.
  std::string_view Get(std::string_view name) const;
  // Every header with its values, as a map.
  Header ToMap() const;
  // Bytes held, by capacity.
  size_t RetainedBytes() const;
  // The number of runs and of values held.
  size_t RunCount() const { return runs_.size(); }
  size_t ValueCount() const { return ends_.size(); }
  // Room for values before the value list grows.
  size_t ValueRoom() const { return ends_.capacity(); }

  // Building, in the order of the host's text. AddName puts the canonical
  // form of `key` after the names (the next run's name); Append adds
  // `value` under it (under "Authorization" with `jwt`), in the last run
  // when that run has the same name; Sets starts a run that sets it, and
  // AppendToRun adds a value to the last run.
  void AddName(std::string_view key);
  void Append(std::string_view value, bool jwt = false);
  void Sets();
  void AppendToRun(std::string_view value) { PushValue(value); }
  // A value under `name` (in canonical form), as a scalar member gives.
  void Add(std::string_view name, std::string_view value);
  // Room for `runs` runs, `values` values and `name_bytes` and
  // `value_bytes` bytes of text.
  void Reserve(size_t runs, size_t values, size_t name_bytes, size_t value_bytes);

  // The same headers (the same ToMap).
  friend bool operator==(const HeaderList& a, const HeaderList& b) { return a.ToMap() == b.ToMap(); }

 private:
  struct Run {
    size_t name_at;
    size_t name_size : 63;
    size_t sets : 1;
    size_t first;  // index of its first value in ends_
  };
  std::string_view NameOf(const Run& r) const { return std::string_view(names_.data() + r.name_at, r.name_size); }
  size_t EndOf(size_t run) const { return run + 1 < runs_.size() ? runs_[run + 1].first : ends_.size(); }
  std::string_view ValueAt(size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(values_.data() + from, ends_[i] - from);
  }
  // The first value of the header `canonical` (in canonical form), from
  // run `r` on, which is the first whose name may be it.
  std::string_view Find(std::string_view canonical, size_t r) const;
  // Starts a run under `name`: the pending name when `pending`, else
  // another name in its place.
  void StartRun(std::string_view name, bool sets, bool pending);
  // The same, knowing whether `name` is that of the last run.
  void StartRun(std::string_view name, bool sets, bool pending, bool as_last);
  void PushValue(std::string_view value) {
    values_.append(value);
    ends_.push_back(values_.size());
  }

  std::string names_;
  std::string values_;
  std::vector<size_t> ends_;  // where each value ends in values_
  std::vector<Run> runs_;
  size_t pending_at_ = 0;  // the name AddName put last: names_[pending_at_, size)
  bool any_sets_ = false;
};

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_HEADER_H_
