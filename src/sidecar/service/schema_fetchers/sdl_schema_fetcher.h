// The schema fetcher for a subgraph: asks the subgraph for its own schema
// text with the federation service-definition query,
//   query __ApolloGetServiceDefinition__ { _service { sdl } }
// posted as the body
//   {"operationName":"__ApolloGetServiceDefinition__","variables":null,"query":"..."}\n
// (made once, sent unchanged every time) with "Content-Type:
// application/json" as its only header of its own: no token goes to a
// subgraph. The answer's status is not looked at.
//
// Failures, each wrapped with a call stack:
//   "new request: ..."       the URL cannot be used (control characters)
//   "execute request: ..."   the exchange failed before an answer began,
//                            including URLs that are not http or https
//   "read bytes: ..."        the answer broke off after its status line
//   "decode response: ..."   the body is not the service-definition answer
//   "response error:[...]"   the answer's "errors", each error's text, in
//                            brackets and separated by blanks
// A missing "sdl" gives the empty text. Neither log lines nor failures
// hold the URL's query or user information.
//
// Thread safety: immutable after construction.
#ifndef QUORB_SIDECAR_SERVICE_SCHEMA_FETCHERS_SDL_SCHEMA_FETCHER_H_
#define QUORB_SIDECAR_SERVICE_SCHEMA_FETCHERS_SDL_SCHEMA_FETCHER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "libs/httplib/httplib.h"
#include "sidecar/service/schema_fetcher.h"

namespace quorb::sidecar::service::schema_fetchers {

// The service-definition request body, as sent.
const std::string& ServiceDefinitionQuery();

// Decodes a service-definition answer into the "sdl" text, or fails with
// "decode response: ..." or "response error:[...]". Exposed for tests and
// fuzzing.
Expected<std::string> DecodeServiceDefinition(std::string_view body);

class SdlSchemaFetcher final : public SchemaFetcher {
 public:
  // `timeout` bounds each fetch, so a subgraph that never answers cannot
  // hold the manager's loop.
  explicit SdlSchemaFetcher(std::string url,
                            std::chrono::milliseconds timeout = libs::httplib::kDefaultTimeout);

  Expected<std::string> Fetch(const libs::context::Context& ctx) const override;
  SchemaFetcherType Type() const override { return SchemaFetcherType::SchemaFetcherSdl; }

 private:
  std::string url_;
  const std::string& query_;
  libs::httplib::Client http_;
};

std::shared_ptr<SdlSchemaFetcher> NewSdlSchemaFetcher(std::string url);

}  // namespace quorb::sidecar::service::schema_fetchers

#endif  // QUORB_SIDECAR_SERVICE_SCHEMA_FETCHERS_SDL_SCHEMA_FETCHER_H_
