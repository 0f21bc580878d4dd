#include "sidecar/contracts/service_info.h"

#include "sidecar/contracts/profile.h"

namespace quorb::sidecar::contracts {

namespace {

template <class Map>
const typename Map::mapped_type* Find(const std::shared_ptr<const Map>& map, std::string_view key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

const Profile* FindProfile(const ServiceInfo& info, std::string_view name) { return Find(info.Profiles, name); }

const AccessRoleInfo* FindAccessRole(const ServiceInfo& info, std::string_view name) {
  return Find(info.AccessRoleMap, name);
}

}  // namespace quorb::sidecar::contracts
