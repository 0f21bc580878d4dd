/*
 * Binds the default-values records to their JSON keys, completes profiles in place from those
 * records, and reports deprecated rate-limit defaults. Most profile fields pass through a `Fill`
 * overload picked by the field's type, and that overload decides what counts as unset. Rate-limit
 * calls and credits go through `AppendMissing` instead, which joins two lists by identifier, and
 * the introspection mode has its own test. The warnings read only the defaults record, so they do
 * not depend on whether a merge has run.
 */
#include "config_service/defaults.h"

#include <unordered_set>

namespace quorb::config_service {

using types::kOmitEmpty;

void DescribeJson(Fields<SecurityProfileDefaultValuesInput>& f) {
  using R = SecurityProfileDefaultValuesInput;
  f("maxDepth", &R::MaxDepth, kOmitEmpty);
  f("maxHeight", &R::MaxHeight, kOmitEmpty);
  f("maxDirectives", &R::MaxDirectives, kOmitEmpty);
  f("maxRequestSizeBytes", &R::MaxRequestSizeBytes, kOmitEmpty);
  f("maxResponseSizeBytes", &R::MaxResponseSizeBytes, kOmitEmpty);
  f("maxRootQueries", &R::MaxRootQueries, kOmitEmpty);
  f("maxRootMutations", &R::MaxRootMutations, kOmitEmpty);
  f("requireOperationName", &R::RequireOperationName, kOmitEmpty);
  // Presence matters for this list: an absent one supplies nothing in the merge, while a present
  // but empty one turns an absent profile list into an empty, set one.
  f("pii", &R::Pii);
  f("requireFields", &R::RequireFields, kOmitEmpty);
  f("requireIdFields", &R::RequireIdFields, kOmitEmpty);
  f("maxAliases", &R::MaxAliases, kOmitEmpty);
}

void DescribeJson(Fields<AccessProfileDefaultValuesInput>& f) {
  f("introspectionMode", &AccessProfileDefaultValuesInput::IntrospectionMode, kOmitEmpty);
}

void DescribeJson(Fields<AccessRoleDefaultValuesInput>& f) {
  using R = AccessRoleDefaultValuesInput;
  f("fullAccess", &R::FullAccess, kOmitEmpty);
  f("allowedOperations", &R::AllowedOperations);
  f("access", &R::Access, kOmitEmpty);
}

void DescribeJson(Fields<RateLimitProfileDefaultValuesInput>& f) {
  using R = RateLimitProfileDefaultValuesInput;
  f("extensionOutput", &R::ExtensionOutput, kOmitEmpty);
  f("calls", &R::Calls);
  f("credits", &R::Credits);
  f("headerOutput", &R::HeaderOutput, kOmitEmpty);
  f("creditsPerMinute", &R::CreditsPerMinute, kOmitEmpty);
  f("callsPerMinute", &R::CallsPerMinute, kOmitEmpty);
  f("creditsPerHour", &R::CreditsPerHour, kOmitEmpty);
  f("callsPerHour", &R::CallsPerHour, kOmitEmpty);
  f("creditsPerType", &R::CreditsPerType, kOmitEmpty);
  f("creditsPerRootField", &R::CreditsPerRootField, kOmitEmpty);
}

void DescribeJson(Fields<ObserveProfileDefaultValuesInput>& f) {
  f("deprecatedExtension", &ObserveProfileDefaultValuesInput::DeprecatedExtension, kOmitEmpty);
}

namespace {

// One field of a profile from its default: unset takes the default's value
// when the default has one.
template <class T>
void Fill(std::optional<T>& p, const std::optional<T>& d) {
  // Only the presence of a value is tested, so a held 0 or an empty map counts as set. With a
  // default of 10, a profile value of 5 stays 5 and a missing one becomes 10.
  if (!p && d) p = d;
}
// A plain flag has no third state, so a false written in the profile looks the same as none at
// all. Default true therefore turns it on, while default false can never turn a true flag off.
void Fill(bool& p, const std::optional<bool>& d) {
  if (!p && d) p = *d;
}
// Empty text stands for unset, so a profile cannot use an empty string to hold off a default.
void Fill(std::string& p, const std::optional<std::string>& d) {
  if (p.empty() && d) p = *d;
}
// Tests `Present()` rather than size, so that a profile can refuse the default entries by giving
// an empty list. The list is copied whole; its entries are not combined.
template <class T>
void Fill(List<T>& p, const List<T>& d) {
  if (!p.Present() && d.Present()) p = d;
}

// Appends copies of the default entries whose identifier no profile entry
// has, in default order; of defaults sharing an identifier the last counts.
template <class Entry, class KeyOf>
void AppendMissing(List<Entry>& profile, const List<Entry>& defaults, KeyOf key_of) {
  // The key type below comes from `decltype`, which does not evaluate `defaults[0]`, so a present
  // but empty list is fine. `key_of` must return by value a type that `std::unordered_set` can
  // hash.
  if (!defaults.Present()) return;
  using Key = decltype(key_of(defaults[0]));
  std::unordered_set<Key> have;
  // Collected before anything is appended, so it holds the profile's own keys alone. Duplicates
  // already in the profile stay there.
  for (const Entry& e : profile) have.insert(key_of(e));
  std::unordered_set<Key> later;  // identifiers of default entries already seen from the back
  std::vector<const Entry*> picked;
  // The test compares before it decrements, so the body sees size-1 down to 0 and the unsigned
  // index never wraps inside it. Walking from the back makes the last of several equal defaults
  // the first one met.
  for (size_t i = defaults.size(); i-- > 0;) {
    const Key k = key_of(defaults[i]);
    // With profile keys a, b and defaults c(7), b, d, c(8), the walk picks c(8) and d, skips b as
    // the profile's, and skips c(7) because `insert` reports the key as seen.
    if (have.contains(k) || !later.insert(k).second) continue;
    picked.push_back(&defaults[i]);
  }
  // Leaves before `Set()` when there is nothing to add, so an absent profile list is not touched
  // for an empty default list.
  if (picked.empty()) return;
  std::vector<Entry>& out = profile.Set();
  // The picks were gathered back to front; the reverse walk restores default order, so c(8), d is
  // appended as d, c(8).
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out.push_back(**it);
}

}  // namespace

void MergeWithDefault(SecurityProfile& p, const SecurityProfileDefaultValuesInput* d) {
  if (!d) return;
  Fill(p.MaxDepth, d->MaxDepth);
  Fill(p.MaxHeight, d->MaxHeight);
  Fill(p.MaxDirectives, d->MaxDirectives);
  Fill(p.MaxRequestSizeBytes, d->MaxRequestSizeBytes);
  Fill(p.MaxResponseSizeBytes, d->MaxResponseSizeBytes);
  Fill(p.MaxRootQueries, d->MaxRootQueries);
  Fill(p.MaxRootMutations, d->MaxRootMutations);
  Fill(p.RequireOperationName, d->RequireOperationName);
  // Taken whole or not at all, unlike rate-limit calls: a profile that lists one kind does not
  // gain the others from the default.
  Fill(p.Pii, d->Pii);
  Fill(p.RequireFields, d->RequireFields);
  Fill(p.RequireIdFields, d->RequireIdFields);
  Fill(p.MaxAliases, d->MaxAliases);
}

void MergeWithDefault(AccessProfile& p, const AccessProfileDefaultValuesInput* d) {
  // `kFull` plays the part of unset here, so "full" with default "block" becomes "block", while
  // "partial" fails the test and is kept.
  if (d && p.IntrospectionMode == types::IntrospectionMode::kFull && d->IntrospectionMode) {
    p.IntrospectionMode = *d->IntrospectionMode;
  }
}

// The three fields are filled independently: a role with its own `Access` text can still gain
// `FullAccess` or `AllowedOperations` from the defaults.
void MergeWithDefault(AccessRole& r, const AccessRoleDefaultValuesInput* d) {
  if (!d) return;
  Fill(r.FullAccess, d->FullAccess);
  Fill(r.AllowedOperations, d->AllowedOperations);
  Fill(r.Access, d->Access);
}

void MergeWithDefault(ObserveProfile& p, const ObserveProfileDefaultValuesInput* d) {
  if (d) Fill(p.DeprecatedExtension, d->DeprecatedExtension);
}

Error MergeWithDefault(RateLimitProfile& p, const RateLimitProfileDefaultValuesInput* d) {
  if (!d) return Error();
  Fill(p.ExtensionOutput, d->ExtensionOutput);
  AppendMissing(p.Calls, d->Calls, [](const RateLimitCallConfig& e) { return e.Path; });
  // The key is the length of the period, not its spelling: "1m" and "60s" both give 60000000000,
  // so a default of 60s is dropped when the profile has 1m, whatever the allowances are.
  AppendMissing(p.Credits, d->Credits, [](const RateLimitCreditConfig& e) { return e.Period.Nanoseconds(); });
  Fill(p.HeaderOutput, d->HeaderOutput);
  Fill(p.CreditsPerMinute, d->CreditsPerMinute);
  Fill(p.CallsPerMinute, d->CallsPerMinute);
  Fill(p.CreditsPerHour, d->CreditsPerHour);
  Fill(p.CallsPerHour, d->CallsPerHour);
  Fill(p.CreditsPerType, d->CreditsPerType);
  Fill(p.CreditsPerRootField, d->CreditsPerRootField);
  return Error();
}

std::vector<ConfigurationWarning> GetDeprecationWarnings(const SecurityProfileDefaultValuesInput&) { return {}; }
std::vector<ConfigurationWarning> GetDeprecationWarnings(const AccessProfileDefaultValuesInput&) { return {}; }
std::vector<ConfigurationWarning> GetDeprecationWarnings(const AccessRoleDefaultValuesInput&) { return {}; }
std::vector<ConfigurationWarning> GetDeprecationWarnings(const ObserveProfileDefaultValuesInput&) { return {}; }
// The rate-limit overload below calls this and the credit version once per entry; both return
// empty lists, so entries add nothing to its result.
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitCallConfigInput&, std::string_view) { return {}; }
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitCreditConfigInput&, std::string_view) {
  return {};
}

