/*
 * Builds the text of a GraphQL subscription from type descriptions and values, and separately
 * turns variables into JSON. `ConstructSubscription` joins three parts: the selection set that
 * `WriteQuery` writes by walking the record's type, the options gathered by `ConstructOptions`,
 * and the variable declarations from `QueryArguments`. The walk follows types more than values, so
 * it works on records whose references and lists are empty; the safe accessors hand out a shared
 * empty value wherever one is missing. `VariablesJson` is a walk of its own, over values, with a
 * bound on depth. Failures in the selection walk are wrapped at each level, so the final text
 * traces the path to the offending type.
 */
#include "gattrel/subscription/construct.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorb::gattrel::subscription {
namespace {

using libs::pkgerrors::Errorf;
using libs::pkgerrors::Errorw;

// Never destroyed: the client's threads still build operations while the
// host exits.
const Value& kNoValue = *new Value();

// How a type shows in a failure text; a missing type shows as "<nil>".
std::string_view TypeText(const Type* type) { return type ? std::string_view(type->text) : "<nil>"; }

// The value an element stands for: an interface element stands for its
// dynamic value.
const Value& Dynamic(const Value& v) {
  // One level is unwrapped. An interface that holds nothing gives the shared empty value, so
  // callers must test `Valid()` before reading the type's kind.
  if (v.Valid() && v.type->kind == Kind::kInterface) return ElemSafe(v);
  return v;
}

// The spellings are matched exactly; any other text, such as "yes" or "tRUE", counts as false and
// is not an error.
bool TruthText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Writes a list of pairs as a selection set: the first element is the field's text, copied as it
// stands, and the second gives the selection beneath it. One pair of "user(id: 1)" and a record
// with the field Name gives "{user(id: 1){name}}". A missing or empty list gives "{}".
Error WritePairs(std::string& out, const Type* list, const Value& value) {
  const Type* pair = list->elem;
  if (pair->length != 2) {
    return Errorf("only arrays of len 2 are supported, got {}", TypeText(pair));
  }
  out += '{';
  if (value.Valid()) {
    for (const Value& p : value.items) {
      const Value& first = Dynamic(IndexSafe(p, 0));
      const Value& second = Dynamic(IndexSafe(p, 1));
      // A pair with too few items lands here too, since `IndexSafe` then yields an empty value
      // instead of reading past the end.
      if (!first.Valid() || first.type->kind != Kind::kString) {
        const Type* second_type = second.type;
        return Errorf("expected pair (string, {}), got ({}, {})", TypeText(second_type), TypeText(first.type),
                      TypeText(second_type));
      }
      out += first.text;
      // The dynamic type is passed because `WriteQuery` writes nothing for an interface type. A
      // second element without a type leaves the name standing alone.
      if (Error err = WriteQuery(out, second.type, second, false)) {
        return Errorw(err, "failed to write query for pair[1] `{}`: {}", TypeText(second.type), err);
      }
    }
  }
  out += '}';
  return Error();
}

// Writes the fields of a record in declaration order. With `inline_fields` the braces are left
// out, so the fields join the set of the enclosing record: a field UserName followed by an
// embedded record with the field ID gives "{userName,id}".
Error WriteRecord(std::string& out, const Type* type, const Value& value, bool inline_fields) {
  // A type that reads its own JSON is a leaf to the query: the field name already written stands
  // without a selection, not even empty braces.
  if (type->reads_json) return Error();
  if (!inline_fields) out += '{';
  bool first = true;
  for (std::size_t i = 0; i < type->fields.size(); ++i) {
    const Field& f = type->fields[i];
    // Skipped before the comma is handled, so an excluded field leaves no separator behind.
    if (f.graphql && *f.graphql == "-") continue;
    if (!first) out += ',';
    first = false;
    // An embedded field with its own graphql text is treated as a named field and gets braces of
    // its own.
    const bool field_inline = f.embedded && !f.graphql;
    if (!field_inline) out += f.graphql ? *f.graphql : LowerCamelCase(f.name);
    // Tested after the name is written: a field marked scalar keeps its name but gets no
    // selection, even when its type is a record.
    if (f.scalar && TruthText(*f.scalar)) continue;
    if (Error err = WriteQuery(out, f.type, FieldSafe(value, i), field_inline)) {
      return Errorw(err, "failed to write query for struct field `{}`: {}", f.name, err);
    }
  }
  if (!inline_fields) out += '}';
  return Error();
}

// Initialisms kept as one word by LowerCamelCase.
constexpr std::array<std::string_view, 38> kInitialisms = {
    "ACL",  "API",  "ASCII", "CPU",  "CSS", "DNS",  "EOF", "GUID", "HTML", "HTTP",
    "HTTPS", "ID",  "IP",    "JSON", "LHS", "QPS",  "RAM", "RHS",  "RPC",  "SLA",
    "SMTP", "SQL",  "SSH",   "TCP",  "TLS", "TTL",  "UDP", "UI",   "UID",  "UUID",
    "URI",  "URL",  "VM",   "XML", "XMPP", "XSRF", "XSS", "GQL",
};

bool IsInitialism(std::string_view s) {
  for (std::string_view i : kInitialisms) {
    if (i == s) return true;
  }
  return false;
}

// Tries each cut that leaves both halves non-empty: "XMLHTTP" splits into XML and HTTP and so
// stays one word.
bool IsInitialismPair(std::string_view s) {
  for (std::size_t cut = 1; cut < s.size(); ++cut) {
    if (IsInitialism(s.substr(0, cut)) && IsInitialism(s.substr(cut))) return true;
  }
  return false;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Splits a mixed-caps identifier into words: "UserName" → User, Name;
// "HTTPServer" → HTTP, Server; "UserID" → User, ID. A run of capitals that
// is neither an initialism nor two of them gives one word per capital.
std::vector<std::string_view> SplitWords(std::string_view s) {
  // The words are views into `s`, so they are valid only while the caller's text lives.
  std::vector<std::string_view> words;
  const std::size_t n = s.size();
  auto rest_of_word = [&](std::size_t k) {
    while (k < n && !IsUpper(s[k])) ++k;
    return k;
  };
  std::size_t i = 0;
  while (i < n) {
    // A lone capital or a non-capital starts a word that runs to the next capital, digits and
    // underscores included. The test for the end comes first to keep `s[i + 1]` in range.
    if (!IsUpper(s[i]) || i + 1 == n || !IsUpper(s[i + 1])) {
      std::size_t end = rest_of_word(i + 1);
      words.push_back(s.substr(i, end - i));
      i = end;
      continue;
    }
    // The run has at least two capitals here, so stepping back by one never empties it and the
    // loop always advances. For "HTTPServer", `j` stops at the "e" (5) and steps back to 4,
    // leaving HTTP as the run.
    std::size_t j = i;
    while (j < n && IsUpper(s[j])) ++j;
    // The last capital of a run that a lower-case letter follows begins the
    // next word.
    if (j < n && IsLower(s[j])) --j;
    std::string_view run = s.substr(i, j - i);
    if (IsInitialism(run) || IsInitialismPair(run)) {
      words.push_back(run);
    } else {
      // "ABTest" ends up as A, B, Test, which `LowerCamelCase` turns into "aBTest".
      for (std::size_t k = 0; k < run.size(); ++k) words.push_back(run.substr(k, 1));
    }
    i = j;
  }
  return words;
}

using libs::base::JsonValue;

// Bounds the recursion of `ValueJson` and `RecordJson`. A reference, interface or list item adds
// one level; a value inside a record adds two, since both functions count.
constexpr int kMaxVariableDepth = 256;

bool IsSigned(Kind k) {
  return k == Kind::kInt || k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
}
bool IsUnsigned(Kind k) {
  return k == Kind::kUint || k == Kind::kUint8 || k == Kind::kUint16 || k == Kind::kUint32 || k == Kind::kUint64;
}

Error InvalidScalar(const Type* type, const std::string& text) {
  return Errorf("invalid {} value \"{}\"", TypeText(type), text);
}

// Empty text stands for zero. Otherwise the entire text must be the number: "12x", "+5", a leading
// space and an out-of-range value are refused, as is "-1" for an unsigned type.
template <class T>
Expected<T> ReadNumber(const Type* type, const std::string& text) {
  T out{};
  if (text.empty()) return out;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return Unexpected(InvalidScalar(type, text));
  return out;
}

// Declared ahead because `ValueJson` and `RecordJson` call each other.
Error RecordJson(const Type* type, const Value& value, JsonValue::Object& out, int depth);

Expected<JsonValue> ValueJson(const Value& value, int depth) {
  // Comes first because a missing value has no type that the lines below could read.
  if (!value.Valid()) return JsonValue();
  const Type* type = value.type;
  if (depth > kMaxVariableDepth) return Unexpected(Errorf("type {} is not supported as a variable value", type->text));
  const Kind k = type->kind;
  if (k == Kind::kString) return JsonValue(value.text);
  if (k == Kind::kBool) {
    if (value.text.empty() || value.text == "false") return JsonValue(false);
    if (value.text == "true") return JsonValue(true);
    return Unexpected(InvalidScalar(type, value.text));
  }
  if (IsSigned(k)) {
    auto n = ReadNumber<int64_t>(type, value.text);
    if (!n) return Unexpected(n.error());
    return JsonValue(*n);
  }
  if (IsUnsigned(k)) {
    auto n = ReadNumber<uint64_t>(type, value.text);
    if (!n) return Unexpected(n.error());
    // Values above the int64 range go out as doubles and may be rounded: 18446744073709551615
    // becomes 2 to the power 64.
    if (*n > static_cast<uint64_t>(INT64_MAX)) return JsonValue(static_cast<double>(*n));
    return JsonValue(static_cast<int64_t>(*n));
  }
  if (k == Kind::kFloat32 || k == Kind::kFloat64) {
    if (value.text.empty()) return JsonValue(0.0);
    char* end = nullptr;
    double d = std::strtod(value.text.c_str(), &end);
    // The first test refuses trailing text; the second refuses "inf", "nan" and overflow such as
    // "1e999", which JSON numbers cannot express.
    if (end != value.text.c_str() + value.text.size() || !std::isfinite(d)) {
      return Unexpected(InvalidScalar(type, value.text));
    }
    return JsonValue(d);
  }
  // References and interfaces leave no trace in the JSON; an empty one gives the same result as a
  // missing value.
  if (k == Kind::kReference || k == Kind::kInterface) return ValueJson(ElemSafe(value), depth + 1);
  if (k == Kind::kList || k == Kind::kArray) {
    JsonValue::Array arr;
    arr.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto j = ValueJson(item, depth + 1);
      if (!j) return j;
      arr.push_back(std::move(*j));
    }
    return JsonValue(std::move(arr));
  }
  if (k == Kind::kRecord) {
    JsonValue::Object obj;
    if (Error err = RecordJson(type, value, obj, depth + 1)) return Unexpected(err);
    return JsonValue(std::move(obj));
  }
  return Unexpected(Errorf("type {} is not supported as a variable value", type->text));
}

// Adds the fields to `out` under their declared names, not the camel-case ones that `WriteRecord`
// uses.
Error RecordJson(const Type* type, const Value& value, JsonValue::Object& out, int depth) {
  for (std::size_t i = 0; i < type->fields.size(); ++i) {
    const Field& f = type->fields[i];
    if (f.graphql && *f.graphql == "-") continue;
    const Value& fv = FieldSafe(value, i);
    // The fields of an embedded record go straight into the same object. If `fv` is missing they
    // are still listed from the type, each as a missing value.
    if (f.embedded && f.type && f.type->kind == Kind::kRecord) {
      // This recursion bypasses `ValueJson`, so it needs its own depth test.
      if (depth > kMaxVariableDepth) return Errorf("type {} is not supported as a variable value", type->text);
      if (Error err = RecordJson(f.type, fv, out, depth + 1)) return err;
      continue;
    }
    auto j = ValueJson(fv, depth + 1);
    if (!j) return j.error();
    // On equal names the later field wins: an embedded ID of "1" followed by an own ID of "2"
    // leaves "2".
    out.insert_or_assign(f.name, std::move(*j));
  }
  return Error();
}

}  // namespace

