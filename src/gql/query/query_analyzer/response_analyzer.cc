#include "gql/query/query_analyzer/response_analyzer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "gql/query/query_analyzer/counts.h"
#include "libs/base/json_events.h"
#include "libs/base/json_value.h"
#include "libs/jsonw/walk.h"

namespace quorb::gql::query::query_analyzer {

namespace jsonw = libs::jsonw;
namespace base = libs::base;
using internal::SaturatingAdd;

namespace {

constexpr std::string_view kErrorsKey = "errors";
constexpr std::string_view kExtensionsKey = "extensions";

__extension__ using Int128 = __int128;

// The mean of two int64 values rounded toward zero, without overflow.
int64_t Mean(int64_t a, int64_t b) { return static_cast<int64_t>((static_cast<Int128>(a) + b) / 2); }

// Stores the first time of a key as it is, each later one as the mean of
// the stored time and the new one.
void AddTime(TimeMap& times, std::string_view key, int64_t duration) {
  auto it = times.find(key);
  if (it == times.end()) {
    times.emplace(std::string(key), duration);
  } else {
    it->second = Mean(it->second, duration);
  }
}

// The data pass. The key text of every value (member names joined with
// ".", positions left out) is kept level by level as the walk's key path
// changes, with its hash, and compared with the previous key in place.
// Keys are clipped: one longer than every key of the request's map, and
// than "errors", can match nothing, so only its first `cap_` bytes are
// kept (one more than the longest key that matters, so that no clipped key
// equals a key that matters). A value found in the request's map is counted
// on the map entry; `Finish` turns the entries' counts into the output's
// lists. Buffers are kept per thread and found once per pass.
class DataPass {
 public:
  struct Level {
    size_t len;     // key bytes through this level (clipped)
    size_t names;   // member names through this level
    uint64_t hash;  // of those bytes
  };

  // The calling thread's buffers, reused by every pass on it.
  struct Buffers {
    std::string key;  // the previous value's key; empty before the first
    std::vector<Level> levels;
    std::vector<int64_t> hits;  // per entry of the request's map, by insertion index
    std::vector<size_t> hit_entries;  // entries with hits, in first-hit order
    std::vector<std::string> field_keys;  // "<parent type>:<field>" of each hit entry
    std::vector<CountEntry> types, fields, paths;
  };

  DataPass(const RequestVisitorOutput& request, std::string_view body)
      : paths_(request.PathTypeMap), body_(body), b_(ThreadBuffers()) {
    size_t longest = kErrorsKey.size();
    for (size_t i = 0; i < paths_.size(); ++i) longest = std::max(longest, paths_.Entry(i).first.size());
    cap_ = longest + 1;
    b_.hits.assign(paths_.size(), 0);
    b_.hit_entries.clear();
    b_.key.clear();
    b_.levels.clear();
  }

  // Whether the outermost object may carry an "extensions" member: false
  // only when the walk saw every root member and none was one.
  bool MayHaveExtensions(bool walk_complete) const { return extensions_ || !walk_complete; }

  void operator()(jsonw::WalkObject& obj) {
    const size_t kept = obj.KeysKept;
    const size_t n = obj.Keys.size();
    std::vector<Level>& levels = b_.levels;
    const Level base = kept == 0 ? Level{0, 0, TextHash::Start()} : levels[kept - 1];
    levels.resize(n);
    // Rewrites the key from `base` on, noting whether it changed.
    size_t pos = base.len;
    bool same = true;
    uint64_t hash = base.hash;
    size_t names = base.names;
    for (size_t i = kept; i < n; ++i) {
      const jsonw::Segment& seg = obj.Keys[i];
      if (seg.kind == jsonw::Segment::Kind::kName) {
        if (names++ > 0) Put(pos, same, hash, ".");
        Put(pos, same, hash, seg.name);
      }
      levels[i] = Level{pos, names, hash};
    }
    std::string& key = b_.key;
    if (pos != key.size()) {
      same = false;
      key.resize(pos);
    }
    if (n == 1 && obj.Keys[0].kind == jsonw::Segment::Kind::kName) NoteRootMember(obj.Keys[0].name);

    // A value whose key equals the previous value's is not counted.
    if (same) return;
    if (key == kErrorsKey) {
      SaturatingAdd(error_count_, 1);
      return;
    }
    const ptrdiff_t found = paths_.IndexOf(key, hash);
    if (found < 0 || IsArray(obj)) return;
    int64_t& hits = b_.hits[static_cast<size_t>(found)];
    if (hits++ == 0) b_.hit_entries.push_back(static_cast<size_t>(found));
  }

