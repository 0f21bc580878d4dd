// The library's configuration record and how an instance fills it.
//
// A fresh `SidecarConfig` is filled from three sources, a later one winning:
// the declared defaults, the built-in endpoint map, and the environment
// under the prefix "QUORB" ("QUORB_" + the nested record's prefix + the
// field's key, e.g. QUORB_POSTPROCESS_QUEUE_BUFFER). The C configuration
// record of `create` then overrides the service token, the service URL and
// the subgraph URL.
#ifndef QUORB_SIDECAR_CONFIG_CONFIG_H_
#define QUORB_SIDECAR_CONFIG_CONFIG_H_

#include <cstdint>
#include <string>

#include "kelvo/kelvo.h"

namespace quorb::sidecar::config {

struct PostProcess {
  int64_t QueueBuffer = 0;  // capacity of the post-processing queue
  int64_t WorkerCount = 0;  // number of post-processing workers
};
void DescribeConfig(kelvo::Fields<PostProcess>& f);

struct SchemaFetchConfig {
  std::string IntrospectionFile;
};
void DescribeConfig(kelvo::Fields<SchemaFetchConfig>& f);

struct SidecarConfig {
  std::string DeploymentEnv;
  bool SidecarEnable = false;
  std::string ListenPort;
  std::string EgressURL;
  std::string ServiceURL;
  std::string StorageURL;
  std::string LoadgenURL;
  std::string ServiceToken;
  std::string GraphQLPlaygroundRoute;
  std::string SidecarInfoRoute;
  bool SubscriptionProcessingEnabled = false;
  std::string PassThroughURL;
  config::PostProcess PostProcess;
  SchemaFetchConfig SchemaFetch;
  int64_t UploadMaxTries = 0;
  int64_t UploadChunkSize = 0;
  int64_t UploadQueueLimit = 0;
  int64_t WorkersNumber = 0;
  std::string SidecarJWTSecret;  // the token secret; never logged in the clear
  std::string ClusterAddress;
  bool EnableNativeFormat = false;
  // The byte budget of the instance's query cache; 0 (or less) keeps
  // nothing across requests. A record made without loading has the
  // loaded default too.
  int64_t QueryCacheBytes = 64 * 1024 * 1024;
};
void DescribeConfig(kelvo::Fields<SidecarConfig>& f);

// The environment prefix of the configuration record.
inline constexpr char kEnvPrefix[] = "QUORB";

// The built-in map: the default agent-service and storage-service endpoints,
// keyed by field name ("ServiceURL", "StorageURL").
const kelvo::LocalData& BuiltInEndpoints();

// Fills a fresh record from the defaults, the built-in map and the
// environment. Throws kelvo::Fault with the loader's message when a value
// does not parse.
SidecarConfig Load();

// The texts of the C configuration record that override the loaded ones;
// a null pointer is an absent slot.
struct CreateOverrides {
  const char* service_url = nullptr;
  const char* service_token = nullptr;
  const char* schema = nullptr;
  const char* egress_url = nullptr;
};

// Applies the C record: the token always (it must not be null), the service
// URL when given, and the subgraph URL when given without a schema text.
// Returns true when the schema is to be fetched from that subgraph.
bool ApplyOverrides(SidecarConfig& config, const CreateOverrides& overrides);

// The JSON form of the record (one member per field in declaration order,
// nested records as objects) with the service token and the token secret
// masked.
std::string MaskedJson(const SidecarConfig& config);

// Logs the record once, masked: nothing when the log level is "disabled";
// an info event with the record under "config" when the log type is "json";
// otherwise one info line "config" per section (instance, endpoints,
// secrets, uploads, PostProcess, SchemaFetch) with its members as fields.
void LogConfig(const SidecarConfig& config);

}  // namespace quorb::sidecar::config

#endif  // QUORB_SIDECAR_CONFIG_CONFIG_H_
