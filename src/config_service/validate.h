// Checks of the settings document for the control plane's handling of the
// same records. The manager applies fetched documents without them.
//
// `Validate` returns the first rule violation as an error, or no error.
// Order for a document: the service section, the security section, the
// access section, the rate-limit profiles, the observe section, the
// gateway section; absent sections are skipped, and the settings, export
// and policy sections have no rules.
//
// Rules:
//   ConfigService    PathTraceId, PathUserProfile, PathUserRole, PathUserId,
//                    PathClientInfo, when not empty, match
//                    ^(header|jwt|ctx)\.[a-zA-Z0-9\._-]+$ and
//                    PathClientAddress ^(header)\.[a-zA-Z0-9\._-]+$
//                    ("<Field> provided value '<v>' does not conform to the
//                    regex '<pattern>'"); PollingIntervalSchema, when given,
//                    at least 300, PollingIntervalProfile at least 1
//                    ("<Field> is less than min value <n>")
//   profiles, roles  Name 1 to 100 bytes ("Name length is less than min
//                    value 1", "Name length is more than max value 100")
//   SecurityProfile  then MaxDepth, MaxHeight >= 1, MaxRequestSizeBytes,
//                    MaxResponseSizeBytes >= 100, MaxRootQueries,
//                    MaxRootMutations >= 1, each when given
//   RateLimitProfile then CreditsPerMinute, CallsPerMinute, CreditsPerHour,
//                    CallsPerHour >= 1, each when given
// Every other record always passes.
//
// Patterns are compiled once; all functions may be called from any thread.
#ifndef QUORB_CONFIG_SERVICE_VALIDATE_H_
#define QUORB_CONFIG_SERVICE_VALIDATE_H_

#include "config_service/config.h"
#include "libs/pkgerrors/error.h"

namespace quorb::config_service {

Error Validate(const Config& c);
Error Validate(const ConfigService& s);
Error Validate(const ConfigSecurity& s);
Error Validate(const SecurityProfile& p);
Error Validate(const ConfigAccess& a);
Error Validate(const AccessProfile& p);
Error Validate(const AccessRole& r);
Error Validate(const ConfigRateLimit& r);
Error Validate(const RateLimitProfile& p);
Error Validate(const ConfigObserve& o);
Error Validate(const ObserveProfile& p);
Error Validate(const ConfigGateway& g);

// Records without rules.
inline Error Validate(const ConfigSettings&) { return Error(); }
inline Error Validate(const QuerydataSettings&) { return Error(); }
inline Error Validate(const ConfigExport&) { return Error(); }
inline Error Validate(const ConfigPolicy&) { return Error(); }
inline Error Validate(const ValidationConfig&) { return Error(); }
inline Error Validate(const ArgumentsValidationConfig&) { return Error(); }
inline Error Validate(const FieldTag&) { return Error(); }
inline Error Validate(const SubService&) { return Error(); }
inline Error Validate(const CollectVariableValues&) { return Error(); }
inline Error Validate(const CollectVariablesOmitArgs&) { return Error(); }
inline Error Validate(const CollectVariablesOmitInput&) { return Error(); }
inline Error Validate(const ConfigurationError&) { return Error(); }
inline Error Validate(const ConfigurationWarning&) { return Error(); }
inline Error Validate(const RateLimitCallConfig&) { return Error(); }
inline Error Validate(const RateLimitCreditConfig&) { return Error(); }

}  // namespace quorb::config_service

#endif  // QUORB_CONFIG_SERVICE_VALIDATE_H_
