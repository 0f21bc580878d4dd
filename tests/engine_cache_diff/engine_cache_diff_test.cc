// The query cache against no cache: two instances over the same settings,
// one keeping a query cache and one keeping nothing (the reference), take
// the same long mixed sequence of requests on eight host threads, each
// request going to both in turn. Callers of different roles send the same
// texts, with forged, expired and malformed tokens among them; texts differ
// in one byte; variables (values, nulls, members left out), operation
// names, bodies that are no JSON and introspection come and go; between
// rounds the settings and the schema change; access rules cut input values
// and the variables under them.
// Every answer (both output slots, the response side's body) and
// every analytics row (but for times) must be the same: no product kept
// for one request may carry its outcome to another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/shop_corpus.h"
#include "config_service/config.h"
#include "gql/access/access_parser/access_parser.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_writer.h"
#include "libs/qov_time/time_provider.h"
#include "main/boundary.h"
#include "main/factory.h"
#include "main/handles.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "testutil/doubles/doubles.h"
#include "testutil/jwt_token.h"

namespace quorb::main {
namespace {

namespace doubles = testutil::doubles;

constexpr std::string_view kSecret = "cache-diff-secret";
constexpr int kThreads = 8;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A clock that stands still: rate-limit windows and token times are the
// same for both instances whenever a request reaches them.
class StillClock final : public libs::qov_time::TimeProvider {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
};

std::shared_ptr<const gql::access::access_ast::AccessDocument> Rules(std::string_view role, std::string_view text) {
  std::vector<gql::access::access_ast::Source> sources = {{role, text}};
  auto doc = gql::access::access_parser::Parse(sources, [](std::string_view) { return true; });
  if (!doc) throw std::runtime_error(doc.error().Text());
  return std::shared_ptr<const gql::access::access_ast::AccessDocument>(std::move(*doc));
}

// The shop's settings in two versions: `strict` narrows the shoppers' rules,
// tightens the limits, changes the naming rules and collects variable
// values.
contracts::ServiceInfo Settings(contracts::SchemaConstPtr schema, bool strict) {
  auto cfg = std::make_shared<config_service::Config>();
  auto& service = cfg->Service.emplace();
  service.PathUserProfile = "jwt.profile";
  service.PathUserRole = "jwt.roles";
  service.PathUserId = "jwt.sub";
  service.PathTraceId = "header.X-Trace";
  service.PathClientInfo = "header.X-Client";
  service.EnableExtensionsOutput = true;
  service.AnonymousProfile = "member";
  service.AnonymousRoles = {"guest"};
  service.FailureMode = strict ? config_service::types::FailureMode::kBlock : config_service::types::FailureMode::kQueryOnly;
  if (strict) {
    auto& collect = service.CollectVariableValues.emplace();
    collect.Enabled = true;
  }
  cfg->Access.emplace();
  auto& validation = cfg->Security.emplace().Validation.emplace();
  validation.AliasName = strict ? "^[a-z]+$" : "^[a-z][a-zA-Z0-9]*$";
  validation.OperationName = "^[A-Z][a-zA-Z0-9]*$";
  validation.Arguments.emplace().String = strict ? "^[^<>!]*$" : "^[^<>]*$";

  contracts::ProfileMap profiles;
  std::vector<config_service::RateLimitProfile> limited;
  for (const char* name : {"member", "partner"}) {
    config_service::RateLimitProfile limits;
    limits.Name = name;
    config_service::RateLimitCreditConfig credit;
    credit.Allowance = config_service::CompactNumber(1LL << 40);
    credit.Period = config_service::Duration(std::chrono::minutes(1));
    limits.Credits = {credit};
    limited.push_back(limits);
    auto& profile = profiles[name];
    profile.Name = name;
    auto& sec = profile.Security.emplace();
    sec.MaxDepth = strict ? 6 : 20;
    sec.MaxHeight = strict ? 120 : 2000;
    sec.MaxAliases = strict ? 3 : 50;
    sec.MaxRootQueries = 20;
    sec.MaxRequestSizeBytes = 100000;
    sec.MaxResponseSizeBytes = 1 << 20;
    sec.RequireOperationName = std::string_view(name) == "partner";
    profile.RateLimit = limits;
    profile.Observe.emplace().DeprecatedExtension = true;
  }
  cfg->RateLimit.emplace().Profiles = limited;

  contracts::AccessRoleMap roles;
  roles["shopper"].AccessDoc = Rules("shopper", strict ? "query { * }\ntype User { id name }"
                                                       : "query { * }\nmutation { * }\n"
                                                         "type User { id name avatar orders addresses wishlist reviews }");
  roles["guest"].AccessDoc = Rules("guest",
                                   "query { product { * } products { * } category { * } categories { * } "
                                   "search { * } article { * } node { * } }");
  roles["staff"].FullAccess = true;
  // Input blocks: the filter rewrites argument values, defaults and the
  // variables under them, so its outcome holds variables of its own.
  roles["buyer"].AccessDoc =
      Rules("buyer", strict ? "query { products(filter: ProductFilter) { totalCount } viewer { id } }\n"
                              "input ProductFilter { brand }"
                            : "query { products(first: Int, filter: ProductFilter) { * } viewer { id name } }\n"
                              "mutation { addToCart(cartId: ID, line: CartLineInput) { id itemCount } }\n"
                              "input ProductFilter { brand price { min } }\ninput CartLineInput { productId quantity }");
  const std::string listed = "{ viewer { id } }";
  roles["shopper"].AllowedOperations.emplace(*gql::access::query_hash::HashQueryString(listed), listed);
  return contracts::ServiceInfo{std::move(schema), cfg, std::make_shared<const contracts::ProfileMap>(std::move(profiles)),
                                std::make_shared<const contracts::AccessRoleMap>(std::move(roles))};
}

// The snapshots of the rounds: the shop schema with the loose settings, the
// same again as a new publication, a schema where a field is gone and one
// more is deprecated, the strict settings, and no schema at all.
std::vector<contracts::ServiceInfo> Rounds() {
  auto a = gql::schema::schema_builder::BuildSchemaFromSDL(bench::kShopSchema);
  std::string changed(bench::kShopSchema);
  const auto replace = [&](std::string_view from, std::string_view to) {
    const size_t at = changed.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
    changed.replace(at, from.size(), to);
  };
  replace("email: String phone: String", "email: String @deprecated phone: String");
  replace("rating: Float reviewCount: Int", "rating: Float");
  auto b = gql::schema::schema_builder::BuildSchemaFromSDL(changed);
  if (!a || !b) throw std::runtime_error("schema");
  contracts::ServiceInfo loose = Settings(*a, false);
  contracts::ServiceInfo no_schema = loose;
  no_schema.Schema = nullptr;
  return {loose, loose, Settings(*b, false), Settings(*a, true), Settings(*b, true), no_schema, loose};
}

// One instance, its doubles and its checks.
struct Instance {
  explicit Instance(int64_t cache_bytes) {
    auto config = std::make_shared<sidecar::config::SidecarConfig>();
    config->PostProcess.QueueBuffer = 20000;
    config->PostProcess.WorkerCount = 2;
    config->SidecarJWTSecret = std::string(kSecret);
    config->QueryCacheBytes = cache_bytes;
    manager->RegisterUpdate(checks.on_settings);
    auto made = NewInstance(config, checks, {.manager = manager, .pipeline = pipeline}, ctx);
    if (!made) throw std::runtime_error(made.error().Text());
    handle = *made;
    (*LookupInstance(handle))->sidecar->SetTimeProvider(std::make_shared<StillClock>());
  }
  ~Instance() {
    StopInstance(handle);
    DisposeHandle(handle);
  }
  void Publish(const contracts::ServiceInfo& info) {
    manager->Publish(info);
    if (info.Info) manager->ExecuteUpdates(1, info.Info);
  }

