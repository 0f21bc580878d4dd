#include "sidecar/steps/text.h"

#include <memory>
#include <string_view>
#include <utility>

#include "gql/query/query_sanitizer/stored_query.h"
#include "sidecar/engine.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

namespace {

std::shared_ptr<const cache::TextFacts> FactsUnder(Sidecar& engine, std::string_view query,
                                                   const cache::Key* key, bool& keep) {
  // Facts for the cache own their text; the request's own view it.
  const auto make = [&](bool kept) {
    auto made = std::make_shared<cache::TextFacts>();
    if (kept) {
      made->own.assign(query);
      made->text = made->own;
    } else {
      made->text = query;
    }
    made->balanced = gql::query::query_sanitizer::ArgumentValuesBalance(query);
    made->introspection = isIntrospectionQuery(query);
    if (made->balanced && made->introspection) {
      made->pruned = gql::query::query_sanitizer::PruneArgumentValues(query).first;
    }
    return std::shared_ptr<const cache::TextFacts>(std::move(made));
  };
  std::shared_ptr<const cache::TextFacts> facts;
  keep = false;
  cache::QueryCache& cache = engine.Cache();
  if (cache.Enabled()) {
    const cache::TextFacts::Probe probe{query};
    const cache::Key own = key != nullptr ? *key : cache::TextFacts::KeyOf(probe);
    facts = cache.Find<cache::TextFacts>(own, probe);
    // A text whose facts the cache would refuse is not kept: its copy, and
    // the fitted copies of its products (each holding the text at least
    // once), would be made only to be refused.
    keep = facts != nullptr ||
           (cache.Admits(sizeof(cache::TextFacts) + query.size()) && cache.SeenBefore(own));
    if (facts == nullptr && keep) facts = cache.Insert(own, probe, make(true));
  }
  if (facts == nullptr) facts = make(false);
  return facts;
}

}  // namespace

std::shared_ptr<const cache::TextFacts> TextFactsOf(Sidecar& engine, std::string_view query, bool& keep) {
  return FactsUnder(engine, query, nullptr, keep);
}

cache::TextPlan::Probe TextPlanProbe(const RequestContext& c, const cache::Key& text) {
  return {text, c.request.Query, c.request.OperationName, c.rd.info->Schema->Generation.Value(),
          c.rd.info->Generation.Value()};
}

Next Text(RequestContext& c) {
  cache::QueryCache& cache = c.engine.Cache();
  if (cache.Enabled() && c.rd.info->Schema) {
    // One lookup for all the text's products when its plan is kept.
    const cache::Key text = cache::TextFacts::KeyOf({c.request.Query});
    c.text_key = text;
    const cache::TextPlan::Probe probe = TextPlanProbe(c, text);
    c.plan = cache.Find<cache::TextPlan>(cache::TextPlan::KeyOf(probe), probe);
    if (c.plan != nullptr) {
      cache.CountHits({cache::Kind::kText});
      c.text = Borrow(c.plan->text);
      c.keep = true;
    } else {
      c.text = FactsUnder(c.engine, c.request.Query, &text, c.keep);
    }
  } else {
    c.text = TextFactsOf(c.engine, c.request.Query, c.keep);
  }
  if (!c.text->balanced) {
    c.rd.QueryData.QueryInput = c.request.Query;
    c.rd.RecordGQLError(RequestParseError());
    return Next::kStop;
  }
  if (c.text->introspection) {
    c.query_input = c.text->pruned;
  } else {
    c.query_input = c.text->text;
    c.query_input_unpruned = true;
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
