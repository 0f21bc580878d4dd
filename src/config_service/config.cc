/*
 * Maps the settings records to and from JSON. One DescribeJson overload per record lists its keys,
 * and DecodeConfig and MarshalConfig hand the root Config to the generic reader and writer, which
 * reach nested records through their own overloads. A role's access document has no table here:
 * its JsonCodec specialization delegates to the access model's own reader and writer, and two
 * references to such documents are compared by what that writer produces. The order of calls
 * inside a table is the order of the written members, so moving a line changes the output of
 * MarshalConfig.
 */
#include "config_service/config.h"

#include "libs/base/json_writer.h"

namespace quorb::config_service {

namespace access_ast = gql::access::access_ast;

bool operator==(const AccessDocRef& a, const AccessDocRef& b) {
  // Covers two references to one shared document and also two that hold none, so past this point
  // at most one side is null.
  if (a.doc_ == b.doc_) return true;
  if (!a.doc_ || !b.doc_) return false;
  std::string ja, jb;
  libs::base::JsonWriter wa(ja), wb(jb);
  // Both documents go through the same writer, so equal bytes stand for equal documents. Each
  // comparison of two distinct pointers costs two full serializations.
  a.doc_->WriteJson(wa);
  b.doc_->WriteJson(wb);
  return ja == jb;
}

}  // namespace quorb::config_service

namespace quorb::ent::types {

// Assigns the target only after the whole document was read, so a refused document leaves the
// target as it was.
Error JsonCodec<config_service::AccessDocRef>::Decode(libs::base::JsonValue&& v, T* target) {
  auto doc = config_service::access_ast::AccessDocumentFromJson(v);
  // The key path is not part of this error; it is put in front further up, giving for example
  // "access.roles[0].accessDoc: " and then this text.
  if (!doc) return doc.error();
  *target = T(std::shared_ptr<const config_service::access_ast::AccessDocument>(std::move(*doc)));
  return Error();
}

// Needs a value that holds a document, because the arrow goes through the stored pointer without a
// test. AccessRole's table marks "accessDoc" with kOmitEmpty, so a role without a document writes
// no such key.
void JsonCodec<config_service::AccessDocRef>::Write(libs::base::JsonWriter& w, const T& value) { value->WriteJson(w); }

}  // namespace quorb::ent::types

