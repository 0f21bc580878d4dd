#include "sidecar/extensions.h"

#include <algorithm>

#include "libs/base/json_text.h"

namespace quorb::sidecar {

void Extensions::Reserve() {
  // Room for the values of a request's usual extensions (the
  // deprecated-field list and the rate-limiter state) without growing.
  constexpr size_t kInitialValueBytes = 256;
  if (values_.capacity() < kInitialValueBytes) values_.reserve(kInitialValueBytes);
}

void Extensions::Place(std::string_view name, size_t start) {
  const size_t size = values_.size() - start;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == name) {
    // The replaced bytes go; the values after them move down.
    const size_t old_start = it->start;
    const size_t old_size = it->size;
    values_.erase(old_start, old_size);
    for (Entry& e : entries_) {
      if (e.start > old_start) e.start -= old_size;
    }
    it->start = values_.size() - size;
    it->size = size;
    return;
  }
  const auto at = it - entries_.begin();
  if (entries_.capacity() == 0) entries_.reserve(4);
  entries_.insert(entries_.begin() + at, Entry{std::string(name), start, size});
}

void Extensions::Set(std::string_view name, std::string_view json) {
  SetWritten(name, [&](std::string& out) {
    out.append(json);
    return true;
  });
}

std::optional<std::string_view> Extensions::Get(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == entries_.end() || it->name != name) return std::nullopt;
  return Value(*it);
}

void Extensions::Clear() {
  std::vector<Entry>().swap(entries_);
  std::string().swap(values_);
}

std::string Extensions::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

void Extensions::SerializeTo(std::string& out) const { SerializeTo(out, {}); }

void Extensions::SerializeTo(std::string& out, std::span<const Member> extra) const {
  size_t size = out.size() + 10 + values_.size();
  for (const Entry& e : entries_) size += e.name.size() + 4;
  for (const Member& m : extra) size += m.name.size() + m.json.size() + 4;
  if (out.capacity() < size) out.reserve(size);
  out += R"("quorb":{)";
  // Names in ascending byte order: each round writes the least name above
  // the one written last, an extra member's value before a stored one's.
  std::optional<std::string_view> last;
  size_t next_entry = 0;  // entries_ below it are written or replaced
  for (bool first = true;; first = false) {
    std::optional<std::string_view> name;
    std::string_view value;
    if (next_entry < entries_.size()) {
      name = entries_[next_entry].name;
      value = Value(entries_[next_entry]);
    }
    for (const Member& m : extra) {
      if (last && m.name <= *last) continue;
      if (!name || m.name < *name) {
        name = m.name;
        value = m.json;
      } else if (m.name == *name) {
        value = m.json;  // the later of equal extra members wins
      }
    }
    if (!name) break;
    if (next_entry < entries_.size() && entries_[next_entry].name == *name) ++next_entry;
    if (!first) out += ',';
    libs::base::AppendJsonString(out, *name);
    out += ':';
    out += value;
    last = name;
  }
  out += '}';
}

}  // namespace quorb::sidecar