// The first value that cannot be converted ends the whole conversion; no partial object is
// returned.
Expected<JsonValue> VariablesJson(const Variables& variables) {
  JsonValue::Object obj;
  for (const auto& [name, value] : variables) {
    auto j = ValueJson(value, 0);
    if (!j) return j;
    obj.emplace(name, std::move(*j));
  }
  return JsonValue(std::move(obj));
}

// Returns a reference into `value` or to the shared empty value, never a copy, so calls can be
// chained without checks but the result must not outlive `value`.
const Value& IndexSafe(const Value& value, std::size_t index) {
  if (!value.Valid() || index >= value.items.size()) return kNoValue;
  return value.items[index];
}

// References and interfaces keep their target as item 0.
const Value& ElemSafe(const Value& value) { return IndexSafe(value, 0); }

// A record's items are matched to its type's fields by position, so both must be in the same
// order.
const Value& FieldSafe(const Value& value, std::size_t field) { return IndexSafe(value, field); }

// Lowers the first word entirely and capitalizes just the first letter of the others: "UserID"
// gives "userId", "HTTPServer" gives "httpServer".
std::string LowerCamelCase(std::string_view name) {
  std::string out;
  bool first = true;
  for (std::string_view word : SplitWords(name)) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = word[k];
      bool upper = !first && k == 0;
      // The cast matters because `toupper` and `tolower` are undefined for negative `char` values.
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                   : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    first = false;
  }
  return out;
}