namespace quorb::config_service {

using types::kIdentifier;
using types::kOmitEmpty;

void DescribeJson(Fields<ConfigurationError>& f) {
  using R = ConfigurationError;
  f("path", &R::Path);
  f("message", &R::Message);
}

void DescribeJson(Fields<ConfigurationWarning>& f) {
  using R = ConfigurationWarning;
  f("path", &R::Path);
  f("message", &R::Message);
}

void DescribeJson(Fields<CollectVariablesOmitArgs>& f) {
  using R = CollectVariablesOmitArgs;
  f("type", &R::Type);
  f("field", &R::Field);
  f("arg", &R::Arg);
}

void DescribeJson(Fields<CollectVariablesOmitInput>& f) {
  using R = CollectVariablesOmitInput;
  f("input", &R::Input);
  f("field", &R::Field);
}

void DescribeJson(Fields<CollectVariableValues>& f) {
  using R = CollectVariableValues;
  f("enabled", &R::Enabled);
  f("omitArgs", &R::OmitArgs);
  f("omitInputFields", &R::OmitInputFields);
}

void DescribeJson(Fields<ConfigService>& f) {
  using R = ConfigService;
  f("pathTraceId", &R::PathTraceId);
  f("pathUserProfile", &R::PathUserProfile);
  f("pathUserRole", &R::PathUserRole);
  f("pathUserId", &R::PathUserId);
  f("pathClientInfo", &R::PathClientInfo);
  f("pathClientAddress", &R::PathClientAddress);
  f("introspectionQuery", &R::IntrospectionQuery);
  f("introspectionHeader", &R::IntrospectionHeader, kOmitEmpty);
  // The flag drops an absent interval, not a zero one: 0 is a present value and has to survive a
  // round trip.
  f("pollingIntervalSchema", &R::PollingIntervalSchema, kOmitEmpty);
  f("pollingIntervalProfile", &R::PollingIntervalProfile, kOmitEmpty);
  f("enableExtensionsOutput", &R::EnableExtensionsOutput);
  f("anonymousProfile", &R::AnonymousProfile);
  f("anonymousRoles", &R::AnonymousRoles);
  f("configSchemaStr", &R::ConfigSchemaStr);
  f("configuredSchema", &R::ConfiguredSchema);
  f("reductExtensionOutput", &R::ReductExtensionOutput);
  // Written without a flag, so a section that never named a mode comes back with the default kOpen
  // spelled out.
  f("failureMode", &R::FailureMode);
  f("url", &R::Url);
  f("collectVariableValues", &R::CollectVariableValues, kOmitEmpty);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<ArgumentsValidationConfig>& f) { f("string", &ArgumentsValidationConfig::String); }

void DescribeJson(Fields<ValidationConfig>& f) {
  using R = ValidationConfig;
  f("aliasName", &R::AliasName);
  f("directiveName", &R::DirectiveName);
  f("operationName", &R::OperationName);
  f("arguments", &R::Arguments, kOmitEmpty);
}

void DescribeJson(Fields<SecurityProfile>& f) {
  using R = SecurityProfile;
  f("name", &R::Name, kIdentifier);
  f("maxDepth", &R::MaxDepth, kOmitEmpty);
  f("maxHeight", &R::MaxHeight, kOmitEmpty);
  f("maxDirectives", &R::MaxDirectives, kOmitEmpty);
  f("maxRequestSizeBytes", &R::MaxRequestSizeBytes, kOmitEmpty);
  f("maxResponseSizeBytes", &R::MaxResponseSizeBytes, kOmitEmpty);
  f("maxRootQueries", &R::MaxRootQueries, kOmitEmpty);
  f("maxRootMutations", &R::MaxRootMutations, kOmitEmpty);
  f("requireOperationName", &R::RequireOperationName);
  // A list without kOmitEmpty keeps its two empty states apart in the output: absent is written as
  // null, present but empty as [].
  f("pii", &R::Pii);
  f("requireFields", &R::RequireFields, kOmitEmpty);
  f("requireIdFields", &R::RequireIdFields);
  f("maxAliases", &R::MaxAliases, kOmitEmpty);
}

void DescribeJson(Fields<ConfigSecurity>& f) {
  using R = ConfigSecurity;
  f("validation", &R::Validation, kOmitEmpty);
  f("disallowHttpGetOperations", &R::DisallowHttpGetOperations);
  f("allowHttpGetOperations", &R::AllowHttpGetOperations);
  f("profiles", &R::Profiles);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<AccessProfile>& f) {
  using R = AccessProfile;
  f("name", &R::Name, kIdentifier);
  f("introspectionMode", &R::IntrospectionMode);
}

void DescribeJson(Fields<AccessRole>& f) {
  using R = AccessRole;
  f("name", &R::Name, kIdentifier);
  f("fullAccess", &R::FullAccess);
  f("allowedOperations", &R::AllowedOperations);
  f("access", &R::Access);
  // Flagged because a role usually has either form of its rules; "access" above is written even
  // when it is the empty text.
  f("accessDoc", &R::AccessDoc, kOmitEmpty);
}

void DescribeJson(Fields<ConfigAccess>& f) {
  using R = ConfigAccess;
  f("profiles", &R::Profiles);
  f("roles", &R::Roles);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<QuerydataSettings>& f) {
  using R = QuerydataSettings;
  f("batchMaxCount", &R::BatchMaxCount, kOmitEmpty);
  f("batchMaxTime", &R::BatchMaxTime, kOmitEmpty);
}

void DescribeJson(Fields<ConfigSettings>& f) { f("querydata", &ConfigSettings::Querydata, kOmitEmpty); }

void DescribeJson(Fields<RateLimitCallConfig>& f) {
  using R = RateLimitCallConfig;
  // A call limit has no name, so its operation path is the identifier.
  f("path", &R::Path, kIdentifier);
  f("allowance", &R::Allowance);
  f("period", &R::Period);
}

void DescribeJson(Fields<RateLimitCreditConfig>& f) {
  using R = RateLimitCreditConfig;
  // Credits have neither name nor path; the period identifies an entry within its profile.
  f("period", &R::Period, kIdentifier);
  f("allowance", &R::Allowance);
}

void DescribeJson(Fields<RateLimitProfile>& f) {
  using R = RateLimitProfile;
  f("name", &R::Name, kIdentifier);
  f("extensionOutput", &R::ExtensionOutput);
  f("calls", &R::Calls);
  f("credits", &R::Credits);
  f("headerOutput", &R::HeaderOutput);
  f("creditsPerMinute", &R::CreditsPerMinute, kOmitEmpty);
  f("callsPerMinute", &R::CallsPerMinute, kOmitEmpty);
  f("creditsPerHour", &R::CreditsPerHour, kOmitEmpty);
  f("callsPerHour", &R::CallsPerHour, kOmitEmpty);
  f("creditsPerType", &R::CreditsPerType, kOmitEmpty);
  f("creditsPerRootField", &R::CreditsPerRootField, kOmitEmpty);
}

void DescribeJson(Fields<ConfigRateLimit>& f) {
  using R = ConfigRateLimit;
  f("profiles", &R::Profiles);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<FieldTag>& f) {
  using R = FieldTag;
  // Only the type is the identifier, so tags for two fields of one type carry the same identifier
  // value.
  f("type", &R::Type, kIdentifier);
  f("field", &R::Field);
  f("tag", &R::Tag);
}

void DescribeJson(Fields<ObserveProfile>& f) {
  using R = ObserveProfile;
  f("name", &R::Name, kIdentifier);
  f("deprecatedExtension", &R::DeprecatedExtension);
}

void DescribeJson(Fields<ConfigObserve>& f) {
  using R = ConfigObserve;
  f("fieldTags", &R::FieldTags);
  f("directiveTags", &R::DirectiveTags);
  f("profiles", &R::Profiles);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<SubService>& f) {
  using R = SubService;
  f("name", &R::Name, kIdentifier);
  f("url", &R::Url);
}

void DescribeJson(Fields<ConfigGateway>& f) {
  using R = ConfigGateway;
  f("composition", &R::Composition);
  f("services", &R::Services);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<ConfigExport>& f) {
  using R = ConfigExport;
  f("export", &R::Export, kOmitEmpty);
  f("destination", &R::Destination, kOmitEmpty);
  f("errors", &R::Errors);
}

void DescribeJson(Fields<ConfigPolicy>& f) {
  using R = ConfigPolicy;
  // The slot accepts nothing but null, so the written form leaves the key out and a "policy" of {}
  // becomes {"errors":null}.
  f("policies", &R::Policies, kOmitEmpty);
  f("errors", &R::Errors);
}

// Every section is flagged, so a default Config is written as {}. A section that is present but
// empty is still written, which keeps "access": {} distinct from no "access" after a round trip.
void DescribeJson(Fields<Config>& f) {
  using R = Config;
  f("service", &R::Service, kOmitEmpty);
  f("security", &R::Security, kOmitEmpty);
  f("access", &R::Access, kOmitEmpty);
  f("settings", &R::Settings, kOmitEmpty);
  f("rateLimit", &R::RateLimit, kOmitEmpty);
  f("observe", &R::Observe, kOmitEmpty);
  f("gateway", &R::Gateway, kOmitEmpty);
  f("export", &R::Export, kOmitEmpty);
  f("policy", &R::Policy, kOmitEmpty);
}

// Each call fills a fresh Config, so keys missing from the body keep the member defaults and
// nothing carries over from an earlier document.
Expected<std::shared_ptr<const Config>> DecodeConfig(std::string_view body) {
  auto config = std::make_shared<Config>();
  // An Error that tests true is a failure; the partly filled record is released here and the
  // caller gets only the error.
  if (Error err = types::DecodeJson(body, config.get())) return Unexpected(std::move(err));
  // Adds const to the same object without copying it; no writable pointer remains once this
  // returns.
  return std::shared_ptr<const Config>(std::move(config));
}

// The result is a normalized form, not the received text: unknown keys are gone, key spelling and
// order come from the tables, and an allowance of "1k" is written as 1000.
std::string MarshalConfig(const Config& config) { return types::WriteJson(config); }

}  // namespace quorb::config_service
