/*
 * Renders the table descriptors as text and compares them with expected texts, then checks rules
 * that hold for whatever data is there. Columns go through three helpers, from type to column to
 * whole table, while indexes and foreign keys are rendered inside their tests. Rendering turns
 * positions into names, so a position that is off by one shows up as a wrong column or table name.
 * A deliberate schema change therefore needs the matching expected text changed too.
 */
#include "ent/gen/ent/migrate/schema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quorb::ent::gen::ent::migrate {
namespace {

// The words are those of the expected texts, so `kBool` reads "flag" and `kEnum` "enumeration". A
// value outside the enumeration gives "?", which none of those texts contains.
std::string TypeText(ColumnType type) {
  switch (type) {
    case ColumnType::kInt64:
      return "int64";
    case ColumnType::kInt32:
      return "int32";
    case ColumnType::kText:
      return "text";
    case ColumnType::kTime:
      return "time";
    case ColumnType::kUUID:
      return "UUID";
    case ColumnType::kJSON:
      return "JSON";
    case ColumnType::kBool:
      return "flag";
    case ColumnType::kEnum:
      return "enumeration";
  }
  return "?";
}

// One column in the notation of the data-model table: an auto-increment
// key is its bare name; then type, "null", "unique", enumeration values and
// default.
std::string ColumnText(const Column& c) {
  // Returns before the type is added, so the usual key reads just "id", while the text key of
  // `url_params` reads "id text unique".
  if (c.increment) return std::string(c.name);
  // The parts are added in a fixed order that the expected texts must follow. For `type` in
  // `services` the result grows from "type enumeration" by the three quoted values, then " null",
  // then the default "deployed" in quotes.
  std::string out = std::string(c.name) + " " + TypeText(c.type);
  if (!c.enum_values.empty()) {
    out += " of";
    for (std::string_view v : c.enum_values) out += " \"" + std::string(v) + "\"";
  }
  if (c.nullable) out += " null";
  if (c.unique) out += " unique";
  // Goes by the kind and not by the value, so a counter's zero still prints " default 0" and a
  // column without a default prints nothing.
  switch (c.default_value.kind) {
    case Default::Kind::kNone:
      break;
    case Default::Kind::kInt:
      out += " default " + std::to_string(c.default_value.int_value);
      break;
    // The quotes keep a text default apart from a number: "30s" is printed with them, 1000
    // without.
    case Default::Kind::kText:
      out += " default \"" + std::string(c.default_value.text_value) + "\"";
      break;
    case Default::Kind::kBool:
      out += c.default_value.bool_value ? " default true" : " default false";
      break;
  }
  return out;
}

std::string TableText(const Table& t) {
  std::string out;
  for (const Column& c : t.columns) {
    // An empty `out` marks the first column. This works because a rendered column starts with its
    // name and so is not empty.
    if (!out.empty()) out += "; ";
    out += ColumnText(c);
  }
  return out;
}

TEST(Tables, ColumnsInOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"gateways",
       "id; created_at time; updated_at time; gateway_has_composed_schema int64 null; "
       "organization_has_gateway int64 null; service_has_gateway int64 unique"},
      {"organizations",
       "id; name text null; size text null; owner_role text null; created_at time null; "
       "updated_at time null; deleted_at time null; reference text null"},
      {"secrets",
       "id; name text; secret text; created_at time; updated_at time null; "
       "organization_has_secret int64 null"},
      {"service_instance_errors",
       "id; created_at time; updated_at time null; message text; "
       "service_instance_has_service_instance_error int64 null"},
      {"service_instances",
       "id; instance_id UUID null unique; created_at time; updated_at time null; "
       "request_count_total int64 default 0; request_count_blocked int64 default 0; "
       "request_count_modified int64 default 0; request_count_error int64 default 0; "
       "request_count_skipped int64 default 0; applied_version int64 default 0; "
       "service_has_service_instance int64 null"},
      {"service_internal_settings",
       "id; created_at time; updated_at time; querydata_batch_max_time text default \"30s\"; "
       "querydata_batch_max_count int64 default 1000; "
       "service_has_service_internal_settings int64 null unique"},
      {"service_schemas",
       "id; source text null; schema_str text; hash text; version int32; created_at time null; "
       "updated_at time null; gateway_had_composed_schema int64 null; service_had_schema int64 null; "
       "service_has_applied_schema_files int64 null"},
      {"service_tokens",
       "id; token UUID unique; parent_token UUID null; created_at time null; updated_at time null; "
       "service_has_service_token int64 null"},
      {"services",
       "id; name text; label text default \"\"; version int64 default 0; config_version JSON null; "
       "url text null; subgraph_url text null; "
       "type enumeration of \"deployed\" \"demo\" \"hosted\" null default \"deployed\"; "
       "encryption_key text null; created_at time null; updated_at time null; "
       "gateway_has_sub_service int64 null; organization_has_service int64 null; "
       "service_has_schema int64 null; service_has_configuration_schema int64 null"},
      {"url_params",
       "id text unique; created_at time; updated_at time null; params JSON; "
       "organization_has_url_params int64 null"},
      {"user_tokens",
       "id; token UUID unique; created_at time null; updated_at time null; "
       "user_has_user_token int64 null"},
      {"user_verifies",
       "id; code text; user_email text; expires_at time; created_at time; updated_at time null; "
       "user_verify_for_user int64"},
      {"users",
       "id; fullname text; email text unique; password text null; profile text default \"user\"; "
       "roles JSON; email_verified flag default true; created_at time null; updated_at time null; "
       "organization_has_user int64 null"},
  };
  // Stops the test on a mismatch, because the loop below indexes `kTables` by the size of `want`
  // and would read past the end if there were fewer tables.
  ASSERT_EQ(kTables.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Comparing by position checks the order of the tables as well as their names.
    EXPECT_EQ(kTables[i].name, want[i].first);
    EXPECT_EQ(TableText(kTables[i]), want[i].second) << want[i].first;
    // Foreign keys refer to the `id` of a table, so the primary key position must lead to a column
    // of that name.
    const Column& key = kTables[i].columns[kTables[i].primary_key];
    EXPECT_EQ(key.name, "id") << want[i].first;
  }
}

