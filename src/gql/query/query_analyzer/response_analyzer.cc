#include "gql/query/query_analyzer/response_analyzer.h"

#include <algorithm>
#include <cstring>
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

using Times = std::map<std::string, int64_t, std::less<>>;

__extension__ using Int128 = __int128;

// The mean of two int64 values rounded toward zero, without overflow.
int64_t Mean(int64_t a, int64_t b) { return static_cast<int64_t>((static_cast<Int128>(a) + b) / 2); }

// Stores the first time of a key as it is, each later one as the mean of
// the stored time and the new one.
void AddTime(Times& times, std::string_view key, int64_t duration) {
  auto it = times.find(key);
  if (it == times.end()) {
    times.emplace(std::string(key), duration);
  } else {
    it->second = Mean(it->second, duration);
  }
}

// The counters a response path of the request adds to, looked up on its
// first hit (nodes of the output's maps never move).
struct Resolved {
  bool done = false;
  int32_t* path = nullptr;
  int32_t* field = nullptr;
  int32_t* type = nullptr;
};

int32_t* Counter(std::map<std::string, int32_t, std::less<>>& counts, std::string_view key) {
  auto it = counts.find(key);
  if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
  return &it->second;
}

// The data pass. The key text of every value (member names joined with
// ".", positions left out) is kept level by level as the walk's key path
// changes, with its hash, and compared with the previous key in place.
// Keys are clipped: one longer than every key of the request's map, and
// than "errors", can match nothing, so only its first `cap_` bytes are
// kept (one more than the longest key that matters, so that no clipped key
// equals a key that matters). Buffers are kept per thread.
class DataPass {
 public:
  DataPass(const RequestVisitorOutput& request, ResponseVisitorOutput& out, std::string_view body)
      : paths_(request.PathTypeMap), out_(out), body_(body) {
    size_t longest = kErrorsKey.size();
    for (size_t i = 0; i < paths_.size(); ++i) longest = std::max(longest, paths_.Entry(i).first.size());
    cap_ = longest + 1;
    resolved_.assign(paths_.size(), Resolved{});
    key_.clear();
    levels_.clear();
  }

  // Whether the outermost object may carry an "extensions" member: false
  // only when the walk saw every root member and none was one.
  bool MayHaveExtensions(bool walk_complete) const { return extensions_ || !walk_complete; }

  void operator()(jsonw::WalkObject& obj) {
    const size_t kept = obj.KeysKept;
    const size_t n = obj.Keys.size();
    const Level base = kept == 0 ? Level{0, 0, TextHash::Start()} : levels_[kept - 1];
    levels_.resize(n);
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
      levels_[i] = Level{pos, names, hash};
    }
    if (pos != key_.size()) {
      same = false;
      key_.resize(pos);
    }
    if (n == 1 && obj.Keys[0].kind == jsonw::Segment::Kind::kName) NoteRootMember(obj.Keys[0].name);

    // A value whose key equals the previous value's is not counted.
    if (same) return;
    if (key_ == kErrorsKey) {
      SaturatingAdd(out_.ErrorCount, 1);
      return;
    }
    const ptrdiff_t found = paths_.IndexOf(key_, hash);
    if (found < 0 || IsArray(obj)) return;
    Resolved* slot = &resolved_[static_cast<size_t>(found)];
    ent::types::GQLMetric& m = out_.Metric;
    if (!slot->done) {
      const typeInfo& info = paths_.Entry(static_cast<size_t>(found)).second;
      slot->path = Counter(m.PathCounts, info.TypePath);
      if (!info.ParentTypeName.empty()) {
        std::string field_key = info.ParentTypeName;
        field_key += ':';
        field_key += info.FieldName;
        slot->field = Counter(m.FieldCounts, field_key);
      }
      if (!info.IsScalar) slot->type = Counter(m.TypeCounts, info.TypeName);
      slot->done = true;
    }
    SaturatingAdd(*slot->path, 1);
    if (slot->field != nullptr) SaturatingAdd(*slot->field, 1);
    if (slot->type != nullptr) {
      SaturatingAdd(*slot->type, 1);
      SaturatingAdd(m.TypeCountTotal, 1);
    }
  }

 private:
  struct Level {
    size_t len;     // key bytes through this level (clipped)
    size_t names;   // member names through this level
    uint64_t hash;  // of those bytes
  };

  // Writes `bytes` (clipped) at `pos` of the key, comparing while the key
  // is still the same as the previous one.
  void Put(size_t& pos, bool& same, uint64_t& hash, std::string_view bytes) {
    if (pos >= cap_) return;
    bytes = bytes.substr(0, cap_ - pos);
    if (same && key_.size() >= pos + bytes.size() && key_.compare(pos, bytes.size(), bytes) == 0) {
      // unchanged so far
    } else {
      same = false;
      key_.resize(pos);
      key_.append(bytes);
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
  ResponseVisitorOutput& out_;
  std::string_view body_;
  size_t cap_ = 0;
  bool extensions_ = false;
  // Per thread, reused: a pass runs to its end on one thread.
  static thread_local std::string key_;  // the previous value's key; empty before the first
  static thread_local std::vector<Level> levels_;
  static thread_local std::vector<Resolved> resolved_;  // per entry of `paths_`, by insertion index
};

thread_local std::string DataPass::key_;
thread_local std::vector<DataPass::Level> DataPass::levels_;
thread_local std::vector<Resolved> DataPass::resolved_;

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

void visitResponseTracing(std::string_view body, std::string_view prefix, ent::types::GQLMetric& metric) {
  TracingReader reader;
  // A body that is not JSON yields no times.
  if (base::ReadJsonEvents(body, reader)) return;
  if (!reader.has_tracing) return;
  metric.FieldTime.clear();
  metric.PathTime.clear();
  metric.PathTime[std::string(prefix)] = reader.duration;
  std::string key;
  for (const TracingReader::Resolver& r : reader.resolvers) {
    key.assign(prefix);
    for (const std::string& name : r.names) {
      key += '.';
      key += name;
    }
    AddTime(metric.PathTime, key, r.duration);
    key.assign(r.parent_type);
    key += ':';
    key += r.field_name;
    AddTime(metric.FieldTime, key, r.duration);
  }
}

}  // namespace

ResponseVisitorOutput AnalyzeResponse(const RequestVisitorOutput& request, std::string_view body) {
  ResponseVisitorOutput out;
  DataPass pass(request, out, body);
  // A walk that stops at the nesting bound has counted what ended before.
  const bool complete = !jsonw::Walk(body, pass);
  if (pass.MayHaveExtensions(complete)) visitResponseTracing(body, LowerAscii(request.OperationTypeName), out.Metric);
  return out;
}

}  // namespace quorb::gql::query::query_analyzer
