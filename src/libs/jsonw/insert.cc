/*
 * Splices new members and elements into a JSON text and copies the rest of it byte for byte.
 * GetAppendReader turns an insertion's path into an offset, an optional comma and the bytes to
 * write, and hands the list to a JsonReaderImpl, which weaves them in as the text is read. Offsets
 * refer to the text as given, so one insertion cannot build on what another adds. Reading depends
 * on the list being in offset order, which the constructor ensures.
 */
#include "libs/jsonw/insert.h"

#include <algorithm>
#include <cstring>

#include "libs/jsonw/descend.h"
#include "libs/jsonw/scan.h"

namespace quorb::libs::jsonw {

using internal::SkipSpace;

JsonReaderImpl::JsonReaderImpl(std::string_view data, std::vector<Value> values)
    : data_(data), values_(std::move(values)) {
  // Stable, so that values with equal offsets keep the order they were given in.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const Value& a, const Value& b) { return a.Offset < b.Offset; });
}

JsonReaderImpl NewJsonReader(std::string_view data, std::vector<Value> values) {
  return JsonReaderImpl(data, std::move(values));
}

// The position is kept in members, so a full buffer may cut the output anywhere and the next call
// goes on from there. For the text [1] and the value 2 at offset 2 with a comma, the steps give
// "[1", ",", "2" and "]".
ReadResult JsonReaderImpl::Read(std::span<char> buf) {
  const int64_t n = static_cast<int64_t>(data_.size());
  size_t w = 0;
  auto copy = [&](const char* src, size_t len) {
    const size_t k = std::min(len, buf.size() - w);
    if (k > 0) std::memcpy(buf.data() + w, src, k);
    w += k;
    return k;
  };
  while (w < buf.size()) {
    if (iter_ == values_.size()) {
      cur_ += static_cast<int64_t>(copy(data_.data() + cur_, static_cast<size_t>(n - cur_)));
      break;
    }
    Value& v = values_[iter_];
    const int64_t offset = std::clamp<int64_t>(v.Offset, 0, n);
    if (cur_ < offset) {
      cur_ += static_cast<int64_t>(copy(data_.data() + cur_, static_cast<size_t>(offset - cur_)));
      continue;
    }
    if (v.Comma && !comma_done_) {
      // The loop condition was checked again after the last copy, so there is room for this byte.
      buf[w++] = ',';
      comma_done_ = true;
      continue;
    }
    cur_in_iter_ += copy(v.AppendValue.data() + cur_in_iter_, v.AppendValue.size() - cur_in_iter_);
    if (cur_in_iter_ == v.AppendValue.size()) {
      ++iter_;
      cur_in_iter_ = 0;
      comma_done_ = false;
    }
  }
  // The call that delivers the last byte can report the end itself, without a further empty read.
  return ReadResult{w, cur_ >= n && iter_ == values_.size()};
}

std::string JsonReaderImpl::ReadAll() {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    ReadResult r = Read(buf);
    out.append(buf, r.n);
    if (r.eof) break;
  }
  return out;
}

// Starts at the text's first byte, however much Read has used up. Pieces of inserted bytes point
// into values_ and are valid only as long as it is.
void JsonReaderImpl::AppendPieces(std::vector<std::string_view>& pieces) const {
  const int64_t n = static_cast<int64_t>(data_.size());
  int64_t cur = 0;
  for (const Value& v : values_) {
    const int64_t offset = std::clamp<int64_t>(v.Offset, 0, n);
    if (cur < offset) pieces.push_back(data_.substr(static_cast<size_t>(cur), static_cast<size_t>(offset - cur)));
    cur = std::max(cur, offset);
    if (v.Comma) pieces.emplace_back(",");
    if (!v.AppendValue.empty()) pieces.emplace_back(v.AppendValue);
  }
  if (cur < n) pieces.push_back(data_.substr(static_cast<size_t>(cur)));
}