// Padded on both sides so it fits between the operation name and the selection set: "@a" and "@b"
// give " @a @b ". With no directives there is no padding either.
std::string ConstructOptionsOutput::OperationDirectivesString() const {
  if (operation_directives.empty()) return std::string();
  return fmt::format(" {} ", fmt::join(operation_directives, " "));
}

// A later operation name replaces an earlier one, while directives add up in order. The pointers
// must not be null.
Expected<ConstructOptionsOutput> ConstructOptions(const std::vector<const Option*>& options) {
  ConstructOptionsOutput out;
  for (const Option* option : options) {
    std::string type = option->Type();
    if (type == "operation_name") {
      out.operation_name = option->String();
    } else if (type == "operation_directive") {
      out.operation_directives.push_back(option->String());
    } else {
      return Unexpected(Errorf("invalid query option type: {}", type));
    }
  }
  return out;
}

// A type is required unless it sits behind a reference: an int gives "Int!", a reference to int
// "Int", a list of int "[Int!]!" and a list of references to string "[String]!".
void WriteArgumentType(std::string& out, const Type* type, bool non_null) {
  if (type->kind == Kind::kReference) {
    WriteArgumentType(out, type->elem, false);
    return;
  }
  // The type's own GraphQL name replaces everything derived from its kind, list brackets included;
  // the "!" is still added below.
  if (type->graphql_type) {
    out += *type->graphql_type;
  } else {
    switch (type->kind) {
      case Kind::kBool:
        out += "Boolean";
        break;
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        out += "Int";
        break;
      case Kind::kFloat32:
      case Kind::kFloat64:
        out += "Float";
        break;
      case Kind::kList:
      case Kind::kArray:
        out += '[';
        WriteArgumentType(out, type->elem, true);
        out += ']';
        break;
      default:
        // Only the plain string type maps to "String"; a named string type, such as one called
        // Status, is written under its own name.
        out += (type->kind == Kind::kString && type->name == "string") ? std::string_view("String")
                                                                       : std::string_view(type->name);
        break;
    }
  }
  if (non_null) out += '!';
}