  // The counts of the entries hit, each list in ascending key order with
  // every key once (entries that share a key add up).
  ResponseCounts Finish() {
    b_.types.clear();
    b_.fields.clear();
    b_.paths.clear();
    if (b_.field_keys.size() < b_.hit_entries.size()) b_.field_keys.resize(b_.hit_entries.size());
    ResponseCounts out;
    out.ErrorCount = error_count_;
    int64_t total = 0;
    for (size_t k = 0; k < b_.hit_entries.size(); ++k) {
      const size_t i = b_.hit_entries[k];
      const int64_t hits = b_.hits[i];
      const typeInfo& info = paths_.Entry(i).second;
      b_.paths.push_back(CountEntry{std::string_view(info.TypePath), hits});
      if (!std::string_view(info.ParentTypeName).empty()) {
        std::string& field_key = b_.field_keys[k];
        field_key.assign(std::string_view(info.ParentTypeName));
        field_key += ':';
        field_key.append(std::string_view(info.FieldName));
        b_.fields.push_back(CountEntry{field_key, hits});
      }
      if (!info.IsScalar) {
        b_.types.push_back(CountEntry{std::string_view(info.TypeName), hits});
        total += hits;
      }
    }
    out.TypeCountTotal = Saturated(total);
    out.TypeCounts = SortAndMerge(b_.types);
    out.FieldCounts = SortAndMerge(b_.fields);
    out.PathCounts = SortAndMerge(b_.paths);
    return out;
  }

 private:
  static Buffers& ThreadBuffers() {
    thread_local Buffers buffers;
    return buffers;
  }

  static int32_t Saturated(int64_t n) {
    return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
  }

  // Sorts `entries` by key and adds up those of one key; counts saturate.
  static std::span<const CountEntry> SortAndMerge(std::vector<CountEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const CountEntry& a, const CountEntry& b) { return a.Key < b.Key; });
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (out > 0 && entries[out - 1].Key == entries[i].Key) {
        entries[out - 1].Count += entries[i].Count;
      } else {
        entries[out++] = entries[i];
      }
    }
    entries.resize(out);
    for (CountEntry& e : entries) e.Count = Saturated(e.Count);
    return entries;
  }

  // Writes `bytes` (clipped) at `pos` of the key, comparing while the key
  // is still the same as the previous one.
  void Put(size_t& pos, bool& same, uint64_t& hash, std::string_view bytes) {
    if (pos >= cap_) return;
    bytes = bytes.substr(0, cap_ - pos);
    std::string& key = b_.key;
    if (same && key.size() >= pos + bytes.size() && key.compare(pos, bytes.size(), bytes) == 0) {
      // unchanged so far
    } else {
      same = false;
      key.resize(pos);
      key.append(bytes);
    }
    pos += bytes.size();
    hash = TextHash::More(hash, bytes);
  }

  // An array's bytes run from its "[" to its "]"; a string's start after its
  // opening quote, so a string that reads "[...]" is not taken for one.
  bool IsArray(const jsonw::WalkObject& obj) const {
    if (obj.Val.size() < 2 || obj.Val.front() != '[' || obj.Val.back() != ']') return false;
    return !(obj.ValStart > 0 && body_[static_cast<size_t>(obj.ValStart) - 1] == '"');
  }

  // Member names are raw bytes; one with an escape may still read
  // "extensions".
  void NoteRootMember(std::string_view raw) {
    if (base::EqualFoldAscii(raw, kExtensionsKey) || raw.find('\\') != std::string_view::npos) extensions_ = true;
  }

  const TextMap<typeInfo>& paths_;
  std::string_view body_;
  Buffers& b_;
  size_t cap_ = 0;
  bool extensions_ = false;
  int32_t error_count_ = 0;
};

// Reads "extensions"."tracing" of a response as a record decoder would:
// member names matched without regard to ASCII case, a later member of the
// same name overriding an earlier one, values of the wrong kind skipped,
// durations taken only as integers within the int64 range.
class TracingReader final : public base::JsonEvents {
 public:
  struct Resolver {
    std::vector<std::string> names;  // the path's names, positions left out
    std::string parent_type;
    std::string field_name;
    int64_t duration = 0;
  };