namespace {

bool IsSeq(const Segment& s) {
  return s.kind == Segment::Kind::kIndex || s.kind == Segment::Kind::kWildcard || s.kind == Segment::Kind::kAppend;
}

// Where and how the bytes of one insertion go.
Expected<Value> Prepare(std::string_view t, std::span<const Segment> path, std::string_view bytes) {
  auto d = internal::Descend(t, path);
  if (!d) return Unexpected(d.error());
  Value v;
  if (d->Complete(path.size())) {
    const Found& f = d->value;
    if (f.type != ValueType::Object && f.type != ValueType::Array) return Unexpected(ErrNotContainer);
    const int64_t close = f.end - 1;
    // For "[ ]" the offset is 1, but for "{ }" it is 2, just before the closing bracket.
    if (SkipSpace(t, f.start + 1) == close) {
      // Empty: right after the opening bracket, without a comma.
      v.Offset = f.type == ValueType::Array ? f.start + 1 : close;
    } else {
      v.Offset = close;
      v.Comma = true;
    }
    v.AppendValue.assign(bytes);
    return v;
  }
  // The path must be made below the deepest value that exists.
  const Segment& next = path[d->depth];
  const Found& f = d->value;
  if (!d->container_fits) return Unexpected(ErrNotContainer);
  if (f.type == ValueType::Array) {
    // Only a new element of an array of objects, as the engine's paths
    // make them.
    const int64_t first = SkipSpace(t, f.start + 1);
    // The index's number is not used: the element goes at the array's end. An empty array is
    // refused, as its first byte is "]".
    if (next.kind != Segment::Kind::kIndex || first >= f.end || t[first] != '{') return Unexpected(ErrNotContainer);
  }
  if (d->depth == 0) {
    // The top-level object must end the text (white space aside), so that
    // the new member lands inside it.
    if (SkipSpace(t, f.end) != static_cast<int64_t>(t.size())) return Unexpected(ErrNotContainer);
  }
  v.Offset = d->close;
  v.Comma = !d->empty;
  std::string& out = v.AppendValue;
  if (next.kind == Segment::Kind::kName) {
    out += '"';
    out += next.name;
    out += "\":";
  }
  // For {"a":1} and the path b, c with bytes 2, the offset is 6 and the value "b":{"c":2}, with a
  // comma before it.
  const auto rest = path.subspan(d->depth + 1);
  for (const Segment& s : rest) {
    if (IsSeq(s)) {
      out += '[';
    } else {
      out += "{\"";
      out += s.name;
      out += "\":";
    }
  }
  out += bytes;
  for (size_t i = rest.size(); i-- > 0;) out += IsSeq(rest[i]) ? ']' : '}';
  return v;
}

}  // namespace

Expected<AppendReader> GetAppendReader(std::string_view text, std::span<const Insertion> entries) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (SkipSpace(text, 0) == static_cast<int64_t>(text.size())) return Unexpected(ErrMalformedJson);
  std::vector<Value> values;
  values.reserve(entries.size());
  for (const Insertion& e : entries) {
    // Skipped before its path is followed, so an entry without bytes cannot fail.
    if (e.bytes.empty()) continue;
    auto v = Prepare(text, e.path, e.bytes);
    if (!v) return Unexpected(v.error());
    values.push_back(std::move(*v));
  }
  std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) { return a.Offset < b.Offset; });
  int64_t length = static_cast<int64_t>(text.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // A later insertion at the same place follows an earlier one.
    if (i > 0 && values[i].Offset == values[i - 1].Offset) values[i].Comma = true;
    length += static_cast<int64_t>(values[i].AppendValue.size()) + (values[i].Comma ? 1 : 0);
  }
  return AppendReader{JsonReaderImpl(text, std::move(values)), length};
}

Expected<AppendReader> GetAppendReaderMap(std::string_view text, const std::map<std::string, std::string>& entries) {
  std::vector<Insertion> list;
  list.reserve(entries.size());
  // The map yields its keys in sorted order, which decides the order of insertions at the same
  // place.
  for (const auto& [path, bytes] : entries) list.push_back(Insertion{ParseDottedPath(path), bytes});
  return GetAppendReader(text, list);
}

}  // namespace quorb::libs::jsonw
