// Values: the Value record, scalar contents, lists, objects and object
// fields.
#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "pkg/ast/document.h"
#include "pkg/ast/printing.h"
#include "libs/base/json_text.h"
#include "pkg/ast/json_text.h"

namespace quorb::pkg::ast {
namespace {

// Stores GraphQL values in a Document as a kind plus a ref, and adds, imports, copies, compares
// and writes them as JSON or GraphQL text. For kinds with a record, the ref is an index into that
// kind's own array; a boolean's ref is its truth value. List refs point into Values and object
// refs into ObjectFields, both held in the shared pool Refs, while texts are ranges of Input.
// Copying, comparing and JSON writing switch on the kind and recurse through nested values. Adding
// grows the same arrays that are being read, so code here holds indexes or copies across an
// append, not references.
template <class Int>
Int ParseClamped(std::string_view digits) {
  // from_chars accepts a leading minus but no leading plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  Int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // On overflow from_chars leaves v untouched, so the limit is picked by the text's own sign:
  // "3000000000" read as int32_t gives 2147483647.
  if (ec == std::errc::result_out_of_range) {
    return !digits.empty() && digits.front() == '-' ? std::numeric_limits<Int>::min()
                                                    : std::numeric_limits<Int>::max();
  }
  // The whole text must be a number. "1x" stops before the x and gives 0, and so does an empty
  // text, which from_chars rejects.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

template <class Int>
Int Negate(Int v) {
  using U = std::make_unsigned_t<Int>;
  // Subtracting in the unsigned type wraps instead of overflowing, which would be undefined for a
  // signed type. The smallest value comes back as itself, since its positive counterpart does not
  // fit.
  return static_cast<Int>(U{0} - static_cast<U>(v));
}

// strtod in the "C" locale, whatever locale the host process runs with.
// Number texts are short; a long one is copied to the heap, not cut.
double ParseDouble(std::string_view text) {
  // Made once, on the first call, and kept for the life of the process. Under a locale with a
  // decimal comma plain strtod would stop at the dot of "1.5", and the full-length check below
  // would turn that into 0.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (text.empty()) return 0;
  char small[128];
  std::string large;
  char* buf = small;
  // The buffer needs one byte for the terminator, so 127 characters still fit and 128 go to the
  // heap.
  if (text.size() >= sizeof small) {
    large.assign(text);
    buf = large.data();
  } else {
    text.copy(small, text.size());
    small[text.size()] = '\0';
  }
  char* end = nullptr;
  const double v = strtod_l(buf, &end, c_locale);
  // A text that is only partly a number, such as "1x", gives 0. A number too large for a double is
  // still consumed in full, so "1e400" passes this check and returns infinity.
  if (end != buf + text.size()) return 0;
  return v;
}

}  // namespace

// ---- Value ----------------------------------------------------------------

int32_t Document::AddValue(const ast::Value& value) {
  Values.push_back(value);
  return static_cast<int32_t>(Values.size() - 1);
}

// The content is copied before the new Value is appended, so the items of a copied list land in
// Values ahead of the list itself. Copying [1,"x"] adds three values, and the returned ref is the
// last of them.
int32_t Document::CopyValue(int32_t ref) {
  const ValueKind kind = Values[ref].Kind;
  const int32_t content = copyValueRef(kind, Values[ref].Ref);
  // The copy has no place in the source text, so its position is reset to 0.
  return AddValue(ast::Value{kind, content, 0});
}

int32_t Document::copyValueRef(ValueKind kind, int32_t ref) {
  switch (kind) {
    case ValueKindString:
      return CopyStringValue(ref);
    case ValueKindInteger:
      return CopyIntValue(ref);
    case ValueKindFloat:
      return CopyFloatValue(ref);
    case ValueKindVariable:
      return CopyVariableValue(ref);
    case ValueKindEnum:
      return CopyEnumValue(ref);
    // The ref of a boolean is 0 or 1, not an index, so there is no record to copy.
    case ValueKindBoolean:
      return ref;
    case ValueKindList:
      return CopyListValue(ref);
    case ValueKindObject:
      return CopyObjectValue(ref);
    // Null has no content record and ends up here, as do unknown kinds. The -1 must not be used as
    // an index.
    default:
      return -1;
  }
}

// Gives the text without its sign: the integer -5 yields "5", so callers that need the sign must
// ask for it separately. Kinds without one text of their own, booleans and null among them, throw.
std::string_view Document::ValueContentBytes(const ast::Value& value) const {
  switch (value.Kind) {
    case ValueKindString:
      return StringValueContentBytes(value.Ref);
    case ValueKindInteger:
      return IntValueRaw(value.Ref);
    case ValueKindFloat:
      return FloatValueRaw(value.Ref);
    case ValueKindEnum:
      return EnumValueNameBytes(value.Ref);
    default:
      throw std::invalid_argument(fmt::format("ValueContentBytes not implemented for ValueKind: {}", String(value.Kind)));
  }
}

// Looks inside lists and objects only and stops at the first hit. A bare variable gives false
// here; nested values go through ValueContainsVariable, which does report one.
bool Document::CompositeContainsVariable(const ast::Value& value) const {
  switch (value.Kind) {
    case ValueKindList:
      for (int32_t item : Refs.View(ListValues[value.Ref].Refs)) {
        if (ValueContainsVariable(Values[item])) return true;
      }
      return false;
    case ValueKindObject:
      for (int32_t field : Refs.View(ObjectValues[value.Ref].Refs)) {
        if (ValueContainsVariable(ObjectFields[field].Value)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Equality is by structure and text, not by numeric meaning: 1 and 1.0 differ in kind, 1.0 and
// 1.00 in text. Positions in the source are not compared.
bool Document::ValuesAreEqual(const ast::Value& left, const ast::Value& right) const {
  if (left.Kind != right.Kind) return false;
  switch (left.Kind) {
    case ValueKindString:
      return StringValuesAreEquals(left.Ref, right.Ref);
    case ValueKindBoolean:
      return BooleanValuesAreEqual(left.Ref, right.Ref);
    case ValueKindInteger:
      return IntValuesAreEquals(left.Ref, right.Ref);
    case ValueKindFloat:
      return FloatValuesAreEqual(left.Ref, right.Ref);
    case ValueKindVariable:
      return VariableValuesAreEqual(left.Ref, right.Ref);
    case ValueKindNull:
      return true;
    case ValueKindList:
      return ListValuesAreEqual(left.Ref, right.Ref);
    case ValueKindObject:
      return ObjectValuesAreEqual(left.Ref, right.Ref);
    case ValueKindEnum:
      return EnumValuesAreEqual(left.Ref, right.Ref);
    // An unknown kind is not equal even to itself.
    default:
      return false;
  }
}

Expected<std::string> Document::ValueToJSON(const ast::Value& value) const {
  std::string out;
  if (Error err = ValueToJSONInto(value, out)) return Unexpected(err);
  return out;
}

// Appends to out and leaves what was already there. After an error out may hold a partial text:
// for [1,$v] it has gained "[1," when the variable fails.
Error Document::ValueToJSONInto(const ast::Value& value, std::string& out) const {
  switch (value.Kind) {
    case ValueKindString: {
      const ast::StringValue& s = StringValues[value.Ref];
      if (s.BlockString) {
        // The block string's value, as a client that sent it means it.
        AppendGraphQLStringAsJSON(Input.BlockStringValueOf(s.Content), true, out);
      } else {
        // An ordinary string is passed on with its escapes still in it, and the false flag has
        // them kept as written. With true, as for a block string, a backslash is a plain
        // character.
        AppendGraphQLStringAsJSON(Input.ByteSlice(s.Content), false, out);
      }
      return Error();
    }
    case ValueKindBoolean:
      out.append(value.Ref == 0 ? "false" : "true");
      return Error();
    case ValueKindInteger:
    case ValueKindFloat: {
      // The sign is stored beside the digits, so it is written first. The digits are copied as
      // text, not parsed, so an integer beyond 64 bits loses nothing.
      const bool negative = value.Kind == ValueKindInteger ? IntValueIsNegative(value.Ref) : FloatValueIsNegative(value.Ref);
      if (negative) out.push_back('-');
      out.append(value.Kind == ValueKindInteger ? IntValueRaw(value.Ref) : FloatValueRaw(value.Ref));
      return Error();
    }
    case ValueKindNull:
      out.append("null");
      return Error();
    // JSON has no enums, so the name becomes a string: RED is written as "RED".
    case ValueKindEnum:
      libs::base::AppendJsonString(out, EnumValueNameBytes(value.Ref));
      return Error();
    case ValueKindList: {
      out.push_back('[');
      bool first = true;
      for (int32_t item : Refs.View(ListValues[value.Ref].Refs)) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = ValueToJSONInto(Values[item], out)) return err;
      }
      out.push_back(']');
      return Error();
    }
    case ValueKindObject: {
      // Fields are taken from the last to the first: a new name goes in front
      // of the members, a repeated one replaces its member's value in place.
      // So each name stands where its last field stands and holds the value
      // of its first field.
      // Names are looked up in a hash map once the object is large, so that
      // a literal with thousands of fields costs linear time.
      const std::span<const int32_t> fields = Refs.View(ObjectValues[value.Ref].Refs);
      std::vector<std::pair<std::string_view, std::string>> members;  // last member first
      std::unordered_map<std::string_view, size_t> member_index;     // used past kLinearMembers
      constexpr size_t kLinearMembers = 16;
      // For {a:1,b:2,a:3} the members grow as a:3, then a:3 b:2, and then the first field turns
      // a:3 into a:1. Written back to front this gives {"b":2,"a":1}.
      for (size_t i = fields.size(); i-- > 0;) {
        const std::string_view name = ObjectFieldNameBytes(fields[i]);
        // Each value is rendered into its own string, since a field nearer the front may still
        // replace it. A failing field therefore leaves nothing of this object in out.
        std::string json;
        if (Error err = ValueToJSONInto(ObjectFields[fields[i]].Value, json)) return err;
        // An index equal to the member count means a new name. Both lookups below keep to that
        // meaning.
        size_t at = members.size();
        // The test uses the field count, which is fixed, rather than the growing member count. One
        // lookup method thus serves the whole object, and the map is never missing earlier names.
        if (fields.size() <= kLinearMembers) {
          auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
          at = static_cast<size_t>(it - members.begin());
        } else if (auto it = member_index.find(name); it != member_index.end()) {
          at = it->second;
        } else {
          // Records the slot that the emplace_back below is about to fill, so the two must stay in
          // step.
          member_index.emplace(name, members.size());
        }
        if (at < members.size()) {
          members[at].second = std::move(json);
        } else {
          members.emplace_back(name, std::move(json));
        }
      }
      out.push_back('{');
      // Walking backwards restores source order, and index 0 is the last member written, so it
      // gets no comma.
      for (size_t i = members.size(); i-- > 0;) {
        libs::base::AppendJsonString(out, members[i].first);
        out.push_back(':');
        out.append(members[i].second);
        if (i > 0) out.push_back(',');
      }
      out.push_back('}');
      return Error();
    }
    // Variables have no JSON form without their values, so they fail here along with unknown
    // kinds, and one nested at any depth fails the whole value.
    default:
      return libs::pkgerrors::Errorf("ValueToJSON: not implemented for kind: {}", String(value.Kind));
  }
}

Error Document::PrintValue(const ast::Value& value, Writer& out) const { return PrintValueTo(value, out); }

// The text is added after what buf already holds: printing 5 into "x=" returns "x=5". On an error
// the buffer is dropped with its partial text.
Expected<std::string> Document::PrintValueBytes(const ast::Value& value, std::string buf) const {
  if (buf.capacity() < 24) buf.reserve(24);
  StringWriter w(buf);
  if (Error err = PrintValueTo(value, w)) return Unexpected(err);
  return buf;
}

// Block string content written between quotes of its own, for content that
// does not stand between quotes in the input (appended by an import or a
// copy). Its value is then the content itself, which the writing keeps:
// when every line after the first is empty or indented, a line break after
// the opening quotes puts the first line (which starts with text, the
// content being trimmed) among the lines whose common indentation reading
// takes off, so that none is taken; a final quote would close the string
// early and a final backslash (also one before a final quote) would escape
// the closing quotes, so a line break goes before them, which reading trims
// away again.
Error WriteFreeBlockString(std::string_view content, Writer& out) {
  bool later_line = false;
  bool all_indented = true;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\n' && c != '\r') continue;
    // A carriage return with a line feed is one line break; skipping the line feed makes the next
    // character the true start of the following line.
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    later_line = true;
    // A break at the very end is followed by an empty line, which a line feed stands for here.
    const char next = i + 1 < content.size() ? content[i + 1] : '\n';
    // One later line that starts with text already makes the common indentation zero, so the rest
    // need not be read.
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') {
      all_indented = false;
      break;
    }
  }
  // "a\n  b" gets the leading break, while "a\n  b\nc" does not, because c is not indented.
  // Content of a single line has no indentation to lose and stays on the line of the quotes.
  const bool break_before = later_line && all_indented;
  const bool break_after = !content.empty() && (content.back() == '"' || content.back() == '\\');
  if (Error err = out.Write(break_before ? "\"\"\"\n" : "\"\"\"")) return err;
  if (Error err = out.Write(content)) return err;
  return out.Write(break_after ? "\n\"\"\"" : "\"\"\"");
}

Error Document::PrintValueTo(const ast::Value& value, Writer& out) const { return PrintValueWith(*this, value, out); }

// ---- Scalar values ------------------------------------------------------------

int32_t Document::AddStringValue(const ast::StringValue& value) {
  StringValues.push_back(value);
  return static_cast<int32_t>(StringValues.size() - 1);
}

// The content is appended to Input as given, without quotes around it, and the record keeps only
// its range.
int32_t Document::ImportStringValue(std::string_view content, bool is_block_string) {
  return AddStringValue(ast::StringValue{is_block_string, Input.AppendInputBytes(content)});
}

// The source record is taken by value because appending may move the array. The copy gets its own
// bytes in Input: copying "abc" adds three, copying an empty string none.
int32_t Document::CopyStringValue(int32_t ref) {
  const ast::StringValue src = StringValues[ref];
  return AddStringValue(ast::StringValue{src.BlockString, copyByteSliceReference(src.Content)});
}

// An ordinary string and a block string are unequal even when their contents match.
bool Document::StringValuesAreEquals(int32_t left, int32_t right) const {
  return StringValues[left].BlockString == StringValues[right].BlockString &&
         Input.ByteSliceReferenceContentEquals(StringValues[left].Content, StringValues[right].Content);
}

// The stored digits are clamped first and the sign flag is applied afterwards, so a negative
// number that is too large stops at minus the maximum. The 32-bit reader below works alike:
// 3000000000 with the flag set gives -2147483647.
int64_t Document::IntValueAsInt(int32_t ref) const {
  const int64_t v = ParseClamped<int64_t>(IntValueRaw(ref));
  return IntValueIsNegative(ref) ? Negate(v) : v;
}

int32_t Document::IntValueAsInt32(int32_t ref) const {
  const int32_t v = ParseClamped<int32_t>(IntValueRaw(ref));
  return IntValueIsNegative(ref) ? Negate(v) : v;
}

// Reports what the clamping readers hide: "2147483648" and "1x" both give false. Only the stored
// text is tested; the sign flag plays no part.
bool Document::IntValueValidInt32(int32_t ref) const {
  std::string_view digits = IntValueRaw(ref);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size();
}

int32_t Document::AddIntValue(const ast::IntValue& value) {
  IntValues.push_back(value);
  return static_cast<int32_t>(IntValues.size() - 1);
}

// The raw text holds the digits and the flag holds the sign, so -42 is imported as "42" with true.
int32_t Document::ImportIntValue(std::string_view raw, bool is_negative) {
  return AddIntValue(ast::IntValue{is_negative, Input.AppendInputBytes(raw)});
}

int32_t Document::CopyIntValue(int32_t ref) {
  const ast::IntValue src = IntValues[ref];
  return AddIntValue(ast::IntValue{src.Negative(), copyByteSliceReference(src.Raw())});
}

bool Document::IntValuesAreEquals(int32_t left, int32_t right) const {
  return IntValues[left].Negative() == IntValues[right].Negative() &&
         Input.ByteSliceReferenceContentEquals(IntValues[left].Raw(), IntValues[right].Raw());
}

// The sign is applied after parsing, so "0.0" with the flag set gives a negative zero.
float Document::FloatValueAsFloat32(int32_t ref) const {
  const float v = static_cast<float>(ParseDouble(FloatValueRaw(ref)));
  return FloatValueIsNegative(ref) ? -v : v;
}

int32_t Document::AddFloatValue(const ast::FloatValue& value) {
  FloatValues.push_back(value);
  return static_cast<int32_t>(FloatValues.size() - 1);
}

int32_t Document::ImportFloatValue(std::string_view raw, bool is_negative) {
  return AddFloatValue(ast::FloatValue{is_negative, Input.AppendInputBytes(raw)});
}

int32_t Document::CopyFloatValue(int32_t ref) {
  const ast::FloatValue src = FloatValues[ref];
  return AddFloatValue(ast::FloatValue{src.Negative(), copyByteSliceReference(src.Raw())});
}

// Compares the written form: 1e2 and 100.0 are different values here.
bool Document::FloatValuesAreEqual(int32_t left, int32_t right) const {
  return FloatValues[left].Negative() == FloatValues[right].Negative() &&
         Input.ByteSliceReferenceContentEquals(FloatValues[left].Raw(), FloatValues[right].Raw());
}

int32_t Document::AddEnumValue(const ast::EnumValue& value) {
  EnumValues.push_back(value);
  return static_cast<int32_t>(EnumValues.size() - 1);
}

int32_t Document::ImportEnumValue(std::string_view name) {
  return AddEnumValue(ast::EnumValue{Input.AppendInputBytes(name)});
}

int32_t Document::CopyEnumValue(int32_t ref) {
  const ByteSliceReference name = EnumValues[ref].Name;
  return AddEnumValue(ast::EnumValue{copyByteSliceReference(name)});
}

// The comparison is by bytes, so case counts: A and a differ.
bool Document::EnumValuesAreEqual(int32_t left, int32_t right) const {
  return Input.ByteSliceReferenceContentEquals(EnumValues[left].Name, EnumValues[right].Name);
}

int32_t Document::AddVariableValue(const ast::VariableValue& value) {
  VariableValues.push_back(value);
  return static_cast<int32_t>(VariableValues.size() - 1);
}

// The name is given without the dollar sign, which printing puts in front.
int32_t Document::ImportVariableValue(std::string_view name) {
  return AddVariableValue(ast::VariableValue{Input.AppendInputBytes(name)});
}

int32_t Document::CopyVariableValue(int32_t ref) {
  const ByteSliceReference name = VariableValues[ref].Name;
  return AddVariableValue(ast::VariableValue{copyByteSliceReference(name)});
}

bool Document::VariableValuesAreEqual(int32_t left, int32_t right) const {
  return Input.ByteSliceReferenceContentEquals(VariableValues[left].Name, VariableValues[right].Name);
}

// The variable's name goes into Input before the argument's: after "{x}", the argument limit with
// variable a leaves "{x}alimit". The pair returned is the variable's ref, then the argument's.
std::pair<int32_t, int32_t> Document::AddVariableValueArgument(std::string_view argument_name,
                                                               std::string_view variable_name) {
  const int32_t variable = ImportVariableValue(variable_name);
  ast::Argument arg;
  arg.Name = Input.AppendInputBytes(argument_name);
  // The value sits inside the argument itself, so nothing is added to Values.
  arg.Value = ast::Value{ValueKindVariable, variable, 0};
  Arguments.push_back(arg);
  return {variable, static_cast<int32_t>(Arguments.size() - 1)};
}

// ---- Lists, objects and object fields -----------------------------------------------

int32_t Document::AddListValue(const ast::ListValue& value) {
  ListValues.push_back(value);
  return static_cast<int32_t>(ListValues.size() - 1);
}

// The refs are indexes into Values, so the items must have been added before the list.
int32_t Document::ImportListValue(std::span<const int32_t> value_refs) {
  ast::ListValue list;
  list.Refs = Refs.NewList(value_refs);
  return AddListValue(list);
}

int32_t Document::CopyListValue(int32_t ref) {
  RefList copy = NewEmptyRefs();
  // Index by position: copying appends to Values and may grow the pool.
  const size_t n = ListValues[ref].Refs.len;
  for (size_t i = 0; i < n; ++i) {
    // The list record is looked up again on each round, because copying a nested list appends to
    // ListValues and may move it.
    const int32_t item = Refs.At(ListValues[ref].Refs, i);
    const int32_t copied = CopyValue(item);
    Refs.Append(copy, copied);
  }
  ast::ListValue list;
  list.Refs = copy;
  // The record is added last, when the refs are complete; lists nested in this one already have
  // lower indexes.
  return AddListValue(list);
}

bool Document::ListValuesAreEqual(int32_t left, int32_t right) const {
  const std::span<const int32_t> a = Refs.View(ListValues[left].Refs);
  const std::span<const int32_t> b = Refs.View(ListValues[right].Refs);
  // The loop below indexes b by the length of a, so unequal lengths must leave first.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ValuesAreEqual(Values[a[i]], Values[b[i]])) return false;
  }
  return true;
}

int32_t Document::AddObjectValue(const ast::ObjectValue& value) {
  ObjectValues.push_back(value);
  return static_cast<int32_t>(ObjectValues.size() - 1);
}

// These refs are indexes into ObjectFields, not into Values as for a list.
int32_t Document::ImportObjectValue(std::span<const int32_t> field_refs) {
  ast::ObjectValue object;
  object.Refs = Refs.NewList(field_refs);
  return AddObjectValue(object);
}

// Works like CopyListValue, but over fields. Order and repeated names are kept, which the JSON
// writer's choice among repeated names depends on.
int32_t Document::CopyObjectValue(int32_t ref) {
  RefList copy = NewEmptyRefs();
  const size_t n = ObjectValues[ref].Refs.len;
  for (size_t i = 0; i < n; ++i) {
    const int32_t field = Refs.At(ObjectValues[ref].Refs, i);
    const int32_t copied = CopyObjectField(field);
    Refs.Append(copy, copied);
  }
  ast::ObjectValue object;
  object.Refs = copy;
  return AddObjectValue(object);
}

// Fields are compared pairwise by position, so {a:1,b:2} and {b:2,a:1} are not equal.
bool Document::ObjectValuesAreEqual(int32_t left, int32_t right) const {
  const std::span<const int32_t> a = Refs.View(ObjectValues[left].Refs);
  const std::span<const int32_t> b = Refs.View(ObjectValues[right].Refs);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!ObjectFieldsAreEqual(a[i], b[i])) return false;
  }
  return true;
}

