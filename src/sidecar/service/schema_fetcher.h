// Where an instance's schema comes from when the host names a subgraph
// instead of giving a schema text.
#ifndef QUORB_SIDECAR_SERVICE_SCHEMA_FETCHER_H_
#define QUORB_SIDECAR_SERVICE_SCHEMA_FETCHER_H_

#include <string>

#include "libs/context/context.h"
#include "libs/pkgerrors/error.h"

namespace quorb::sidecar::service {

// The kind of text a fetcher returns.
enum class SchemaFetcherType : int {
  SchemaFetcherIntrospection = 0,  // a GraphQL response holding introspection data
  SchemaFetcherSdl = 1,            // schema-language text
};

// A source of schema text. Implementations hold no changing state; the
// manager calls `Fetch` from its loop task.
class SchemaFetcher {
 public:
  virtual ~SchemaFetcher() = default;
  // The schema text, or a failure (the current schema then stays).
  virtual Expected<std::string> Fetch(const libs::context::Context& ctx) const = 0;
  virtual SchemaFetcherType Type() const = 0;
};

}  // namespace quorb::sidecar::service

#endif  // QUORB_SIDECAR_SERVICE_SCHEMA_FETCHER_H_
