// The settings document: what the control plane hands each instance.
//
// A `Config` is decoded once per fetch (`DecodeConfig`) and then held,
// immutable, behind a `std::shared_ptr<const Config>`; the manager swaps the
// pointer whole when the next document arrives, and readers on request
// threads take one pointer copy per use and never write through it. A
// document that fails to decode is never seen: decoding is all or nothing.
//
// Shape. Every key is optional. A section or nested record that is absent
// (or null) is held as no record (`std::optional` empty); "access": {}
// is a present, empty section, which is not the same. Lists are `List<T>`
// (ent/types/record.h), which keeps absent apart from empty and iterates as
// empty when absent. Optional numbers are `std::optional`. Texts are the
// unescaped JSON strings, compared byte for byte. Enumerations, counts and
// spans are already numeric: readers never parse.
//
// Each record's JSON keys, member order, "omitted when empty" flag and
// identifier field are given once, in its `DescribeJson` table (config.cc);
// decoding, writing, the default merge and the tests walk those tables.
//
// Values with a meaning that request handling relies on:
//   - FailureMode: without a `Service` section the engine acts as for
//     kOpen; an absent "failureMode" reads as kOpen.
//   - IntrospectionMode: absent reads as kFull.
//   - PollingIntervalSchema / PollingIntervalProfile: seconds; the manager
//     floors them at 60 and 1.
//   - QuerydataSettings: a BatchMaxCount or BatchMaxTime of 0 or less
//     leaves the pipeline's limit unchanged.
//   - RateLimitCallConfig.Allowance / RateLimitCreditConfig.Allowance are
//     counts; Period is a span (a JSON number is nanoseconds).
//
// Secrets: a document can carry introspection header values and export
// destination keys. Never log a document or any part of one.
#ifndef QUORB_CONFIG_SERVICE_CONFIG_H_
#define QUORB_CONFIG_SERVICE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ent/types/enums.h"
#include "ent/types/maps.h"
#include "ent/types/record.h"
#include "ent/types/scalars.h"
#include "gql/access/access_ast/access_ast.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::config_service {

namespace types = ent::types;
using types::CompactNumber;
using types::Duration;
using types::Fields;
using types::List;

// A problem that the control plane found in a section; not read by the
// library. `Path` is a slash-separated settings path such as
// "rate_limit/default_profile_values/header_output".
struct ConfigurationError {
  std::string Path;
  std::string Message;
  friend bool operator==(const ConfigurationError&, const ConfigurationError&) = default;
};

struct ConfigurationWarning {
  std::string Path;
  std::string Message;
  friend bool operator==(const ConfigurationWarning&, const ConfigurationWarning&) = default;
};

// ---------------------------------------------------------------------------
// "service"

// An argument whose variable values the variable collector leaves out.
struct CollectVariablesOmitArgs {
  std::string Type;   // the type that declares the field
  std::string Field;
  std::string Arg;    // the argument's name
  friend bool operator==(const CollectVariablesOmitArgs&, const CollectVariablesOmitArgs&) = default;
};

// An input field whose values the variable collector leaves out.
struct CollectVariablesOmitInput {
  std::string Input;  // the input type's name
  std::string Field;
  friend bool operator==(const CollectVariablesOmitInput&, const CollectVariablesOmitInput&) = default;
};

struct CollectVariableValues {
  bool Enabled = false;  // collect the request's variables (JSON) into the query-data record
  List<CollectVariablesOmitArgs> OmitArgs;
  List<CollectVariablesOmitInput> OmitInputFields;
  friend bool operator==(const CollectVariableValues&, const CollectVariableValues&) = default;
};

// Service-wide settings. The six `Path...` texts have one form: a source
// word ("header", "jwt" or "ctx"), a ".", and a header name or a dotted
// claim path.
struct ConfigService {
  std::string PathTraceId;        // "header.<name>": the trace id header
  std::string PathUserProfile;    // where the caller's profile name is read
  std::string PathUserRole;       // where the caller's role names are read
  std::string PathUserId;         // a token claim holding the user id
  std::string PathClientInfo;     // "header.<name>": the client version
  std::string PathClientAddress;  // "header.<name>": the client address
  std::string IntrospectionQuery;  // not read by the library
  std::optional<types::Header> IntrospectionHeader;  // not read; holds secrets
  std::optional<int32_t> PollingIntervalSchema;      // seconds
  std::optional<int32_t> PollingIntervalProfile;     // seconds
  bool EnableExtensionsOutput = false;
  std::string AnonymousProfile;   // profile of callers whose path yields none
  List<std::string> AnonymousRoles;  // roles of callers whose path yields none
  std::string ConfigSchemaStr;    // schema text, used when ConfiguredSchema is empty
  std::string ConfiguredSchema;   // schema text; when not empty the instance's schema
  List<std::string> ReductExtensionOutput;  // entries removed from upstream "extensions"
  types::FailureMode FailureMode = types::FailureMode::kOpen;
  std::string Url;  // not read by the library
  std::optional<config_service::CollectVariableValues> CollectVariableValues;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigService&, const ConfigService&) = default;
};

