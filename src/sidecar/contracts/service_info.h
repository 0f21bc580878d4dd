// The snapshot of an instance's service state that the request engine reads
// on every request: the runtime schema record, the settings document, the
// profiles by name and the access roles by name.
//
// A `ServiceInfo` is immutable once published. Each of its four members is a
// shared pointer to const, so the service manager publishes a change by
// building a new `ServiceInfo` that copies the unchanged pointers (four
// pointer copies) and swaps the snapshot whole; readers never see a half
// update. Any member may be null: before the first settings document there
// are no settings, profiles or roles, and before the first schema build no
// schema.
//
// Thread safety: everything reachable from a published snapshot is read-only
// and may be read by any number of threads at once. The maps take lookups by
// `std::string_view` without building a key.
#ifndef QUORB_SIDECAR_CONTRACTS_SERVICE_INFO_H_
#define QUORB_SIDECAR_CONTRACTS_SERVICE_INFO_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "libs/base/generation.h"

// The snapshot holds these by pointer only: a reader that looks into one
// includes its header (profile.h for `Profile` and `AccessRoleInfo`).
namespace quorb::config_service {
struct Config;
}  // namespace quorb::config_service
namespace quorb::gql::access::access_ast {
class AccessDocument;
}  // namespace quorb::gql::access::access_ast
namespace quorb::gql::schema::schema_builder {
struct Schema;
}  // namespace quorb::gql::schema::schema_builder

namespace quorb::sidecar::contracts {

using Schema = gql::schema::schema_builder::Schema;
using SchemaConstPtr = std::shared_ptr<const Schema>;
using Config = config_service::Config;
using ConfigPtr = std::shared_ptr<const Config>;
using AccessDocument = gql::access::access_ast::AccessDocument;

// Hash and equality that let maps keyed by text be searched with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct Profile;         // profile.h
struct AccessRoleInfo;  // profile.h

using ProfileMap = TextMap<Profile>;
using AccessRoleMap = TextMap<AccessRoleInfo>;

// A settings path read from a request's headers ("header.<name>"), split
// at its dots: `source` and `name` are its two parts when it has exactly
// two (`two_parts`); a path with none or more dots has neither. The parts
// are views into the settings' text.
struct HeaderPath {
  bool two_parts = false;
  std::string_view source;
  std::string_view name;
};

// The header paths of the service section of settings `of`, split once
// when a snapshot with those settings is published (`SplitHeaderPaths`),
// so that a request does not split them again. Without settings or their
// service section every path is empty (no parts).
struct HeaderPaths {
  ConfigPtr of;  // the settings split; held so that the views stay valid
  HeaderPath trace_id;        // PathTraceId
  HeaderPath client_version;  // PathClientInfo
  HeaderPath client_address;  // PathClientAddress
};

struct ServiceInfo {
  ServiceInfo() = default;
  ServiceInfo(SchemaConstPtr schema, ConfigPtr info, std::shared_ptr<const ProfileMap> profiles,
              std::shared_ptr<const contracts::AccessRoleMap> roles)
      : Schema(std::move(schema)), Info(std::move(info)), Profiles(std::move(profiles)), AccessRoleMap(std::move(roles)) {}

  SchemaConstPtr Schema;                                       // none until a schema is built
  ConfigPtr Info;                                              // none until settings arrive
  std::shared_ptr<const ProfileMap> Profiles;                  // name -> profile
  std::shared_ptr<const contracts::AccessRoleMap> AccessRoleMap;  // role name -> role
  // Names this snapshot among all snapshots of the process (a new one for
  // every publication, since each is a new record or a copy): what is
  // worked out from the settings, profiles and roles of a snapshot is kept
  // under it.
  libs::base::Generation Generation;
  // `Info`'s header paths, split when the snapshot was published. A
  // snapshot changed after that (its `Info` replaced) holds the paths of
  // other settings: read them through `HeaderPathsOf`.
  HeaderPaths headerPaths;
};
using ServiceInfoPtr = std::shared_ptr<const ServiceInfo>;

// Lookups that treat a null map as empty. The result points into the map
// and lives as long as the snapshot that holds it.
const Profile* FindProfile(const ServiceInfo& info, std::string_view name);
const AccessRoleInfo* FindAccessRole(const ServiceInfo& info, std::string_view name);

// Splits the header paths of `info.Info` into `info.headerPaths`. Whoever
// publishes a snapshot calls it last, after every change.
void SplitHeaderPaths(ServiceInfo& info);

// The header paths of `info.Info`: the ones split at publication, or, when
// the snapshot holds others (changed after it was split, or never split),
// the paths split now into `scratch`. Either lives as long as `info` and
// `scratch`.
const HeaderPaths& HeaderPathsOf(const ServiceInfo& info, HeaderPaths& scratch);

}  // namespace quorb::sidecar::contracts

#endif  // QUORB_SIDECAR_CONTRACTS_SERVICE_INFO_H_
