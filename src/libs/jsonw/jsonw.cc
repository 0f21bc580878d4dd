/*
 * Finds and edits values in a JSON text by moving byte offsets over it. EachMember and EachElement
 * walk one container and step over nested values; Descend repeats that walk level by level in a
 * loop and reports how far the path led. Get, Set and Delete act on that report, and the two edits
 * copy the bytes around the affected range into a new string. ObjectEach and ArrayEach use the
 * same walkers to hand entries to a callback.
 */
#include "libs/jsonw/jsonw.h"

#include <charconv>

#include "libs/jsonw/descend.h"
#include "libs/jsonw/scan.h"

namespace quorb::libs::jsonw {

namespace pe = libs::pkgerrors;

// Never destroyed: host threads may still meet them while the host exits.
const Error& ErrKeyPathNotFound = *new Error(pe::New("key path not found"));
const Error& ErrPathNotFound = *new Error(pe::New("PathNotFound"));
const Error& ErrMalformedJson = *new Error(pe::New("malformed JSON error"));
const Error& ErrMalformedString = *new Error(pe::New("value is string, but can't find closing '\"' symbol"));
const Error& ErrMalformedArray = *new Error(pe::New("value is array, but can't find closing ']' symbol"));
const Error& ErrMalformedObject =
    *new Error(pe::New("value looks like object, but can't find closing '}' symbol"));
const Error& ErrUnknownValueType = *new Error(pe::New("unknown value type"));
const Error& ErrEOF = *new Error(pe::New("EOF"));
const Error& ErrMalformedValue =
    *new Error(pe::New("value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol"));
const Error& ErrArrayWildcardPath = *new Error(pe::New("ArrayWildCardPath"));
const Error& ErrNotContainer = *new Error(pe::New("value at key path is not a container of the needed kind"));
const Error& ErrIndexOutOfRange = *new Error(pe::New("array index out of range"));

using internal::SkipSpace;

// An index needs the whole inside of the brackets to be a number that fits int64_t: "[12]" is
// index 12, while "[1x]", "[]" and an overflowing number stay names. The sign test is needed
// because from_chars accepts a minus, so "[-0]" would otherwise become index 0. The size test
// guarantees that `digits` is not empty.
Segment ParseKey(std::string_view key) {
  if (key == "[*]") return Segment::Wildcard();
  if (key.size() >= 3 && key.front() == '[' && key.back() == ']') {
    const std::string_view digits = key.substr(1, key.size() - 2);
    int64_t index = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && digits.front() != '-' &&
        digits.front() != '+') {
      return Segment::Index(index);
    }
  }
  return Segment::Name(key);
}

