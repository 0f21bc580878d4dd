// Default values of profiles: the records that fill what a profile leaves
// unset, their merge, and the warnings for deprecated default settings.
//
// Each default-values record has the JSON keys of the profile it completes;
// its fields hold no value when absent (optional ones are left out when
// written), except the lists "pii", "allowedOperations", "calls" and
// "credits", which are absent or present and always written.
//
// `MergeWithDefault(profile, defaults)` changes the profile in place: each
// field that is unset takes the default's value when the default has one;
// a set field never changes. Unset means: an optional number or map with no
// value, a flag that is false (so a false flag takes the default's flag,
// whatever it is), an absent list (an empty list counts as set), an empty
// text, and for IntrospectionMode the value kFull (which therefore cannot
// be kept against a default). With no defaults (null) nothing changes.
//
// Rate-limit calls and credits merge by identifier: the default entries
// whose Path (calls) or Period (credits, compared as spans: "1m" and "60s"
// are one) no profile entry has are appended, in the order of the default
// list, as copies; of default entries sharing an identifier the last one
// counts. Profile entries stay as they are.
//
// All functions are pure apart from the profile they change.
#ifndef QUORB_CONFIG_SERVICE_DEFAULTS_H_
#define QUORB_CONFIG_SERVICE_DEFAULTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "libs/pkgerrors/error.h"

namespace quorb::config_service {

struct SecurityProfileDefaultValuesInput {
  std::optional<int32_t> MaxDepth;
  std::optional<int32_t> MaxHeight;
  std::optional<int32_t> MaxDirectives;
  std::optional<int32_t> MaxRequestSizeBytes;
  std::optional<int32_t> MaxResponseSizeBytes;
  std::optional<int32_t> MaxRootQueries;
  std::optional<int32_t> MaxRootMutations;
  std::optional<bool> RequireOperationName;
  List<types::PII> Pii;
  std::optional<types::RequireFieldsConfig> RequireFields;
  std::optional<bool> RequireIdFields;
  std::optional<int32_t> MaxAliases;
  friend bool operator==(const SecurityProfileDefaultValuesInput&, const SecurityProfileDefaultValuesInput&) = default;
};

struct AccessProfileDefaultValuesInput {
  std::optional<types::IntrospectionMode> IntrospectionMode;
  friend bool operator==(const AccessProfileDefaultValuesInput&, const AccessProfileDefaultValuesInput&) = default;
};

struct AccessRoleDefaultValuesInput {
  std::optional<bool> FullAccess;
  List<std::string> AllowedOperations;
  std::optional<std::string> Access;
  friend bool operator==(const AccessRoleDefaultValuesInput&, const AccessRoleDefaultValuesInput&) = default;
};

// The call and credit entries of rate-limit defaults have the fields, keys
// and identifiers of the profile's entries.
using RateLimitCallConfigInput = RateLimitCallConfig;
using RateLimitCreditConfigInput = RateLimitCreditConfig;

struct RateLimitProfileDefaultValuesInput {
  std::optional<bool> ExtensionOutput;
  List<RateLimitCallConfigInput> Calls;
  List<RateLimitCreditConfigInput> Credits;
  std::optional<bool> HeaderOutput;
  std::optional<int32_t> CreditsPerMinute;
  std::optional<int32_t> CallsPerMinute;
  std::optional<int32_t> CreditsPerHour;
  std::optional<int32_t> CallsPerHour;
  std::optional<types::RateLimitConfig> CreditsPerType;
  std::optional<types::RateLimitConfig> CreditsPerRootField;
  friend bool operator==(const RateLimitProfileDefaultValuesInput&, const RateLimitProfileDefaultValuesInput&) = default;
};

struct ObserveProfileDefaultValuesInput {
  std::optional<bool> DeprecatedExtension;
  friend bool operator==(const ObserveProfileDefaultValuesInput&, const ObserveProfileDefaultValuesInput&) = default;
};

void DescribeJson(Fields<SecurityProfileDefaultValuesInput>& f);
void DescribeJson(Fields<AccessProfileDefaultValuesInput>& f);
void DescribeJson(Fields<AccessRoleDefaultValuesInput>& f);
void DescribeJson(Fields<RateLimitProfileDefaultValuesInput>& f);
void DescribeJson(Fields<ObserveProfileDefaultValuesInput>& f);

void MergeWithDefault(SecurityProfile& p, const SecurityProfileDefaultValuesInput* defaults);
void MergeWithDefault(AccessProfile& p, const AccessProfileDefaultValuesInput* defaults);
void MergeWithDefault(AccessRole& r, const AccessRoleDefaultValuesInput* defaults);
void MergeWithDefault(ObserveProfile& p, const ObserveProfileDefaultValuesInput* defaults);
// Fields in order: ExtensionOutput, Calls, Credits, HeaderOutput,
// CreditsPerMinute, CallsPerMinute, CreditsPerHour, CallsPerHour,
// CreditsPerType, CreditsPerRootField. Returns an error only when the merge
// of calls or credits cannot be done; what was merged before stays.
Error MergeWithDefault(RateLimitProfile& p, const RateLimitProfileDefaultValuesInput* defaults);

// Warnings for deprecated default settings. Only the rate-limit defaults
// have any: one per field among HeaderOutput, CreditsPerMinute,
// CallsPerMinute, CreditsPerHour, CallsPerHour, CreditsPerType,
// CreditsPerRootField that holds a value (false included), in that order,
// with the path "rate_limit/default_profile_values/<snake_name>".
std::vector<ConfigurationWarning> GetDeprecationWarnings(const SecurityProfileDefaultValuesInput& d);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const AccessProfileDefaultValuesInput& d);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const AccessRoleDefaultValuesInput& d);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const ObserveProfileDefaultValuesInput& d);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitProfileDefaultValuesInput& d);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitCallConfigInput& d, std::string_view path);
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitCreditConfigInput& d, std::string_view path);

}  // namespace quorb::config_service

#endif  // QUORB_CONFIG_SERVICE_DEFAULTS_H_
