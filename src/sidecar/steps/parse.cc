/*
 * Gives the request its parsed document, either from a plan's product, from the query cache or
 * from a fresh parse, and shares it with the record. The cached product holds what depends on text
 * and schema alone: the document, the pruned paths, the print and its plan. What depends on the
 * request or its settings, such as the errors for pruned fields, is worked out again on each call.
 * The step then hands the print on as the query-input text, or stops the request when no document
 * came out.
 */
#include "sidecar/steps/parse.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gql/access/query_hash/query_hash.h"
#include "gql/query/query_parser/query_parser.h"
#include "gql/query/query_sanitizer/stored_query.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log.h"
#include "pkg/ast/document.h"
#include "pkg/astprinter/printer.h"
#include "sidecar/engine.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/access_filter.h"

namespace quorb::sidecar::steps {

gql::gqltypes::ConstErrorRef ParseRequest(Sidecar& engine, RequestData& rd, const gql::gqltypes::Request& request,
                                          const cache::TextFacts& text, bool keep,
                                          std::shared_ptr<const cache::ParsedQuery>& parsed,
                                          std::optional<std::string>* allow_hash) {
  const ServiceInfo& info = *rd.info;
  // Part of the key with the text's id: the same schema text built again is another record, so its
  // queries are parsed anew.
  const uint64_t schema = info.Schema->Generation.Value();
  Expected<gql::query::query_parser::ParseResult> failed;
  if (parsed == nullptr)
    parsed = cache::FindOrMake<cache::ParsedQuery>(
        engine.Cache(), keep, {text.id, schema}, [&]() -> std::shared_ptr<const cache::ParsedQuery> {
          std::optional<gql::access::query_hash::LexedHash> lexed;
          if (allow_hash != nullptr) lexed.emplace(request.Query);
          Expected<gql::query::query_parser::ParseResult> result =
              engine.QueryParser().Parse(*info.Schema->Def, request, lexed ? &*lexed : nullptr);
          // Set just when the maker runs and parses; a product found in the cache leaves the hash
          // untouched.
          if (lexed && result) *allow_hash = lexed->Hash();
          if (!result || !result->Operation) {
            // The maker can return no more than null, so the parser's error is carried out here
            // for the debug line below. A parse without an operation has no error to log.
            failed = std::move(result);
            return nullptr;
          }
          auto made = std::make_shared<cache::ParsedQuery>();
          made->text = text.id;
          made->schema = schema;
          if (keep && engine.Cache().Enabled()) {
            // Kept for many requests: in storage of its own size, not the
            // pool's (grown by the largest text parsed in it before).
            auto fitted = std::make_shared<pkg::ast::Document>();
            fitted->CopyFrom(*result->Operation);
            made->document = std::move(fitted);
          } else {
            // Nothing outlives the request's use here, so the pooled document is handed over
            // without a copy.
            gql::query::query_parser::RequestDocument doc(std::move(result->Operation));
            made->document = doc.Share();
          }
          made->pruned = std::move(result->Pruned);
          // The print and the stored text's plan in one walk; the printer
          // where the plan cannot be made.
          if (auto planned = gql::query::query_sanitizer::PrintWithPlan(*made->document, *info.Schema->Def)) {
            made->printed = std::move(planned->printed);
            made->plan = std::move(planned->plan);
          } else if (auto [printed, err] = pkg::astprinter::PrintString(made->document.get(), nullptr,
                                                                        {pkg::astprinter::WithSpace});
                     !err) {
            made->printed = std::move(printed);
          }
          if (made->printed) made->print_key = cache::PrintKey(*made->printed);
          return made;
        });
  if (parsed == nullptr) {
    if (auto e = libs::log::Debug(); e.Enabled()) {
      e.Str("trace_id", rd.ShortTraceID());
      if (!failed) e.Err(failed.error());
      e.Msg("parseRequest");
    }
    return RequestParseError();
  }
  // Other records may hold this same document, so a step that edits must work on its own copy.
  rd.queryDoc = parsed->document;
  // Zero tells later steps, such as the observer, to keep nothing under this document.
  rd.queryDocSource = keep ? parsed->id : 0;
  const std::vector<gql::gqltypes::Path>* pruned_paths = &parsed->pruned;
  // Read per request because the kept product ignores settings: a pruned me.nickname reads
  // "invalid field" without an access section and "invalid access" with one, from the same parse.
  const bool access_configured = info.Info && info.Info->Access.has_value();
  for (const gql::gqltypes::Path& path : *pruned_paths) {
    rd.RecordGQLError(UnknownFieldError(path, access_configured));
  }
  if (auto e = libs::log::Debug(); e.Enabled()) {
    std::vector<std::string> pruned;
    for (const auto& p : *pruned_paths) pruned.push_back(p.String());
    e.Str("trace_id", rd.ShortTraceID())
        .Strs("pruned", pruned)
        .Int("pruned_count", static_cast<int64_t>(pruned.size()))
        .Msg("processRequest:parseRequest");
  }
  return nullptr;
}

Next Parse(RequestContext& c) {
  if (c.plan != nullptr) {
    // ParseRequest skips the cache lookup when handed a product, so the hit is counted here.
    c.engine.Cache().CountHits({cache::Kind::kParse});
    c.parsed = Borrow(c.plan->parsed);
  }
  // The allow-list step reads the text's hash; a parse that runs works it
  // out from its tokens.
  std::optional<std::string>* allow_hash =
      c.parsed == nullptr && AllowListAsked(c.rd) ? &c.lexed_allow_hash : nullptr;
  if (gql::gqltypes::ConstErrorRef err =
          ParseRequest(c.engine, c.rd, c.request, *c.text, c.keep, c.parsed, allow_hash)) {
    c.rd.RecordGQLError(std::move(err));
    return Next::kStop;
  }
  // Without a print the starting text stays as it was, and the outgoing print step may have to
  // copy it.
  if (c.parsed->printed) {
    c.query_input = *c.parsed->printed;
    c.query_input_unpruned = false;
    c.input_printed = true;
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