// Empty parts are kept as empty names, so "a..b" has three segments and an empty text gives one,
// never an empty path.
Path ParseDottedPath(std::string_view dotted) {
  Path path;
  size_t from = 0;
  for (;;) {
    const size_t dot = dotted.find('.', from);
    path.push_back(ParseKey(dotted.substr(from, dot == std::string_view::npos ? dotted.npos : dot - from)));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return path;
}

namespace internal {

namespace {

// Iterates the members of the object at `p` ("{"). `fn(name, name_quote,
// value_pos, value_end)` returns true to stop; the value's end is then not
// needed. `value_end` is -1 on the call; `fn` may set it to the value's end
// when it had to find it anyway, which spares skipping the value again.
// Returns the object's end (after "}") when all members were seen, -2 when
// `fn` stopped, or an error.
template <class Fn>
Expected<int64_t> EachMember(std::string_view t, int64_t p, Fn&& fn) {
  const int64_t n = static_cast<int64_t>(t.size());
  int64_t q = SkipSpace(t, p + 1);
  if (q < n && t[q] == '}') return q + 1;
  for (;;) {
    // After a comma a name is required, so {"a":1,} fails here; a closing brace without members is
    // accepted only before the loop.
    if (q >= n || t[q] != '"') return Unexpected(ErrMalformedObject);
    const int64_t ne = StringEnd(t, q + 1);
    if (ne < 0) return Unexpected(ErrMalformedObject);
    const int64_t colon = SkipSpace(t, ne + 1);
    if (colon >= n || t[colon] != ':') return Unexpected(ErrMalformedObject);
    const int64_t v = SkipSpace(t, colon + 1);
    if (v >= n) return Unexpected(ErrMalformedObject);
    int64_t value_end = -1;
    // The callback runs before the value is skipped, so a match ends the walk at once and nothing
    // behind it is checked. For {"a":1} it receives the name a, quote offset 1 and value offset 5.
    if (fn(t.substr(q + 1, ne - q - 1), q, v, value_end)) return -2;
    if (value_end < 0) {
      auto ve = SkipValue(t, v);
      if (!ve) return Unexpected(ve.error());
      value_end = *ve;
    }
    q = SkipSpace(t, value_end);
    if (q >= n) return Unexpected(ErrMalformedObject);
    if (t[q] == '}') return q + 1;
    if (t[q] != ',') return Unexpected(ErrMalformedObject);
    q = SkipSpace(t, q + 1);
  }
}

// Iterates the elements of the array at `p` ("["). `fn(index, pos)`
// returns true to stop. Returns the array's end, -2 when stopped, or an
// error; `count` receives the number of elements seen.
template <class Fn>
Expected<int64_t> EachElement(std::string_view t, int64_t p, int64_t& count, Fn&& fn) {
  const int64_t n = static_cast<int64_t>(t.size());
  count = 0;
  int64_t q = SkipSpace(t, p + 1);
  if (q < n && t[q] == ']') return q + 1;
  for (;;) {
    if (q >= n) return Unexpected(ErrMalformedArray);
    // Catches a missing element, as in [,1] or [1,].
    if (t[q] == ',' || t[q] == ']') return Unexpected(ErrMalformedArray);
    if (fn(count, q)) return -2;
    ++count;
    auto ve = SkipValue(t, q);
    if (!ve) return Unexpected(ve.error());
    q = SkipSpace(t, *ve);
    if (q >= n) return Unexpected(ErrMalformedArray);
    if (t[q] == ']') return q + 1;
    if (t[q] != ',') return Unexpected(ErrMalformedArray);
    q = SkipSpace(t, q + 1);
  }
}

}  // namespace

// Stops in one of three states: the path is complete, the value reached cannot hold the next
// segment, or a fitting container lacks it. For path a, b in {"a":{"c":1}} it ends with depth 1,
// the inner object as value and `close` at 11, which is where Set adds the member.
Expected<Descent> Descend(std::string_view t, std::span<const Segment> path) {
  const int64_t n = static_cast<int64_t>(t.size());
  Descent d;
  int64_t p = SkipSpace(t, 0);
  if (p >= n) return Unexpected(ErrMalformedJson);
  while (d.depth < path.size()) {
    const Segment& seg = path[d.depth];
    const char c = t[p];
    // Marks the path complete while `p` still points at the array, so the array itself becomes the
    // value and later segments are ignored.
    if (seg.kind == Segment::Kind::kWildcard && c == '[') {
      d.depth = path.size();
      break;
    }
    const bool fits = (seg.kind == Segment::Kind::kName && c == '{') ||
                      ((seg.kind == Segment::Kind::kIndex || seg.kind == Segment::Kind::kAppend) && c == '[');
    // The value is still read, so that a cut-short one gives its own error; `container_fits` is
    // not set, which makes Set refuse.
    if (!fits) {
      auto v = ValueAt(t, p);
      if (!v) return Unexpected(v.error());
      d.value = *v;
      return d;
    }
    int64_t next = -1;
    int64_t entry = -1;
    Expected<int64_t> end;
    if (c == '{') {
      end = EachMember(t, p, [&](std::string_view name, int64_t quote, int64_t v, int64_t&) {
        // Stopping at the first match means that the first of several equal names wins.
        if (name != seg.name) return false;
        next = v;
        entry = quote;
        return true;
      });
    } else {
      end = EachElement(t, p, d.count, [&](int64_t i, int64_t v) {
        // An Append segment never matches, so the array is walked to its end, which yields the
        // `count` and the closing position Set needs.
        if (seg.kind != Segment::Kind::kIndex || i != seg.index) return false;
        next = v;
        entry = v;
        return true;
      });
    }
    if (!end) return Unexpected(end.error());
    if (*end == -2) {
      p = next;
      d.entry_start = entry;
      ++d.depth;
      continue;
    }
    // Not there: this container is where the path stops.
    d.value = Found{t.substr(p, *end - p), c == '{' ? ValueType::Object : ValueType::Array, p, *end};
    d.container_fits = true;
    d.close = *end - 1;
    // A container holding only white space counts as empty, so no comma is written into it.
    d.empty = SkipSpace(t, p + 1) == d.close;
    return d;
  }
  auto v = ValueAt(t, p);
  if (!v) return Unexpected(v.error());
  d.value = *v;
  return d;
}

}  // namespace internal

Expected<Found> Get(std::string_view text, const Path& path) {
  auto d = internal::Descend(text, path);
  if (!d) return Unexpected(d.error());
  if (!d->Complete(path.size())) return Unexpected(ErrKeyPathNotFound);
  return d->value;
}

// Keys are not split at dots: "a.b" is one member name here.
Expected<Found> Get(std::string_view text, const std::vector<std::string_view>& keys) {
  Path path;
  path.reserve(keys.size());
  for (std::string_view k : keys) path.push_back(ParseKey(k));
  return Get(text, path);
}

Error ObjectEach(std::string_view object_text, MemberRef fn) {
  const int64_t p = SkipSpace(object_text, 0);
  if (p >= static_cast<int64_t>(object_text.size())) return ErrMalformedJson;
  if (object_text[p] != '{') return ErrNotContainer;
  Error err;
  auto end = internal::EachMember(object_text, p, [&](std::string_view name, int64_t, int64_t v, int64_t& value_end) {
    auto val = internal::ValueAt(object_text, v);
    if (!val) {
      err = val.error();
      return true;
    }
    value_end = val->end;
    return !fn(name, *val);
  });
  // Tested before `end`, because a callback that stops on a bad value leaves `end` holding -2,
  // which is not an error. A stop asked for by `fn` looks the same but leaves `err` empty and
  // counts as success.
  if (err) return err;
  if (!end) return end.error();
  return Error();
}

Error ArrayEach(std::string_view array_text, const ElementFunc& fn) {
  const int64_t p = SkipSpace(array_text, 0);
  if (p >= static_cast<int64_t>(array_text.size())) return ErrMalformedJson;
  if (array_text[p] != '[') return ErrNotContainer;
  Error err;
  int64_t count = 0;
  // EachElement takes no end from its callback, so unlike in ObjectEach a value is scanned again
  // to step over it.
  auto end = internal::EachElement(array_text, p, count, [&](int64_t i, int64_t v) {
    auto val = internal::ValueAt(array_text, v);
    if (!val) {
      err = val.error();
      return true;
    }
    return !fn(i, *val);
  });
  if (err) return err;
  if (!end) return end.error();
  return Error();
}

namespace {

// Appends the bytes of a new value for the missing segments `rest` (each a
// level inside the one before) around `raw`.
Error BuildNested(std::string& out, std::span<const Segment> rest, std::string_view raw) {
  // Opening brackets are written from the outside in, then `raw`, then the closing ones in
  // reverse: b, [0] around 1 gives {"b":[1]}. On an error `out` is left half written, and the
  // caller must drop it.
  for (const Segment& s : rest) {
    switch (s.kind) {
      case Segment::Kind::kName:
        out += "{\"";
        out += s.name;
        out += "\":";
        break;
      case Segment::Kind::kIndex:
        if (s.index != 0) return ErrIndexOutOfRange;
        out += '[';
        break;
      case Segment::Kind::kAppend:
        out += '[';
        break;
      case Segment::Kind::kWildcard:
        return ErrNotContainer;
    }
  }
  out += raw;
  for (size_t i = rest.size(); i-- > 0;) out += rest[i].kind == Segment::Kind::kName ? '}' : ']';
  return Error();
}

bool HasWildcard(std::span<const Segment> path) {
  for (const Segment& s : path) {
    if (s.kind == Segment::Kind::kWildcard) return true;
  }
  return false;
}

// The rest after "null" must be white space, so "nullx" does not count.
bool BlankOrNull(std::string_view text) {
  const int64_t p = SkipSpace(text, 0);
  if (p >= static_cast<int64_t>(text.size())) return true;
  if (text.substr(p, 4) != "null") return false;
  return SkipSpace(text, p + 4) == static_cast<int64_t>(text.size());
}

}  // namespace

Expected<std::string> Set(std::string_view text, const Path& path, std::string_view raw) {
  if (path.empty()) return std::string(raw);
  // Refused up front, since Descend would treat the wildcard as a complete path and the whole
  // array would be replaced.
  if (HasWildcard(path)) return Unexpected(ErrNotContainer);
  if (BlankOrNull(text)) text = "{}";
  auto d = internal::Descend(text, path);
  if (!d) return Unexpected(d.error());
  std::string out;
  if (d->Complete(path.size())) {
    // Cuts by offsets rather than by `value`, which lacks a string's quotes; `raw` must therefore
    // bring its own.
    const Found& v = d->value;
    out.reserve(text.size() + raw.size());
    out.append(text.substr(0, v.start));
    out.append(raw);
    out.append(text.substr(v.end));
    return out;
  }
  const Segment& seg = path[d->depth];
  if (!d->container_fits) return Unexpected(ErrNotContainer);
  // In [1,2] the count is 2, so index 2 appends and index 3 fails.
  if (seg.kind == Segment::Kind::kIndex && seg.index != d->count) return Unexpected(ErrIndexOutOfRange);
  std::string insert;
  if (!d->empty) insert += ',';
  if (seg.kind == Segment::Kind::kName) {
    insert += '"';
    insert += seg.name;
    insert += "\":";
  }
  // Only the levels below the entry being added are nested: a, b set to 1 in {} writes "a": above
  // and {"b":1} here.
  if (Error e = BuildNested(insert, std::span<const Segment>(path).subspan(d->depth + 1), raw)) return Unexpected(e);
  // An empty container takes the new entry right after its opening bracket.
  const int64_t at = d->empty ? d->value.start + 1 : d->close;
  out.reserve(text.size() + insert.size());
  out.append(text.substr(0, at));
  out.append(insert);
  out.append(text.substr(at));
  return out;
}

Expected<std::string> Delete(std::string_view text, const Path& path) {
  if (path.empty()) return std::string();
  if (HasWildcard(path)) return Unexpected(ErrNotContainer);
  auto d = internal::Descend(text, path);
  if (!d) {
    // Blank text holds nothing to delete and comes back unchanged.
    if (d.error().Is(ErrMalformedJson)) return std::string(text);
    return Unexpected(d.error());
  }
  if (!d->Complete(path.size()) || d->entry_start < 0) return std::string(text);
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t from = d->entry_start;
  int64_t to = d->value.end;
  const int64_t after = SkipSpace(text, to);
  // One comma must go with the entry. Deleting a from {"a":1, "b":2} removes offsets 1 to 7,
  // including the comma and blank, and leaves {"b":2}.
  if (after < n && text[after] == ',') {
    to = SkipSpace(text, after + 1);
  } else {
    // A last entry takes the comma before it instead: deleting b from the same text moves `from`
    // back from 8 to 6 and leaves {"a":1}. A sole entry finds no comma, and `from` stays.
    int64_t before = from - 1;
    while (before >= 0 && internal::IsSpace(text[before])) --before;
    if (before >= 0 && text[before] == ',') from = before;
  }
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, from));
  out.append(text.substr(to));
  return out;
}

}  // namespace quorb::libs::jsonw
