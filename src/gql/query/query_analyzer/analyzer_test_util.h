// Schemas and pipeline documents for the analysis tests.
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_ANALYZER_TEST_UTIL_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_ANALYZER_TEST_UTIL_H_

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gql/query/query_parser/query_parser.h"
#include "gql/schema/schema_builder/schema_builder.h"

namespace quorb::gql::query::query_analyzer::test_util {

// The schema built from `sdl`, built once per text.
inline const schema::schema_builder::Schema& BuiltSchema(std::string_view sdl) {
  static std::map<std::string, schema::schema_builder::SchemaPtr, std::less<>> cache;
  auto it = cache.find(sdl);
  if (it == cache.end()) {
    auto built = schema::schema_builder::BuildSchemaFromSDL(sdl);
    if (!built) throw std::runtime_error(built.error().Text());
    it = cache.emplace(std::string(sdl), *built).first;
  }
  return *it->second;
}

// `query` through the query pipeline against the schema of `sdl`.
inline query_parser::DocumentHandle PipelineDocument(std::string_view query, std::string_view sdl) {
  static query_parser::QueryParser parser;
  gqltypes::Request req;
  req.Query = std::string(query);
  auto r = parser.Parse(*BuiltSchema(sdl).Def, req);
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(r->Operation);
}

}  // namespace quorb::gql::query::query_analyzer::test_util

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_ANALYZER_TEST_UTIL_H_