// Warnings of entries come first, calls before credits, followed by those of the record's own
// fields.
std::vector<ConfigurationWarning> GetDeprecationWarnings(const RateLimitProfileDefaultValuesInput& d) {
  std::vector<ConfigurationWarning> out;
  for (const auto& c : d.Calls) {
    auto w = GetDeprecationWarnings(c, "rate_limit/default_profile_values/calls");
    out.insert(out.end(), w.begin(), w.end());
  }
  for (const auto& c : d.Credits) {
    auto w = GetDeprecationWarnings(c, "rate_limit/default_profile_values/credits");
    out.insert(out.end(), w.begin(), w.end());
  }
  constexpr std::string_view kCredits = "Deprecated starting from v0.18: Use 'credits' setting instead.";
  constexpr std::string_view kCalls = "Deprecated starting from v0.18: Use 'calls' setting instead.";
  struct Deprecated {
    bool set;
    std::string_view key;
    std::string_view message;
  };
  // `has_value()` looks at presence, not content, so a false flag or an empty map still warns. The
  // row order is the order of the output.
  const Deprecated deprecated[] = {
      {d.HeaderOutput.has_value(), "headerOutput",
       "Deprecated starting from v0.18: Headers output is no longer supported."},
      {d.CreditsPerMinute.has_value(), "creditsPerMinute", kCredits},
      {d.CallsPerMinute.has_value(), "callsPerMinute", kCalls},
      {d.CreditsPerHour.has_value(), "creditsPerHour", kCredits},
      {d.CallsPerHour.has_value(), "callsPerHour", kCalls},
      {d.CreditsPerType.has_value(), "creditsPerType", kCredits},
      {d.CreditsPerRootField.has_value(), "creditsPerRootField", kCredits},
  };
  for (const Deprecated& w : deprecated) {
    // The path uses the snake form of the JSON key: "callsPerHour" ends up as "calls_per_hour".
    if (w.set) out.push_back({"rate_limit/default_profile_values/" + types::SnakeCase(w.key), std::string(w.message)});
  }
  return out;
}

}  // namespace quorb::config_service