// Appends the selection set that `type` needs; scalars, arrays and interfaces need none. Values
// matter just for lists of pairs and are otherwise carried along to reach them. On failure `out`
// keeps what was already written.
Error WriteQuery(std::string& out, const Type* type, const Value& value, bool inline_fields) {
  if (type == nullptr) return Error();
  switch (type->kind) {
    case Kind::kMap:
      return Errorf("type {} is not supported, use [][2]interface{{}} instead", type->text);
    case Kind::kReference:
      if (Error err = WriteQuery(out, type->elem, ElemSafe(value), false)) {
        return Errorw(err, "failed to write query for ptr `{}`: {}", type->text, err);
      }
      return Error();
    case Kind::kList:
      if (type->elem->kind == Kind::kArray) return WritePairs(out, type, value);
      // A list has the same selection as one element, so it is written once; the first item serves
      // as the sample.
      if (Error err = WriteQuery(out, type->elem, IndexSafe(value, 0), false)) {
        return Errorw(err, "failed to write query for slice item `{}`: {}", type->text, err);
      }
      return Error();
    case Kind::kRecord:
      return WriteRecord(out, type, value, inline_fields);
    default:
      return Error();
  }
}

Expected<std::string> Query(const Value& record) {
  std::string out;
  if (Error err = WriteQuery(out, record.type, record, false)) {
    return Unexpected(Errorw(err, "failed to write query: {}", err));
  }
  return out;
}

// Declarations follow each other without commas, which GraphQL treats as insignificant: an int a
// and a string b give "$a:Int!$b:String!".
std::string QueryArguments(const Variables& variables) {
  std::string out;
  for (const auto& [name, value] : variables) {
    out += '$';
    out += name;
    out += ':';
    if (value.type != nullptr) WriteArgumentType(out, value.type, true);
  }
  return out;
}

Expected<std::string> ConstructSubscription(const Value& record, const Variables* variables,
                                            const std::vector<const Option*>& options) {
  Expected<std::string> query = Query(record);
  if (!query) return Unexpected(query.error());
  Expected<ConstructOptionsOutput> opts = ConstructOptions(options);
  if (!opts) return Unexpected(opts.error());
  std::string directives = opts->OperationDirectivesString();
  // Without variables the parentheses must go, since GraphQL does not allow an empty list. With
  // the name Op, the directive "@x" and the selection "{a}" the result is "subscription Op @x
  // {a}"; without name and directive it is "subscription{a}".
  if (variables == nullptr || variables->empty()) {
    if (!opts->operation_name.empty() || !directives.empty()) {
      return fmt::format("subscription {}{}{}", opts->operation_name, directives, *query);
    }
    return "subscription" + *query;
  }
  return fmt::format("subscription {}({}){}{}", opts->operation_name, QueryArguments(*variables), directives,
                     *query);
}

}  // namespace quorb::gattrel::subscription
