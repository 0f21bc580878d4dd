/*
 * Checks a decoded configuration against fixed rules and returns the first violation as an error,
 * or an empty `Error` when none is found. `Validate(const Config&)` descends into the sections
 * that are present, the sections hand their lists to `Each`, and `Each` calls the `Validate`
 * overload of the entry type. The rules themselves sit in three small helpers for paths, minimums
 * and names. Nothing is modified, and since checking stops at the first error, the order of the
 * checks decides which one is reported.
 */
#include "config_service/validate.h"

#include <re2/re2.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace quorb::config_service {

namespace pe = libs::pkgerrors;

namespace {

constexpr std::string_view kPathPattern = R"(^(header|jwt|ctx)\.[a-zA-Z0-9\._-]+$)";
constexpr std::string_view kHeaderPathPattern = R"(^(header)\.[a-zA-Z0-9\._-]+$)";

struct Patterns {
  RE2 path{kPathPattern};
  RE2 header_path{kHeaderPathPattern};
};

// Compiles both expressions once, on first use; initialization of a local static is thread-safe.
// The object is never deleted, so it stays usable during program exit.
const Patterns& GetPatterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

Error CheckPath(std::string_view field, const std::string& value, const RE2& re, std::string_view pattern) {
  // An empty path means not configured and passes. A partial match is enough because both patterns
  // are anchored at each end: "jwt.sub" fits the general one, "cookie.id" does not.
  if (value.empty() || RE2::PartialMatch(value, re)) return Error();
  return pe::Errorf("{} provided value '{}' does not conform to the regex '{}'", field, value, pattern);
}

// An unset value passes and the minimum itself is allowed: with 300, a value of 300 is accepted
// and 299 is rejected.
Error CheckMin(std::string_view field, const std::optional<int32_t>& value, int32_t min) {
  if (!value || *value >= min) return Error();
  return pe::Errorf("{} is less than min value {}", field, min);
}

Error CheckName(const std::string& name) {
  if (name.empty()) return pe::New("Name length is less than min value 1");
  // `size()` counts bytes, not characters, so a name of 51 two-byte UTF-8 letters is 102 long and
  // is rejected.
  if (name.size() > 100) return pe::New("Name length is more than max value 100");
  return Error();
}

template <class T>
Error Each(const List<T>& items) {
  for (const T& item : items) {
    if (Error err = Validate(item)) return err;
  }
  return Error();
}

}  // namespace

Error Validate(const ConfigService& s) {
  const Patterns& p = GetPatterns();
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"PathTraceId", &s.PathTraceId}, {"PathUserProfile", &s.PathUserProfile}, {"PathUserRole", &s.PathUserRole},
      {"PathUserId", &s.PathUserId},   {"PathClientInfo", &s.PathClientInfo},
  };
  for (const auto& [field, value] : paths) {
    if (Error err = CheckPath(field, *value, p.path, kPathPattern)) return err;
  }
  // Stricter than the paths above: "jwt.ip" would pass there but fails here, where only "header."
  // is accepted.
  if (Error err = CheckPath("PathClientAddress", s.PathClientAddress, p.header_path, kHeaderPathPattern)) return err;
  if (Error err = CheckMin("PollingIntervalSchema", s.PollingIntervalSchema, 300)) return err;
  return CheckMin("PollingIntervalProfile", s.PollingIntervalProfile, 1);
}

Error Validate(const SecurityProfile& p) {
  if (Error err = CheckName(p.Name)) return err;
  const std::tuple<std::string_view, const std::optional<int32_t>*, int32_t> limits[] = {
      {"MaxDepth", &p.MaxDepth, 1},
      {"MaxHeight", &p.MaxHeight, 1},
      {"MaxRequestSizeBytes", &p.MaxRequestSizeBytes, 100},
      {"MaxResponseSizeBytes", &p.MaxResponseSizeBytes, 100},
      {"MaxRootQueries", &p.MaxRootQueries, 1},
      {"MaxRootMutations", &p.MaxRootMutations, 1},
  };
  // `value` points to the optional, so `*value` yields the optional itself and an unset limit
  // reaches `CheckMin` without being read.
  for (const auto& [field, value, min] : limits) {
    if (Error err = CheckMin(field, *value, min)) return err;
  }
  return Error();
}

Error Validate(const RateLimitProfile& p) {
  if (Error err = CheckName(p.Name)) return err;
  const std::pair<std::string_view, const std::optional<int32_t>*> limits[] = {
      {"CreditsPerMinute", &p.CreditsPerMinute},
      {"CallsPerMinute", &p.CallsPerMinute},
      {"CreditsPerHour", &p.CreditsPerHour},
      {"CallsPerHour", &p.CallsPerHour},
  };
  // The minimum of 1 means 0 cannot be used to switch a limit off; leave the field unset instead.
  for (const auto& [field, value] : limits) {
    if (Error err = CheckMin(field, *value, 1)) return err;
  }
  return Error();
}

Error Validate(const AccessProfile& p) { return CheckName(p.Name); }
Error Validate(const AccessRole& r) { return CheckName(r.Name); }
Error Validate(const ObserveProfile& p) { return CheckName(p.Name); }

Error Validate(const ConfigSecurity& s) { return Each(s.Profiles); }

// Roles are looked at only once all profiles have passed.
Error Validate(const ConfigAccess& a) {
  if (Error err = Each(a.Profiles)) return err;
  return Each(a.Roles);
}

Error Validate(const ConfigRateLimit& r) { return Each(r.Profiles); }
Error Validate(const ConfigObserve& o) { return Each(o.Profiles); }
Error Validate(const ConfigGateway&) { return Error(); }

// An absent section counts as valid, so an empty configuration passes.
Error Validate(const Config& c) {
  if (c.Service) {
    if (Error err = Validate(*c.Service)) return err;
  }
  if (c.Security) {
    if (Error err = Validate(*c.Security)) return err;
  }
  if (c.Access) {
    if (Error err = Validate(*c.Access)) return err;
  }
  if (c.RateLimit) {
    if (Error err = Validate(*c.RateLimit)) return err;
  }
  if (c.Observe) {
    if (Error err = Validate(*c.Observe)) return err;
  }
  if (c.Gateway) return Validate(*c.Gateway);
  return Error();
}

}  // namespace quorb::config_service
