// Parquet schemas: a tree of group and primitive nodes, the leaf columns
// with their maximum definition and repetition levels, and the schema's
// text form.
//
// Enum values are the file format's own numbers and are written into files:
// DO NOT CHANGE THEM.
//
// A `Schema` is immutable once made and may be shared by any threads.
#ifndef QUORB_LIBS_PARQUET_SCHEMA_H_
#define QUORB_LIBS_PARQUET_SCHEMA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::parquet {

enum class Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

enum class Type : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};

// The converted types this writer uses (the format defines more).
enum class ConvertedType : int32_t {
  kNone = -1,
  kUtf8 = 0,
  kMap = 1,
  kMapKeyValue = 2,
  kList = 3,
  kTimestampMillis = 9,
  kTimestampMicros = 10,
  kInt32 = 17,
  kInt64 = 18,
};

// The unit of a timestamp: the field ids of the format's TimeUnit union.
enum class TimeUnit : int32_t { kMillis = 1, kMicros = 2, kNanos = 3 };

// The logical-type annotation of a node (the kinds this writer uses, and
// what the reader finds in other writers' files).
struct LogicalType {
  enum class Kind { kNone, kString, kMap, kList, kInt, kTimestamp, kOther };
  Kind kind = Kind::kNone;
  int bit_width = 0;       // kInt
  bool is_signed = false;  // kInt
  TimeUnit unit = TimeUnit::kMillis;  // kTimestamp
  // kTimestamp: the stored instant is UTC. The two remaining flags only
  // appear in the schema text: the annotation came from a converted type,
  // and the converted type is forced into the footer.
  bool adjusted_to_utc = false;
  bool from_converted_type = false;
  bool force_set_converted_type = false;
  // kOther, found by the reader only: an annotation that changes what a
  // number means and that this library does not model ("TIME", "DATE",
  // "DECIMAL"). The writer writes no annotation for it.
  std::string_view other = {};

  static LogicalType None() { return {}; }
  static LogicalType String() { return {Kind::kString}; }
  static LogicalType Map() { return {Kind::kMap}; }
  static LogicalType List() { return {Kind::kList}; }
  static LogicalType Int(int bits, bool is_signed) { return {Kind::kInt, bits, is_signed}; }
  static LogicalType TimestampMillis(bool utc, bool from_converted, bool force_converted) {
    return {Kind::kTimestamp, 0, false, TimeUnit::kMillis, utc, from_converted, force_converted};
  }
  static LogicalType Timestamp(TimeUnit unit, bool utc) { return {Kind::kTimestamp, 0, false, unit, utc}; }
  static LogicalType Other(std::string_view name) {
    LogicalType l{Kind::kOther};
    l.other = name;
    return l;
  }
  // The converted type that goes with this annotation.
  ConvertedType Converted() const;
};

struct Node {
  std::string name;
  Repetition repetition = Repetition::kRequired;
  bool is_group = false;
  Type type = Type::kByteArray;  // primitives only
  LogicalType logical;
  int32_t field_id = -1;         // -1: none
  std::vector<Node> children;    // groups only

  static Node Group(std::string name, Repetition rep, LogicalType logical, std::vector<Node> children) {
    Node n;
    n.name = std::move(name);
    n.repetition = rep;
    n.is_group = true;
    n.logical = logical;
    n.children = std::move(children);
    return n;
  }
  static Node Primitive(std::string name, Repetition rep, Type type, LogicalType logical = {}) {
    Node n;
    n.name = std::move(name);
    n.repetition = rep;
    n.type = type;
    n.logical = logical;
    return n;
  }
};

// One leaf column.
struct ColumnDescriptor {
  std::vector<std::string> path;  // names from below the root to the leaf
  std::string dotted;             // path joined by "."
  Type type = Type::kByteArray;
  int16_t max_def = 0;
  int16_t max_rep = 0;
  const Node* node = nullptr;     // points into the owning Schema
};

class Schema {
 public:
  // Checks and indexes a tree whose root is a group. Fails when a name is
  // empty, a group has no children, a primitive has children, names repeat
  // among siblings, the tree is nested deeper than 100 levels, or a level
  // would exceed the format's 16-bit limit.
  static Expected<Schema> Make(Node root);

  Schema(const Schema& other) : root_(other.root_) { Index(); }
  Schema& operator=(const Schema& other) {
    root_ = other.root_;
    Index();
    return *this;
  }
  Schema(Schema&&) = default;
  Schema& operator=(Schema&&) = default;

  const Node& Root() const { return root_; }
  const std::vector<ColumnDescriptor>& Columns() const { return columns_; }

 private:
  explicit Schema(Node root) : root_(std::move(root)) {}
  void Index();

  Node root_;
  std::vector<ColumnDescriptor> columns_;
};

// The schema's text: one line per node in pre-order, each ended by a line
// feed and indented by one blank per level below the root.
//   group:     "<rep> group field_id=<id> <name>[ (<annotation>)] {", its
//              children, then "}" at the group's indentation;
//   primitive: "<rep> <type> field_id=<id> <name>[ (<annotation>)];".
// Repetition and type in lower case ("required", "byte_array", ...); a node
// without field id prints -1. Annotations: "String", "Map", "List",
// "Int(bitWidth=64, isSigned=true)", "Timestamp(isAdjustedToUTC=true,
// timeUnit=milliseconds, is_from_converted_type=true,
// force_set_converted_type=false)" (microseconds, nanoseconds), and the
// name of another annotation ("TIME").
std::string PrintSchema(const Node& root);

}  // namespace quorb::libs::parquet

#endif  // QUORB_LIBS_PARQUET_SCHEMA_H_
