#include "sidecar/steps/observer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gql/query/query_observer/query_observer.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/base/json_text.h"
#include "pkg/pool/object_pool.h"
#include "sidecar/contracts/profile.h"
#include "sidecar/engine.h"
#include "sidecar/steps/shape_checks.h"
#include "sidecar/steps/validation.h"

namespace quorb::sidecar::steps {

void AppendObserved(std::string& json, std::span<const gql::query::query_observer::Deprecated> found) {
  // The members' names and the message are fixed text; only the names
  // found are escaped (a string never fails to write).
  json += '[';
  for (size_t i = 0; i < found.size(); ++i) {
    // Members in ascending order of their names.
    json += i == 0 ? R"({"field":)" : R"(,{"field":)";
    libs::base::AppendJsonString(json, found[i].Field);
    json += R"(,"message":"field is deprecated","type":)";
    libs::base::AppendJsonString(json, found[i].Type);
    json += '}';
  }
  json += ']';
}

namespace {

// The checker as the reader of the naming rules' walk: a deprecated field's
// definition carries a directive, so the walk hands it those fields alone.
class CheckerAlong final : public gql::query::query_validator::FieldsAlong {
 public:
  CheckerAlong(gql::query::query_observer::DeprecatedFieldsChecker& checker, const pkg::ast::Document& definition,
               const pkg::ast::Document& operation)
      : FieldsAlong(/*directed_only=*/true), checker_(checker) {
    checker_.Begin(definition, operation);
  }
  ~CheckerAlong() { checker_.End(); }
  CheckerAlong(const CheckerAlong&) = delete;
  CheckerAlong& operator=(const CheckerAlong&) = delete;

  void Field(int32_t field, pkg::ast::Node declaring, int32_t field_definition) override {
    checker_.Field(field, declaring, field_definition);
  }

 private:
  gql::query::query_observer::DeprecatedFieldsChecker& checker_;
};

}  // namespace

Next Observer(RequestContext& c) {
  RequestData& rd = c.rd;
  if (rd.profile == nullptr || !rd.profile->Observe || !rd.profile->Observe->DeprecatedExtension) return Next::kGo;
  cache::QueryCache& cache = c.engine.Cache();
  // The document's number names it under its schema.
  const bool keep = cache.Enabled() && rd.queryDocSource != 0;
  const cache::Observed::Probe probe{rd.queryDocSource};
  if (keep && c.role_plan != nullptr && c.role_plan->observed != nullptr && c.role_plan->observed->Matches(probe)) {
    cache.CountHits({cache::Kind::kObserved});
    if (c.role_plan->observed->json) rd.appendExtensions.Set("observe", *c.role_plan->observed->json);
    return Next::kGo;
  }
  // A new text of a shape whose checks are kept: the extension every
  // document of the shape gets.
  if (const cache::ShapeChecks* shaped = ShapeChecksServing(c); shaped != nullptr && shaped->observed_known) {
    if (shaped->observed) rd.appendExtensions.Set("observe", *shaped->observed);
    return Next::kGo;
  }
  const cache::Key key = keep ? cache::Observed::KeyOf(probe) : cache::Key{};
  // Read under the store's lock: every request of the operation asks for
  // it, and a reference count would be written by all threads serving it.
  if (keep && cache.Visit<cache::Observed>(key, probe, [&](const cache::Observed& kept) {
        if (kept.json) rd.appendExtensions.Set("observe", *kept.json);
      })) {
    return Next::kGo;
  }
  const auto keep_outcome = [&](std::optional<std::string> json) {
    if (c.shape_made != nullptr) {
      c.shape_made->observed_known = true;
      c.shape_made->observed = json;
    }
    if (!keep) return;
    auto made = std::make_shared<cache::Observed>();
    made->document = probe.document;
    made->json = std::move(json);
    cache.Insert(key, probe, std::shared_ptr<const cache::Observed>(std::move(made)));
  };
  pkg::pool::Lease<gql::query::query_observer::DeprecatedFieldsChecker> checker(c.engine.ObserverPool());
  // The naming rules walk the same document later: one walk serves both
  // where it can. The checker only reads the documents (the request's may
  // be shared).
  CheckerAlong along(*checker, *rd.info->Schema->Def, *rd.queryDoc);
  // The naming rules' outcome may wait already, from the shape's checks.
  if (ShapeValidated(c) || !ValidateAhead(c, along)) {
    checker->Check(const_cast<pkg::ast::Document*>(rd.info->Schema->Def.get()),
                   const_cast<pkg::ast::Document*>(rd.queryDoc.get()));
  }
  const std::vector<gql::query::query_observer::Deprecated>& found = checker->GetDeprecated();
  if (found.empty()) {
    keep_outcome(std::nullopt);
    return Next::kGo;
  }
  // Written straight into the record's extensions.
  const bool written = rd.appendExtensions.SetWritten("observe", [&](std::string& json) {
    AppendObserved(json, found);
    return true;
  });
  if (written && (keep || c.shape_made != nullptr)) keep_outcome(std::string(*rd.appendExtensions.Get("observe")));
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