  std::shared_ptr<doubles::FakeManager> manager = std::make_shared<doubles::FakeManager>();
  std::shared_ptr<doubles::CollectingPipeline> pipeline = std::make_shared<doubles::CollectingPipeline>();
  EngineChecks checks = NewEngineChecks();
  libs::context::ContextPtr ctx = libs::context::WithCancel(libs::context::Background());
  uint64_t handle = 0;
};

struct Slot {
  void* ptr = nullptr;
  int64_t len = 0;
  ~Slot() { std::free(ptr); }
  std::string Text() const {
    return ptr != nullptr ? std::string(static_cast<char*>(ptr), static_cast<size_t>(len)) : "<untouched>";
  }
};

// The credits left that an answer reports depend on when the
// post-processing workers charged the caller's earlier responses: set
// aside.
std::string WithoutCredits(std::string text) {
  static const std::regex credits(R"("credits_left":[0-9-]+)");
  return std::regex_replace(text, credits, R"("credits_left":_)");
}

// What the host sees of one request.
struct Seen {
  bool forwarded = false;
  std::string first, second, response;
  bool operator==(const Seen&) const = default;
};

Seen Send(uint64_t instance, const std::string& headers, const std::string& body, const std::string& upstream) {
  Seen seen;
  Slot first, second;
  const uint64_t handle =
      ProcessRequest(instance, headers.data(), static_cast<int64_t>(headers.size()), body.data(),
                     static_cast<int64_t>(body.size()), &first.ptr, &first.len, &second.ptr, &second.len);
  seen.forwarded = handle != 0;
  seen.first = WithoutCredits(first.Text());
  seen.second = WithoutCredits(second.Text());
  if (handle != 0) {
    Slot out;
    ProcessResponse(instance, handle, upstream.data(), static_cast<int64_t>(upstream.size()), &out.ptr, &out.len);
    seen.response = WithoutCredits(out.Text());
    DisposeHandle(handle);
  }
  return seen;
}

// The callers of one thread. User ids are the thread's own, so that the
// rate-limit counts of a caller move in one order on both instances.
std::vector<std::string> Tokens(int thread) {
  const auto claims = [&](int user, std::string_view profile, std::string_view roles, int64_t exp) {
    return R"({"sub":"u)" + std::to_string(thread) + "-" + std::to_string(user) + R"(","profile":")" +
           std::string(profile) + R"(","roles":)" + std::string(roles) + R"(,"exp":)" + std::to_string(exp) + "}";
  };
  constexpr int64_t kLater = 4102444800;
  std::vector<std::string> t;
  t.push_back(testutil::MakeToken("HS256", claims(0, "member", R"(["shopper"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(1, "partner", R"(["shopper"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(2, "member", R"(["guest"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS384", claims(3, "partner", R"(["staff"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(4, "member", R"(["shopper","guest"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(5, "member", R"(["nobody"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(6, "nobody", R"(["shopper"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(7, "member", R"(["buyer"])", kLater), kSecret));
  t.push_back(testutil::MakeToken("HS256", claims(8, "partner", R"(["buyer","guest"])", kLater), kSecret));
  // The first caller's claims, forged (another key), expired, cut short.
  t.push_back(testutil::MakeToken("HS256", claims(0, "member", R"(["shopper"])", kLater), "not-the-secret"));
  t.push_back(testutil::MakeToken("HS256", claims(0, "member", R"(["shopper"])", 1000), kSecret));
  t.push_back(t[0].substr(0, t[0].size() - 3));
  t.push_back("");  // no token: the anonymous profile and roles
  return t;
}

std::string Headers(const std::string& token, const std::string& trace, int thread, int client) {
  std::string h = "{";
  if (!token.empty()) h += R"("Authorization":"Bearer )" + token + R"(",)";
  h += R"("X-Trace":")" + trace + R"(","X-Client":"c)" + std::to_string(client) +
       R"(","X-Forwarded-For":"10.0.)" + std::to_string(thread) + "." + std::to_string(client) + R"("})";
  return h;
}

std::string Body(std::string_view query, std::string_view name, std::string_view variables) {
  std::string body = "{";
  if (!name.empty()) {
    body += "\"operationName\":";
    libs::base::AppendJsonString(body, name);
    body += ",";
  }
  if (!variables.empty()) {
    body += "\"variables\":";
    body += variables;
    body += ",";
  }
  body += "\"query\":";
  libs::base::AppendJsonString(body, query);
  body += "}";
  return body;
}

// The next request of a thread's sequence: the body and which caller sends it.
struct Planned {
  std::string body;
  size_t caller = 0;
};

Planned Plan(std::mt19937_64& rng, const std::vector<bench::ShopOperation>& ops, size_t callers) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Planned p;
  p.caller = pick(callers);
  // A few operations, so that texts come back often.
  const bench::ShopOperation& op = ops[pick(12) * 4 % ops.size()];
  std::string query = op.query;
  std::string name = op.name;
  std::string variables = op.variables;
  const size_t stamp = variables.find(bench::kStamp);
  std::string value = std::to_string(pick(4));  // values come back too
  if (pick(10) == 0) value = "<b>";             // refused by the naming rules
  if (pick(10) == 0) value = "x!";              // refused by the strict rules only
  if (stamp != std::string::npos) variables.replace(stamp, bench::kStamp.size(), value);
  switch (pick(18)) {
    case 0: {  // one byte changed: another field name, pruned as unknown
      const size_t at = query.find(" id ");
      if (at != std::string::npos) query[at + 2] = 'e';
      break;
    }
    case 1: {  // one byte changed: white space only
      const size_t at = query.find(' ');
      if (at != std::string::npos) query[at] = '\t';
      break;
    }
    case 2:
      name.clear();  // one operation: still found
      break;
    case 3:
      name = "Elsewhere";  // no such operation
      break;
    case 4:
      variables.clear();
      break;
    case 5:
      variables = R"({"slug":5,"id":[1],"cartId":null})";  // wrong kinds
      break;
    case 6:
      query = "{ viewer { id } }";  // on the shoppers' allow-list
      name.clear();
      variables.clear();
      break;
    case 7:
      query = "query Two { viewer { id name email } } query Three { product(slug: \"a\") { id legacyPrice } }";
      name = pick(2) == 0 ? "Two" : "Three";
      break;
    case 8:
      query = "{ __schema { queryType { name } } }";
      name.clear();
      variables.clear();
      break;
    case 9:
      query.resize(query.size() / 2);  // cut: does not parse
      break;
    case 10:
      return {" { viewer { id name phone } product(slug: \"s\") { price { amount } } }", p.caller};  // no JSON
    case 11: {
      // An input object holding one with a default (injected into the
      // variables), in shapes and values that come back: the query input
      // is kept by the shape, and a list where an object belongs, or one
      // value for a list of them, is another shape.
      query = "query Filtered($f: ProductFilter, $n: Int) { products(first: $n, after: \"c\", filter: $f) { totalCount } }";
      name = "Filtered";
      const std::string_view shapes[] = {
          R"({"f":{"brand":"b","price":{"min":V}},"n":2})",
          R"({"f":{"brand":"b","price":[{"min":V}]},"n":2})",
          R"({"f":[{"brand":"b"}],"n":V})",
          R"({"f":{"tags":"t","inStock":true},"n":V})",
          R"({"f":{"tags":["t","V"]},"n":null})",
      };
      variables = shapes[pick(std::size(shapes))];
      variables.replace(variables.find('V'), 1, std::to_string(pick(3)));
      break;
    }
    case 12: {
      // Input values the buyers' rules cut: literals, defaults and
      // variables (the filter's edits of them are part of its outcome), with
      // and without variable definitions.
      const std::string_view texts[] = {
          "query Filtered($f: ProductFilter, $n: Int) { products(first: $n, filter: $f) { totalCount } }",
          "query Filtered($f: ProductFilter = {brand: \"b\", inStock: true, price: {min: 1, max: 2}}) "
          "{ products(filter: $f) { totalCount } }",
          "{ products(first: 2, filter: {brand: \"b\", tags: [\"t\"], price: {min: 1, currency: USD}}) "
          "{ totalCount edges { cursor } } viewer { id email } }",
          "mutation Add($c: ID!, $l: CartLineInput!) { addToCart(cartId: $c, line: $l) { id itemCount total { amount } } }",
      };
      const std::string_view values[] = {
          R"({"f":{"brand":"b","price":{"min":V,"max":2,"currency":"USD"},"inStock":true},"n":3})",
          R"({"f":{"brand":"V","tags":["t"]},"n":null})",
          R"({"c":"c1","l":{"productId":"p","variantId":"v","quantity":V}})",
          "",
      };
      const size_t which = pick(std::size(texts));
      query = texts[which];
      name = which == 0 || which == 1 ? "Filtered" : which == 3 ? "Add" : "";
      variables = values[pick(std::size(values))];
      if (const size_t at = variables.find('V'); at != std::string::npos) {
        variables.replace(at, 1, std::to_string(pick(3)));
      }
      break;
    }
    case 13: {
      // The naming rules' checks of variables before an alias and a literal
      // later in the walk: each request's values refused by one check or
      // another, complying, left out, null, of another kind, in lists.
      const std::string_view aliases[] = {"cheap", "Cheap"};
      query = "query Find($q: String!, $s: String, $t: [String!]) { search(text: $q, types: $t) { __typename } "
              "product(slug: $s) { id name } " +
              std::string(aliases[pick(2)]) + ": products(after: \"" + (pick(3) == 0 ? "<x>" : "ok") +
              "\") { totalCount } }";
      name = "Find";
      const std::string_view values[] = {R"("ok")", R"("<b>")", R"("x!")", "null", "5", R"(["a","<c>"])", R"({"k":"<d>"})"};
      variables = "{";
      for (const char* member : {"q", "s", "t"}) {
        if (pick(4) == 0) continue;
        if (variables.size() > 1) variables += ",";
        variables += std::string("\"") + member + "\":" + std::string(values[pick(std::size(values))]);
      }
      variables += "}";
      break;
    }
    case 14: {
      // A new text nearly every time, all of one shape but for their
      // literals: the checks the shape's texts share serve them, each
      // checked with its own literals (refused now and then) and
      // variables.
      query = "query Find($q: String!) { search(text: $q) { __typename } product(slug: \"s" +
              std::to_string(pick(1000000)) + "\") { id name } cheap: products(after: \"" +
              (pick(4) == 0 ? "<x>" : "ok") + std::to_string(pick(1000000)) + "\", first: " +
              std::to_string(pick(50)) + ") { totalCount } }";
      name = "Find";
      const std::string_view values[] = {R"("ok")", R"("<b>")", "null"};
      variables = std::string(R"({"q":)") + std::string(values[pick(std::size(values))]) + "}";
      break;
    }
    case 17: {
      // One member null, left out, or one more: the guests' outcomes serve
      // any values of the variables their filter deletes.
      auto parsed = libs::base::ParseJson(variables);
      if (!parsed || !parsed->IsObject() || parsed->AsObject().empty()) break;
      auto& members = parsed->MutableObject();
      const auto it = std::next(members.begin(), static_cast<std::ptrdiff_t>(pick(members.size())));
      switch (pick(3)) {
        case 0:
          it->second = libs::base::JsonValue();
          break;
        case 1:
          members.erase(it);
          break;
        default:
          members.emplace("more", libs::base::JsonValue(static_cast<int64_t>(pick(3))));
          break;
      }
      variables = *libs::base::MarshalJson(*parsed);
      break;
    }
    default:
      break;
  }
  p.body = Body(query, name, variables);
  return p;
}

// A row as compared: times, which differ between any two runs, and the
// credits left (see WithoutCredits) set aside.
std::string RowText(querydata::QueryData row) {
  row.ObservedAt = 0;
  row.Duration = 0;
  row.SidecarProcessTime = 0;
  row.ServerProcessTime = 0;
  row.CreditLeft = row.CreditLeftPerMinute = row.CreditLeftPerHour = 0;
  row.CallsLeftPerMinute = row.CallsLeftPerHour = 0;
  std::vector<std::string> steps;
  for (const auto& step : row.Tikmer) {
    for (const auto& [name, _] : step) steps.emplace_back(name.View());
  }
  row.Tikmer.clear();
  std::ostringstream out;
  out << "status=" << row.Status << " reason=" << row.InternalReason << " user=" << row.UserID
      << " profile=" << row.Profile << " roles=" << ::testing::PrintToString(row.Roles)
      << " client=" << row.ClientAddr << "/" << row.ClientVersion << " op=" << row.OperationType << ":"
      << row.OperationName << " hash=" << row.QueryHash << "\n input=" << row.QueryInput
      << "\n output=" << row.QueryOutput << "\n vars=" << row.QueryVariables << " depth=" << row.Depth
      << " height=" << row.Height << " directives=" << row.Directives << " size=" << row.RequestSize << "/"
      << row.ResponseSize << " credits=" << row.CountTotal << "," << row.CreditLeft << ","
      << row.CreditLeftPerMinute << "," << row.CreditLeftPerHour << "," << row.CallsLeftPerMinute << ","
      << row.CallsLeftPerHour << " errors=" << row.HasErrors << ::testing::PrintToString(row.Errors)
      << " reasons=" << ::testing::PrintToString(std::map(row.ErrorReasonsMap.begin(), row.ErrorReasonsMap.end()))
      << " internal=" << row.InternalError << " stack=" << !row.InternalStack.empty()
      << " tags=" << ::testing::PrintToString(row.Tags) << " steps=" << ::testing::PrintToString(steps)
      << " types=" << ::testing::PrintToString(std::map(row.TypeCounts.begin(), row.TypeCounts.end()))
      << " fields=" << ::testing::PrintToString(std::map(row.FieldCounts.begin(), row.FieldCounts.end()))
      << " paths=" << ::testing::PrintToString(std::map(row.PathCounts.begin(), row.PathCounts.end()));
  return out.str();
}

std::map<std::string, std::string> Rows(doubles::CollectingPipeline& pipeline, size_t expected) {
  EXPECT_TRUE(pipeline.WaitForRecords(expected, std::chrono::seconds(120)));
  std::map<std::string, std::string> rows;
  for (querydata::QueryData& r : pipeline.TakeRecords()) {
    std::string trace = r.TraceID;
    rows.emplace(std::move(trace), RowText(std::move(r)));
  }
  return rows;
}

TEST(QueryCacheDiff, EveryAnswerAndRowIsTheSameWithTheCacheAsWithout) {
  const int per_round = EnvInt("QUORB_CACHE_DIFF_REQUESTS", 160);  // per thread and round
  const std::vector<bench::ShopOperation> ops = bench::ShopOperations();
  const std::vector<contracts::ServiceInfo> rounds = Rounds();
  Instance cached(64 << 20);
  Instance reference(0);
  const std::string upstream =
      R"({"data":{"viewer":{"id":"1","name":"n","email":"a@b.example","phone":null},"product":null}})";

  std::mutex mu;
  std::vector<std::string> mismatches;
  size_t sent = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    cached.Publish(rounds[round]);
    reference.Publish(rounds[round]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(round * 1000 + static_cast<uint64_t>(t));
        const std::vector<std::string> tokens = Tokens(t);
        for (int n = 0; n < per_round; ++n) {
          const Planned p = Plan(rng, ops, tokens.size());
          const std::string trace = "r" + std::to_string(round) + "-t" + std::to_string(t) + "-" + std::to_string(n);
          const std::string headers = Headers(tokens[p.caller], trace, t, static_cast<int>(p.caller));
          const Seen with = Send(cached.handle, headers, p.body, upstream);
          const Seen without = Send(reference.handle, headers, p.body, upstream);
          if (!(with == without)) {
            std::lock_guard lock(mu);
            mismatches.push_back(trace + " " + headers + "\n" + p.body + "\n cached: " + with.first + " | " +
                                 with.second + " | " + with.response + "\n   none: " + without.first + " | " +
                                 without.second + " | " + without.response);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    sent += static_cast<size_t>(kThreads) * per_round;
  }
  // The sequence reuses every kind of product the request side keeps, and
  // the reference keeps none.
  const sidecar::cache::QueryCache& kept = (*LookupInstance(cached.handle))->sidecar->Cache();
  using sidecar::cache::Kind;
  for (Kind kind : {Kind::kText, Kind::kParse, Kind::kAnalysis, Kind::kAllowHash, Kind::kAccess, Kind::kFiltered,
                    Kind::kObserved, Kind::kValidated, Kind::kQueryInput, Kind::kQueryOutput, Kind::kPlan,
                    Kind::kCaller, Kind::kIdentity, Kind::kUserID, Kind::kCallerPlan, Kind::kRolePlan,
                    Kind::kShapeChecks}) {
    EXPECT_GT(kept.CountsOf(kind).hits, 0u) << static_cast<int>(kind);
  }
  EXPECT_FALSE((*LookupInstance(reference.handle))->sidecar->Cache().Enabled());
  for (size_t i = 0; i < mismatches.size() && i < 5; ++i) ADD_FAILURE() << mismatches[i];
  EXPECT_EQ(mismatches.size(), 0u);

  const std::map<std::string, std::string> with = Rows(*cached.pipeline, sent);
  const std::map<std::string, std::string> without = Rows(*reference.pipeline, sent);
  EXPECT_EQ(with.size(), sent);
  EXPECT_EQ(without.size(), sent);
  size_t differing = 0;
  for (const auto& [trace, row] : without) {
    auto it = with.find(trace);
    const std::string other = it == with.end() ? "<missing>" : it->second;
    if (other != row && ++differing <= 5) ADD_FAILURE() << trace << "\n cached: " << other << "\n   none: " << row;
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace quorb::main
