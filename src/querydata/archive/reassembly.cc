/*
 * Supplies the untemplated steps of the reassembly: testing a file column against its leaf,
 * scaling timestamps, and translating levels. The level table and the position counters work as a
 * pair: `Walk` maps each entry's definition level through the table, then passes the result to
 * `CalculateKey`, whose counters locate map keys and lists.
 */
#include "querydata/archive/reassembly.h"

namespace quorb::querydata::archive {

std::string_view TypeName(pq::Type t) {
  switch (t) {
    case pq::Type::kBoolean: return "BOOLEAN";
    case pq::Type::kInt32: return "INT32";
    case pq::Type::kInt64: return "INT64";
    case pq::Type::kInt96: return "INT96";
    case pq::Type::kFloat: return "FLOAT";
    case pq::Type::kDouble: return "DOUBLE";
    case pq::Type::kByteArray: return "BYTE_ARRAY";
    case pq::Type::kFixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
  }
  return "unknown";
}

Error CheckLeaf(const pq::ColumnDescriptor& column, std::string_view path, pq::Type type, int k) {
  if (column.dotted != path) {
    return pkgerrors::Errorf("query data: file column {} where {} belongs", column.dotted, path);
  }
  if (column.type != type) {
    return pkgerrors::Errorf("query data: column {}: {} in the file, {} expected", path, TypeName(column.type),
                             TypeName(type));
  }
  if (column.max_rep != k) {
    return pkgerrors::Errorf("query data: column {}: {} repeated levels in the file, {} expected", path,
                             column.max_rep, k);
  }
  return Error();
}

Expected<int64_t> MillisDivisor(const pq::ColumnDescriptor& column) {
  const pq::LogicalType& l = column.node->logical;
  if (l.kind == pq::LogicalType::Kind::kNone) return 1;
  if (l.kind == pq::LogicalType::Kind::kTimestamp) {
    switch (l.unit) {
      case pq::TimeUnit::kMillis: return 1;
      case pq::TimeUnit::kMicros: return 1000;
      case pq::TimeUnit::kNanos: return 1000000;
    }
  }
  const std::string_view what = l.kind == pq::LogicalType::Kind::kOther    ? l.other
                                : l.kind == pq::LogicalType::Kind::kString ? "UTF8"
                                                                           : "another annotation";
  return tl::unexpected(
      pkgerrors::Errorf("query data: column {}: {} in the file, a timestamp expected", column.dotted, what));
}

void ToMillis(std::vector<int64_t>& values, int64_t divisor) {
  if (divisor == 1) return;
  for (int64_t& v : values) {
    const int64_t q = v / divisor;
    // Division truncates toward zero, so a negative remainder needs one step down: -1500 by 1000
    // gives -1, remainder -500, hence -2.
    v = v % divisor < 0 ? q - 1 : q;
  }
}

// An optional list with optional elements (k = 1) gives nodes {false, true, false} and the table
// {0, 0, -1, 1}: null list, empty list, null element, value.
LevelTable MakeLevelTable(const pq::Schema& schema, const pq::ColumnDescriptor& column, int k) {
  // The optional and repeated nodes on the column's path, in order: true
  // for repeated.
  std::vector<bool> nodes;
  const pq::Node* node = &schema.Root();
  for (const std::string& name : column.path) {
    for (const pq::Node& child : node->children) {
      if (child.name == name) {
        node = &child;
        break;
      }
    }
    // Required nodes add no definition level, so they get no table slot.
    if (node->repetition != pq::Repetition::kRequired) nodes.push_back(node->repetition == pq::Repetition::kRepeated);
  }
  LevelTable table(nodes.size() + 1);
  int repeated = 0;
  for (size_t fd = 0; fd < nodes.size(); ++fd) {
    // Level fd: defined down to the fd-th such node, the next one is not.
    if (nodes[fd]) {
      table[fd] = static_cast<int16_t>(repeated);  // an empty list or map
      ++repeated;
    } else {
      table[fd] = repeated == 0 && k > 0 ? int16_t{0} : int16_t{-1};  // null list or map: empty; else null
    }
  }
  // The deepest file level maps to k, which `Walk` takes as the sign that a value is present.
  table[nodes.size()] = static_cast<int16_t>(k);
  return table;
}

// Inner counters run on through the whole record instead of restarting per list, matching the
// record-wide key positions in `KeyLists`. Entries (d, r) of (2, 0), (2, 2), (2, 1) give {0, 0,
// -1}, {0, 1, -1}, {1, 2, -1}.
void CalculateKey(std::array<int32_t, 3>& counters, int d, int r) {
  if (d < 1) return;
  if (r == 0) {
    for (int32_t& c : counters) --c;
  }
  ++counters[static_cast<size_t>(d - 1)];
  for (int l = d - 2; l >= 0; --l) {
    int32_t& c = counters[static_cast<size_t>(l)];
    if (c == -1) {
      c = 0;
    } else if (r <= l + 1) {
      ++c;
    }
  }
}

}  // namespace quorb::querydata::archive
