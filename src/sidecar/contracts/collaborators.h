// The request engine's checking collaborators, as the engine holds them:
// the request validator and the per-profile rate limiter. Their
// implementations live in sidecar/validator and sidecar/ratelimit; the
// engine, its tests and instance creation see only these interfaces, so a
// test can run the engine with a scripted validator or limiter.
//
// Both are swapped whole by a settings update (`Update`, `UpdateConfig`,
// on the manager's loop thread) while host threads check requests, so each
// implementation reads its current rules or windows through one reference
// per call.
#ifndef QUORB_SIDECAR_CONTRACTS_COLLABORATORS_H_
#define QUORB_SIDECAR_CONTRACTS_COLLABORATORS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gql/gqltypes/gql_error.h"

// Named by pointer or reference only here; implementations and callers
// include their headers.
namespace quorb::config_service {
struct ConfigRateLimit;
struct ValidationConfig;
}  // namespace quorb::config_service
namespace quorb::gql::query::query_analyzer {
// The measures of a request (the request analysis).
struct RequestVisitorOutput;
// The measures of an upstream response (the response analysis).
struct ResponseVisitorOutput;
}  // namespace quorb::gql::query::query_analyzer
namespace quorb::libs::base {
class JsonValue;
}  // namespace quorb::libs::base
namespace quorb::pkg::ast {
class Document;
}  // namespace quorb::pkg::ast

namespace quorb::sidecar::contracts {

using TimePoint = std::chrono::system_clock::time_point;
using gql::query::query_analyzer::RequestVisitorOutput;
using gql::query::query_analyzer::ResponseVisitorOutput;

// The request validator: the naming rules of the settings' validation
// section.
class RequestValidator {
 public:
  virtual ~RequestValidator() = default;

  // Replaces the rules with those of `section` (none: validation off). An
  // invalid pattern is logged and dropped; the other rules still apply.
  virtual void Update(const config_service::ValidationConfig* section) = 0;

  // The first violation of the current rules by `operation` (checked
  // against the schema's definition document `schema`, with the request's
  // variables, null when it has none), carrying the reason
  // "REQUEST_VALIDATION_ERROR"; null when the request complies or
  // validation is off. Any host thread, while `Update` runs.
  virtual gql::gqltypes::ConstErrorRef Validate(const pkg::ast::Document& schema, const pkg::ast::Document& operation,
                                                const libs::base::JsonValue* variables) const = 0;
};

// Who is limited: the profile and the caller (the user id, or the client
// address when there is none).
struct RateLimitKey {
  std::string ProfileName;
  std::string UserID;
  friend bool operator==(const RateLimitKey&, const RateLimitKey&) = default;
};

// The state of one call window, as the "rate_limiter" extension reports it.
struct ExtensionCallInfo {
  std::string Path;                      // "path"
  int64_t CallsLeft = 0;                 // "calls_left"
  std::chrono::nanoseconds Resets{0};    // "resets", written as duration text
  friend bool operator==(const ExtensionCallInfo&, const ExtensionCallInfo&) = default;
};

// The state of one credit window.
struct ExtensionCreditInfo {
  int64_t CreditsLeft = 0;               // "credits_left"
  std::chrono::nanoseconds Resets{0};    // "resets"
  friend bool operator==(const ExtensionCreditInfo&, const ExtensionCreditInfo&) = default;
};

// The "rate_limiter" extension: one entry per limit, in settings order.
// An empty list is written as null.
struct ExtensionInfo {
  std::vector<ExtensionCallInfo> Calls;      // "calls"
  std::vector<ExtensionCreditInfo> Credits;  // "credits"
  friend bool operator==(const ExtensionInfo&, const ExtensionInfo&) = default;
};

// The JSON text of the "rate_limiter" extension, members in this order:
//   {"calls":[{"path":"Query.a","calls_left":1,"resets":"59s"}],
//    "credits":[{"credits_left":3,"resets":"1h0m0s"}]}
// An empty list is written as null; "resets" is a duration text ("1m30s",
// "1.5s", "-40s").
std::string MarshalJSON(const ExtensionInfo& info);
// The same, appended to `out`.
void AppendJSON(std::string& out, const ExtensionInfo& info);

// The per-profile rate limiter. Every operation is safe on any thread at
// once; the time is always the caller's (the engine's replaceable clock).
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  // Charges the response's cost (its `Metric.TypeCountTotal` plus its
  // `ErrorCount`; no map is read) to every credit window of the key's
  // profile (post-processing).
  virtual void Consume(TimePoint now, const RateLimitKey& key, const ResponseVisitorOutput& response) = 0;
  // The state of every window of the key's profile; none for a profile
  // that is not limited.
  virtual std::optional<ExtensionInfo> Extension(TimePoint now, const RateLimitKey& key) = 0;
  // The same into `info`, whose lists' storage is reused; false (and
  // `info` left as it was) for a profile that is not limited.
  virtual bool ExtensionInto(TimePoint now, const RateLimitKey& key, ExtensionInfo& info) {
    std::optional<ExtensionInfo> ext = Extension(now, key);
    if (!ext) return false;
    info = std::move(*ext);
    return true;
  }
  // The "rate_limiter" extension's text, as AppendJSON writes what
  // ExtensionInto gives, appended to `out`; false (and `out` left as it
  // was) for a profile that is not limited.
  virtual bool AppendExtension(TimePoint now, const RateLimitKey& key, std::string& out) {
    ExtensionInfo info;
    if (!ExtensionInto(now, key, info)) return false;
    AppendJSON(out, info);
    return true;
  }
  // Whether any call or credit limit of the key's profile is exceeded by
  // the request; updates the windows.
  virtual bool IsExceed(TimePoint now, const RateLimitKey& key, const RequestVisitorOutput& request) = 0;
  // Replaces the profiles and clears every window (none: nothing limited).
  virtual void UpdateConfig(const config_service::ConfigRateLimit* section) = 0;
};

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_COLLABORATORS_H_