// ---------------------------------------------------------------------------
// "security"

struct ArgumentsValidationConfig {
  std::string String;  // pattern for values of String arguments; empty: no rule
  friend bool operator==(const ArgumentsValidationConfig&, const ArgumentsValidationConfig&) = default;
};

// Patterns (RE2 syntax) for the request validator; an empty pattern sets no
// rule.
struct ValidationConfig {
  std::string AliasName;
  std::string DirectiveName;
  std::string OperationName;
  std::optional<ArgumentsValidationConfig> Arguments;
  friend bool operator==(const ValidationConfig&, const ValidationConfig&) = default;
};

// Security limits of one profile. An absent limit means no check; a check
// fails when the measured value is greater than the limit.
struct SecurityProfile {
  std::string Name;
  std::optional<int32_t> MaxDepth;
  std::optional<int32_t> MaxHeight;
  std::optional<int32_t> MaxDirectives;
  std::optional<int32_t> MaxRequestSizeBytes;
  std::optional<int32_t> MaxResponseSizeBytes;
  std::optional<int32_t> MaxRootQueries;
  std::optional<int32_t> MaxRootMutations;
  bool RequireOperationName = false;
  List<types::PII> Pii;  // kinds of personal data to scan responses for; empty: no scan
  std::optional<types::RequireFieldsConfig> RequireFields;
  bool RequireIdFields = false;  // not read by the library
  std::optional<int32_t> MaxAliases;
  friend bool operator==(const SecurityProfile&, const SecurityProfile&) = default;
};

struct ConfigSecurity {
  std::optional<ValidationConfig> Validation;
  bool DisallowHttpGetOperations = false;  // not read by the library
  bool AllowHttpGetOperations = false;     // not read by the library
  List<SecurityProfile> Profiles;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigSecurity&, const ConfigSecurity&) = default;
};

// ---------------------------------------------------------------------------
// "access": its presence, even empty, switches access control on.

struct AccessProfile {
  std::string Name;
  types::IntrospectionMode IntrospectionMode = types::IntrospectionMode::kFull;
  friend bool operator==(const AccessProfile&, const AccessProfile&) = default;
};

// The access document of a role as the control plane sends it under
// "accessDoc" (the document's JSON form); none when absent or null. The
// library works from the role's access text and only carries this
// document. Copies share the one immutable document; two values are equal
// when their documents have the same JSON form.
class AccessDocRef {
 public:
  AccessDocRef() = default;
  explicit AccessDocRef(std::shared_ptr<const gql::access::access_ast::AccessDocument> doc) : doc_(std::move(doc)) {}

  const gql::access::access_ast::AccessDocument* get() const { return doc_.get(); }
  const gql::access::access_ast::AccessDocument* operator->() const { return doc_.get(); }
  explicit operator bool() const { return doc_ != nullptr; }

  friend bool operator==(const AccessDocRef& a, const AccessDocRef& b);

 private:
  std::shared_ptr<const gql::access::access_ast::AccessDocument> doc_;
};

struct AccessRole {
  std::string Name;
  bool FullAccess = false;             // the role may run any operation
  List<std::string> AllowedOperations;  // operation texts of the allow-list
  std::string Access;                  // the role's rules in the access language
  AccessDocRef AccessDoc;
  friend bool operator==(const AccessRole&, const AccessRole&) = default;
};

struct ConfigAccess {
  List<AccessProfile> Profiles;
  List<AccessRole> Roles;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigAccess&, const ConfigAccess&) = default;
};

// ---------------------------------------------------------------------------
// "settings"

struct QuerydataSettings {
  std::optional<int64_t> BatchMaxCount;  // largest batch of records
  std::optional<Duration> BatchMaxTime;  // batch interval
  friend bool operator==(const QuerydataSettings&, const QuerydataSettings&) = default;
};

struct ConfigSettings {
  std::optional<QuerydataSettings> Querydata;
  friend bool operator==(const ConfigSettings&, const ConfigSettings&) = default;
};

// ---------------------------------------------------------------------------
// "rateLimit"

// Calls of one operation path allowed per window and caller.
struct RateLimitCallConfig {
  std::string Path;  // an operation path as the request analysis counts it
  CompactNumber Allowance;
  Duration Period;
  friend bool operator==(const RateLimitCallConfig&, const RateLimitCallConfig&) = default;
};

// Credits allowed per window and caller.
struct RateLimitCreditConfig {
  Duration Period;
  CompactNumber Allowance;
  friend bool operator==(const RateLimitCreditConfig&, const RateLimitCreditConfig&) = default;
};

struct RateLimitProfile {
  std::string Name;
  bool ExtensionOutput = false;  // not read by the library
  List<RateLimitCallConfig> Calls;
  List<RateLimitCreditConfig> Credits;
  bool HeaderOutput = false;  // not read by the library
  std::optional<int32_t> CreditsPerMinute;  // not read by the library
  std::optional<int32_t> CallsPerMinute;    // not read by the library
  std::optional<int32_t> CreditsPerHour;    // not read by the library
  std::optional<int32_t> CallsPerHour;      // not read by the library
  std::optional<types::RateLimitConfig> CreditsPerType;       // not read by the library
  std::optional<types::RateLimitConfig> CreditsPerRootField;  // not read by the library
  friend bool operator==(const RateLimitProfile&, const RateLimitProfile&) = default;
};