  bool has_tracing = false;
  int64_t duration = 0;
  std::vector<Resolver> resolvers;

  void BeginObject() override {
    const Ctx ctx = ValueContext();
    Ctx inner = Ctx::kIgnored;
    switch (ctx) {
      case Ctx::kRoot:
      case Ctx::kExtensions:
      case Ctx::kExecution:
        inner = ctx;
        break;
      case Ctx::kTracing:
        has_tracing = true;
        inner = Ctx::kTracing;
        break;
      case Ctx::kResolver:
        resolvers.emplace_back();
        inner = Ctx::kResolver;
        break;
      default:
        break;
    }
    stack_.push_back(inner);
  }
  void EndObject() override { stack_.pop_back(); }
  void BeginArray() override {
    const Ctx ctx = ValueContext();
    Ctx inner = Ctx::kIgnored;
    if (ctx == Ctx::kResolvers) {
      resolvers.clear();
      inner = Ctx::kResolvers;
    } else if (ctx == Ctx::kPath) {
      resolvers.back().names.clear();
      inner = Ctx::kPath;
    }
    stack_.push_back(inner);
  }
  void EndArray() override { stack_.pop_back(); }
  void Key(std::string_view key) override {
    member_ = Member::kNone;
    if (stack_.empty()) return;
    switch (stack_.back()) {
      case Ctx::kRoot:
        if (base::EqualFoldAscii(key, "extensions")) member_ = Member::kExtensions;
        break;
      case Ctx::kExtensions:
        if (base::EqualFoldAscii(key, "tracing")) member_ = Member::kTracing;
        break;
      case Ctx::kTracing:
        if (base::EqualFoldAscii(key, "duration")) member_ = Member::kDuration;
        if (base::EqualFoldAscii(key, "execution")) member_ = Member::kExecution;
        break;
      case Ctx::kExecution:
        if (base::EqualFoldAscii(key, "resolvers")) member_ = Member::kResolvers;
        break;
      case Ctx::kResolver:
        if (base::EqualFoldAscii(key, "path")) member_ = Member::kPath;
        if (base::EqualFoldAscii(key, "parentType")) member_ = Member::kParentType;
        if (base::EqualFoldAscii(key, "fieldName")) member_ = Member::kFieldName;
        if (base::EqualFoldAscii(key, "duration")) member_ = Member::kDuration;
        break;
      default:
        break;
    }
  }
  void String(std::string&& s) override {
    if (stack_.empty()) return;
    const Ctx ctx = stack_.back();
    if (ctx == Ctx::kPath) {
      resolvers.back().names.push_back(std::move(s));
    } else if (ctx == Ctx::kResolver && member_ == Member::kParentType) {
      resolvers.back().parent_type = std::move(s);
    } else if (ctx == Ctx::kResolver && member_ == Member::kFieldName) {
      resolvers.back().field_name = std::move(s);
    }
  }
  void Number(double, std::optional<int64_t> exact) override {
    if (stack_.empty() || member_ != Member::kDuration || !exact) return;
    if (stack_.back() == Ctx::kTracing) duration = *exact;
    if (stack_.back() == Ctx::kResolver) resolvers.back().duration = *exact;
  }
  void Bool(bool) override {}
  void Null() override {
    // null empties a record or list member and leaves a text or number as
    // it was.
    switch (ValueContext()) {
      case Ctx::kExtensions:
      case Ctx::kTracing:
        has_tracing = false;
        duration = 0;
        resolvers.clear();
        break;
      case Ctx::kResolvers:
        resolvers.clear();
        break;
      case Ctx::kPath:
        resolvers.back().names.clear();
        break;
      default:
        break;
    }
  }

 private:
  enum class Ctx : uint8_t { kIgnored, kRoot, kExtensions, kTracing, kExecution, kResolvers, kResolver, kPath };
  enum class Member : uint8_t { kNone, kExtensions, kTracing, kDuration, kExecution, kResolvers, kPath,
                                kParentType, kFieldName };

