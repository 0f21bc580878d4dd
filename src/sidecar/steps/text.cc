#include "sidecar/steps/text.h"

#include <memory>
#include <string_view>
#include <utility>

#include "gql/query/query_sanitizer/stored_query.h"
#include "sidecar/engine.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

std::shared_ptr<const cache::TextFacts> TextFactsOf(Sidecar& engine, std::string_view query, bool& keep) {
  const auto make = [&] {
    auto made = std::make_shared<cache::TextFacts>();
    made->text.assign(query);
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
    const cache::Key key = cache::TextFacts::KeyOf(probe);
    facts = cache.Find<cache::TextFacts>(key, probe);
    keep = facts != nullptr || cache.SeenBefore(key);
    if (facts == nullptr && keep) facts = cache.Insert(key, probe, make());
  }
  if (facts == nullptr) facts = make();
  return facts;
}

Next Text(RequestContext& c) {
  c.text = TextFactsOf(c.engine, c.request.Query, c.keep);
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
