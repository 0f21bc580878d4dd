// libFuzzer target for the service manager's handling of settings and of
// the settings fetch's texts.
//
// First byte 0: the rest is a settings document. One that decodes goes
// through the manager's settings callbacks (in-memory control plane); each
// callback applies whole or not at all: the profile map is the one built
// from the document, the role map is the new one when it builds and the
// previous one otherwise, and a schema is either the previous one or one
// built from the document's text.
// First byte 1: the rest is "url NUL origin NUL host" for the emulator
// rewrite: the result always ends in the one query "?alt=media".
// First byte 2: the rest is an encryption key for the signed-URL headers:
// a key that does not decode fails with a position, never with the key.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config_service/config.h"
#include "fuzz_check.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log_test_hooks.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/service/fakes/fakes.h"
#include "sidecar/service/manager.h"

namespace {

namespace service = quorb::sidecar::service;
namespace contracts = quorb::sidecar::contracts;

using quorb::fuzz::Check;

struct World {
  World() : log(quorb::libs::log::Config{"disabled", "json", true}, &sink) {
    service::ManagerOptions o;
    o.agent_client = plane.AgentClient();
    o.storage_client = plane.StorageClient();
    o.settings_http = plane.SettingsHttp();
    manager = std::make_shared<service::Manager>(o);
    manager->SetToken("token", quorb::libs::jwtlib::CustomClaims{});
  }
  quorb::libs::log::test_hooks::DiscardSink sink;
  quorb::libs::log::test_hooks::ScopedLogger log;
  service::fakes::Plane plane;
  std::shared_ptr<service::Manager> manager;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void Settings(std::string_view text) {
  auto config = quorb::config_service::DecodeConfig(text);
  if (!config) return;
  World& w = TheWorld();
  service::Manager& m = *w.manager;
  const contracts::ServiceInfoPtr before = m.ServiceInfo();
  m.ExecuteUpdates(*quorb::libs::context::Background(), *config);
  const contracts::ServiceInfoPtr after = m.ServiceInfo();

  auto profiles = service::BuildProfilesMap(**config);
  Check(after->Profiles != nullptr && after->Profiles->size() == profiles->size());
  for (const auto& [name, p] : *profiles) {
    const contracts::Profile* got = contracts::FindProfile(*after, name);
    Check(got != nullptr && got->Name == name && got->Security.has_value() == p.Security.has_value() &&
          got->Access.has_value() == p.Access.has_value() && got->RateLimit.has_value() == p.RateLimit.has_value() &&
          got->Observe.has_value() == p.Observe.has_value());
  }

  auto roles = service::BuildAccessMap(**config);
  if (!roles) {
    Check(after->AccessRoleMap == before->AccessRoleMap);
  } else if (*roles == nullptr) {
    Check(after->AccessRoleMap == nullptr);
  } else {
    Check(after->AccessRoleMap != nullptr && after->AccessRoleMap->size() == (*roles)->size());
    for (const auto& [name, role] : **roles) {
      const contracts::AccessRoleInfo* got = contracts::FindAccessRole(*after, name);
      Check(got != nullptr && got->FullAccess == role.FullAccess && (got->AccessDoc == nullptr) == (role.AccessDoc == nullptr) &&
            got->AllowedOperations.size() == role.AllowedOperations.size());
    }
  }

  if (after->Schema != before->Schema) {
    Check(after->Schema != nullptr && (*config)->Service.has_value());
    Check(after->Schema->Source == quorb::gql::schema::schema_builder::SchemaSourceConfig);
    Check(!after->Schema->IntrospectionStr.empty() && after->Schema->Hash.size() == 32);
  }
}

void Rewrite(std::string_view text) {
  const size_t a = text.find('\0');
  if (a == std::string_view::npos) return;
  const size_t b = text.find('\0', a + 1);
  if (b == std::string_view::npos) return;
  const std::string out = service::RewriteForEmulator(text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1));
  Check(out.ends_with("?alt=media") && out.find('?') == out.size() - 10);
}

void Key(std::string_view key) {
  quorb::libs::jwtlib::CustomClaims claims;
  claims.EncryptionKey = std::string(key);
  auto headers = service::GetSignedUrlHeaders(&claims);
  if (!headers) {
    // The fixed text and a position inside the key: nothing of the key
    // itself (which may well be a part of the fixed text).
    constexpr std::string_view kFixed = "illegal base64 data at input byte ";
    const std::string text = headers.error().Text();
    Check(text.starts_with(kFixed));
    const std::string_view at = std::string_view(text).substr(std::min(kFixed.size(), text.size()));
    Check(!at.empty() && at.size() <= 19 && at.find_first_not_of("0123456789") == std::string_view::npos);
    Check(std::stoull(std::string(at)) < key.size());
    return;
  }
  // The service token never goes to cloud storage.
  Check(headers->count("Authorization") == 0);
  if (key.empty()) {
    Check(headers->empty());
  } else {
    Check(headers->size() == 3 && headers->at("X-Goog-Encryption-Key-Sha256")[0].size() == 44);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorb::fuzz::ByFirstByte(data, size, {Settings, Rewrite, Key});
  return 0;
}
