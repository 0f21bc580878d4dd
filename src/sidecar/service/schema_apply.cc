// Schemas from the host, a subgraph or the settings: build, publish, upload.
#include <string>
#include <utility>
#include <vector>

#include "config_service/config.h"
#include "gql/access/utils/utils.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/with_stack.h"
#include "sidecar/service/manager.h"

namespace quorb::sidecar::service {

namespace builder = gql::schema::schema_builder;

namespace {

// The callback holds a view, not a copy, so `text` must outlive the returned attributes. The
// callers here use them up within the same call.
ReportAttributes TextAttribute(const std::string& name, std::string_view text) {
  ReportAttributes attrs;
  attrs[name] = [text](libs::base::JsonWriter& w) { w.String(text); };
  return attrs;
}

// The source has to be set now, while the schema can still be changed: the result is const, and
// UpdateSchema later reads the mark from the published schema.
SchemaConstPtr WithSource(builder::SchemaPtr schema, builder::SchemaSource source) {
  schema->Source = source;
  return schema;
}

}  // namespace

// Blocks the caller until the upload succeeds or the backoff policy gives up. A final failure is
// only logged, and the schema stays published locally. The `true` carries no meaning; the retry
// helper just needs a value type.
void Manager::UploadSchema(const Context& ctx, const SchemaConstPtr& schema) {
  libs::qov_time::ExponentialBackoff backoff(clock_, Policy(), options_.draw);
  auto uploaded = libs::qov_time::RetryWithBackoff<bool>(clock_, backoff, [&]() -> Expected<bool> {
    auto result = options_.agent_client->SidecarAddSchema(ctx, schema->Str);
    if (result.Err) return Unexpected(result.Err);
    return true;
  });
  if (!uploaded) log::Error().Err(uploaded.error()).Msg("callSidecarAddSchema error");
}

// PublishSchema decides whether the schema is taken, and only a newly published one is uploaded.
// Fetching the same schema at every tick therefore causes no repeated uploads. Publishing comes
// first, so local use does not wait for the upload's retries.
void Manager::ApplySchema(const Context& ctx, const SchemaConstPtr& schema) {
  switch (PublishSchema(schema)) {
    case Publish::kSameHash:
      log::Debug().Msg("schema didn't change. Skip schema apply");
      return;
    case Publish::kHostSchemaHeld:
      log::Debug().Msg("updateSchema : the schema from the host is kept");
      return;
    case Publish::kPublished:
      break;
  }
  UploadSchema(ctx, schema);
  log::Info().Str("hash", schema->Hash).Msg("applySchema : new schema");
}

// Returns the build error as well as reporting it, unlike the two variants below. Nothing has been
// published at that point, so the current schema remains.
Error Manager::ApplySchemaFromString(const Context& ctx, std::string_view text) {
  auto built = builder::BuildSchemaFromSources({gql::schema::schema_ast::Source{"schema", "", std::string(text)}});
  if (!built) {
    log::Error().Err(built.error()).Msg("ApplySchemaFromString : build schema error");
    ReportInstanceErrorWithAttributes(
        ctx, libs::pkgerrors::Errorw(built.error(), "build schema from string failed: {}", built.error().Text()),
        TextAttribute("schema", text));
    return built.error();
  }
  ApplySchema(ctx, WithSource(std::move(*built), builder::SchemaSourceGateway));
  return {};
}

// A build failure is reported here and not returned. FetchAndMaybeUpdateSchema then returns no
// error, so Loop does not report the same failure a second time.
void Manager::ApplySchemaFromSDL(const Context& ctx, std::string_view text) {
  auto built = builder::BuildSchemaFromSDL(text);
  if (!built) {
    log::Error().Err(built.error()).Msg("ApplySchemaFromSDL : build schema error");
    ReportInstanceErrorWithAttributes(
        ctx, libs::pkgerrors::Errorw(built.error(), "build schema from sdl failed: {}", built.error().Text()),
        TextAttribute("sdl", text));
    return;
  }
  ApplySchema(ctx, WithSource(std::move(*built), builder::SchemaSourceGateway));
}

// `data` is borrowed and must stay valid for the whole call, because the error report may write it
// out again. A null pointer is written to the report as JSON null.
void Manager::ApplySchemaFromIntrospection(const Context& ctx, const pkg::introspection::Data* data) {
  auto built = builder::BuildSchemaFromIntrospection(data);
  if (!built) {
    log::Error().Err(built.error()).Msg("ApplySchemaFromIntrospection : build schema error");
    ReportAttributes attrs;
    attrs["introspection"] = [data](libs::base::JsonWriter& w) {
      if (data == nullptr) {
        w.Null();
      } else {
        pkg::introspection::WriteJson(w, *data);
      }
    };
    ReportInstanceErrorWithAttributes(
        ctx, libs::pkgerrors::Errorw(built.error(), "build schema from instrospection failed: {}", built.error().Text()),
        attrs);
    return;
  }
  ApplySchema(ctx, WithSource(std::move(*built), builder::SchemaSourceGateway));
}

// Without a fetcher this succeeds and does nothing. Only fetch and parse failures are returned;
// build failures are dealt with in the methods called below.
Error Manager::FetchAndMaybeUpdateSchema(const Context& ctx) {
  const auto& fetcher = options_.schema_fetcher;
  if (!fetcher) return {};
  auto text = fetcher->Fetch(ctx);
  if (!text) return libs::pkgerrors::Wrap(text.error(), "fetch");
  switch (fetcher->Type()) {
    case SchemaFetcherType::SchemaFetcherIntrospection: {
      auto response = gql::access::utils::ParseIntrospectionResponse(*text);
      if (!response) return libs::pkgerrors::Wrap(response.error(), "parse json");
      // Points into the local `response`, which lives until the call has returned.
      ApplySchemaFromIntrospection(ctx, &response->Data);
      break;
    }
    case SchemaFetcherType::SchemaFetcherSdl:
      ApplySchemaFromSDL(ctx, *text);
      break;
  }
  return {};
}

// A schema that came through the gateway methods above outranks the one in the settings. Settings
// without a service section, or with both schema texts empty, leave the current schema in place.
Error Manager::UpdateSchema(int64_t, const ConfigPtr& config) {
  if (!config->Service) return {};
  const auto& service = *config->Service;
  if (service.ConfiguredSchema.empty() && service.ConfigSchemaStr.empty()) return {};
  // Checking here spares a pointless build. PublishSchema can still answer kHostSchemaHeld later,
  // and ApplySchema handles that.
  if (const ServiceInfoPtr snapshot = info_.Load();
      snapshot->Schema && snapshot->Schema->Source == builder::SchemaSourceGateway) {
    return {};
  }
  // When both texts are set, `ConfiguredSchema` wins.
  const std::string& text = service.ConfiguredSchema.empty() ? service.ConfigSchemaStr : service.ConfiguredSchema;
  // A subgraph's text goes through the same SDL builder as a fetched one; other text is built as
  // an ordinary single source.
  auto built = is_subgraph_ ? builder::BuildSchemaFromSDL(text)
                            : builder::BuildSchemaFromSources({gql::schema::schema_ast::Source{"schema", "", text}});
  if (!built) {
    log::Error().Err(built.error()).Msg("updateSchema : build schema error");
    return built.error();
  }
  // This callback receives no context, so the upload runs under the background one and does not
  // end when the context given to Run is cancelled.
  ApplySchema(*libs::context::Background(), WithSource(std::move(*built), builder::SchemaSourceConfig));
  return {};
}

}  // namespace quorb::sidecar::service
