// Profiles and access roles: the first two settings callbacks.
#include <fmt/format.h>

#include <utility>

#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "libs/log/log.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/service/manager.h"

namespace quorb::sidecar::service {

using contracts::AccessRoleInfo;
using contracts::Profile;

namespace {

// Merges one settings section into `out` by profile name. A profile named in two sections becomes
// one entry with both members set, while one named in a single section keeps default values in its
// other members. An absent section adds nothing.
template <class Section, class Member>
void AddSection(const std::optional<Section>& section, Member Profile::*member, contracts::ProfileMap& out) {
  if (!section) return;
  for (const auto& p : section->Profiles) {
    auto it = out.find(std::string_view(p.Name));
    if (it == out.end()) {
      it = out.emplace(p.Name, Profile{}).first;
      it->second.Name = p.Name;
    }
    // Assigned even when the entry already exists, so of two profiles with the same name in one
    // section the later one stands.
    it->second.*member = p;
  }
}

}  // namespace

// Each call below writes a different member of `Profile`, so their order does not change the
// result. With no sections at all the result is an empty map, not a null pointer.
std::shared_ptr<const contracts::ProfileMap> BuildProfilesMap(const contracts::Config& config) {
  auto out = std::make_shared<contracts::ProfileMap>();
  AddSection(config.Security, &Profile::Security, *out);
  AddSection(config.Access, &Profile::Access, *out);
  AddSection(config.RateLimit, &Profile::RateLimit, *out);
  AddSection(config.Observe, &Profile::Observe, *out);
  return out;
}

// Parses one role's text as a list of one source, labelled with the role name. A parse error is
// handed back unchanged, and BuildAccessMap then gives up the whole map.
Expected<std::shared_ptr<const contracts::AccessDocument>> MakeAccessDoc(std::string_view role_name,
                                                                         std::string_view text) {
  const gql::access::access_ast::Source source{role_name, text};
  auto doc = gql::access::access_parser::Parse(std::span<const gql::access::access_ast::Source>(&source, 1));
  if (!doc) return Unexpected(doc.error());
  return std::shared_ptr<const contracts::AccessDocument>(std::move(*doc));
}

// Keys each operation text by its hash. Two entries with the same hash collapse into one and the
// later text is kept, so the map can be smaller than the list. One operation that cannot be hashed
// fails the whole list.
Expected<contracts::TextMap<std::string>> MakeAllowList(const std::vector<std::string>& operations) {
  contracts::TextMap<std::string> out;
  for (const std::string& op : operations) {
    auto hash = gql::access::query_hash::HashQueryString(op);
    if (!hash) return Unexpected(hash.error());
    out.insert_or_assign(std::move(*hash), op);
  }
  return out;
}

// Gives a null pointer when the settings have no access section, but an empty map when the section
// is there without roles; readers must check for null first, as ServiceInfoString does. One bad
// role fails the whole build, so a partial map never reaches the caller.
Expected<std::shared_ptr<const contracts::AccessRoleMap>> BuildAccessMap(const contracts::Config& config) {
  if (!config.Access) return std::shared_ptr<const contracts::AccessRoleMap>();
  auto out = std::make_shared<contracts::AccessRoleMap>();
  for (const auto& role : config.Access->Roles) {
    AccessRoleInfo info;
    info.FullAccess = role.FullAccess;
    // A role without access text is valid: its `AccessDoc` stays unset, and readers have to test
    // it before use.
    if (!role.Access.empty()) {
      auto doc = MakeAccessDoc(role.Name, role.Access);
      if (!doc) return Unexpected(doc.error());
      info.AccessDoc = std::move(*doc);
    }
    auto allow = MakeAllowList(role.AllowedOperations.Items());
    if (!allow) return Unexpected(allow.error());
    info.AllowedOperations = std::move(*allow);
    out->insert_or_assign(role.Name, std::move(info));
  }
  return std::shared_ptr<const contracts::AccessRoleMap>(std::move(out));
}

std::string ServiceInfoString(const contracts::ServiceInfo& info) {
  std::string out = "AccessRoleMap:\n";
  if (!info.AccessRoleMap) return out;
  for (const auto& [name, role] : *info.AccessRoleMap) {
    fmt::format_to(std::back_inserter(out), " {} : \n", name);
    if (role.AccessDoc) {
      fmt::format_to(std::back_inserter(out), " access.Operations:{} access.Types:{}\n",
                     role.AccessDoc->Operations.size(), role.AccessDoc->Types.size());
    }
    fmt::format_to(std::back_inserter(out), " allowedOperations:{}\n", role.AllowedOperations.size());
  }
  return out;
}

// The map is complete before Change is called, so the callback only has to move a pointer into
// place.
Error Manager::UpdateProfilesMap(int64_t, const ConfigPtr& config) {
  auto profiles = BuildProfilesMap(*config);
  Change([&](contracts::ServiceInfo& info) { info.Profiles = std::move(profiles); });
  return {};
}

// A failed build returns before Change, so the roles published earlier stay in force.
Error Manager::UpdateAccessMap(int64_t, const ConfigPtr& config) {
  auto roles = BuildAccessMap(*config);
  if (!roles) {
    log::Error().Err(roles.error()).Msg("updateAccessMap");
    return roles.error();
  }
  Change([&](contracts::ServiceInfo& info) { info.AccessRoleMap = std::move(*roles); });
  return {};
}

}  // namespace quorb::sidecar::service