TEST(Tables, UniqueIndexes) {
  // A vector keeps the order in which indexes are met: by table, then by place within the table.
  // The expected list has to follow it.
  std::vector<std::string> got;
  for (const Table& t : kTables) {
    for (const Index& index : t.indexes) {
      std::string text = std::string(index.name) + " on " + std::string(t.name) + " (";
      for (std::size_t i = 0; i < index.columns.size(); ++i) {
        if (i > 0) text += ", ";
        // Names are joined in index order, so the positions 2 and 1 in `user_verifies` give
        // "(user_email, code)"; swapping them would fail the comparison.
        text += t.columns[index.columns[i]].name;
      }
      // The closing bracket is added here together with the uniqueness mark, so an index that lost
      // its `unique` flag would no longer match.
      got.push_back(text + (index.unique ? ") unique" : ")"));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "secret_name_organization_has_secret on secrets (name, organization_has_secret) unique",
                     "service_name_label_organization_has_service on services (name, label, "
                     "organization_has_service) unique",
                     "userverify_user_email_code on user_verifies (user_email, code) unique",
                 }));
}

TEST(Tables, ForeignKeys) {
  // A set makes the comparison independent of the order of keys. It would also merge identical
  // lines, but each line starts with its symbol, and the `Invariants` test rejects repeated
  // symbols.
  std::set<std::string> got;
  for (const Table& t : kTables) {
    for (const ForeignKey& key : t.foreign_keys) {
      // Shows both ends of the key and its delete action. For the key on column 11 of `services`
      // this gives "services_gateways_has_sub_service services.gateway_has_sub_service -> gateways
      // SET NULL".
      got.insert(std::string(key.symbol) + " " + std::string(t.name) + "." +
                 std::string(t.columns[key.column].name) + " -> " + std::string(References(key).name) +
                 " " + std::string(ReferenceOptionText(key.on_delete)));
    }
  }
  const std::set<std::string> want = {
      "gateways_service_schemas_has_composed_schema gateways.gateway_has_composed_schema -> service_schemas SET NULL",
      "gateways_organizations_has_gateway gateways.organization_has_gateway -> organizations SET NULL",
      "gateways_services_has_gateway gateways.service_has_gateway -> services CASCADE",
      "secrets_organizations_has_secret secrets.organization_has_secret -> organizations SET NULL",
      "service_instance_errors_service_instances_has_service_instance_error "
      "service_instance_errors.service_instance_has_service_instance_error -> service_instances SET NULL",
      "service_instances_services_has_service_instance service_instances.service_has_service_instance -> "
      "services SET NULL",
      "service_internal_settings_services_has_service_internal_settings "
      "service_internal_settings.service_has_service_internal_settings -> services CASCADE",
      "service_schemas_gateways_had_composed_schema service_schemas.gateway_had_composed_schema -> gateways "
      "SET NULL",
      "service_schemas_services_had_schema service_schemas.service_had_schema -> services SET NULL",
      "service_schemas_services_has_applied_schema_files service_schemas.service_has_applied_schema_files -> "
      "services CASCADE",
      "service_tokens_services_has_service_token service_tokens.service_has_service_token -> services SET NULL",
      "services_gateways_has_sub_service services.gateway_has_sub_service -> gateways SET NULL",
      "services_organizations_has_service services.organization_has_service -> organizations SET NULL",
      "services_service_schemas_has_schema services.service_has_schema -> service_schemas SET NULL",
      "services_service_schemas_has_configuration_schema services.service_has_configuration_schema -> "
      "service_schemas SET NULL",
      "url_params_organizations_has_url_params url_params.organization_has_url_params -> organizations SET NULL",
      "user_tokens_users_has_user_token user_tokens.user_has_user_token -> users SET NULL",
      "user_verifies_users_for_user user_verifies.user_verify_for_user -> users NO ACTION",
      "users_organizations_has_user users.organization_has_user -> organizations SET NULL",
  };
  EXPECT_EQ(got, want);
}

