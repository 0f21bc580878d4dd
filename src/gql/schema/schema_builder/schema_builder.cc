/*
 * Turns schema texts, a subgraph text or upstream introspection data into one runtime schema
 * record. Introspection data is first printed to text and so joins the path of ordinary sources;
 * each path then parses, normalizes and validates before PrepareSidecarSchema derives the record.
 * There the canonical text is printed first, because the GraphQL document, the introspection data
 * and the hash are all worked out from it. A failing step returns its error at once, and the
 * half-filled record is dropped.
 */
#include "gql/schema/schema_builder/schema_builder.h"

#include "gql/schema/schema.h"
#include "gql/schema/schema_ast/schema_lookup.h"
#include "gql/schema/schema_federation/schema_federation.h"
#include "gql/schema/schema_hash/schema_hash.h"
#include "gql/schema/schema_printer/schema_printer.h"
#include "gql/schema/schema_validate/schema_validate.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/with_stack.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/converter.h"
#include "pkg/introspection/generator.h"
#include "pkg/operationreport/report.h"

namespace quorb::gql::schema::schema_builder {

namespace {

// Every text the schema model accepts prints into a canonical text that the
// GraphQL parser reads again: both bound nesting alike.
static_assert(schema_ast::kMaxNestingDepth <= pkg::astparser::kMaxNestingDepth);

// Normalizing changes the document in place before validation, so the rules are checked on the
// same content that is printed afterwards.
Expected<SchemaPtr> NormalizeValidatePrepare(schema_ast::SchemaDocumentPtr doc) {
  Normalize(*doc);
  if (auto err = schema_validate::ValidateDoc(*doc)) return Unexpected(err);
  return PrepareSidecarSchema(std::move(doc));
}

}  // namespace

Expected<SchemaPtr> PrepareSidecarSchema(schema_ast::SchemaDocumentPtr doc) {
  auto out = std::make_shared<Schema>();
  out->Str = schema_printer::PrintString(*doc);
  auto [def, report] = pkg::astparser::ParseGraphqlDocumentString(out->Str);
  if (report.HasErrors()) return Unexpected(report.AsError());
  out->Def = std::make_shared<pkg::ast::Document>(std::move(def));

  // The report is used a second time: once cleared, it can only hold errors from the generator
  // below.
  report.Reset();
  pkg::introspection::Data data;
  auto generator = pkg::introspection::NewGenerator();
  generator->Generate(out->Def.get(), &report, &data);
  if (report.HasErrors()) return Unexpected(libs::pkgerrors::Wrap(report.AsError(), "generate"));
  // Clients build their schema from the answer: they need the directives
  // that every query may use, which the canonical text does not declare.
  pkg::introspection::AddSkipAndInclude(data);

  std::string json;
  libs::base::JsonWriter w(json);
  w.BeginObject().Key("data");
  pkg::introspection::WriteJson(w, data);
  w.EndObject();
  if (w.Err()) return Unexpected(libs::pkgerrors::Wrap(w.Err(), "cannot marshal data"));

  // The same bytes as Str: the document's directive lists are sorted now.
  out->Hash = schema_hash::Md5Hex(out->Str);
  // Must come after the printing above, which sorts directive lists, and before the move below,
  // which leaves doc null.
  doc->Lookup = std::make_shared<const schema_ast::SchemaLookup>(*doc);
  out->Doc = std::move(doc);
  out->Source = SchemaSourceNotSet;
  out->IntrospectionStr = std::move(json);
  out->IntrospectionDoc = std::move(data);
  return out;
}

Expected<SchemaPtr> BuildSchemaFromSources(const std::vector<schema_ast::Source>& sources) {
  auto doc = Parse(sources);
  if (!doc) return Unexpected(doc.error());
  return NormalizeValidatePrepare(std::move(*doc));
}

Expected<SchemaPtr> BuildSchemaFromSDL(std::string_view text) {
  auto doc = Parse({schema_ast::Source{"sdl", "", std::string(text)}});
  if (!doc) return Unexpected(doc.error());
  // Works on the parsed document, so the types and fields it adds are normalized and validated
  // with the rest.
  schema_federation::BuildSubGraphFederationDoc(**doc);
  return NormalizeValidatePrepare(std::move(*doc));
}

Expected<SchemaPtr> BuildSchemaFromString(std::string_view text) {
  // Parse errors carry the source name in their location, which tells this text apart from other
  // sources.
  return BuildSchemaFromSources({schema_ast::Source{"from_introspection", "", std::string(text)}});
}

Expected<SchemaPtr> BuildSchemaFromIntrospection(const pkg::introspection::Data* data) {
  if (!data) {
    libs::log::Warn().Msg("no introspection doc");
    return Unexpected(libs::pkgerrors::New("introspection is disabled"));
  }
  pkg::introspection::JsonConverter converter;
  auto doc = converter.ParseSchema(*data);
  if (!doc) {
    libs::log::Error().Err(doc.error()).Msg("fetchAndMaybeUpdateSchema : parse schema error");
    return Unexpected(doc.error());
  }
  // Going through text puts an upstream schema under the same parsing, normalizing and validation
  // as any other source.
  auto [text, err] = pkg::astprinter::PrintString(&*doc, nullptr,
                                                  {pkg::astprinter::WithSkipDescription, pkg::astprinter::WithSpace});
  if (err) {
    libs::log::Error().Err(err).Msg("fetchAndMaybeUpdateSchema : print schema error");
    return Unexpected(err);
  }
  return BuildSchemaFromString(text);
}

}  // namespace quorb::gql::schema::schema_builder
