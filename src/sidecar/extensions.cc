#include "sidecar/extensions.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "libs/base/json_text.h"
#include "libs/base/thread_owned.h"

namespace quorb::sidecar {

namespace {

// Room for the values of a request's usual extensions (the deprecated-field
// list and the rate-limiter state) without growing.
constexpr size_t kInitialValueBytes = 512;
// The value buffer a thread's last freed record gave back, for the next
// record that thread fills: a host thread's requests then take no
// allocation for their extensions. Kept only up to this size.
constexpr size_t kMaxKeptValueBytes = 4096;
// The calling thread's kept buffer, found once per use.
struct KeptExtensionValues;
std::string& KeptValues() {
  return libs::base::ThreadOwned<std::string, KeptExtensionValues>::Get();
}

}  // namespace

void Extensions::Reserve() {
  if (values_.capacity() >= kInitialValueBytes) return;
  std::string& kept = KeptValues();
  if (values_.empty() && kept.capacity() >= kInitialValueBytes) {
    values_.swap(kept);
    values_.clear();
    return;
  }
  values_.reserve(kInitialValueBytes);
}

void Extensions::Insert(size_t at, Entry entry) {
  if (more_.empty() && count_ < kInline) {
    std::move_backward(inline_.begin() + at, inline_.begin() + count_, inline_.begin() + count_ + 1);
    inline_[at] = std::move(entry);
    ++count_;
    return;
  }
  if (more_.empty()) {
    more_.reserve(2 * kInline);
    for (size_t i = 0; i < count_; ++i) more_.push_back(std::move(inline_[i]));
    count_ = 0;
  }
  more_.insert(more_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

void Extensions::Place(std::string_view name, size_t start) {
  const size_t size = values_.size() - start;
  const std::span<Entry> entries = Entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries.end() && it->name == name) {
    // The replaced bytes go; the values after them move down.
    const size_t old_start = it->start;
    const size_t old_size = it->size;
    values_.erase(old_start, old_size);
    for (Entry& e : entries) {
      if (e.start > old_start) e.start -= old_size;
    }
    it->start = values_.size() - size;
    it->size = size;
    return;
  }
  Insert(static_cast<size_t>(it - entries.begin()), Entry{std::string(name), start, size});
}

void Extensions::Set(std::string_view name, std::string_view json) {
  SetWritten(name, [&](std::string& out) {
    out.append(json);
    return true;
  });
}

std::optional<std::string_view> Extensions::Get(std::string_view name) const {
  const std::span<const Entry> entries = Entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == entries.end() || it->name != name) return std::nullopt;
  return Value(*it);
}

void Extensions::Clear() {
  // A name short enough to live in the string itself holds no memory.
  const size_t kInString = std::string().capacity();
  for (Entry& e : inline_) {
    if (e.name.capacity() > kInString) {
      std::string().swap(e.name);
    } else {
      e.name.clear();
    }
  }
  count_ = 0;
  std::vector<Entry>().swap(more_);
  // A buffer in the string itself has nothing to give (the kept one holds
  // at least as much).
  if (values_.capacity() <= kMaxKeptValueBytes && values_.capacity() > kInString) {
    std::string& kept = KeptValues();
    if (values_.capacity() > kept.capacity()) {
      values_.clear();
      kept.swap(values_);
    }
  }
  std::string().swap(values_);
}

std::string Extensions::Serialize() const {
  std::string out;
  SerializeTo(out);
  return out;
}

void Extensions::SerializeTo(std::string& out) const { SerializeTo(out, {}); }

namespace {

// The bytes of a member name that the string escaper writes as they are
// and that go between quotes directly: letters, digits, '_' and '-' (the
// engine's own names are made of them).
constexpr std::array<bool, 256> kPlainNameBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) {
    plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return plain;
}();

void WriteName(libs::base::InPlaceJsonWriter& w, std::string_view name) {
  for (const char c : name) {
    if (!kPlainNameBytes[static_cast<unsigned char>(c)]) {
      w.String(name);
      return;
    }
  }
  w.Raw('"');
  w.Raw(name);
  w.Raw('"');
}

// Up to this many extra members are sorted by name once and merged with
// the stored ones; more go through the general rounds.
constexpr size_t kSortedExtra = 8;

// Whether `name` goes between quotes as it is (see kPlainNameBytes).
bool PlainName(std::string_view name) {
  bool plain = true;
  for (const char c : name) plain &= kPlainNameBytes[static_cast<unsigned char>(c)];
  return plain;
}

// Up to this many stored members are merged with the extra ones into a
// list on the stack, and the block written from it in one piece.
constexpr size_t kListedEntries = 8;

}  // namespace

