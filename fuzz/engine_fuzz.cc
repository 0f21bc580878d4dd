// libFuzzer target for one request through an instance, as a host makes
// it: process_request, process_response for a forwarded request, then
// disposeHandle. The instance has a schema, settings with access rules,
// an allow-list, limits, validation rules, a rate limit, the personal-data
// scan and "partial" introspection, over the doubles of src/testutil.
//
// Input: one byte of flags, then the header JSON, the request and the
// upstream response, separated by lines "====" (missing parts are empty).
// Flags: 1 answers twice, 2 passes no headers, 4 passes no response body
// (a null buffer with a negative length), 8 picks the instance that
// verifies tokens (signed with "engine-fuzz-secret") over the one that
// reads their claims unchecked.
//
// Checks, besides memory errors and undefined behaviour:
//  - a request answered or blocked at once has its answer in the first
//    output, a JSON text; a status document or a rewritten JSON body in the
//    second output is a JSON text, and a rewritten JSON body decodes again;
//  - the response to return is a JSON text whenever the upstream body is
//    one, and a second answer for the request is the error document;
//  - the record of every request that reached the engine is written to the
//    pipeline exactly once: after the input, a request of its own (whose
//    query names the run's count) goes through the same single worker, and
//    when its record arrives the input's records (and only they) came
//    before it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_service/config.h"
#include "fuzz_check.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_value.h"
#include "libs/context/context.h"
#include "libs/log/log_test_hooks.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/bindings/bindings.h"
#include "sidecar/contracts/profile.h"
#include "testutil/doubles/doubles.h"

namespace {

using namespace quorb;  // NOLINT
using quorb::fuzz::Check;
namespace contracts = sidecar::contracts;
namespace types = config_service::types;

// The secret the seeds' tokens are signed with.
constexpr std::string_view kSecret = "engine-fuzz-secret";

constexpr std::string_view kSchema = R"(interface Node { id: ID! }
union SearchResult = User | Post
enum Role { ADMIN MEMBER GUEST }
input PostFilter { tag: String authorId: ID since: String and: [PostFilter!] }
type Query {
  me: User
  user(id: ID!): User
  users(first: Int = 10, role: Role): [User]
  node(id: ID!): Node
  search(text: String!, filter: PostFilter): [SearchResult]
  legacy: String @deprecated(reason: "use me")
  secret: String
}
type Mutation { rename(id: ID!, name: String!): User addPost(title: String!, filter: PostFilter): Post }
type User implements Node { id: ID! name: String email: String ssn: String role: Role
  friends(first: Int): [User] posts: [Post!]! }
type Post implements Node { id: ID! title: String! body: String author: User! tags: [String] }
)";

