/*
 * Binds the members of the configuration records to environment keys, defaults and YAML names,
 * then loads, overrides and prints the result. The DescribeConfig tables tell the loader what to
 * read, and Load runs its sources over a new record. ApplyOverrides changes a record in place, so
 * it has to come after Load, which would otherwise start from nothing again. MaskedJson and
 * LogConfig read the finished record and pass both secrets through Mask. The listings are written
 * by hand, so a new member needs an entry in its table, in MaskedJson and in one LogConfig
 * section.
 */
#include "sidecar/config/config.h"

#include "libs/base/json_writer.h"
#include "libs/log/log.h"

namespace quorb::sidecar::config {

void DescribeConfig(kelvo::Fields<PostProcess>& f) {
  using C = PostProcess;
  // The defaults in these tags apply to loaded records; a PostProcess made directly holds 0 in
  // both members.
  f("QueueBuffer", &C::QueueBuffer, R"(env:"QUEUE_BUFFER" default:"5000" yaml:"QueueBuffer")");
  f("WorkerCount", &C::WorkerCount, R"(env:"WORKER_COUNT" default:"1" yaml:"WorkerCount")");
}

void DescribeConfig(kelvo::Fields<SchemaFetchConfig>& f) {
  using C = SchemaFetchConfig;
  // There is no default tag, so the path stays empty unless a source sets it.
  f("IntrospectionFile", &C::IntrospectionFile, R"(env:"INTROSPECTION_FILE" yaml:"IntrospectionFile")");
}

void DescribeConfig(kelvo::Fields<SidecarConfig>& f) {
  using C = SidecarConfig;
  f("DeploymentEnv", &C::DeploymentEnv, R"(env:"DEPLOYMENT_ENV" yaml:"DeploymentEnv")");
  // The environment key is shorter than the member name: with the prefix it is QUORB_ENABLE, not
  // QUORB_SIDECAR_ENABLE.
  f("SidecarEnable", &C::SidecarEnable, R"(env:"ENABLE" default:"true" yaml:"SidecarEnable")");
  f("ListenPort", &C::ListenPort, R"(env:"LISTEN_PORT" default:"80" yaml:"ListenPort")");
  f("EgressURL", &C::EgressURL, R"(env:"EGRESS_URL" yaml:"EgressURL")");
  // The name in the first argument has to stay equal to the key in BuiltInEndpoints, or the
  // built-in URL no longer reaches this member. The same holds for StorageURL.
  f("ServiceURL", &C::ServiceURL, R"(env:"SERVICE_URL" yaml:"ServiceURL")");
  f("StorageURL", &C::StorageURL, R"(env:"STORAGE_URL" yaml:"StorageURL")");
  f("LoadgenURL", &C::LoadgenURL, R"(env:"LOADGEN_URL" yaml:"LoadgenURL")");
  f("ServiceToken", &C::ServiceToken, R"(env:"SERVICE_TOKEN" yaml:"ServiceToken")");
  f("GraphQLPlaygroundRoute", &C::GraphQLPlaygroundRoute,
    R"(env:"GRAPHQL_PLAYGROUND_ROUTE" yaml:"GraphQLPlaygroundRoute")");
  f("SidecarInfoRoute", &C::SidecarInfoRoute, R"(env:"SIDECAR_INFO_ROUTE" yaml:"SidecarInfoRoute")");
  f("SubscriptionProcessingEnabled", &C::SubscriptionProcessingEnabled,
    R"(env:"SUBSCRIPTION_PROCESSING_ENABLED" default:"false" yaml:"SubscriptionProcessingEnabled")");
  f("PassThroughURL", &C::PassThroughURL, R"(env:"PASS_THROUGH_URL" yaml:"PassThroughURL")");
  // The nested record's own keys are appended to envPrefix, so its WORKER_COUNT is read as
  // QUORB_POSTPROCESS_WORKER_COUNT and cannot collide with a key of the outer record.
  f("PostProcess", &C::PostProcess, R"(envPrefix:"POSTPROCESS_" yaml:"PostProcess")");
  f("SchemaFetch", &C::SchemaFetch, R"(envPrefix:"SCHEMAFETCH_" yaml:"SchemaFetch")");
  f("UploadMaxTries", &C::UploadMaxTries, R"(env:"UPLOAD_MAX_TRIES" default:"5" yaml:"UploadMaxTries")");
  // The default is 8 * 1024 * 1024. Although the member has 64 bits, the loader takes 32-bit
  // values from the environment: 4294967296 is refused as out of range.
  f("UploadChunkSize", &C::UploadChunkSize,
    R"(env:"UPLOAD_CHUNK_SIZE" default:"8388608" yaml:"UploadChunkSize")");
  f("UploadQueueLimit", &C::UploadQueueLimit,
    R"(env:"UPLOAD_QUEUE_LIMIT" default:"1000" yaml:"UploadQueueLimit")");
  f("WorkersNumber", &C::WorkersNumber, R"(env:"WORKERS_NUMBER" default:"10" yaml:"WorkersNumber")");
  // The "-" makes the defaults and map sources pass over this member and the next one, so a
  // default tag on them would have no effect.
  f("SidecarJWTSecret", &C::SidecarJWTSecret, R"(env:"SIDECAR_JWT_SECRET" yaml:"-")");
  f("ClusterAddress", &C::ClusterAddress, R"(env:"CLUSTER_ADDRESS" yaml:"-")");
  f("EnableNativeFormat", &C::EnableNativeFormat,
    R"(env:"ENABLE_NATIVE_FORMAT" default:"true" yaml:"EnableNativeFormat")");
  // 67108864 is 64 * 1024 * 1024, the same value as the member's initializer in the header; change
  // the two together.
  f("QueryCacheBytes", &C::QueryCacheBytes,
    R"(env:"QUERY_CACHE_BYTES" default:"67108864" yaml:"QueryCacheBytes")");
}

// Names under the reserved ".invalid" domain, which never resolves: an
// instance that is not pointed at its services fails loudly instead of
// sending its service token to a host nobody here controls.
const kelvo::LocalData& BuiltInEndpoints() {
  // Never destroyed: `create` may run on a host thread while the host exits.
  static const kelvo::LocalData& endpoints = *new kelvo::LocalData{
      {"ServiceURL", std::string("https://agent.quorb.invalid/agent/query")},
      {"StorageURL", std::string("https://storage.quorb.invalid/query")},
  };
  return endpoints;
}

SidecarConfig Load() {
  SidecarConfig config;
  // The order of the list is the precedence. A variable that is set but empty does not count as a
  // value: QUORB_SERVICE_URL="" keeps the built-in endpoint.
  kelvo::LoadSources(&config, {kelvo::DefaultSource(), kelvo::LocalMap(BuiltInEndpoints()),
                               kelvo::EnvSource(kEnvPrefix)});
  return config;
}

bool ApplyOverrides(SidecarConfig& config, const CreateOverrides& overrides) {
  // The tests are on the pointer, not the text: null keeps the loaded value, while an empty text
  // replaces it with an empty one.
  if (overrides.service_token != nullptr) config.ServiceToken = overrides.service_token;
  if (overrides.service_url != nullptr) config.ServiceURL = overrides.service_url;
  // A schema text takes precedence: the given subgraph URL is then dropped and EgressURL keeps its
  // loaded value. False therefore covers both a supplied schema and no subgraph URL at all.
  if (overrides.schema == nullptr && overrides.egress_url != nullptr) {
    config.EgressURL = overrides.egress_url;
    return true;
  }
  return false;
}

namespace {

// Secrets are shown only as present or absent, never with their length.
std::string Mask(const std::string& secret) { return secret.empty() ? std::string() : "********"; }

}  // namespace

std::string MaskedJson(const SidecarConfig& c) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginObject();
  w.Key("DeploymentEnv").String(c.DeploymentEnv);
  w.Key("SidecarEnable").Bool(c.SidecarEnable);
  w.Key("ListenPort").String(c.ListenPort);
  w.Key("EgressURL").String(c.EgressURL);
  w.Key("ServiceURL").String(c.ServiceURL);
  w.Key("StorageURL").String(c.StorageURL);
  w.Key("LoadgenURL").String(c.LoadgenURL);
  // An empty token is written as "" and a set one as eight asterisks, so a reader can still tell
  // whether it was configured.
  w.Key("ServiceToken").String(Mask(c.ServiceToken));
  w.Key("GraphQLPlaygroundRoute").String(c.GraphQLPlaygroundRoute);
  w.Key("SidecarInfoRoute").String(c.SidecarInfoRoute);
  w.Key("SubscriptionProcessingEnabled").Bool(c.SubscriptionProcessingEnabled);
  w.Key("PassThroughURL").String(c.PassThroughURL);
  w.Key("PostProcess").BeginObject();
  w.Key("QueueBuffer").Int(c.PostProcess.QueueBuffer);
  w.Key("WorkerCount").Int(c.PostProcess.WorkerCount);
  w.EndObject();
  w.Key("SchemaFetch").BeginObject();
  w.Key("IntrospectionFile").String(c.SchemaFetch.IntrospectionFile);
  w.EndObject();
  w.Key("UploadMaxTries").Int(c.UploadMaxTries);
  w.Key("UploadChunkSize").Int(c.UploadChunkSize);
  w.Key("UploadQueueLimit").Int(c.UploadQueueLimit);
  w.Key("WorkersNumber").Int(c.WorkersNumber);
  w.Key("SidecarJWTSecret").String(Mask(c.SidecarJWTSecret));
  w.Key("ClusterAddress").String(c.ClusterAddress);
  w.Key("EnableNativeFormat").Bool(c.EnableNativeFormat);
  w.Key("QueryCacheBytes").Int(c.QueryCacheBytes);
  w.EndObject();
  return out;
}