// Checks that catch a slip in the data whatever the expected texts say.
TEST(Tables, Invariants) {
  // Table names and key symbols must be unique across the whole schema, so these sets outlive the
  // loop; column names get a new set for each table, since `id` recurs in all of them.
  std::set<std::string_view> table_names;
  std::set<std::string_view> symbols;
  for (const Table& t : kTables) {
    // The `second` member of the result is false when the name was already in the set.
    EXPECT_TRUE(table_names.insert(t.name).second) << t.name;
    // Compares addresses, so the lookup must return this very descriptor and not an equal copy.
    EXPECT_EQ(FindTable(t.name), &t);
    std::set<std::string_view> column_names;
    for (const Column& c : t.columns) {
      EXPECT_TRUE(column_names.insert(c.name).second) << t.name << "." << c.name;
      // Works in both directions: an enumeration needs values, and a column of another type must
      // not have them.
      EXPECT_EQ(c.type == ColumnType::kEnum, !c.enum_values.empty()) << t.name << "." << c.name;
    }
    for (const Index& index : t.indexes) {
      for (int column : index.columns) {
        // The sign is checked before the cast below, which would turn -1 into a huge unsigned
        // number.
        ASSERT_GE(column, 0);
        ASSERT_LT(static_cast<std::size_t>(column), t.columns.size());
      }
    }
    for (const ForeignKey& key : t.foreign_keys) {
      EXPECT_TRUE(symbols.insert(key.symbol).second) << key.symbol;
      // These two checks end the test on failure because the position is used as an index right
      // after them.
      ASSERT_GE(key.column, 0);
      ASSERT_LT(static_cast<std::size_t>(key.column), t.columns.size());
      const Column& column = t.columns[key.column];
      // Key columns share the 64-bit type of the ids they refer to.
      EXPECT_EQ(column.type, ColumnType::kInt64) << key.symbol;
      // A table's own counting key must not double as a reference to another row.
      EXPECT_FALSE(column.increment) << key.symbol;
      // The delete action writes null into the column, so the column must accept it. The reverse
      // is not required: `service_has_service_internal_settings` is nullable and yet cascades.
      if (key.on_delete == ReferenceOption::kSetNull) {
        EXPECT_TRUE(column.nullable) << key.symbol;
      }
      const Table& ref = References(key);
      // This rules out `url_params` as a target, because its `id` is text.
      EXPECT_EQ(ref.columns[ref.primary_key].type, ColumnType::kInt64) << key.symbol;
      // The extra character takes in the underscore after the table name. For `services` the first
      // nine characters must be "services_", so a symbol starting with "service_schemas" would
      // fail there.
      EXPECT_EQ(key.symbol.substr(0, t.name.size() + 1), std::string(t.name) + "_") << key.symbol;
    }
  }
  // A name that matches no table must give a null pointer, which callers have to check before use.
  EXPECT_EQ(FindTable("nope"), nullptr);
}

}  // namespace
}  // namespace quorb::ent::gen::ent::migrate
