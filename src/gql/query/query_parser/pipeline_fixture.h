// Schemas built from SDL and query documents read as the request path
// reads them, for the tests of the packages after the pipeline.
#ifndef QUORB_GQL_QUERY_QUERY_PARSER_PIPELINE_FIXTURE_H_
#define QUORB_GQL_QUERY_QUERY_PARSER_PIPELINE_FIXTURE_H_

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"

namespace quorb::gql::query::query_parser::fixture {

// The schema built from `sdl`, built once per text; safe from several
// threads.
inline const schema::schema_builder::Schema& BuiltSchema(std::string_view sdl) {
  static std::mutex mu;
  static std::map<std::string, schema::schema_builder::SchemaPtr, std::less<>> cache;
  const std::lock_guard lock(mu);
  auto it = cache.find(sdl);
  if (it == cache.end()) {
    auto built = schema::schema_builder::BuildSchemaFromSDL(sdl);
    if (!built) throw std::runtime_error(built.error().Text());
    it = cache.emplace(std::string(sdl), *built).first;
  }
  return *it->second;
}

// `query` through the query pipeline against the schema of `sdl`.
inline DocumentHandle PipelineDocument(std::string_view query, std::string_view sdl) {
  static QueryParser parser;
  gqltypes::Request req;
  req.Query = std::string(query);
  auto r = parser.Parse(*BuiltSchema(sdl).Def, req);
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(r->Operation);
}

}  // namespace quorb::gql::query::query_parser::fixture

#endif  // QUORB_GQL_QUERY_QUERY_PARSER_PIPELINE_FIXTURE_H_
