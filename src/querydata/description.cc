// The default reader's column description, built from the record's field
// list (archive/fields.h).
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_text.h"
#include "querydata/archive/fields.h"
#include "querydata/reader.h"

namespace quorb::querydata {

namespace {

// One entry of the description: its tag and, for groups, its fields.
struct Entry {
  std::string tag;
  std::vector<Entry> fields;
};

// Appends ", key=value" (no comma first) when `value` is not empty.
void Attr(std::string& tag, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!tag.empty()) tag += ", ";
  tag.append(key).append("=").append(value);
}

Entry Column(std::string_view name, std::string_view type, std::string_view converted = {},
             std::string_view repetition = {}) {
  Entry e;
  Attr(e.tag, "name", name);
  Attr(e.tag, "type", type);
  Attr(e.tag, "convertedtype", converted);
  Attr(e.tag, "repetitiontype", repetition);
  return e;
}

// Takes the entry by value, so a Column() result can be wrapped in place and groups nest as one
// expression.
Entry Group(Entry e, std::vector<Entry> fields) {
  e.fields = std::move(fields);
  return e;
}

Entry MapKey() { return Column("key", "BYTE_ARRAY", "UTF8", "REQUIRED"); }

// The nested entries below a field's top entry, by the field's kind.
std::vector<Entry> Below(std::string_view kind) {
  // The element's text type goes under a key of its own, valueconvertedtype, which Column() does
  // not write; it is therefore added afterwards and ends the tag.
  if (kind == "TextList") {
    Entry element = Column("element", "BYTE_ARRAY");
    Attr(element.tag, "valueconvertedtype", "UTF8");
    return {element};
  }
  if (kind == "MapI32") return {MapKey(), Column("value", "INT32", {}, "REQUIRED")};
  if (kind == "MapI64") return {MapKey(), Column("value", "INT64", {}, "REQUIRED")};
  if (kind == "Errors") {
    return {Group(Column("element", "MAP"),
                  {MapKey(), Group(Column("value", "LIST"), {Column("element", "BYTE_ARRAY", "UTF8")})})};
  }
  if (kind == "Reasons") return {MapKey(), Group(Column("value", "LIST"), {Column("element", "INT32")})};
  if (kind == "Steps") return {Group(Column("element", "MAP"), {MapKey(), Column("value", "INT64")})};
  // Scalar kinds have nothing below them, which makes Print write them on one line.
  return {};
}

// Kinds not named here count as maps. A new scalar kind must be added, or it would be described as
// a MAP without fields.
std::string_view TypeOf(std::string_view kind) {
  if (kind == "I64") return "INT64";
  if (kind == "I32") return "INT32";
  if (kind == "F64") return "DOUBLE";
  if (kind == "Bool") return "BOOLEAN";
  if (kind == "Text") return "BYTE_ARRAY";
  if (kind == "TextList" || kind == "Errors" || kind == "Steps") return "LIST";
  return "MAP";
}

// The order of the Attr calls is the order in the text. NONE and other unlisted words become empty
// values, which Attr drops: ID, "id", I64, INT_64 gives "name=id, inname=ID, type=INT64,
// convertedtype=INT_64".
Entry Field(std::string_view name, std::string_view column, std::string_view kind, std::string_view converted,
            std::string_view encoding, std::string_view repetition) {
  Entry e;
  Attr(e.tag, "name", column);
  Attr(e.tag, "inname", name);
  Attr(e.tag, "type", TypeOf(kind));
  Attr(e.tag, "convertedtype", converted == "NONE" ? "" : converted);
  Attr(e.tag, "encoding", encoding == "DICT" ? "PLAIN_DICTIONARY" : "");
  Attr(e.tag, "repetitiontype", repetition == "REQUIRED" ? "REQUIRED" : "");
  e.fields = Below(kind);
  return e;
}

// Groups open over lines, two blanks of indent per level; entries without
// fields take one line.
void Print(std::string& out, const Entry& e, int depth) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (e.fields.empty()) {
    out += indent + "{\"Tag\": ";
    libs::base::AppendJsonString(out, e.tag);
    out += "}";
    return;
  }
  out += indent + "{\n" + indent + "  \"Tag\": ";
  libs::base::AppendJsonString(out, e.tag);
  out += ",\n" + indent + "  \"Fields\": [\n";
  for (size_t i = 0; i < e.fields.size(); ++i) {
    if (i > 0) out += ",\n";
    // Two levels deeper, one for the "Fields" array and one for its entries: the root's fields are
    // indented by four blanks.
    Print(out, e.fields[i], depth + 2);
  }
  out += "\n" + indent + "  ]\n" + indent + "}";
}

}  // namespace

// Built once, on the first call, and never freed, so the returned reference stays valid even while
// other statics are destroyed at exit.
const std::string& ParquetJsonSchema() {
  static const std::string* text = [] {
    // The root has no type, so its tag goes straight from the name to the repetition.
    Entry root = Column(kDescriptionRoot, {}, {}, "REQUIRED");
#define QUORB_DESCRIBE_FIELD(Name, column, Kind, Converted, Encoding, Repetition) \
  root.fields.push_back(Field(#Name, column, #Kind, #Converted, #Encoding, #Repetition));
    // The list calls the macro once per field, in record order, which makes that the order of the
    // entries. The column is passed as it is, already a string; the other arguments are turned
    // into text.
    QUORB_QUERYDATA_FIELDS_44(QUORB_DESCRIBE_FIELD)
#undef QUORB_DESCRIBE_FIELD
    auto* out = new std::string;
    Print(*out, root, 0);
    return out;
  }();
  return *text;
}

}  // namespace quorb::querydata