struct ConfigRateLimit {
  List<RateLimitProfile> Profiles;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigRateLimit&, const ConfigRateLimit&) = default;
};

// ---------------------------------------------------------------------------
// "observe"

// Tags every selection of field `Field` on type `Type` with `Tag`.
struct FieldTag {
  std::string Type;
  std::string Field;
  std::string Tag;
  friend bool operator==(const FieldTag&, const FieldTag&) = default;
};

struct ObserveProfile {
  std::string Name;
  bool DeprecatedExtension = false;  // run the deprecated-field observer
  friend bool operator==(const ObserveProfile&, const ObserveProfile&) = default;
};

struct ConfigObserve {
  List<FieldTag> FieldTags;
  List<std::string> DirectiveTags;  // not read by the library
  List<ObserveProfile> Profiles;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigObserve&, const ConfigObserve&) = default;
};

// ---------------------------------------------------------------------------
// Sections the library carries but does not act on.

struct SubService {
  std::string Name;
  std::string Url;
  friend bool operator==(const SubService&, const SubService&) = default;
};

struct ConfigGateway {
  types::CompositionType Composition = types::CompositionType::kNone;
  List<SubService> Services;
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigGateway&, const ConfigGateway&) = default;
};

struct ConfigExport {
  std::optional<types::IntegrationExport> Export;
  std::optional<types::IntegrationDestination> Destination;  // holds secrets
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigExport&, const ConfigExport&) = default;
};

struct ConfigPolicy {
  types::NullOnly Policies;  // a document may only leave "policies" absent or null
  List<ConfigurationError> Errors;
  friend bool operator==(const ConfigPolicy&, const ConfigPolicy&) = default;
};

// ---------------------------------------------------------------------------
// The root.

struct Config {
  std::optional<ConfigService> Service;
  std::optional<ConfigSecurity> Security;
  std::optional<ConfigAccess> Access;
  std::optional<ConfigSettings> Settings;
  std::optional<ConfigRateLimit> RateLimit;
  std::optional<ConfigObserve> Observe;
  std::optional<ConfigGateway> Gateway;
  std::optional<ConfigExport> Export;
  std::optional<ConfigPolicy> Policy;
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace quorb::config_service

template <>
struct quorb::ent::types::JsonCodec<quorb::config_service::AccessDocRef> {
  using T = quorb::config_service::AccessDocRef;
  static Error Decode(libs::base::JsonValue&& v, T* target);
  static void Write(libs::base::JsonWriter& w, const T& value);
  static bool IsNull(const T& value) { return !value; }
};

namespace quorb::config_service {

void DescribeJson(Fields<ConfigurationError>& f);
void DescribeJson(Fields<ConfigurationWarning>& f);
void DescribeJson(Fields<CollectVariablesOmitArgs>& f);
void DescribeJson(Fields<CollectVariablesOmitInput>& f);
void DescribeJson(Fields<CollectVariableValues>& f);
void DescribeJson(Fields<ConfigService>& f);
void DescribeJson(Fields<ArgumentsValidationConfig>& f);
void DescribeJson(Fields<ValidationConfig>& f);
void DescribeJson(Fields<SecurityProfile>& f);
void DescribeJson(Fields<ConfigSecurity>& f);
void DescribeJson(Fields<AccessProfile>& f);
void DescribeJson(Fields<AccessRole>& f);
void DescribeJson(Fields<ConfigAccess>& f);
void DescribeJson(Fields<QuerydataSettings>& f);
void DescribeJson(Fields<ConfigSettings>& f);
void DescribeJson(Fields<RateLimitCallConfig>& f);
void DescribeJson(Fields<RateLimitCreditConfig>& f);
void DescribeJson(Fields<RateLimitProfile>& f);
void DescribeJson(Fields<ConfigRateLimit>& f);
void DescribeJson(Fields<FieldTag>& f);
void DescribeJson(Fields<ObserveProfile>& f);
void DescribeJson(Fields<ConfigObserve>& f);
void DescribeJson(Fields<SubService>& f);
void DescribeJson(Fields<ConfigGateway>& f);
void DescribeJson(Fields<ConfigExport>& f);
void DescribeJson(Fields<ConfigPolicy>& f);
void DescribeJson(Fields<Config>& f);

// Decodes a settings document: one JSON value with only white space around
// it; the root must be an object (the literal null reads as "{}"). Returns
// the complete document or the first error, which names the key path where
// it arose, e.g.
//   access.profiles[0].introspectionMode: IntrospectionMode: invalid value 'Block'
// Errors never quote more of the document than the offending value.
Expected<std::shared_ptr<const Config>> DecodeConfig(std::string_view body);

// The document's JSON form: members in table order, absent optional values
// left out where the table says so, absent lists as null.
std::string MarshalConfig(const Config& config);

}  // namespace quorb::config_service

#endif  // QUORB_CONFIG_SERVICE_CONFIG_H_
