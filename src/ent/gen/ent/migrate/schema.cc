/*
 * Defines the table descriptors as compile-time arrays and answers lookups over them. Each table
 * is put together bottom up: a column array, then index and key arrays that refer to columns by
 * position, then a row of `kTablesData` that ties them together through spans. Positions are the
 * only links, so adding, removing or moving a column means recounting the index and key positions
 * of that table. The lookups hand out references and pointers into this same static data, so
 * results stay valid for the whole program.
 */
#include "ent/gen/ent/migrate/schema.h"

namespace quorb::ent::gen::ent::migrate {
namespace {

using T = ColumnType;
using R = ReferenceOption;

// Positions in kTablesData (name order).
enum TableIndex : int {
  // These enumerators must follow the row order of `kTablesData`. Swapping two of them still
  // compiles, but foreign keys would then resolve to the wrong table.
  kGateways,
  kOrganizations,
  kSecrets,
  kServiceInstanceErrors,
  kServiceInstances,
  kServiceInternalSettings,
  kServiceSchemas,
  kServiceTokens,
  // The underscore sorts before the letter s, which puts `service_tokens` ahead of `services`, and
  // likewise `user_tokens` ahead of `users`.
  kServices,
  kUrlParams,
  kUserTokens,
  kUserVerifies,
  kUsers,
  // Must stay last: counting from zero, it equals the number of tables, 13.
  kTableCount,
};

// Apart from `url_params`, each table starts with this column, so it sits at position 0, the
// primary key position given in `kTablesData`.
constexpr Column Id() { return {.name = "id", .type = T::kInt64, .increment = true}; }
// A required column: it takes no null and has no default, so an insert has to supply the value.
constexpr Column Col(std::string_view name, ColumnType type) { return {.name = name, .type = type}; }
constexpr Column Null(std::string_view name, ColumnType type) {
  return {.name = name, .type = type, .nullable = true};
}
// `kind` tells a reader which value member counts. Without it the default would read as `kNone`,
// whatever number is stored.
constexpr Default Int(std::int64_t value) {
  Default d;
  d.kind = Default::Kind::kInt;
  d.int_value = value;
  return d;
}
// Only a view is kept, so the argument must live as long as the descriptor; string literals do.
constexpr Default Text(std::string_view value) {
  Default d;
  d.kind = Default::Kind::kText;
  d.text_value = value;
  return d;
}
constexpr Default Flag(bool value) {
  Default d;
  d.kind = Default::Kind::kBool;
  d.bool_value = value;
  return d;
}
constexpr Column Counter(std::string_view name) {
  return {.name = name, .type = T::kInt64, .default_value = Int(0)};
}

// `service_has_gateway` is required and unique, so a gateway belongs to one service and a service
// has at most one gateway.
constexpr Column kGatewaysColumns[] = {
    Id(),
    Col("created_at", T::kTime),
    Col("updated_at", T::kTime),
    Null("gateway_has_composed_schema", T::kInt64),
    Null("organization_has_gateway", T::kInt64),
    {.name = "service_has_gateway", .type = T::kInt64, .unique = true},
};
// The numbers count columns from `id` at 0: `created_at` is 1, `updated_at` 2 and
// `gateway_has_composed_schema` 3. The last key cascades, since its column cannot hold null.
constexpr ForeignKey kGatewaysKeys[] = {
    {"gateways_service_schemas_has_composed_schema", 3, kServiceSchemas, R::kSetNull},
    {"gateways_organizations_has_gateway", 4, kOrganizations, R::kSetNull},
    {"gateways_services_has_gateway", 5, kServices, R::kCascade},
};

constexpr Column kOrganizationsColumns[] = {
    Id(),
    Null("name", T::kText),
    Null("size", T::kText),
    Null("owner_role", T::kText),
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("deleted_at", T::kTime),
    Null("reference", T::kText),
};

constexpr Column kSecretsColumns[] = {
    Id(),
    Col("name", T::kText),
    Col("secret", T::kText),
    Col("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("organization_has_secret", T::kInt64),
};
// A secret's name must be unique within its organisation, while two organisations may use the same
// name. The positions need an array of their own because `Index` holds just a span.
constexpr int kSecretNameOrganization[] = {1, 5};
constexpr Index kSecretsIndexes[] = {
    {"secret_name_organization_has_secret", true, kSecretNameOrganization},
};
constexpr ForeignKey kSecretsKeys[] = {
    {"secrets_organizations_has_secret", 5, kOrganizations, R::kSetNull},
};

constexpr Column kServiceInstanceErrorsColumns[] = {
    Id(),
    Col("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Col("message", T::kText),
    Null("service_instance_has_service_instance_error", T::kInt64),
};
// Deleting an instance keeps its error rows and clears their reference.
constexpr ForeignKey kServiceInstanceErrorsKeys[] = {
    {"service_instance_errors_service_instances_has_service_instance_error", 4, kServiceInstances,
     R::kSetNull},
};

constexpr Column kServiceInstancesColumns[] = {
    Id(),
    {.name = "instance_id", .type = T::kUUID, .nullable = true, .unique = true},
    Col("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Counter("request_count_total"),
    Counter("request_count_blocked"),
    Counter("request_count_modified"),
    Counter("request_count_error"),
    Counter("request_count_skipped"),
    Counter("applied_version"),
    Null("service_has_service_instance", T::kInt64),
};
// The six counters fill positions 4 to 9, which puts the service reference at 10.
constexpr ForeignKey kServiceInstancesKeys[] = {
    {"service_instances_services_has_service_instance", 10, kServices, R::kSetNull},
};

// The unique service column allows at most one settings row for a service, and the cascade below
// removes that row with the service.
constexpr Column kServiceInternalSettingsColumns[] = {
    Id(),
    Col("created_at", T::kTime),
    Col("updated_at", T::kTime),
    {.name = "querydata_batch_max_time", .type = T::kText, .default_value = Text("30s")},
    {.name = "querydata_batch_max_count", .type = T::kInt64, .default_value = Int(1000)},
    {.name = "service_has_service_internal_settings", .type = T::kInt64, .nullable = true, .unique = true},
};
constexpr ForeignKey kServiceInternalSettingsKeys[] = {
    {"service_internal_settings_services_has_service_internal_settings", 5, kServices, R::kCascade},
};

constexpr Column kServiceSchemasColumns[] = {
    Id(),
    Null("source", T::kText),
    Col("schema_str", T::kText),
    Col("hash", T::kText),
    Col("version", T::kInt32),
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("gateway_had_composed_schema", T::kInt64),
    Null("service_had_schema", T::kInt64),
    Null("service_has_applied_schema_files", T::kInt64),
};
// Deleting a service treats its two kinds of link differently: a schema row linked through
// `service_has_applied_schema_files` goes with it, while one linked only through
// `service_had_schema` stays with that column set to null.
constexpr ForeignKey kServiceSchemasKeys[] = {
    {"service_schemas_gateways_had_composed_schema", 7, kGateways, R::kSetNull},
    {"service_schemas_services_had_schema", 8, kServices, R::kSetNull},
    {"service_schemas_services_has_applied_schema_files", 9, kServices, R::kCascade},
};

// `parent_token` has no foreign key here, so the schema itself does not tie it to an existing
// token.
constexpr Column kServiceTokensColumns[] = {
    Id(),
    {.name = "token", .type = T::kUUID, .unique = true},
    Null("parent_token", T::kUUID),
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("service_has_service_token", T::kInt64),
};
constexpr ForeignKey kServiceTokensKeys[] = {
    {"service_tokens_services_has_service_token", 5, kServices, R::kSetNull},
};

// The column's default, "deployed", has to remain one of these values.
constexpr std::string_view kServiceTypes[] = {"deployed", "demo", "hosted"};
constexpr Column kServicesColumns[] = {
    Id(),
    Col("name", T::kText),
    {.name = "label", .type = T::kText, .default_value = Text("")},
    Counter("version"),
    Null("config_version", T::kJSON),
    Null("url", T::kText),
    Null("subgraph_url", T::kText),
    {.name = "type",
     .type = T::kEnum,
     .nullable = true,
     .default_value = Text("deployed"),
     .enum_values = kServiceTypes},
    Null("encryption_key", T::kText),
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("gateway_has_sub_service", T::kInt64),
    Null("organization_has_service", T::kInt64),
    Null("service_has_schema", T::kInt64),
    Null("service_has_configuration_schema", T::kInt64),
};
// Name, label and organisation together are unique, so one organisation may have two services of
// the same name if their labels differ.
constexpr int kServiceNameLabelOrganization[] = {1, 2, 12};
constexpr Index kServicesIndexes[] = {
    {"service_name_label_organization_has_service", true, kServiceNameLabelOrganization},
};
// Gateways and schemas refer back to services. Naming tables by enumerator lets these keys point
// at tables in either direction, whatever the order of definition.
constexpr ForeignKey kServicesKeys[] = {
    {"services_gateways_has_sub_service", 11, kGateways, R::kSetNull},
    {"services_organizations_has_service", 12, kOrganizations, R::kSetNull},
    {"services_service_schemas_has_schema", 13, kServiceSchemas, R::kSetNull},
    {"services_service_schemas_has_configuration_schema", 14, kServiceSchemas, R::kSetNull},
};

// The key is text and does not count up by itself, so an insert must bring its own `id`.
constexpr Column kUrlParamsColumns[] = {
    {.name = "id", .type = T::kText, .unique = true},
    Col("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Col("params", T::kJSON),
    Null("organization_has_url_params", T::kInt64),
};
constexpr ForeignKey kUrlParamsKeys[] = {
    {"url_params_organizations_has_url_params", 4, kOrganizations, R::kSetNull},
};

constexpr Column kUserTokensColumns[] = {
    Id(),
    {.name = "token", .type = T::kUUID, .unique = true},
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("user_has_user_token", T::kInt64),
};
constexpr ForeignKey kUserTokensKeys[] = {
    {"user_tokens_users_has_user_token", 4, kUsers, R::kSetNull},
};

constexpr Column kUserVerifiesColumns[] = {
    Id(),
    Col("code", T::kText),
    Col("user_email", T::kText),
    Col("expires_at", T::kTime),
    Col("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Col("user_verify_for_user", T::kInt64),
};
// Order matters: the index leads with `user_email` (2) and then `code` (1), the reverse of the
// table's order. An address may have several codes, but not the same one twice.
constexpr int kUserEmailCode[] = {2, 1};
constexpr Index kUserVerifiesIndexes[] = {
    {"userverify_user_email_code", true, kUserEmailCode},
};
// The referencing column is required, so it cannot be set to null. With no action, the database
// refuses to delete a user while such rows still refer to it.
constexpr ForeignKey kUserVerifiesKeys[] = {
    {"user_verifies_users_for_user", 6, kUsers, R::kNoAction},
};

constexpr Column kUsersColumns[] = {
    Id(),
    Col("fullname", T::kText),
    {.name = "email", .type = T::kText, .unique = true},
    Null("password", T::kText),
    {.name = "profile", .type = T::kText, .default_value = Text("user")},
    Col("roles", T::kJSON),
    {.name = "email_verified", .type = T::kBool, .default_value = Flag(true)},
    Null("created_at", T::kTime),
    Null("updated_at", T::kTime),
    Null("organization_has_user", T::kInt64),
};
constexpr ForeignKey kUsersKeys[] = {
    {"users_organizations_has_user", 9, kOrganizations, R::kSetNull},
};

// The 0 in each row is the primary key position, and `{}` stands for no indexes or no foreign
// keys.
constexpr Table kTablesData[] = {
    {"gateways", kGatewaysColumns, 0, {}, kGatewaysKeys},
    {"organizations", kOrganizationsColumns, 0, {}, {}},
    {"secrets", kSecretsColumns, 0, kSecretsIndexes, kSecretsKeys},
    {"service_instance_errors", kServiceInstanceErrorsColumns, 0, {}, kServiceInstanceErrorsKeys},
    {"service_instances", kServiceInstancesColumns, 0, {}, kServiceInstancesKeys},
    {"service_internal_settings", kServiceInternalSettingsColumns, 0, {}, kServiceInternalSettingsKeys},
    {"service_schemas", kServiceSchemasColumns, 0, {}, kServiceSchemasKeys},
    {"service_tokens", kServiceTokensColumns, 0, {}, kServiceTokensKeys},
    {"services", kServicesColumns, 0, kServicesIndexes, kServicesKeys},
    {"url_params", kUrlParamsColumns, 0, {}, kUrlParamsKeys},
    {"user_tokens", kUserTokensColumns, 0, {}, kUserTokensKeys},
    {"user_verifies", kUserVerifiesColumns, 0, kUserVerifiesIndexes, kUserVerifiesKeys},
    {"users", kUsersColumns, 0, {}, kUsersKeys},
};
// Catches a row or enumerator added without its partner, but not two rows in the wrong order.
static_assert(std::size(kTablesData) == kTableCount);

}  // namespace

// A namespace-level `const` is normally private to its source file; the `extern` declaration in
// the header is what makes this one visible to others.
const std::span<const Table> kTables = kTablesData;

// `kNoAction` leaves the switch and shares the final return, so a value outside the enumeration
// also gives "NO ACTION". Having no `default` label lets compilers warn when a new option is not
// handled.
std::string_view ReferenceOptionText(ReferenceOption option) {
  switch (option) {
    case ReferenceOption::kCascade:
      return "CASCADE";
    case ReferenceOption::kSetNull:
      return "SET NULL";
    case ReferenceOption::kNoAction:
      break;
  }
  return "NO ACTION";
}

// The position is not checked, so `ref_table` must be a `TableIndex` value below `kTableCount`.
const Table& References(const ForeignKey& key) { return kTablesData[key.ref_table]; }

// Scans the rows in order and matches the name exactly, including case. The result points at the
// table's own row, so it equals the address of the matching element of `kTables`.
const Table* FindTable(std::string_view name) {
  for (const Table& table : kTablesData) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

}  // namespace quorb::ent::gen::ent::migrate
