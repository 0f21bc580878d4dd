/*
 * Looks up profiles and roles in a snapshot and splits its settings' header paths. The paths
 * stored in the snapshot serve readers as long as they belong to its current settings. Otherwise
 * they are split into the caller's scratch, which leaves the snapshot unchanged.
 */
#include "sidecar/contracts/service_info.h"

#include "config_service/config.h"
#include "sidecar/contracts/profile.h"

namespace quorb::sidecar::contracts {

namespace {

template <class Map>
const typename Map::mapped_type* Find(const std::shared_ptr<const Map>& map, std::string_view key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

// "header.x-id" gives "header" and "x-id"; "x-id" and "a.b.c" give no parts.
HeaderPath SplitHeaderPath(std::string_view path) {
  HeaderPath split;
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos || path.find('.', dot + 1) != std::string_view::npos) return split;
  split.two_parts = true;
  split.source = path.substr(0, dot);
  split.name = path.substr(dot + 1);
  return split;
}

void Split(const ConfigPtr& config, HeaderPaths& out) {
  out = HeaderPaths{};
  // Set before the early return, so that settings without a service section still match in
  // `HeaderPathsOf` and are not split again.
  out.of = config;
  if (!config || !config->Service) return;
  const config_service::ConfigService& service = *config->Service;
  out.trace_id = SplitHeaderPath(service.PathTraceId);
  out.client_version = SplitHeaderPath(service.PathClientInfo);
  out.client_address = SplitHeaderPath(service.PathClientAddress);
}

}  // namespace

const Profile* FindProfile(const ServiceInfo& info, std::string_view name) { return Find(info.Profiles, name); }

const AccessRoleInfo* FindAccessRole(const ServiceInfo& info, std::string_view name) {
  return Find(info.AccessRoleMap, name);
}

void SplitHeaderPaths(ServiceInfo& info) { Split(info.Info, info.headerPaths); }

const HeaderPaths& HeaderPathsOf(const ServiceInfo& info, HeaderPaths& scratch) {
  // Compares pointers, not contents. With no settings both are null, and the stored empty paths
  // are the right answer.
  if (info.headerPaths.of == info.Info) return info.headerPaths;
  Split(info.Info, scratch);
  return scratch;
}

}  // namespace quorb::sidecar::contracts