void Extensions::SerializeTo(std::string& out, std::span<const Member> extra) const {
  const std::span<const Entry> entries = Entries();
  if (extra.size() <= kSortedExtra && entries.size() <= kListedEntries) {
    // The extra members no later one of the same name replaces, in
    // ascending byte order of their names.
    std::array<const Member*, kSortedExtra> sorted{};
    size_t count = 0;
    for (size_t i = 0; i < extra.size(); ++i) {
      bool replaced = false;
      for (size_t j = i + 1; j < extra.size() && !replaced; ++j) replaced = extra[j].name == extra[i].name;
      if (replaced) continue;
      size_t at = count++;
      for (; at > 0 && extra[i].name < sorted[at - 1]->name; --at) sorted[at] = sorted[at - 1];
      sorted[at] = &extra[i];
    }
    // The members in the order they are written, merged with the stored
    // ones by name; the block's length when every name is plain.
    struct Listed {
      std::string_view name;
      std::string_view json;
    };
    // Filled before it is read: left uninitialised.
    union List {
      List() {}
      Listed at[kListedEntries + kSortedExtra];
    } members;
    size_t n = 0;
    size_t size = 0;
    bool plain = true;
    auto add = [&](std::string_view name, std::string_view value) {
      members.at[n++] = Listed{name, value};
      size += name.size() + value.size() + 4;  // quotes, colon, comma
      plain = plain && PlainName(name);
    };
    size_t next_entry = 0;
    for (size_t x = 0; x < count; ++x) {
      const Member& m = *sorted[x];
      for (; next_entry < entries.size(); ++next_entry) {
        const int order = std::string_view(entries[next_entry].name).compare(m.name);
        if (order > 0) break;
        if (order == 0) {
          ++next_entry;  // replaced by the extra member
          break;
        }
        add(entries[next_entry].name, Value(entries[next_entry]));
      }
      add(m.name, m.json);
    }
    for (; next_entry < entries.size(); ++next_entry) add(entries[next_entry].name, Value(entries[next_entry]));

    constexpr std::string_view kOpen = R"("quorb":{)";
    if (plain) {
      // Written in place: the length is known, every byte is a copy.
      const size_t start = out.size();
      const size_t total = kOpen.size() + size + (n == 0 ? 1 : 0);  // the last comma's place takes the brace
      out.resize(start + total);
      char* p = out.data() + start;
      auto put = [&p](std::string_view bytes) {
        std::memcpy(p, bytes.data(), bytes.size());
        p += bytes.size();
      };
      put(kOpen);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) *p++ = ',';
        *p++ = '"';
        put(members.at[i].name);
        *p++ = '"';
        *p++ = ':';
        put(members.at[i].json);
      }
      *p++ = '}';
      return;
    }
    size_t estimate = kOpen.size() + 1 + size;
    for (size_t i = 0; i < n; ++i) estimate += 5 * members.at[i].name.size();
    libs::base::InPlaceJsonWriter w(out, estimate);
    w.Raw(kOpen);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) w.Raw(',');
      WriteName(w, members.at[i].name);
      w.Raw(':');
      w.Raw(members.at[i].json);
    }
    w.Raw('}');
    return;
  }

  size_t estimate = 10 + values_.size();
  for (const Entry& e : entries) estimate += e.name.size() + 4;
  for (const Member& m : extra) estimate += m.name.size() + m.json.size() + 4;
  libs::base::InPlaceJsonWriter w(out, estimate);
  w.Raw(R"("quorb":{)");
  bool first = true;
  auto member = [&](std::string_view name, std::string_view value) {
    if (!first) w.Raw(',');
    first = false;
    WriteName(w, name);
    w.Raw(':');
    w.Raw(value);
  };

  // Names in ascending byte order: each round writes the least name above
  // the one written last, an extra member's value before a stored one's.
  std::optional<std::string_view> last;
  size_t next_entry = 0;  // entries below it are written or replaced
  for (;;) {
    std::optional<std::string_view> name;
    std::string_view value;
    if (next_entry < entries.size()) {
      name = entries[next_entry].name;
      value = Value(entries[next_entry]);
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
    if (next_entry < entries.size() && entries[next_entry].name == *name) ++next_entry;
    member(*name, value);
    last = name;
  }
  w.Raw('}');
}

}  // namespace quorb::sidecar