std::shared_ptr<const gql::access::access_ast::AccessDocument> Rules(std::string_view name,
                                                                     std::string_view text) {
  std::vector<gql::access::access_ast::Source> sources = {{name, text}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  Check(doc.has_value());
  return std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
}

config_service::RateLimitProfile Limits(std::string name) {
  config_service::RateLimitProfile limits;
  limits.Name = std::move(name);
  config_service::RateLimitCallConfig call;
  call.Path = "query.me";
  call.Allowance = config_service::CompactNumber(1LL << 40);
  call.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Calls = {call};
  config_service::RateLimitCreditConfig credit;
  credit.Allowance = config_service::CompactNumber(1LL << 40);
  credit.Period = config_service::Duration(std::chrono::minutes(1));
  limits.Credits = {credit};
  return limits;
}

// Callers without a token are "anon" with the role "viewer"; tokens name
// the profile and roles in their claims "profile" and "roles".
contracts::ServiceInfo Settings(contracts::SchemaConstPtr schema) {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  service.PathUserProfile = "jwt.profile";
  service.PathUserRole = "jwt.roles";
  service.PathUserId = "jwt.sub";
  service.PathTraceId = "header.X-Trace-Id";
  service.PathClientInfo = "header.X-Client-Version";
  service.PathClientAddress = "header.X-Forwarded-For";
  service.EnableExtensionsOutput = true;
  service.ReductExtensionOutput = {"internal"};
  service.AnonymousProfile = "anon";
  service.AnonymousRoles = {"viewer"};
  auto& collect = service.CollectVariableValues.emplace();
  collect.Enabled = true;
  collect.OmitArgs = {{"Mutation", "rename", "name"}};
  collect.OmitInputFields = {{"PostFilter", "authorId"}};
  cfg->Access.emplace();
  auto& validation = cfg->Security.emplace().Validation.emplace();
  validation.AliasName = "^[a-z][a-zA-Z0-9]*$";
  validation.OperationName = "^[A-Z][a-zA-Z0-9]*$";
  validation.DirectiveName = "^(include|skip|deprecated)$";
  validation.Arguments.emplace().String = "^[^<>]*$";
  cfg->RateLimit.emplace().Profiles = {Limits("anon"), Limits("member")};

  contracts::ProfileMap profiles;
  auto& anon = profiles["anon"];
  anon.Name = "anon";
  auto& sec = anon.Security.emplace();
  sec.MaxDepth = 6;
  sec.MaxHeight = 200;
  sec.MaxDirectives = 6;
  sec.MaxAliases = 6;
  sec.MaxRootQueries = 4;
  sec.MaxRootMutations = 1;
  sec.MaxRequestSizeBytes = 20000;
  sec.MaxResponseSizeBytes = 200000;
  sec.Pii = {types::PII::kSSN, types::PII::kCreditCard};
  sec.RequireFields = types::RequireFieldsConfig{{"User", {"id"}}};
  anon.RateLimit = Limits("anon");
  anon.Observe.emplace().DeprecatedExtension = true;
  anon.Access.emplace().IntrospectionMode = types::IntrospectionMode::kPartial;
  auto& member = profiles["member"];
  member.Name = "member";
  member.Security.emplace().RequireOperationName = true;
  member.RateLimit = Limits("member");
  member.Access.emplace().IntrospectionMode = types::IntrospectionMode::kFull;
  auto& closed = profiles["closed"];
  closed.Name = "closed";
  closed.Access.emplace().IntrospectionMode = types::IntrospectionMode::kBlock;

  contracts::AccessRoleMap roles;
  roles["viewer"].AccessDoc =
      Rules("viewer",
            "query { me { id name friends { id name } posts { * } } user { id name role } "
            "users { id name } node { * } search(filter: F) { * } legacy } "
            "mutation { rename { id name } } type Post { id title author } "
            "input F { tag since }");
  roles["admin"].FullAccess = true;
  auto& listed = roles["listed"];
  for (std::string_view text : {"{ me { id } }", "query Mine { me { id name email } }"}) {
    auto hash = gql::access::query_hash::HashQueryString(text);
    Check(hash.has_value());
    listed.AllowedOperations.emplace(*hash, std::string(text));
  }
  listed.AccessDoc = Rules("listed", "query { me { * } secret }");
  return contracts::ServiceInfo{std::move(schema), cfg,
                                std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

// Two instances for the whole run, over one manager and one pipeline, each
// with one post-processing worker so that its records are written in the
// order its requests were finished.
struct World {
  World() : log(libs::log::Config{"debug", "json", true}, &sink) {
    auto schema = gql::schema::schema_builder::BuildSchemaFromSDL(kSchema);
    Check(schema.has_value());
    contracts::ServiceInfo info = Settings(*schema);
    main::EngineChecks checks = main::NewEngineChecks();
    manager->RegisterUpdate(checks.on_settings);
    manager->Publish(info);
    const std::vector<Error> errors = manager->ExecuteUpdates(1, info.Info);
    Check(errors.size() == 1 && !errors[0]);
    for (bool verify : {false, true}) {
      auto config = std::make_shared<sidecar::config::SidecarConfig>();
      config->PostProcess.QueueBuffer = 16;
      config->PostProcess.WorkerCount = 1;
      if (verify) config->SidecarJWTSecret = std::string(kSecret);
      main::InstanceParts parts;
      parts.manager = manager;
      parts.pipeline = pipeline;
      auto made = main::NewInstance(config, checks, parts, libs::context::Background());
      Check(made.has_value());
      instances[verify ? 1 : 0] = *made;
    }
  }
  libs::log::test_hooks::DiscardSink sink;
  libs::log::test_hooks::ScopedLogger log;
  std::shared_ptr<testutil::doubles::FakeManager> manager =
      std::make_shared<testutil::doubles::FakeManager>();
  std::shared_ptr<testutil::doubles::CollectingPipeline> pipeline =
      std::make_shared<testutil::doubles::CollectingPipeline>();
  uint64_t instances[2] = {};  // reading claims unchecked, verifying tokens
  uint64_t runs = 0;
};

World& TheWorld() {
  static World* world = new World();  // its workers run until the process ends
  return *world;
}

// An output pair of the host.
struct Out {
  void* ptr = nullptr;
  int64_t len = 0;
  ~Out() { std::free(ptr); }
  bool Set() const { return ptr != nullptr; }
  std::string_view Text() const { return {static_cast<const char*>(ptr), static_cast<size_t>(len)}; }
};

bool IsJson(std::string_view text) { return libs::base::ParseJson(text).has_value(); }

// Splits off the text before the next separator line.
std::string_view NextPart(std::string_view& rest) {
  constexpr std::string_view kSeparator = "\n====\n";
  const size_t at = rest.find(kSeparator);
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + kSeparator.size());
  return part;
}

// Runs one request as the host does; returns whether it reached the engine
// (and so must leave exactly one record).
bool OneRequest(uint64_t instance, const void* headers, int64_t headers_len, std::string_view request,
                const void* response, int64_t response_len, bool answer_twice) {
  Out first, second;
  const uint64_t handle = main::ProcessRequest(instance, headers, headers_len, request.data(),
                                               static_cast<int64_t>(request.size()), &first.ptr, &first.len,
                                               &second.ptr, &second.len);
  // The boundary decodes the headers and the request before the engine sees
  // them; what it refuses leaves no record.
  const std::string_view header_text(static_cast<const char*>(headers), headers == nullptr ? 0 : headers_len);
  const auto decoded = sidecar::bindings::DecodeRequestString(request);
  const bool reached = sidecar::bindings::RequestHeaders(header_text).has_value() && decoded.has_value();
  const bool is_json = decoded.has_value() && decoded->is_json;
  if (handle == 0) {
    Check(first.Set() && IsJson(first.Text()));
  } else if (is_json && first.Set()) {
    Check(IsJson(first.Text()));
  }
  if (second.Set()) {
    Check(IsJson(second.Text()));
    if (handle != 0 && is_json) {
      auto again = sidecar::bindings::DecodeRequestString(second.Text());
      Check(again.has_value() && again->is_json);
    }
  }
  if (handle == 0) return reached;
  Check(reached);

  const bool upstream_json =
      response != nullptr &&
      IsJson(std::string_view(static_cast<const char*>(response), static_cast<size_t>(response_len)));
  {
    Out out;
    main::ProcessResponse(instance, handle, response, response_len, &out.ptr, &out.len);
    Check(out.Set() || response_len == 0);
    if (upstream_json) Check(IsJson(out.Text()));
  }
  if (answer_twice) {
    Out out;
    main::ProcessResponse(instance, handle, response, response_len, &out.ptr, &out.len);
    Check(out.Text() == R"({"errors":[{"message":"request handle already answered"}],"status":"BLOCKED"})");
  }
  main::DisposeHandle(handle);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view headers = NextPart(rest);
  const std::string_view request = NextPart(rest);
  const std::string_view response = rest;

  const bool no_headers = (flags & 2) != 0;
  const bool no_body = (flags & 4) != 0;
  const uint64_t instance = w.instances[(flags & 8) != 0 ? 1 : 0];
  const bool reached = OneRequest(instance, no_headers ? nullptr : headers.data(),
                                  no_headers ? 0 : static_cast<int64_t>(headers.size()), request,
                                  no_body ? nullptr : response.data(),
                                  no_body ? -1 : static_cast<int64_t>(response.size()), (flags & 1) != 0);

  // The closing request: once its record is written, every record of the
  // input was, the single worker taking them in order.
  const std::string closing = "{\"query\":\"query Closing" + std::to_string(++w.runs) + " { me { id } }\"}";
  constexpr std::string_view kClosingResponse = R"({"data":{"me":{"id":"1"}}})";
  Check(OneRequest(instance, nullptr, 0, closing, kClosingResponse.data(),
                   static_cast<int64_t>(kClosingResponse.size()), false));
  const size_t expected = reached ? 2 : 1;
  Check(w.pipeline->WaitForRecords(expected, std::chrono::seconds(60)));
  std::vector<querydata::QueryData> records = w.pipeline->TakeRecords();
  Check(records.size() == expected);
  Check(records.back().QueryInput.find("query Closing" + std::to_string(w.runs) + " ") != std::string::npos);
  return 0;
}
