// Who is calling: profile, roles and user id from the caller's token or
// headers as the settings' service section says, and the trace id, client
// version and client address from the headers.
#include <algorithm>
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

bool IsClaimPrefix(std::string_view p) { return p == "jwt" || p == "ctx"; }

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

// A claim that must be one text; a list is a fault.
std::string TextClaim(RequestData& rd, const Parts& parts, std::string_view what) {
  libs::jwtlib::ClaimValue v = fetchPayloadFromJwtToken(rd, ClaimPath(parts));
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
  if (auto e = libs::log::Debug(); e.Enabled()) {
    e.Str("trace_id", rd.ShortTraceID()).Strs("path", claim_path);
    if (auto* text = std::get_if<std::string>(&*content.Value)) {
      e.Str("out", *text);
    } else {
      e.Strs("out", std::get<std::vector<std::string>>(*content.Value));
    }
    e.Msg("fetchPayloadFromJwtToken");
  }
  return std::move(*content.Value);
}

namespace {

Expected<std::string> resolveProfileName(RequestData& rd, const config_service::ConfigService* service) {
  if (service == nullptr) return std::string();
  std::string name = service->AnonymousProfile;
  const Parts parts = SplitPath(service->PathUserProfile);
  if (parts.size() < 2) return name;
  if (IsClaimPrefix(parts[0])) {
    std::string claim = TextClaim(rd, parts, "profile");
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

std::vector<std::string> AnonymousRoles(const config_service::ConfigService& service) {
  return std::vector<std::string>(service.AnonymousRoles.begin(), service.AnonymousRoles.end());
}

Expected<std::vector<std::string>> resolveRolesNames(RequestData& rd,
                                                     const config_service::ConfigService* service) {
  if (service == nullptr) return std::vector<std::string>();
  const Parts parts = SplitPath(service->PathUserRole);
  if (parts.size() < 2) return AnonymousRoles(*service);
  if (IsClaimPrefix(parts[0])) {
    libs::jwtlib::ClaimValue v = fetchPayloadFromJwtToken(rd, ClaimPath(parts));
    if (auto* text = std::get_if<std::string>(&v)) {
      if (!text->empty()) return std::vector<std::string>{std::move(*text)};
    } else if (auto& list = std::get<std::vector<std::string>>(v); !list.empty()) {
      return std::move(list);
    }
  } else if (parts[0] == "header") {
    if (parts.size() != 2) {
      return Unexpected(libs::pkgerrors::Errorf("invalid header configuration:{}", service->PathUserRole));
    }
    std::string_view value = HeaderGet(rd.headers, parts[1]);
    if (!value.empty()) {
      std::vector<std::string> names;
      for (std::string_view n : SplitAt(value, ',')) names.emplace_back(n);
      return names;
    }
  }
  return AnonymousRoles(*service);
}

// What setProfileAndRoles and getUserID found for the caller this thread
// served last, with what it was found from: the settings snapshot (paths,
// anonymous profile and roles, the profiles and roles defined) and the
// caller's decoded token (its claims). A caller sends the same token with
// each of its requests; the claim reads, role lookups and their lists are
// paid once per token and snapshot. Only outcomes read from claims alone
// are kept (never from headers), only outcomes that ran through (a claim
// of the wrong kind faults every time), and nothing is kept or used while
// debug lines are on (the claim reads write them). The snapshot keeps the
// profile and roles pointed at alive while its key matches.
class LastIdentity {
 public:
  // Whether the roles kept are those of `rd` with the decoded token
  // `token` (null: none).
  bool HasRoles(const RequestData& rd, const std::shared_ptr<const void>& token) const {
    return roles_kept_ && Matches(roles_key_, rd, token);
  }
  Error UseRoles(RequestData& rd) const {
    rd.profile = profile_;
    rd.accessRoleNames = names_;
    rd.accessRoles = roles_;
    return not_found_;
  }
  void KeepRoles(const RequestData& rd, const std::shared_ptr<const void>& token, const Error& not_found) {
    roles_kept_ = false;
    if (!Usable(token)) return;
    profile_ = rd.profile;
    names_ = rd.accessRoleNames;
    roles_ = rd.accessRoles;
    not_found_ = not_found;
    Take(roles_key_, rd, token);
    roles_kept_ = true;
  }

  // The user id kept for `rd` with the decoded token `token`; null when
  // none is.
  const std::string* UserID(const RequestData& rd, const std::shared_ptr<const void>& token) const {
    return user_kept_ && Matches(user_key_, rd, token) ? &user_id_ : nullptr;
  }
  void KeepUserID(const RequestData& rd, const std::shared_ptr<const void>& token, std::string_view user_id) {
    user_kept_ = false;
    if (!Usable(token)) return;
    user_id_.assign(user_id);
    Take(user_key_, rd, token);
    user_kept_ = true;
  }

 private:
  struct Key {
    std::weak_ptr<const contracts::ServiceInfo> info;
    std::weak_ptr<const void> token;
  };
  static bool Usable(const std::shared_ptr<const void>& token) {
    return token != nullptr && !libs::log::Enabled(libs::log::Level::kDebug);
  }
  static bool Matches(const Key& key, const RequestData& rd, const std::shared_ptr<const void>& token) {
    return Usable(token) && !key.token.owner_before(token) && !token.owner_before(key.token) &&
           !key.info.owner_before(rd.info) && !rd.info.owner_before(key.info);
  }
  static void Take(Key& key, const RequestData& rd, const std::shared_ptr<const void>& token) {
    key.info = rd.info;
    key.token = token;
  }

  bool roles_kept_ = false;
  Key roles_key_;
  const contracts::Profile* profile_ = nullptr;
  std::vector<std::string> names_;
  std::vector<const contracts::AccessRoleInfo*> roles_;
  Error not_found_;
  bool user_kept_ = false;
  Key user_key_;
  std::string user_id_;
};

LastIdentity& LastIdentityOfThread() {
  thread_local LastIdentity last;
  return last;
}

// Whether `path` names a claim of the caller's token, or nothing (fewer
// than two parts).
bool ClaimOrNothing(std::string_view path) {
  return path.find('.') == std::string_view::npos || NamesClaim(path);
}

// The caller's decoded token when the profile and roles of `service` come
// from claims alone (or the anonymous ones), so that they may be
// remembered under it; null otherwise.
std::shared_ptr<const void> ClaimsKey(RequestData& rd, const config_service::ConfigService* service) {
  if (service == nullptr || !ClaimOrNothing(service->PathUserProfile) || !ClaimOrNothing(service->PathUserRole)) {
    return nullptr;
  }
  return rd.ParsedToken().Shared();
}

}  // namespace

// Profile and roles. A profile or role name that the settings do not define
// falls back to the settings' anonymous profile and roles, so that naming
// something unknown never frees a caller from the limits and access rules
// that anonymous callers have. The not-found error is still returned (the
// request goes on with what was set).
Error setProfileAndRoles(RequestData& rd) {
  const contracts::ServiceInfo& info = *rd.info;
  if (!info.Info) return ErrConfigurationNotFound;
  const config_service::ConfigService* service = ServiceSection(info);
  LastIdentity& last = LastIdentityOfThread();
  const std::shared_ptr<const void> key = ClaimsKey(rd, service);
  if (last.HasRoles(rd, key)) return last.UseRoles(rd);

  Expected<std::string> name = resolveProfileName(rd, service);
  if (!name) return name.error();
  Error not_found;
  rd.profile = contracts::FindProfile(info, *name);
  if (rd.profile == nullptr) {
    not_found = libs::pkgerrors::Wrapf(ErrProfileNotFound, "profile '{}'", *name);
    if (service != nullptr) rd.profile = contracts::FindProfile(info, service->AnonymousProfile);
  }

  Expected<std::vector<std::string>> roles = resolveRolesNames(rd, service);
  if (!roles) return roles.error();
  rd.accessRoleNames = std::move(*roles);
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
  last.KeepRoles(rd, key, not_found);
  if (not_found) return not_found;
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("profile", rd.profile ? std::string_view(rd.profile->Name) : std::string_view())
      .Strs("roles", rd.accessRoleNames)
      .Msg("setProfileAndRoles");
  return {};
}

std::string getUserID(RequestData& rd) {
  const config_service::ConfigService* service = ServiceSection(*rd.info);
  if (service == nullptr) return {};
  if (!NamesClaim(service->PathUserId)) return {};
  LastIdentity& last = LastIdentityOfThread();
  const std::shared_ptr<const void> token = rd.ParsedToken().Shared();
  if (const std::string* kept = last.UserID(rd, token)) return *kept;
  std::string id = TextClaim(rd, SplitPath(service->PathUserId), "user id");
  last.KeepUserID(rd, token, id);
  return id;
}

void getTraceID(const libs::base::Header& headers, const contracts::ServiceInfo& info, std::string& out) {
  if (const config_service::ConfigService* service = ServiceSection(info)) {
    const Parts parts = SplitPath(service->PathTraceId);
    if (parts.size() == 2) {
      if (parts[0] == "header") {
        std::string_view value = HeaderGet(headers, parts[1]);
        if (!IsBlank(value)) {
          out.assign(value);
          return;
        }
        libs::log::Error(libs::log::kLimited)
            .Msgf("The value of the header '{}' is empty. Creating new trace_id.", parts[1]);
      } else {
        libs::log::Error(libs::log::kLimited)
            .Msgf("Unable to get trace_id by path '{}'. Creating new trace_id.", service->PathTraceId);
      }
    }
  }
  out.clear();
  libs::uuid::NewFast().AppendTo(out);
}

std::string getClientVersion(const libs::base::Header& headers, const contracts::ServiceInfo& info) {
  if (const config_service::ConfigService* service = ServiceSection(info)) {
    const Parts parts = SplitPath(service->PathClientInfo);
    if (parts.size() == 2) {
      if (parts[0] == "header") {
        std::string_view value = HeaderGet(headers, parts[1]);
        if (!IsBlank(value)) return std::string(value);
        libs::log::Debug().Msgf("The value of the header '{}' is empty.", parts[1]);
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

std::string getAddressFromConfiguredPath(const libs::base::Header& headers, const contracts::ServiceInfo& info) {
  const config_service::ConfigService* service = ServiceSection(info);
  if (service == nullptr) return {};
  const Parts parts = SplitPath(service->PathClientAddress);
  if (parts.size() == 2) {
    if (parts[0] == "header") {
      std::string_view value = HeaderGet(headers, parts[1]);
      if (!IsBlank(value)) return std::string(value);
      libs::log::Debug().Msgf("the value of the client address header '{}' is empty.", parts[1]);
      return {};
    }
    libs::log::Debug().Str("path", parts[0]).Msg("unsupported client address path");
    return {};
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> texts(parts.begin(), parts.end());
    e.Strs("parts", texts).Msg("wrong path_client_address configuration format");
  }
  return {};
}

}  // namespace

std::string getAddress(const libs::base::Header& headers, const contracts::ServiceInfo& info) {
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