  // What the value starting now is: the outermost value, a member the
  // reader wants, an element of the resolver list, or something ignored.
  Ctx ValueContext() const {
    if (stack_.empty()) return Ctx::kRoot;
    switch (stack_.back()) {
      case Ctx::kRoot:
        return member_ == Member::kExtensions ? Ctx::kExtensions : Ctx::kIgnored;
      case Ctx::kExtensions:
        return member_ == Member::kTracing ? Ctx::kTracing : Ctx::kIgnored;
      case Ctx::kTracing:
        return member_ == Member::kExecution ? Ctx::kExecution : Ctx::kIgnored;
      case Ctx::kExecution:
        return member_ == Member::kResolvers ? Ctx::kResolvers : Ctx::kIgnored;
      case Ctx::kResolvers:
        return Ctx::kResolver;
      case Ctx::kResolver:
        return member_ == Member::kPath ? Ctx::kPath : Ctx::kIgnored;
      default:
        return Ctx::kIgnored;
    }
  }

  std::vector<Ctx> stack_;
  Member member_ = Member::kNone;
};

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void visitResponseTracing(std::string_view body, std::string_view prefix, TimeMap& field_time, TimeMap& path_time) {
  TracingReader reader;
  // A body that is not JSON yields no times.
  if (base::ReadJsonEvents(body, reader)) return;
  if (!reader.has_tracing) return;
  field_time.clear();
  path_time.clear();
  path_time[std::string(prefix)] = reader.duration;
  std::string key;
  for (const TracingReader::Resolver& r : reader.resolvers) {
    key.assign(prefix);
    for (const std::string& name : r.names) {
      key += '.';
      key += name;
    }
    AddTime(path_time, key, r.duration);
    key.assign(r.parent_type);
    key += ':';
    key += r.field_name;
    AddTime(field_time, key, r.duration);
  }
}

}  // namespace

ResponseCounts CountResponse(const RequestVisitorOutput& request, std::string_view body) {
  DataPass pass(request, body);
  // A walk that stops at the nesting bound has counted what ended before.
  const bool complete = !jsonw::Walk(body, pass);
  ResponseCounts out = pass.Finish();
  if (pass.MayHaveExtensions(complete)) {
    visitResponseTracing(body, LowerAscii(request.OperationTypeName), out.FieldTime, out.PathTime);
  }
  return out;
}

KeptResponseCounts::KeptResponseCounts(const ResponseCounts& counts)
    : type_count_total_(counts.TypeCountTotal),
      error_count_(counts.ErrorCount),
      field_time_(counts.FieldTime),
      path_time_(counts.PathTime) {
  // Reserved whole: the entries view the keys, which must not move.
  keys_.reserve(counts.TypeCounts.size() + counts.FieldCounts.size() + counts.PathCounts.size());
  const auto keep = [this](std::span<const CountEntry> from, std::vector<CountEntry>& to) {
    to.reserve(from.size());
    for (const CountEntry& e : from) {
      keys_.emplace_back(e.Key);
      to.push_back(CountEntry{keys_.back(), e.Count});
    }
  };
  keep(counts.TypeCounts, types_);
  keep(counts.FieldCounts, fields_);
  keep(counts.PathCounts, paths_);
}

ResponseCounts KeptResponseCounts::View() const {
  ResponseCounts out;
  out.TypeCountTotal = type_count_total_;
  out.ErrorCount = error_count_;
  out.TypeCounts = types_;
  out.FieldCounts = fields_;
  out.PathCounts = paths_;
  out.FieldTime = field_time_;
  out.PathTime = path_time_;
  return out;
}

ResponseVisitorOutput AnalyzeResponse(const RequestVisitorOutput& request, std::string_view body) {
  ResponseCounts counts = CountResponse(request, body);
  ResponseVisitorOutput out;
  out.ErrorCount = counts.ErrorCount;
  ent::types::GQLMetric& m = out.Metric;
  m.TypeCountTotal = counts.TypeCountTotal;
  const auto fill = [](std::map<std::string, int32_t, std::less<>>& map, std::span<const CountEntry> entries) {
    for (const CountEntry& e : entries) map.emplace_hint(map.end(), std::string(e.Key), static_cast<int32_t>(e.Count));
  };
  fill(m.TypeCounts, counts.TypeCounts);
  fill(m.FieldCounts, counts.FieldCounts);
  fill(m.PathCounts, counts.PathCounts);
  m.FieldTime = std::move(counts.FieldTime);
  m.PathTime = std::move(counts.PathTime);
  return out;
}

}  // namespace quorb::gql::query::query_analyzer