bool Document::ObjectFieldsAreEqual(int32_t left, int32_t right) const {
  return ObjectFieldNameBytes(left) == ObjectFieldNameBytes(right) &&
         ValuesAreEqual(ObjectFields[left].Value, ObjectFields[right].Value);
}

int32_t Document::AddObjectField(const ast::ObjectField& field) {
  ObjectFields.push_back(field);
  return static_cast<int32_t>(ObjectFields.size() - 1);
}

// The value is stored as given, its position included, and still refers to the same content
// record; nothing is copied but the name.
int32_t Document::ImportObjectField(std::string_view name, const ast::Value& value) {
  ast::ObjectField field;
  field.Name = Input.AppendInputBytes(name);
  field.Value = value;
  return AddObjectField(field);
}

int32_t Document::CopyObjectField(int32_t ref) {
  // Each step appends, so the source is read again rather than held.
  const ByteSliceReference name = copyByteSliceReference(ObjectFields[ref].Name);
  const ValueKind kind = ObjectFields[ref].Value.Kind;
  // The content is copied directly rather than through CopyValue, because a field embeds its Value
  // and needs no entry in Values.
  const int32_t content = copyValueRef(kind, ObjectFields[ref].Value.Ref);
  ast::ObjectField field;
  field.Name = name;
  // Only name, kind and content carry over. A value that started at position 4 starts at 0 in the
  // copy.
  field.Value = ast::Value{kind, content, 0};
  return AddObjectField(field);
}

}  // namespace quorb::pkg::ast
