#include "sidecar/ratelimit/ratelimit.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config_service/config.h"
#include "gql/query/query_analyzer/response_analyzer.h"
#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"
#include "libs/base/thread_owned.h"
#include "libs/log/log.h"
#include "libs/qov_time/duration.h"
#include "libs/syncg/map.h"
#include "libs/syncg/snapshot.h"

namespace quorb::sidecar::ratelimit {
namespace {

namespace log = libs::log;
using contracts::RequestVisitorOutput;
using contracts::ResponseVisitorOutput;

// Hash buckets of a shard that each window write sweeps.
constexpr std::size_t kSweepBuckets = 2;

struct CallLimit {
  std::string path;
  int64_t allowance = 0;
  int64_t period = 0;  // nanoseconds
  std::string quoted_path;  // `path` as a JSON string, for the extension
};

struct CreditLimit {
  int64_t allowance = 0;
  int64_t period = 0;
};

struct ProfileLimits {
  std::vector<CallLimit> calls;
  std::vector<CreditLimit> credits;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What one settings update installed; never changed once published.
struct Limits {
  uint64_t generation = 0;
  std::unordered_map<std::string, ProfileLimits, TextHash, std::equal_to<>> profiles;
};

// What is left in a window. Requests that find their window current count
// in it side by side, under the window's shared lock (Map::Visit), with
// atomic steps; a copy of the window carries the value it read.
class Count {
 public:
  Count(int64_t value = 0) : value_(value) {}  // NOLINT(google-explicit-constructor): a window's allowance
  Count(const Count& other) : value_(other.Get()) {}
  Count& operator=(const Count& other) {
    value_.store(other.Get(), std::memory_order_relaxed);
    return *this;
  }
  operator int64_t() const { return Get(); }  // NOLINT(google-explicit-constructor)
  int64_t Get() const { return value_.load(std::memory_order_relaxed); }
  Count& operator-=(int64_t n) {
    value_.fetch_sub(n, std::memory_order_relaxed);
    return *this;
  }
  // Takes `n` when at least `n` are left (true); otherwise leaves the count
  // as it is (false). Concurrent takers are counted one after another.
  bool TakeIfLeft(int64_t n) {
    int64_t left = Get();
    while (left >= n) {
      if (value_.compare_exchange_weak(left, left - n, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  std::atomic<int64_t> value_;
};

struct Window {
  Count left = 0;     // calls or credits left
  int64_t start = 0;  // nanoseconds since the epoch
  int64_t period = 0;
  uint64_t generation = 0;
};

using WindowMap = libs::syncg::Map<std::string, Window>;

// Differences of two 64-bit nanosecond counts, without overflow.
__extension__ typedef __int128 Wide;

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The window is current at `now` while period >= now - start. Computed in
// 128 bits: settings can hold any 64-bit period.
bool Current(const Window& w, int64_t now) {
  return Wide{w.period} >= Wide{now} - w.start;
}

// A window of an older generation, or one that ended at least one period
// ago, counts as absent and may be removed at any time.
bool Gone(const Window& w, uint64_t generation, int64_t now) {
  if (w.generation != generation) return true;
  const Wide elapsed = Wide{now} - w.start;
  return elapsed > w.period && elapsed - w.period >= w.period;
}

// The window a check works on: `w` when it is there and current, else a
// new one with the full allowance from now.
Window CurrentOrNew(const Window* w, int64_t allowance, int64_t period, uint64_t generation, int64_t now) {
  if (w && !Gone(*w, generation, now) && Current(*w, now)) return *w;
  return Window{allowance, now, period, generation};
}

// The sweep's test: which windows may be removed.
struct GoneAt {
  uint64_t generation;
  int64_t now;
  bool operator()(const std::string&, const Window& w) const { return Gone(w, generation, now); }
};

// Window keys: the parts with their lengths in front, so that no two
// different (profile, user, path, period) give the same bytes.
char* PutPart(char* out, std::string_view part) {
  const uint32_t size = static_cast<uint32_t>(part.size());
  std::memcpy(out, &size, sizeof size);
  std::memcpy(out + sizeof size, part.data(), part.size());
  return out + sizeof size + part.size();
}

void PutPeriod(char* out, int64_t period) { std::memcpy(out, &period, sizeof period); }

// The caller's part of every window key, built once per call into a
// per-thread buffer; `Credit` and `Call` extend it in place. Each sizes the
// buffer once and copies the parts in (the buffer keeps its storage).
class KeyBuilder {
 public:
  explicit KeyBuilder(const RateLimitKey& key) : buf_(Buffer()) {
    base_ = 2 * sizeof(uint32_t) + key.ProfileName.size() + key.UserID.size();
    buf_.resize(base_);
    PutPart(PutPart(buf_.data(), key.ProfileName), key.UserID);
  }
  const std::string& Credit(int64_t period) {
    buf_.resize(base_ + sizeof period);
    PutPeriod(buf_.data() + base_, period);
    return buf_;
  }
  const std::string& Call(std::string_view path, int64_t period) {
    buf_.resize(base_ + sizeof(uint32_t) + path.size() + sizeof period);
    PutPeriod(PutPart(buf_.data() + base_, path), period);
    return buf_;
  }

 private:
  // The calling thread's key buffer; the builder keeps what this returns.
  struct KeyBuffer;
  static std::string& Buffer() { return libs::base::ThreadOwned<std::string, KeyBuffer>::Get(); }
  std::string& buf_;
  std::size_t base_ = 0;
};

std::string KeyJson(const RateLimitKey& key) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginObject().Key("ProfileName").String(key.ProfileName).Key("UserID").String(key.UserID).EndObject();
  return out;
}

// The most bytes an int64 takes in decimal ("-9223372036854775808").
constexpr size_t kIntBytes = 20;

class Limiter final : public RateLimiter {
 public:
  Limiter() : limits_(std::make_shared<const Limits>()) {}

  bool IsExceed(TimePoint now_point, const RateLimitKey& key, const RequestVisitorOutput& request) override {
    const Limits& limits = *limits_.Read();
    const ProfileLimits* profile = Find(limits, key, "RateLimit::IsExceed profile not found");
    if (!profile) return false;
    const int64_t now = Nanos(now_point);
    KeyBuilder keys(key);
    GoneAt gone{limits.generation, now};

    bool exceeded_calls = false;
    for (const CallLimit& limit : profile->calls) {
      auto hits_it = request.PathCounts.find(limit.path);
      if (hits_it == request.PathCounts.end()) continue;
      const int64_t hits = hits_it->second;
      bool exceeded = false;
      const std::string& window_key = keys.Call(limit.path, limit.period);
      // A current window is counted in under its shared lock; a new one is
      // made under the exclusive lock.
      bool counted = false;
      calls_.Visit(window_key, [&](Window& w) {
        if (Gone(w, limits.generation, now) || !Current(w, now)) return;
        exceeded = !w.left.TakeIfLeft(hits);
        counted = true;
      });
      if (!counted) {
        calls_.UpdateAndSweep(
            window_key,
            [&](const Window* w) -> std::optional<Window> {
              Window next = CurrentOrNew(w, limit.allowance, limit.period, limits.generation, now);
              exceeded = next.left < hits;
              if (!exceeded) next.left -= hits;
              return next;
            },
            gone, kSweepBuckets);
      }
      exceeded_calls = exceeded_calls || exceeded;
      if (log::Enabled(log::Level::kTrace)) {
        log::Trace()
            .RawJson("key", KeyJson(key))
            .Bool("exceeded", exceeded_calls)
            .Int("hits", hits)
            .Msg("RateLimit::isExceededCalls");
      }
    }

    bool exceeded_credits = false;
    const int64_t cost = int64_t{request.DirectiveCount} + request.Height;
    for (const CreditLimit& limit : profile->credits) {
      int64_t credits = 0;
      const std::string& window_key = keys.Credit(limit.period);
      // The check only reads a current window (the responses are charged
      // later): one that is there is read under the shard's shared lock.
      if (std::optional<Window> found = credits_.Load(window_key);
          found && !Gone(*found, limits.generation, now) && Current(*found, now)) {
        credits = found->left;
      } else {
        credits_.UpdateAndSweep(
            window_key,
            [&](const Window* w) -> std::optional<Window> {
              Window next = CurrentOrNew(w, limit.allowance, limit.period, limits.generation, now);
              credits = next.left;
              return next;
            },
            gone, kSweepBuckets);
      }
      const bool exceeded = credits < cost;
      exceeded_credits = exceeded_credits || exceeded;
      if (log::Enabled(log::Level::kTrace)) {
        log::Trace()
            .RawJson("key", KeyJson(key))
            .Bool("exceeded", exceeded)
            .Int("credits", credits)
            .Int("cost", cost)
            .Int("left", credits - cost)
            .Msg("RateLimit::isExceededCredits");
      }
    }

    if (log::Enabled(log::Level::kDebug)) {
      log::Debug()
          .RawJson("key", KeyJson(key))
          .Bool("exceeded_calls", exceeded_calls)
          .Bool("exceeded_credits", exceeded_credits)
          .Msg("RateLimit::IsExceeded");
    }
    return exceeded_calls || exceeded_credits;
  }

  void Consume(TimePoint now_point, const RateLimitKey& key, const ResponseVisitorOutput& response) override {
    const Limits& limits = *limits_.Read();
    const ProfileLimits* profile = Find(limits, key, "RateLimit::Consume profile not found");
    if (!profile) return;
    const int64_t cost = int64_t{response.Metric.TypeCountTotal} + response.ErrorCount;
    const int64_t now = Nanos(now_point);
    KeyBuilder keys(key);
    GoneAt gone{limits.generation, now};
    for (const CreditLimit& limit : profile->credits) {
      const std::string& window_key = keys.Credit(limit.period);
      // A window that is there is charged under the shard's shared lock
      // (its count is atomic); only a new one needs the exclusive lock.
      bool charged = false;
      credits_.Visit(window_key, [&](Window& w) {
        if (Gone(w, limits.generation, now)) return;
        w.left -= cost;
        charged = true;
      });
      if (charged) continue;
      credits_.UpdateAndSweep(
          window_key,
          [&](const Window* w) -> std::optional<Window> {
            // A window that ended is still charged: the next check starts
            // a new one anyway.
            Window next{limit.allowance, now, limit.period, limits.generation};
            if (w && !Gone(*w, limits.generation, now)) {
              next.left = w->left;
              next.start = w->start;
            }
            next.left -= cost;
            return next;
          },
          gone, kSweepBuckets);
    }
  }

  std::optional<ExtensionInfo> Extension(TimePoint now_point, const RateLimitKey& key) override {
    ExtensionInfo info;
    if (!ExtensionInto(now_point, key, info)) return std::nullopt;
    return info;
  }

  bool ExtensionInto(TimePoint now_point, const RateLimitKey& key, ExtensionInfo& info) override {
    // Entries are overwritten in place, so that a reused record keeps its
    // storage.
    const auto none = [](const ProfileLimits&) {};
    return EachWindow(
        now_point, key,
        [&info](const ProfileLimits& profile) {
          info.Calls.resize(profile.calls.size());
          info.Credits.resize(profile.credits.size());
        },
        [&info](size_t i, const CallLimit& limit, int64_t left, std::chrono::nanoseconds resets) {
          ExtensionCallInfo& c = info.Calls[i];
          c.Path.assign(limit.path);
          c.CallsLeft = left;
          c.Resets = resets;
        },
        none, [&info](size_t i, int64_t left, std::chrono::nanoseconds resets) { info.Credits[i] = {left, resets}; },
        none);
  }

  // Writes what AppendJSON writes of ExtensionInto's record, straight from
  // the windows: the paths were quoted when the settings came, the rest
  // are fixed texts, numbers and duration texts of bounded length.
  bool AppendExtension(TimePoint now_point, const RateLimitKey& key, std::string& out) override {
    const size_t start = out.size();
    char* p = nullptr;
    const auto put = [&p](std::string_view bytes) {
      std::memcpy(p, bytes.data(), bytes.size());
      p += bytes.size();
    };
    // An entry without its path: its names and punctuation, a number and
    // a duration text.
    constexpr size_t kEntryBytes = 48 + kIntBytes + libs::qov_time::kDurationTextRoom;
    char room[libs::qov_time::kDurationTextRoom];
    const auto resets = [&](std::chrono::nanoseconds span) {
      put(R"(,"resets":")");
      put(libs::qov_time::FormatDurationInto(span, room));
      put(R"("})");
    };
    const bool limited = EachWindow(
        now_point, key,
        [&](const ProfileLimits& profile) {
          size_t bound = 32 + kEntryBytes * (profile.calls.size() + profile.credits.size());
          for (const CallLimit& limit : profile.calls) bound += limit.quoted_path.size();
          out.resize(start + bound);
          p = out.data() + start;
          put(R"({"calls":)");
        },
        [&](size_t i, const CallLimit& limit, int64_t left, std::chrono::nanoseconds span) {
          put(i == 0 ? std::string_view(R"([{"path":)") : std::string_view(R"(,{"path":)"));
          put(limit.quoted_path);
          put(R"(,"calls_left":)");
          p = std::to_chars(p, p + kIntBytes, left).ptr;
          resets(span);
        },
        [&](const ProfileLimits& profile) {
          put(profile.calls.empty() ? std::string_view("null") : std::string_view("]"));
          put(R"(,"credits":)");
        },
        [&](size_t i, int64_t left, std::chrono::nanoseconds span) {
          put(i == 0 ? std::string_view(R"([{"credits_left":)") : std::string_view(R"(,{"credits_left":)"));
          p = std::to_chars(p, p + kIntBytes, left).ptr;
          resets(span);
        },
        [&](const ProfileLimits& profile) {
          put(profile.credits.empty() ? std::string_view("null}") : std::string_view("]}"));
        });
    if (limited) out.resize(static_cast<size_t>(p - out.data()));
    return limited;
  }

  void UpdateConfig(const config_service::ConfigRateLimit* section) override {
    std::lock_guard lock(update_mu_);  // one generation per update
    auto next = std::make_shared<Limits>();
    next->generation = limits_.Load()->generation + 1;
    if (section) {
      for (const config_service::RateLimitProfile& p : section->Profiles) {
        ProfileLimits limits;
        for (const auto& c : p.Calls) {
          std::string quoted;
          libs::base::AppendJsonString(quoted, c.Path);
          limits.calls.push_back({c.Path, c.Allowance.Num(), c.Period.Nanoseconds(), std::move(quoted)});
        }
        for (const auto& c : p.Credits) limits.credits.push_back({c.Allowance.Num(), c.Period.Nanoseconds()});
        next->profiles.insert_or_assign(p.Name, std::move(limits));
      }
    }
    limits_.Publish(std::move(next));
    log::Info()
        .Int("profile_count", section ? static_cast<int64_t>(section->Profiles.size()) : 0)
        .Bool("enabled", section != nullptr)
        .Msg("RatelLimit::UpdateConfig");
  }

  WindowCounts Count() const { return {calls_.Size(), credits_.Size()}; }

 private:
  // The state of every window of the key's profile, in settings order:
  // `begin(profile)`, `call(i, limit, left, resets)` for each call limit,
  // `between(profile)`, `credit(i, left, resets)` for each credit limit,
  // `end(profile)`. False, with nothing called, for a profile that is not
  // limited. A window that is not there (or gone) is made with the full
  // allowance from now.
  template <class Begin, class OnCall, class Between, class OnCredit, class End>
  bool EachWindow(TimePoint now_point, const RateLimitKey& key, Begin&& begin, OnCall&& call, Between&& between,
                  OnCredit&& credit, End&& end) {
    const Limits& limits = *limits_.Read();
    const ProfileLimits* profile = Find(limits, key, "RateLimit::Extension profile not found");
    if (!profile) return false;
    const int64_t now = Nanos(now_point);
    KeyBuilder keys(key);
    GoneAt gone{limits.generation, now};
    // Loads the window, or creates it with the full allowance from now. A
    // window that is there (the check before made it) is read under the
    // shard's shared lock: writing it back unchanged would change nothing.
    auto window = [&](WindowMap& map, const std::string& window_key, int64_t allowance, int64_t period) {
      if (std::optional<Window> found = map.Load(window_key); found && !Gone(*found, limits.generation, now)) {
        return *found;
      }
      return *map.UpdateAndSweep(
          window_key,
          [&](const Window* w) -> std::optional<Window> {
            if (w && !Gone(*w, limits.generation, now)) return *w;
            return Window{allowance, now, period, limits.generation};
          },
          gone, kSweepBuckets);
    };
    begin(*profile);
    for (size_t i = 0; i < profile->calls.size(); ++i) {
      const CallLimit& limit = profile->calls[i];
      const Window w = window(calls_, keys.Call(limit.path, limit.period), limit.allowance, limit.period);
      call(i, limit, static_cast<int64_t>(w.left), std::chrono::nanoseconds(w.period - (now - w.start)));
    }
    between(*profile);
    for (size_t i = 0; i < profile->credits.size(); ++i) {
      const CreditLimit& limit = profile->credits[i];
      const Window w = window(credits_, keys.Credit(limit.period), limit.allowance, limit.period);
      credit(i, static_cast<int64_t>(w.left), std::chrono::nanoseconds(w.period - (now - w.start)));
    }
    end(*profile);
    return true;
  }

  static const ProfileLimits* Find(const Limits& limits, const RateLimitKey& key, std::string_view message) {
    auto it = limits.profiles.find(std::string_view(key.ProfileName));
    if (it != limits.profiles.end()) return &it->second;
    log::Error(log::kLimited).Str("profile", key.ProfileName).Str("user", key.UserID).Msg(message);
    return nullptr;
  }

  std::mutex update_mu_;
  libs::syncg::Snapshot<Limits> limits_;
  WindowMap calls_;
  WindowMap credits_;
};

}  // namespace

std::unique_ptr<RateLimiter> NewRateLimiter() { return std::make_unique<Limiter>(); }

WindowCounts CountWindows(const RateLimiter& limiter) {
  const auto* own = dynamic_cast<const Limiter*>(&limiter);
  return own ? own->Count() : WindowCounts{};
}

}  // namespace quorb::sidecar::ratelimit
