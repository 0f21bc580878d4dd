// Helpers shared by the engine's own files; not for use outside the
// engine.
#ifndef QUORB_SIDECAR_ENGINE_INTERNAL_H_
#define QUORB_SIDECAR_ENGINE_INTERNAL_H_

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "libs/base/header.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar {

// A fault of a stage (the engine's counterpart of a panic): caught by the
// stage's catcher, which records it as an exception of the request.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text a caught exception is recorded with ("%v" of the fault).
std::string FaultText(const std::exception_ptr& fault);

// The service section of a snapshot's settings, or null.
const config_service::ConfigService* ServiceSection(const contracts::ServiceInfo& info);

// Splits at every `sep` (the empty text gives one empty part).
std::vector<std::string_view> SplitAt(std::string_view text, char sep);
// Splits a settings path at every ".".
std::vector<std::string_view> SplitPath(std::string_view path);

// The access rules of a caller whose roles' access documents are `docs`
// (role order): null for none; the document itself when there is one (its
// union with nothing is itself, so nothing is merged per request); else
// the union of all, made in `merged`.
const gql::access::access_ast::AccessDocument* CallerAccessRules(
    std::span<const gql::access::access_ast::AccessDocument* const> docs,
    gql::access::access_ast::AccessDocumentPtr& merged);

// --- caller identity (identity.cc)

// The claim at `parts` (after the "jwt"/"ctx" prefix) of the caller's token,
// read without verification: a text, a list of texts, or the empty text.
// A claim of another kind throws Fault.
libs::jwtlib::ClaimValue fetchPayloadFromJwtToken(RequestData& rd, const std::vector<std::string>& claim_path);
// Sets `profile`, `accessRoleNames` and `accessRoles` of the record from
// the pinned snapshot. Returns ErrConfigurationNotFound, ErrProfileNotFound
// or ErrRoleNotFound (wrapped) when something was not found (the request
// goes on with what was set), or a configuration error.
Error setProfileAndRoles(RequestData& rd);
std::string getUserID(RequestData& rd);
std::string getTraceID(const libs::base::Header& headers, const contracts::ServiceInfo& info);
std::string getClientVersion(const libs::base::Header& headers, const contracts::ServiceInfo& info);
std::string getAddress(const libs::base::Header& headers, const contracts::ServiceInfo& info);

// The rate-limit user key of a record: its user id, or its client address
// when the user id is empty.
const std::string& RateLimitUser(const RequestData& rd);

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_ENGINE_INTERNAL_H_
