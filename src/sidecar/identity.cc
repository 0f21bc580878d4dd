// Who is calling: profile, roles and user id from the caller's token or
// headers as the settings' service section says, and the trace id, client
// version and client address from the headers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libs/log/log.h"
#include "libs/pkgerrors/with_stack.h"
#include "libs/uuid/uuid.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar {

namespace {

using libs::base::HeaderGet;

// Both prefixes are three bytes long: a length check, then three bytes each
// (compared in place rather than through a call of the library's compare).
bool IsClaimPrefix(std::string_view p) {
  return p.size() == 3 && (std::memcmp(p.data(), "jwt", 3) == 0 || std::memcmp(p.data(), "ctx", 3) == 0);
}

// Whether the settings path `path` has two parts or more and names a claim
// of the caller's token: what SplitPath would show, read without splitting
// the whole path.
bool NamesClaim(std::string_view path) {
  const size_t dot = path.find('.');
  return dot != std::string_view::npos && IsClaimPrefix(path.substr(0, dot));
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The claim path after the source prefix.
std::vector<std::string> ClaimPath(const Parts& parts) {
  return std::vector<std::string>(parts.begin() + 1, parts.end());
}

// Writes the debug line of a claim read; `path_of()` gives the claim path,
// asked for only when the line is written.
template <class PathOf>
void LogClaimReadOf(const RequestData& rd, const PathOf& path_of, const libs::jwtlib::ClaimValue& value) {
  if (auto e = libs::log::Debug(); e.Enabled()) {
    e.Str("trace_id", rd.ShortTraceID()).Strs("path", path_of());
    if (auto* text = std::get_if<std::string>(&value)) {
      e.Str("out", *text);
    } else {
      e.Strs("out", std::get<std::vector<std::string>>(value));
    }
    e.Msg("fetchPayloadFromJwtToken");
  }
}

void LogClaimRead(const RequestData& rd, const std::vector<std::string>& path, const libs::jwtlib::ClaimValue& value) {
  LogClaimReadOf(rd, [&]() -> const std::vector<std::string>& { return path; }, value);
}

// fetchPayloadFromJwtToken, and the read appended to `reads` when given
// (what a product keeps for its debug lines).
libs::jwtlib::ClaimValue ReadClaim(RequestData& rd, const Parts& parts, std::vector<cache::ClaimRead>* reads) {
  // A caller without a token that decodes (an anonymous one) has no claims:
  // every read gives an empty text, and the path is only written to the
  // debug line.
  if (reads == nullptr && !rd.ParsedToken().Decoded()) {
    libs::jwtlib::ClaimValue none = std::string();
    LogClaimReadOf(rd, [&] { return ClaimPath(parts); }, none);
    return none;
  }
  std::vector<std::string> path = ClaimPath(parts);
  libs::jwtlib::ClaimValue v = fetchPayloadFromJwtToken(rd, path);
  if (reads != nullptr) reads->push_back({std::move(path), v});
  return v;
}

// A claim that must be one text; a list is a fault.
std::string TextClaim(RequestData& rd, const Parts& parts, std::string_view what,
                      std::vector<cache::ClaimRead>* reads = nullptr) {
  libs::jwtlib::ClaimValue v = ReadClaim(rd, parts, reads);
  if (auto* text = std::get_if<std::string>(&v)) return std::move(*text);
  throw Fault(fmt::format("{} claim is a list of texts, not a text", what));
}

}  // namespace

const config_service::ConfigService* ServiceSection(const contracts::ServiceInfo& info) {
  if (!info.Info || !info.Info->Service) return nullptr;
  return &*info.Info->Service;
}

Parts::Parts(std::string_view text, char sep) {
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    const std::string_view part = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (size_ < kInline) {
      inline_[size_] = part;
    } else {
      if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(part);
    }
    ++size_;
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

libs::jwtlib::ClaimValue fetchPayloadFromJwtToken(RequestData& rd, const std::vector<std::string>& claim_path) {
  libs::jwtlib::TokenContent content = rd.ParsedToken().Read(claim_path);
  if (!content.Value) throw Fault(content.Err.Text());
  LogClaimRead(rd, claim_path, *content.Value);
  return std::move(*content.Value);
}

bool FindCallerPlan(RequestData& rd, cache::QueryCache& cache, uint64_t secret_number) {
  if (!cache.Enabled() || rd.token.empty()) return false;
  // Without a secret the token is decoded only for the claims the settings
  // read.
  if (secret_number == 0) {
    const config_service::ConfigService* service = ServiceSection(*rd.info);
    if (service == nullptr || (!NamesClaim(service->PathUserProfile) && !NamesClaim(service->PathUserRole) &&
                               !NamesClaim(service->PathUserId))) {
      return false;
    }
  }
  const cache::CallerPlan::Probe probe{rd.token, secret_number, rd.info->Generation.Value()};
  rd.callerPlan = cache.Find<cache::CallerPlan>(cache::CallerPlan::KeyOf(probe), probe);
  if (rd.callerPlan == nullptr) return false;
  cache.CountHits({cache::Kind::kCaller});
  rd.keptToken = &rd.callerPlan->token->token;
  rd.callerId = rd.callerPlan->token->id;
  return true;
}

const libs::jwtlib::ParsedToken& CallerToken(RequestData& rd, cache::QueryCache& cache) {
  if (rd.keptToken != nullptr) return *rd.keptToken;
  if (rd.parsedToken) return *rd.parsedToken;
  const cache::CallerToken::Probe probe{rd.token, 0};
  const cache::Key key = cache::CallerToken::KeyOf(probe);
  if (cache.Visit<cache::CallerToken>(key, probe, [&](const cache::CallerToken& kept) {
        rd.parsedToken = kept.token;
        rd.callerId = kept.id;
      })) {
    return *rd.parsedToken;
  }
  std::shared_ptr<const cache::CallerToken> kept;
  {
    libs::jwtlib::ParsedToken token(rd.token);
    // A token is kept from its second request on: one sent once leaves
    // nothing behind.
    if (!token.Decoded() || !cache.SeenBefore(key)) {
      rd.parsedToken = std::move(token);
      return *rd.parsedToken;
    }
    auto made = std::make_shared<cache::CallerToken>();
    made->token = std::move(token);
    kept = cache.Insert(key, probe, std::shared_ptr<const cache::CallerToken>(std::move(made)));
  }
  rd.parsedToken = kept->token;
  rd.callerId = kept->id;
  return *rd.parsedToken;
}

Error VerifyCaller(RequestData& rd, cache::QueryCache& cache, std::string_view secret, uint64_t secret_number,
                   std::chrono::system_clock::time_point now) {
  if (FindCallerPlan(rd, cache, secret_number)) return rd.keptToken->VerifyTimes(now);
  const cache::CallerToken::Probe probe{rd.token, secret_number};
  const cache::Key key = cache::CallerToken::KeyOf(probe);
  // Every request of a caller asks for its token: it is copied out under
  // the store's lock rather than held by a reference count that all threads
  // serving the caller would write.
  if (cache.Visit<cache::CallerToken>(key, probe, [&](const cache::CallerToken& kept) {
        rd.parsedToken = kept.token;
        rd.callerId = kept.id;
      })) {
    return rd.parsedToken->VerifyTimes(now);
  }
  std::shared_ptr<const cache::CallerToken> kept;
  {
    libs::jwtlib::ParsedToken token(rd.token);
    libs::jwtlib::ParsedToken::SignatureVerdict signature = token.VerifySignature(secret);
    if (signature.err) {
      // Never kept: a token that does not verify is checked anew each time.
      rd.parsedToken = std::move(token);
      return std::move(signature.err);
    }
    // A token is kept from its second request on: one sent once leaves
    // nothing behind (nor do the identity products of its caller).
    if (!cache.SeenBefore(key)) {
      rd.parsedToken = std::move(token);
      return rd.parsedToken->VerifyTimes(now);
    }
    auto made = std::make_shared<cache::CallerToken>();
    made->token = std::move(token);
    made->secret = secret_number;
    kept = cache.Insert(key, probe, std::shared_ptr<const cache::CallerToken>(std::move(made)));
  }
  rd.parsedToken = kept->token;
  rd.callerId = kept->id;
  return kept->token.VerifyTimes(now);
}

namespace {

Expected<std::string> resolveProfileName(RequestData& rd, const config_service::ConfigService* service,
                                         std::vector<cache::ClaimRead>* reads) {
  if (service == nullptr) return std::string();
  std::string name = service->AnonymousProfile;
  const Parts parts = SplitPath(service->PathUserProfile);
  if (parts.size() < 2) return name;
  if (IsClaimPrefix(parts[0])) {
    std::string claim = TextClaim(rd, parts, "profile", reads);
    if (!claim.empty()) name = std::move(claim);
  } else if (parts[0] == "header") {
    if (parts.size() != 2) {
      return Unexpected(libs::pkgerrors::Errorf("invalid header configuration:{}", service->PathUserProfile));
    }
    std::string_view value = HeaderGet(rd.headers, parts[1]);
    if (!value.empty()) name = std::string(value);
  }
  return name;
}

// The caller's role names into `names`, whose storage (the record's, kept
// from the thread's last request) is reused; `names` is left as it was on
// an error.
Error resolveRolesNames(RequestData& rd, const config_service::ConfigService* service,
                        std::vector<cache::ClaimRead>* reads, std::vector<std::string>& names) {
  if (service == nullptr) {
    names.clear();
    return {};
  }
  const auto anonymous = [&] {
    names.assign(service->AnonymousRoles.begin(), service->AnonymousRoles.end());
    return Error();
  };
  const Parts parts = SplitPath(service->PathUserRole);
  if (parts.size() < 2) return anonymous();
  if (IsClaimPrefix(parts[0])) {
    libs::jwtlib::ClaimValue v = ReadClaim(rd, parts, reads);
    if (auto* text = std::get_if<std::string>(&v)) {
      if (!text->empty()) {
        names.clear();
        names.push_back(std::move(*text));
        return {};
      }
    } else if (auto& list = std::get<std::vector<std::string>>(v); !list.empty()) {
      names = std::move(list);
      return {};
    }
  } else if (parts[0] == "header") {
    if (parts.size() != 2) return libs::pkgerrors::Errorf("invalid header configuration:{}", service->PathUserRole);
    std::string_view value = HeaderGet(rd.headers, parts[1]);
    if (!value.empty()) {
      names.clear();
      for (std::string_view n : SplitAt(value, ',')) names.emplace_back(n);
      return {};
    }
  }
  return anonymous();
}

// Whether `path` names a claim of the caller's token, or nothing (fewer
// than two parts).
bool ClaimOrNothing(std::string_view path) {
  return path.find('.') == std::string_view::npos || NamesClaim(path);
}

// The key of the identity products of `rd` under `info`: the cached caller
// token and the snapshot; a caller of 0 when they are not kept (no cache,
// a token that was not decoded).
cache::CallerIdentity::Probe IdentityProbe(RequestData& rd, cache::QueryCache& cache,
                                           const contracts::ServiceInfo& info) {
  if (!cache.Enabled()) return {};
  if (!CallerToken(rd, cache).Decoded() || rd.callerId == 0) return {};
  return {rd.callerId, info.Generation.Value()};
}

void LogProfileAndRoles(const RequestData& rd) {
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("profile", rd.profile ? std::string_view(rd.profile->Name) : std::string_view())
      .Strs("roles", rd.accessRoleNames)
      .Msg("setProfileAndRoles");
}

}  // namespace

// Profile and roles. A profile or role name that the settings do not define
// falls back to the settings' anonymous profile and roles, so that naming
// something unknown never frees a caller from the limits and access rules
// that anonymous callers have. The not-found error is still returned (the
// request goes on with what was set).
Error setProfileAndRoles(RequestData& rd, cache::QueryCache& cache) {
  const contracts::ServiceInfo& info = *rd.info;
  if (!info.Info) return ErrConfigurationNotFound;
  const config_service::ConfigService* service = ServiceSection(info);
  // What is read from claims alone (or from nothing) is kept for the
  // caller's token; what headers decide is read each time.
  cache::CallerIdentity::Probe probe;
  if (service != nullptr && ClaimOrNothing(service->PathUserProfile) && ClaimOrNothing(service->PathUserRole)) {
    if (rd.callerPlan != nullptr && rd.callerPlan->identity != nullptr) {
      cache.CountHits({cache::Kind::kIdentity});
      const cache::CallerIdentity& kept = *rd.callerPlan->identity;
      for (const cache::ClaimRead& read : kept.reads) LogClaimRead(rd, read.path, read.value);
      rd.profile = kept.profile;
      rd.accessRoleNames = kept.role_names;
      rd.accessRoles = kept.roles;
      if (kept.not_found) return kept.not_found;
      LogProfileAndRoles(rd);
      return {};
    }
    probe = IdentityProbe(rd, cache, info);
  }
  if (probe.caller != 0) {
    Error kept_not_found;
    if (cache.Visit<cache::CallerIdentity>(
            cache::CallerIdentity::KeyOf(probe), probe, [&](const cache::CallerIdentity& kept) {
              for (const cache::ClaimRead& read : kept.reads) LogClaimRead(rd, read.path, read.value);
              rd.profile = kept.profile;
              rd.accessRoleNames = kept.role_names;
              rd.accessRoles = kept.roles;
              kept_not_found = kept.not_found;
            })) {
      if (kept_not_found) return kept_not_found;
      LogProfileAndRoles(rd);
      return {};
    }
  }
  std::vector<cache::ClaimRead> reads;
  std::vector<cache::ClaimRead>* recording = probe.caller != 0 ? &reads : nullptr;

  Expected<std::string> name = resolveProfileName(rd, service, recording);
  if (!name) return name.error();
  Error not_found;
  rd.profile = contracts::FindProfile(info, *name);
  if (rd.profile == nullptr) {
    not_found = libs::pkgerrors::Wrapf(ErrProfileNotFound, "profile '{}'", *name);
    if (service != nullptr) rd.profile = contracts::FindProfile(info, service->AnonymousProfile);
  }

  if (Error err = resolveRolesNames(rd, service, recording, rd.accessRoleNames)) return err;
  rd.accessRoles.clear();
  bool unknown_role = false;
  for (const std::string& role : rd.accessRoleNames) {
    if (const contracts::AccessRoleInfo* found = contracts::FindAccessRole(info, role)) {
      rd.accessRoles.push_back(found);
    } else if (!unknown_role) {
      unknown_role = true;
      if (!not_found) not_found = libs::pkgerrors::Wrapf(ErrRoleNotFound, "role '{}'", role);
    }
  }
  if (unknown_role && service != nullptr) {
    for (const std::string& role : service->AnonymousRoles) {
      const contracts::AccessRoleInfo* found = contracts::FindAccessRole(info, role);
      if (found != nullptr && std::find(rd.accessRoles.begin(), rd.accessRoles.end(), found) == rd.accessRoles.end()) {
        rd.accessRoles.push_back(found);
      }
    }
  }
  if (probe.caller != 0) {
    auto made = std::make_shared<cache::CallerIdentity>();
    made->caller = probe.caller;
    made->snapshot = probe.snapshot;
    made->profile = rd.profile;
    made->role_names = rd.accessRoleNames;
    made->roles = rd.accessRoles;
    made->not_found = not_found;
    made->reads = std::move(reads);
    cache.Insert(cache::CallerIdentity::KeyOf(probe), probe,
                       std::shared_ptr<const cache::CallerIdentity>(std::move(made)));
  }
  if (not_found) return not_found;
  LogProfileAndRoles(rd);
  return {};
}

std::string getUserID(RequestData& rd, cache::QueryCache& cache) {
  const config_service::ConfigService* service = ServiceSection(*rd.info);
  if (service == nullptr) return {};
  if (!NamesClaim(service->PathUserId)) return {};
  if (rd.callerPlan != nullptr && rd.callerPlan->user_id != nullptr) {
    cache.CountHits({cache::Kind::kUserID});
    const cache::CallerUserID& kept = *rd.callerPlan->user_id;
    LogClaimRead(rd, kept.read.path, kept.read.value);
    return kept.user_id;
  }
  const cache::CallerUserID::Probe probe = IdentityProbe(rd, cache, *rd.info);
  if (probe.caller != 0) {
    std::string kept_id;
    if (cache.Visit<cache::CallerUserID>(cache::CallerUserID::KeyOf(probe), probe,
                                         [&](const cache::CallerUserID& kept) {
                                           LogClaimRead(rd, kept.read.path, kept.read.value);
                                           kept_id = kept.user_id;
                                         })) {
      return kept_id;
    }
  }
  std::vector<cache::ClaimRead> reads;
  std::string id = TextClaim(rd, SplitPath(service->PathUserId), "user id", probe.caller != 0 ? &reads : nullptr);
  if (probe.caller != 0) {
    auto made = std::make_shared<cache::CallerUserID>();
    made->caller = probe.caller;
    made->snapshot = probe.snapshot;
    made->user_id = id;
    made->read = std::move(reads.front());
    cache.Insert(cache::CallerUserID::KeyOf(probe), probe,
                       std::shared_ptr<const cache::CallerUserID>(std::move(made)));
  }
  return id;
}

void KeepCallerPlan(RequestData& rd, cache::QueryCache& cache, uint64_t secret_number) {
  if (!cache.Enabled() || rd.callerPlan != nullptr || rd.callerId == 0) return;
  const config_service::ConfigService* service = ServiceSection(*rd.info);
  auto made = std::make_shared<cache::CallerPlan>();
  const cache::CallerToken::Probe token{rd.token, secret_number};
  made->token = cache.Held<cache::CallerToken>(cache::CallerToken::KeyOf(token), token);
  if (made->token == nullptr || made->token->id != rd.callerId) return;
  made->snapshot = rd.info->Generation.Value();
  // The products the request used, as the steps above looked them up.
  const cache::CallerIdentity::Probe probe{rd.callerId, made->snapshot};
  if (service != nullptr && ClaimOrNothing(service->PathUserProfile) && ClaimOrNothing(service->PathUserRole)) {
    made->identity = cache.Held<cache::CallerIdentity>(cache::CallerIdentity::KeyOf(probe), probe);
    if (made->identity == nullptr) return;
  }
  if (service != nullptr && NamesClaim(service->PathUserId)) {
    made->user_id = cache.Held<cache::CallerUserID>(cache::CallerUserID::KeyOf(probe), probe);
    if (made->user_id == nullptr) return;
  }
  if (!cache.Admits(made->Weight())) return;
  const cache::CallerPlan::Probe plan{rd.token, secret_number, made->snapshot};
  cache.Insert(cache::CallerPlan::KeyOf(plan), plan, std::shared_ptr<const cache::CallerPlan>(std::move(made)));
}

void getTraceID(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info, std::string& out) {
  if (const config_service::ConfigService* service = ServiceSection(info)) {
    contracts::HeaderPaths scratch;
    const contracts::HeaderPath& path = contracts::HeaderPathsOf(info, scratch).trace_id;
    if (path.two_parts) {
      if (path.source == "header") {
        std::string_view value = HeaderGet(headers, path.name);
        if (!IsBlank(value)) {
          out.assign(value);
          return;
        }
        libs::log::Error(libs::log::kLimited)
            .Msgf("The value of the header '{}' is empty. Creating new trace_id.", path.name);
      } else {
        libs::log::Error(libs::log::kLimited)
            .Msgf("Unable to get trace_id by path '{}'. Creating new trace_id.", service->PathTraceId);
      }
    }
  }
  out.clear();
  libs::uuid::NewFast().AppendTo(out);
}

std::string getClientVersion(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info) {
  if (const config_service::ConfigService* service = ServiceSection(info)) {
    contracts::HeaderPaths scratch;
    const contracts::HeaderPath& path = contracts::HeaderPathsOf(info, scratch).client_version;
    if (path.two_parts) {
      if (path.source == "header") {
        std::string_view value = HeaderGet(headers, path.name);
        if (!IsBlank(value)) return std::string(value);
        libs::log::Debug().Msgf("The value of the header '{}' is empty.", path.name);
      } else {
        libs::log::Debug().Msgf("Unable to get client version by path '{}'", service->PathClientInfo);
      }
    }
  }
  std::string_view fixed = HeaderGet(headers, "Quorb-Client-Version");
  if (!IsBlank(fixed)) return std::string(fixed);
  return "unknown";
}

namespace {

std::string getAddressFromConfiguredPath(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  if (service == nullptr) return {};
  contracts::HeaderPaths scratch;
  const contracts::HeaderPath& path = contracts::HeaderPathsOf(info, scratch).client_address;
  if (path.two_parts) {
    if (path.source == "header") {
      std::string_view value = HeaderGet(headers, path.name);
      if (!IsBlank(value)) return std::string(value);
      libs::log::Debug().Msgf("the value of the client address header '{}' is empty.", path.name);
      return {};
    }
    libs::log::Debug().Str("path", path.source).Msg("unsupported client address path");
    return {};
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    const Parts parts = SplitPath(service->PathClientAddress);
    std::vector<std::string> texts(parts.begin(), parts.end());
    e.Strs("parts", texts).Msg("wrong path_client_address configuration format");
  }
  return {};
}

}  // namespace

std::string getAddress(const libs::base::HeaderList& headers, const contracts::ServiceInfo& info) {
  if (headers.empty()) return {};
  if (info.Info) {
    std::string configured = getAddressFromConfiguredPath(headers, info);
    if (!configured.empty()) return configured;
  }
  for (std::string_view name : {"x-real-ip", "x-forwarded-for"}) {
    std::string_view value = HeaderGet(headers, name);
    if (!value.empty()) return std::string(value);
  }
  return std::string(HeaderGet(headers, "remote-address"));
}

const std::string& RateLimitUser(const RequestData& rd) {
  return rd.QueryData.UserID.empty() ? rd.QueryData.ClientAddr : rd.QueryData.UserID;
}

}  // namespace quorb::sidecar
