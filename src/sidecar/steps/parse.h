// Step "parse": the query parsed, its undefined fields pruned and the
// operation normalized (the query cache's ParsedQuery); a query that cannot
// be used is refused as a parse error. The document's print becomes the
// query-input step's starting text.
#ifndef QUORB_SIDECAR_STEPS_PARSE_H_
#define QUORB_SIDECAR_STEPS_PARSE_H_

#include <memory>
#include <optional>
#include <string>

#include "gql/gqltypes/gql_error.h"
#include "gql/gqltypes/request.h"
#include "sidecar/cache/query_cache.h"
#include "sidecar/request_data.h"
#include "sidecar/steps/step.h"

namespace quorb::sidecar::steps {

Next Parse(RequestContext& c);

// Parses, prunes and normalizes the query of the text `text` into the
// record's `queryDoc`, sets `parsed` to the product it shares (kept in the
// engine's cache when `keep`; the one `parsed` holds already, when it holds
// one: the text's plan's) and records the pruned fields;
// RequestParseError when the query cannot be used. The step's work, and
// the post-processing workers' for an analytics-only record. With
// `allow_hash`, a parse that runs also works the text's allow-list hash out
// from the tokens it lexes into `allow_hash` (left empty where they give
// none; gql::access::query_hash::LexedHash).
gql::gqltypes::ConstErrorRef ParseRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                                          const cache::TextFacts& text, bool keep,
                                          std::shared_ptr<const cache::ParsedQuery>& parsed,
                                          std::optional<std::string>* allow_hash = nullptr);

}  // namespace quorb::sidecar::steps

#endif  // QUORB_SIDECAR_STEPS_PARSE_H_
