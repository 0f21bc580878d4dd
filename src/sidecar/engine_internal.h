// Helpers shared by the engine's own files; not for use outside the
// engine.
#ifndef QUORB_SIDECAR_ENGINE_INTERNAL_H_
#define QUORB_SIDECAR_ENGINE_INTERNAL_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/access_ast/access_ast.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/header.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/contracts/service_info.h"
#include "sidecar/output.h"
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

// Writes the limited error line of a fault caught around a request's work,
// "<prefix>: <fault>" under "error" with `message`, at the caller's place
// (lines of one place are limited together); when `reason` is not empty,
// records the same text as the request's exception of that reason.
void RecordFault(RequestData& rd, std::string_view prefix, const std::exception_ptr& fault, std::string_view message,
                 std::string_view reason,
                 libs::log::SourceLocation loc = libs::log::SourceLocation::Current());

// What post-processing reads of the upstream `body` of `rd` (which has its
// request's analysis): the counts of the response measures and the
// upstream's own errors, read now, as the worker would read them from a
// kept copy.
std::shared_ptr<const ResponseReading> ReadResponse(const RequestData& rd, std::string_view body);

// The service section of a snapshot's settings, or null.
const config_service::ConfigService* ServiceSection(const contracts::ServiceInfo& info);

// The parts of a text split at every separator, as views into the text
// (the empty text gives one empty part). Paths of the settings have a few
// parts: up to kInline are kept without allocating.
class Parts {
 public:
  Parts(std::string_view text, char sep);
  size_t size() const { return size_; }
  std::string_view operator[](size_t i) const { return data()[i]; }
  const std::string_view* begin() const { return data(); }
  const std::string_view* end() const { return data() + size_; }

 private:
  static constexpr size_t kInline = 6;
  const std::string_view* data() const { return more_.empty() ? inline_.data() : more_.data(); }
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> more_;  // all parts, when there are more than kInline
  size_t size_ = 0;
};

// Splits at every `sep`.
inline Parts SplitAt(std::string_view text, char sep) { return Parts(text, sep); }
// Splits a settings path at every ".".
inline Parts SplitPath(std::string_view path) { return Parts(path, '.'); }

// Whether the settings ask for the values of the variables to be kept.
bool CollectsVariableValues(const contracts::ServiceInfo& info);

// The access rules of a caller whose roles' access documents are `docs`
// (role order): null for none; the document itself when there is one (its
// union with nothing is itself, so nothing is merged per request); else
// the union of all, made in `merged`.
const gql::access::access_ast::AccessDocument* CallerAccessRules(
    std::span<const gql::access::access_ast::AccessDocument* const> docs,
    gql::access::access_ast::AccessDocumentPtr& merged);

// The key under which the cache is asked whether an outcome's request
// values came before with its key (Store::SeenBefore). An outcome that
// holds values is kept only from the second request that brings them:
// values that change with every request would otherwise fill the cache
// with outcomes no later request uses.
class ValuesKey {
 public:
  ValuesKey(cache::Kind kind, const cache::Key& outcome) : builder_(kind) { builder_.Add(outcome); }
  // A value by its JSON text; none: not given.
  ValuesKey& Add(std::string_view name, const libs::base::JsonValue* value) {
    thread_local std::string text;  // scratch
    text.clear();
    if (value == nullptr) {
      text = "-";
    } else {
      libs::base::JsonWriter w(text);
      w.Value(*value);
    }
    builder_.Add(name).Add(text);
    return *this;
  }
  cache::Key Done() const { return builder_.Done(); }

 private:
  cache::KeyBuilder builder_;
};

// --- caller identity (identity.cc)

// The claim at `parts` (after the "jwt"/"ctx" prefix) of the caller's token,
// read without verification: a text, a list of texts, or the empty text.
// A claim of another kind throws Fault.
libs::jwtlib::ClaimValue fetchPayloadFromJwtToken(RequestData& rd, const std::vector<std::string>& claim_path);
// The caller's token of the record, decoded once per request (it is then
// the record's `parsedToken`): the one `cache` keeps for its text, or
// decoded now, and kept when it could be decoded and was seen before
// (cache::Store::SeenBefore). Not verified.
const libs::jwtlib::ParsedToken& CallerToken(RequestData& rd, cache::QueryCache& cache);
// Finds the caller's products kept for the record's token, `secret_number`
// (0: none checked) and pinned snapshot (cache::CallerPlan) and holds them
// in the record (`callerPlan`, `keptToken`, `callerId`); false when none
// are kept.
bool FindCallerPlan(RequestData& rd, cache::QueryCache& cache, uint64_t secret_number);
// Keeps the caller's products that the record's request used as one
// CallerPlan, once all of them are kept; nothing when the record found one.
void KeepCallerPlan(RequestData& rd, cache::QueryCache& cache, uint64_t secret_number);
// Verifies the caller's token of the record with `secret` (whose number is
// `secret_number`, never 0) at `now`, as ParsedToken::Verify does: the
// signature once per token (`cache` keeps the tokens that verified, from
// their second request on), the time claims at every call. The token is
// the record's `parsedToken` after.
Error VerifyCaller(RequestData& rd, cache::QueryCache& cache, std::string_view secret, uint64_t secret_number,
                   std::chrono::system_clock::time_point now);
// Sets `profile`, `accessRoleNames` and `accessRoles` of the record from
// the pinned snapshot. Returns ErrConfigurationNotFound, ErrProfileNotFound
// or ErrRoleNotFound (wrapped) when something was not found (the request
// goes on with what was set), or a configuration error. What the settings
// read from the token's claims alone is kept in `cache` for the token.
Error setProfileAndRoles(RequestData& rd, cache::QueryCache& cache);
// The caller's user id, when the settings read it from a claim (kept in
// `cache` for the token).
std::string getUserID(RequestData& rd, cache::QueryCache& cache);
// The request's trace id written over `out`, whose storage is kept (a new
// record's texts may come with room from a dropped one).
void getTraceID(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info, std::string& out);
std::string getClientVersion(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info);
std::string getAddress(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info);

// The rate-limit user key of a record: its user id, or its client address
// when the user id is empty.
const std::string& RateLimitUser(const RequestData& rd);

// Variables compare with the JSON library's SameJson (libs/base/json_value.h).
using libs::base::SameJson;
using libs::base::SameVariables;

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_ENGINE_INTERNAL_H_