void LogConfig(const SidecarConfig& config) {
  // Checked first, so that no JSON text or event is built when nothing would be written.
  if (log::GetLevel() == "disabled") return;
  if (log::GetConfig().LogType == "json") {
    // The empty message keeps the event down to its "config" member, with no message member beside
    // it.
    log::Info().RawJson("config", MaskedJson(config)).Msg("");
    return;
  }
  // Console text: one line per section, the members as fields.
  const SidecarConfig& c = config;
  // Starts an event with the section name as its first field and hands it back by value; the
  // caller chains the members on, and Msg ends the line.
  auto section = [](std::string_view name) {
    log::Event event = log::Info();
    event.Str("section", name);
    return event;
  };
  section("instance")
      .Str("DeploymentEnv", c.DeploymentEnv)
      .Bool("SidecarEnable", c.SidecarEnable)
      .Str("ListenPort", c.ListenPort)
      .Str("ClusterAddress", c.ClusterAddress)
      .Bool("SubscriptionProcessingEnabled", c.SubscriptionProcessingEnabled)
      .Bool("EnableNativeFormat", c.EnableNativeFormat)
      .Int("QueryCacheBytes", c.QueryCacheBytes)
      .Msg("config");
  section("endpoints")
      .Str("EgressURL", c.EgressURL)
      .Str("ServiceURL", c.ServiceURL)
      .Str("StorageURL", c.StorageURL)
      .Str("LoadgenURL", c.LoadgenURL)
      .Str("PassThroughURL", c.PassThroughURL)
      .Str("GraphQLPlaygroundRoute", c.GraphQLPlaygroundRoute)
      .Str("SidecarInfoRoute", c.SidecarInfoRoute)
      .Msg("config");
  section("secrets")
      .Str("ServiceToken", Mask(c.ServiceToken))
      .Str("SidecarJWTSecret", Mask(c.SidecarJWTSecret))
      .Msg("config");
  section("uploads")
      .Int("UploadMaxTries", c.UploadMaxTries)
      .Int("UploadChunkSize", c.UploadChunkSize)
      .Int("UploadQueueLimit", c.UploadQueueLimit)
      .Int("WorkersNumber", c.WorkersNumber)
      .Msg("config");
  section("PostProcess")
      .Int("QueueBuffer", c.PostProcess.QueueBuffer)
      .Int("WorkerCount", c.PostProcess.WorkerCount)
      .Msg("config");
  section("SchemaFetch").Str("IntrospectionFile", c.SchemaFetch.IntrospectionFile).Msg("config");
}

}  // namespace quorb::sidecar::config
