// Table descriptors of the control plane's relational database.
//
// The control plane keeps its data model in thirteen tables: organisations
// own services, gateways, secrets, users and URL parameters; a service has
// instances, schemas, tokens and internal settings. The library carries the
// descriptors of those tables (columns, primary keys, unique indexes and
// foreign keys) as constant data; it opens no database and no request path
// reads them.
//
// Foreign keys form cycles (services → gateways → services), so a key names
// its referenced table by position in `kTables`, and `References` resolves it
// once every table exists. The descriptors are constant data, complete
// before any code runs (no static initialiser can fail) and never changed, so
// any thread may read them.
#ifndef QUORB_ENT_GEN_ENT_MIGRATE_SCHEMA_H_
#define QUORB_ENT_GEN_ENT_MIGRATE_SCHEMA_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorb::ent::gen::ent::migrate {

enum class ColumnType {
  kInt64,
  kInt32,
  kText,
  kTime,
  kUUID,
  kJSON,
  kBool,
  kEnum,  // a text restricted to `Column::enum_values`
};

// The value a column takes when an insert leaves it out.
struct Default {
  enum class Kind { kNone, kInt, kText, kBool };
  Kind kind = Kind::kNone;
  std::int64_t int_value = 0;
  std::string_view text_value;
  bool bool_value = false;
};

struct Column {
  std::string_view name;
  ColumnType type;
  bool nullable = false;
  bool unique = false;
  bool increment = false;  // auto-increment key
  Default default_value = {};
  std::span<const std::string_view> enum_values = {};
};

// What a referencing row becomes when the referenced row is deleted.
enum class ReferenceOption { kNoAction, kCascade, kSetNull };

struct Index {
  std::string_view name;
  bool unique;
  std::span<const int> columns;  // positions in the table's column list
};

struct ForeignKey {
  std::string_view symbol;
  int column;     // position of the referencing column in its table
  int ref_table;  // position of the referenced table in `kTables`; the key
                  // refers to that table's `id`
  ReferenceOption on_delete;
};

struct Table {
  std::string_view name;
  std::span<const Column> columns;
  int primary_key;  // position of the key column
  std::span<const Index> indexes;
  std::span<const ForeignKey> foreign_keys;
};

// The text the database knows an action by ("NO ACTION", "CASCADE",
// "SET NULL").
std::string_view ReferenceOptionText(ReferenceOption option);

// Every table, in name order.
extern const std::span<const Table> kTables;

// The table a foreign key refers to.
const Table& References(const ForeignKey& key);

// The table named `name`, or nullptr.
const Table* FindTable(std::string_view name);

}  // namespace quorb::ent::gen::ent::migrate

#endif  // QUORB_ENT_GEN_ENT_MIGRATE_SCHEMA_H_
