/*
 * Validates a schema tree, derives its leaf columns and renders it as text. Schema::Make runs
 * Check over the whole tree first and only then lets Index call Collect, which relies on the
 * checked limits when it narrows levels to 16 bits. Check, Collect and Print are separate
 * recursive walks in child order; the first two add up levels on the way down.
 */
#include "libs/parquet/schema.h"

#include <fmt/format.h>

#include <set>

namespace quorb::libs::parquet {
namespace {

constexpr int kMaxDepth = 100;

// `def` and `rep` are the levels reached at `n`, its own repetition included. The first problem
// found in pre-order ends the walk. The depth test comes before any recursion, which bounds the
// stack here and in the later walks over an accepted tree.
Error Check(const Node& n, int depth, int def, int rep) {
  if (depth > kMaxDepth) return pkgerrors::New("schema nested deeper than 100 levels");
  if (n.name.empty()) return pkgerrors::New("schema node without a name");
  if (def > INT16_MAX || rep > INT16_MAX) return pkgerrors::Errorf("node {}: too many levels", n.name);
  if (!n.is_group) {
    if (!n.children.empty()) return pkgerrors::Errorf("primitive node {} has children", n.name);
    return Error();
  }
  if (n.children.empty()) return pkgerrors::Errorf("group node {} has no children", n.name);
  std::set<std::string_view> names;
  for (const Node& c : n.children) {
    // Names are compared within one group only, so "a.x" and "b.x" can both exist. The views in
    // the set point into the children, which do not change during the loop.
    if (!names.insert(c.name).second) return pkgerrors::Errorf("group node {} repeats the name {}", n.name, c.name);
    const int d = def + (c.repetition != Repetition::kRequired ? 1 : 0);
    const int r = rep + (c.repetition == Repetition::kRepeated ? 1 : 0);
    if (Error err = Check(c, depth + 1, d, r)) return err;
  }
  return Error();
}

// `path` is shared by the whole walk: each child pushes its name and pops it again, so the caller
// gets it back unchanged. The walk starts with the children of `n`, so the root's name and
// repetition do not count.
void Collect(const Node& n, std::vector<std::string>& path, int16_t def, int16_t rep,
             std::vector<ColumnDescriptor>& out) {
  for (const Node& c : n.children) {
    path.push_back(c.name);
    // Optional and repeated nodes each add a definition level, and only repeated ones add a
    // repetition level: a repeated leaf in an optional group gets 2 and 1.
    const auto d = static_cast<int16_t>(def + (c.repetition != Repetition::kRequired ? 1 : 0));
    const auto r = static_cast<int16_t>(rep + (c.repetition == Repetition::kRepeated ? 1 : 0));
    if (c.is_group) {
      Collect(c, path, d, r, out);
    } else {
      ColumnDescriptor col;
      col.path = path;
      for (size_t i = 0; i < path.size(); ++i) col.dotted += (i ? "." : "") + path[i];
      col.type = c.type;
      col.max_def = d;
      col.max_rep = r;
      // Points at an element of a children vector. Moving the tree keeps that element in place,
      // but copying it does not, so a copied Schema has to be indexed again.
      col.node = &c;
      out.push_back(std::move(col));
    }
    path.pop_back();
  }
}

std::string_view RepetitionText(Repetition r) {
  switch (r) {
    case Repetition::kRequired: return "required";
    case Repetition::kOptional: return "optional";
    case Repetition::kRepeated: return "repeated";
  }
  return "required";
}

std::string_view TypeText(Type t) {
  switch (t) {
    case Type::kBoolean: return "boolean";
    case Type::kInt32: return "int32";
    case Type::kInt64: return "int64";
    case Type::kInt96: return "int96";
    case Type::kFloat: return "float";
    case Type::kDouble: return "double";
    case Type::kByteArray: return "byte_array";
    case Type::kFixedLenByteArray: return "fixed_len_byte_array";
  }
  return "byte_array";
}

std::string_view UnitText(TimeUnit u) {
  switch (u) {
    case TimeUnit::kMillis: return "milliseconds";
    case TimeUnit::kMicros: return "microseconds";
    case TimeUnit::kNanos: return "nanoseconds";
  }
  return "milliseconds";
}

// The leading blank is part of the result, so a node without an annotation prints no extra one.
std::string Annotation(const LogicalType& l) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  switch (l.kind) {
    case LogicalType::Kind::kNone: return "";
    case LogicalType::Kind::kString: return " (String)";
    case LogicalType::Kind::kMap: return " (Map)";
    case LogicalType::Kind::kList: return " (List)";
    case LogicalType::Kind::kInt: return fmt::format(" (Int(bitWidth={}, isSigned={}))", l.bit_width, b(l.is_signed));
    case LogicalType::Kind::kTimestamp:
      return fmt::format(
          " (Timestamp(isAdjustedToUTC={}, timeUnit={}, is_from_converted_type={}, "
          "force_set_converted_type={}))",
          b(l.adjusted_to_utc), UnitText(l.unit), b(l.from_converted_type), b(l.force_set_converted_type));
    case LogicalType::Kind::kOther: return fmt::format(" ({})", l.other);
  }
  return "";
}

void Print(const Node& n, int indent, std::string& out) {
  out.append(static_cast<size_t>(indent), ' ');
  if (n.is_group) {
    out += fmt::format("{} group field_id={} {}{} {{\n", RepetitionText(n.repetition), n.field_id, n.name,
                       Annotation(n.logical));
    for (const Node& c : n.children) Print(c, indent + 1, out);
    out.append(static_cast<size_t>(indent), ' ');
    out += "}\n";
  } else {
    out += fmt::format("{} {} field_id={} {}{};\n", RepetitionText(n.repetition), TypeText(n.type), n.field_id,
                       n.name, Annotation(n.logical));
  }
}

}  // namespace

// Only signed integers of 32 or 64 bits map to a converted type here: Int(16, true) gives kNone,
// and the footer then leaves the field out.
ConvertedType LogicalType::Converted() const {
  switch (kind) {
    case Kind::kNone: return ConvertedType::kNone;
    case Kind::kString: return ConvertedType::kUtf8;
    case Kind::kMap: return ConvertedType::kMap;
    case Kind::kList: return ConvertedType::kList;
    case Kind::kInt:
      if (is_signed && bit_width == 32) return ConvertedType::kInt32;
      if (is_signed && bit_width == 64) return ConvertedType::kInt64;
      return ConvertedType::kNone;
    case Kind::kTimestamp:
      if (unit == TimeUnit::kMillis) return ConvertedType::kTimestampMillis;
      if (unit == TimeUnit::kMicros) return ConvertedType::kTimestampMicros;
      return ConvertedType::kNone;  // nanoseconds have no converted type
    case Kind::kOther: return ConvertedType::kNone;
  }
  return ConvertedType::kNone;
}

Expected<Schema> Schema::Make(Node root) {
  // Check accepts a lone primitive, so the root's kind has to be tested here.
  if (!root.is_group) return Unexpected(pkgerrors::New("schema root must be a group"));
  if (Error err = Check(root, 0, 0, 0)) return Unexpected(std::move(err));
  Schema s(std::move(root));
  s.Index();
  return s;
}

void Schema::Index() {
  // Copy assignment arrives here with columns that describe the replaced tree.
  columns_.clear();
  std::vector<std::string> path;
  Collect(root_, path, 0, 0, columns_);
}

std::string PrintSchema(const Node& root) {
  std::string out;
  Print(root, 0, out);
  return out;
}

}  // namespace quorb::libs::parquet
