// The JSON form of introspection data: writing in declaration order, and
// reading from a decoded JSON value.
#include <fmt/format.h>

#include <utility>

#include "pkg/introspection/data.h"

namespace quorb::pkg::introspection {

using libs::base::JsonKind;
using libs::base::JsonValue;
using libs::base::JsonWriter;

namespace {

// An absent text still writes its key, with null as the value, so the set of members is the same
// for each record of a kind.
void WriteText(JsonWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.Key(key);
  if (text) {
    w.String(*text);
  } else {
    w.Null();
  }
}

// An absent list and an empty one stay apart: nullopt becomes null, an engaged vector with no
// elements becomes []. List in the reader below keeps the same distinction.
template <class T>
void WriteList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& list) {
  w.Key(key);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) {
    // Decided at compile time, so the WriteJson branch is discarded for strings.
    // Directive::Locations is the list that takes the string branch.
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      WriteJson(w, item);
    }
  }
  w.EndArray();
}

// A present name becomes a small object, {"name": ...}, not a bare string; ReadTypeName expects
// that shape back.
void WriteTypeName(JsonWriter& w, std::string_view key, const std::optional<TypeName>& name) {
  w.Key(key);
  if (!name) {
    w.Null();
    return;
  }
  w.BeginObject().Key("name").String(name->Name).EndObject();
}

}  // namespace

void WriteJson(JsonWriter& w, const TypeRef& ref) {
  // The chain is written link by link: each link opens its object and
  // leaves it open for the next one as its "ofType".
  int open = 0;
  // A loop instead of recursion, so a long chain costs no stack. Two links A over B give
  // {"kind":A,"name":..,"ofType":{"kind":B,"name":..,"ofType":null}}, with `open` at 2 when the
  // loop ends.
  for (const TypeRef* r = &ref; r != nullptr; r = r->OfType.get()) {
    w.BeginObject().Key("kind").String(String(r->Kind));
    WriteText(w, "name", r->Name);
    w.Key("ofType");
    ++open;
  }
  // This null is the value of the last link's "ofType" key, which is still waiting for one; only
  // then can the open objects be closed, innermost first.
  w.Null();
  for (; open > 0; --open) w.EndObject();
}

// Name and description are plain strings and are written even when empty; only the default value
// can come out as null.
void WriteJson(JsonWriter& w, const InputValue& value) {
  w.BeginObject().Key("name").String(value.Name).Key("description").String(value.Description);
  w.Key("type");
  WriteJson(w, value.Type);
  WriteText(w, "defaultValue", value.DefaultValue);
  w.EndObject();
}

// The reason is written whatever the flag says: nothing here ties "deprecationReason" to
// "isDeprecated".
void WriteJson(JsonWriter& w, const Field& field) {
  w.BeginObject().Key("name").String(field.Name).Key("description").String(field.Description);
  WriteList(w, "args", field.Args);
  w.Key("type");
  WriteJson(w, field.Type);
  w.Key("isDeprecated").Bool(field.IsDeprecated);
  WriteText(w, "deprecationReason", field.DeprecationReason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const EnumValue& value) {
  w.BeginObject().Key("name").String(value.Name).Key("description").String(value.Description);
  w.Key("isDeprecated").Bool(value.IsDeprecated);
  WriteText(w, "deprecationReason", value.DeprecationReason);
  w.EndObject();
}

// All five lists are written for every kind of type; those that do not apply are expected to be
// nullopt and so appear as null.
void WriteJson(JsonWriter& w, const FullType& type) {
  w.BeginObject().Key("kind").String(String(type.Kind));
  w.Key("name").String(type.Name).Key("description").String(type.Description);
  WriteList(w, "fields", type.Fields);
  WriteList(w, "inputFields", type.InputFields);
  WriteList(w, "interfaces", type.Interfaces);
  WriteList(w, "enumValues", type.EnumValues);
  WriteList(w, "possibleTypes", type.PossibleTypes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Directive& directive) {
  w.BeginObject().Key("name").String(directive.Name).Key("description").String(directive.Description);
  WriteList(w, "locations", directive.Locations);
  WriteList(w, "args", directive.Args);
  w.Key("isRepeatable").Bool(directive.IsRepeatable);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Schema& schema) {
  w.BeginObject();
  WriteTypeName(w, "queryType", schema.QueryType);
  WriteTypeName(w, "mutationType", schema.MutationType);
  WriteTypeName(w, "subscriptionType", schema.SubscriptionType);
  WriteList(w, "types", schema.Types);
  WriteList(w, "directives", schema.Directives);
  w.EndObject();
}

// Adds the outer "__schema" member that ReadData looks for, so the output can be read back by
// UnmarshalData.
void WriteJson(JsonWriter& w, const Data& data) {
  w.BeginObject().Key("__schema");
  WriteJson(w, data.Schema);
  w.EndObject();
}

std::string MarshalData(const Data& data) {
  std::string out;
  JsonWriter w(out);
  WriteJson(w, data);
  return out;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Reads the members of one JSON object into one record. Each reader takes
// the member it knows by key; members it does not know are never looked at.
class Reader {
 public:
  // Keeps a reference and a view, not copies: the JSON object and the record name must outlive the
  // reader. The callers here pass string literals as names.
  Reader(const JsonValue& object, std::string_view record) : object_(object), record_(record) {}

  // The member `key` when it is present and not null.
  const JsonValue* Member(std::string_view key) const {
    // Folds "missing" and "null" into one nullptr. The typed readers below rely on it: in both
    // cases they report success and leave their target as it was.
    const JsonValue* v = object_.Find(key);
    return (v == nullptr || v->IsNull()) ? nullptr : v;
  }

  // Names the place as record.member: a wrong value under "name" in a Field is reported as "...
  // into Field.name of type string".
  Error Mismatch(std::string_view key, const JsonValue& v, std::string_view want) const {
    return libs::pkgerrors::Errorf("json: cannot unmarshal {} into {}.{} of type {}", libs::base::JsonKindName(v.Kind()), record_,
                                   key, want);
  }

  // On a fresh record a missing member leaves the empty string, so it cannot be told from a member
  // that is "".
  Error Text(std::string_view key, std::string& out) const {
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsString()) return Mismatch(key, *v, "string");
    out = v->AsString();
    return Error();
  }

  // Unlike Text, this keeps absence visible: a missing member or null leaves a fresh optional
  // empty, while "" fills it with an empty string.
  Error OptionalText(std::string_view key, std::optional<std::string>& out) const {
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsString()) return Mismatch(key, *v, "string");
    out = v->AsString();
    return Error();
  }

  Error Bool(std::string_view key, bool& out) const {
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsBool()) return Mismatch(key, *v, "bool");
    out = v->AsBool();
    return Error();
  }

  // Checks only that the value is a string; which words are kinds is left to UnmarshalText, whose
  // error is passed on.
  Error Kind(std::string_view key, TypeKind& out) const {
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsString()) return Mismatch(key, *v, "__TypeKind");
    return UnmarshalText(v->AsString(), out);
  }

  // A list: absent for a missing member or null; `item` reads each element.
  template <class T, class ReadItem>
  Error List(std::string_view key, std::optional<std::vector<T>>& out, std::string_view want, ReadItem&& item) const {
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsArray()) return Mismatch(key, *v, want);
    // Filled in only after the checks above, so [] yields an engaged, empty vector while null
    // leaves the optional alone. Anything the optional held before is dropped.
    auto& list = out.emplace();
    list.reserve(v->AsArray().size());
    for (const JsonValue& element : v->AsArray()) {
      // Each element is default-constructed in place and then read into, so a null element still
      // takes up its position. A failure stops at once and leaves the list partly filled, the
      // failing element included.
      if (Error err = item(element, list.emplace_back())) return err;
    }
    return Error();
  }

  // A nested record: left untouched for a missing member or null.
  template <class ReadRecord>
  Error Object(std::string_view key, std::string_view want, ReadRecord&& read) const {
    // `read` is called only with a JSON object, which is why ReadTypeName and ReadSchema do no
    // kind check of their own.
    const JsonValue* v = Member(key);
    if (v == nullptr) return Error();
    if (!v->IsObject()) return Mismatch(key, *v, want);
    return read(*v);
  }

 private:
  const JsonValue& object_;
  std::string_view record_;
};

// A record read from a list element must itself be an object (or null,
// which leaves it at its zero value).
Error ElementMismatch(const JsonValue& v, std::string_view record) {
  // Has no member name to report, because a list element or the top-level value is not reached by
  // a key of its record.
  return libs::pkgerrors::Errorf("json: cannot unmarshal {} into value of type {}", libs::base::JsonKindName(v.Kind()), record);
}

// `v` and `dst` move down together: one points at the JSON link being read, the other at the
// record it fills.
Error ReadTypeRef(const JsonValue& value, TypeRef& out) {
  // Followed link by link; each "ofType" that is present makes the next.
  const JsonValue* v = &value;
  TypeRef* dst = &out;
  for (int depth = 1;; ++depth) {
    // Bounds the chain that input can make this loop build. The outermost link is depth 1, so
    // exactly kMaxTypeRefDepth links are accepted and one more is an error.
    if (depth > kMaxTypeRefDepth) {
      return libs::pkgerrors::Errorf("json: type reference nested deeper than {} levels", kMaxTypeRefDepth);
    }
    // These two checks matter for the first link, for example a null element in "interfaces".
    // Later links have passed Member and the object check below.
    if (v->IsNull()) return Error();
    if (!v->IsObject()) return ElementMismatch(*v, "TypeRef");
    Reader r(*v, "TypeRef");
    if (Error err = r.Kind("kind", dst->Kind)) return err;
    if (Error err = r.OptionalText("name", dst->Name)) return err;
    const JsonValue* next = r.Member("ofType");
    if (next == nullptr) return Error();
    if (!next->IsObject()) return r.Mismatch("ofType", *next, "TypeRef");
    // Allocated only once the next link is known to be an object, so a null OfType marks the last
    // link, which is where WriteJson ends its loop.
    dst->OfType = std::make_unique<TypeRef>();
    dst = dst->OfType.get();
    v = next;
  }
}

// Like the other record readers, it stops at the first member that fails, so the order of these
// calls decides which error is reported when several members are wrong.
Error ReadInputValue(const JsonValue& v, InputValue& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return ElementMismatch(v, "InputValue");
  Reader r(v, "InputValue");
  if (Error err = r.Text("name", out.Name)) return err;
  if (Error err = r.Text("description", out.Description)) return err;
  // The lambda supplies the target, since Object hands its callback only the JSON value.
  if (Error err = r.Object("type", "TypeRef", [&](const JsonValue& t) { return ReadTypeRef(t, out.Type); })) {
    return err;
  }
  return r.OptionalText("defaultValue", out.DefaultValue);
}

Error ReadField(const JsonValue& v, Field& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return ElementMismatch(v, "Field");
  Reader r(v, "Field");
  if (Error err = r.Text("name", out.Name)) return err;
  if (Error err = r.Text("description", out.Description)) return err;
  // ReadInputValue has the (value, target) signature that List wants, so it is passed directly and
  // reads each argument in place.
  if (Error err = r.List("args", out.Args, "[]InputValue", ReadInputValue)) return err;
  if (Error err = r.Object("type", "TypeRef", [&](const JsonValue& t) { return ReadTypeRef(t, out.Type); })) {
    return err;
  }
  if (Error err = r.Bool("isDeprecated", out.IsDeprecated)) return err;
  return r.OptionalText("deprecationReason", out.DeprecationReason);
}

Error ReadEnumValue(const JsonValue& v, EnumValue& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return ElementMismatch(v, "EnumValue");
  Reader r(v, "EnumValue");
  if (Error err = r.Text("name", out.Name)) return err;
  if (Error err = r.Text("description", out.Description)) return err;
  if (Error err = r.Bool("isDeprecated", out.IsDeprecated)) return err;
  return r.OptionalText("deprecationReason", out.DeprecationReason);
}

// Does not check the lists against the kind: whatever lists are present are read, and a missing
// "kind" leaves the default.
Error ReadFullType(const JsonValue& v, FullType& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return ElementMismatch(v, "FullType");
  Reader r(v, "FullType");
  if (Error err = r.Kind("kind", out.Kind)) return err;
  if (Error err = r.Text("name", out.Name)) return err;
  if (Error err = r.Text("description", out.Description)) return err;
  if (Error err = r.List("fields", out.Fields, "[]Field", ReadField)) return err;
  if (Error err = r.List("inputFields", out.InputFields, "[]InputValue", ReadInputValue)) return err;
  if (Error err = r.List("interfaces", out.Interfaces, "[]TypeRef", ReadTypeRef)) return err;
  if (Error err = r.List("enumValues", out.EnumValues, "[]EnumValue", ReadEnumValue)) return err;
  return r.List("possibleTypes", out.PossibleTypes, "[]TypeRef", ReadTypeRef);
}

// A null location becomes an empty string and keeps its place in the list.
Error ReadLocation(const JsonValue& v, std::string& out) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return ElementMismatch(v, "string");
  out = v.AsString();
  return Error();
}

Error ReadDirective(const JsonValue& v, Directive& out) {
  if (v.IsNull()) return Error();
  if (!v.IsObject()) return ElementMismatch(v, "Directive");
  Reader r(v, "Directive");
  if (Error err = r.Text("name", out.Name)) return err;
  if (Error err = r.Text("description", out.Description)) return err;
  if (Error err = r.List("locations", out.Locations, "[]string", ReadLocation)) return err;
  if (Error err = r.List("args", out.Args, "[]InputValue", ReadInputValue)) return err;
  return r.Bool("isRepeatable", out.IsRepeatable);
}

// emplace() runs before the name is read, so {} gives a present TypeName with an empty name,
// unlike null, which never gets here and leaves the slot empty.
Error ReadTypeName(const JsonValue& v, std::optional<TypeName>& out) {
  Reader r(v, "TypeName");
  return r.Text("name", out.emplace().Name);
}

Error ReadSchema(const JsonValue& v, Schema& out) {
  Reader r(v, "Schema");
  // Binds each root operation key to its own slot, so the three members share the missing, null
  // and mismatch handling of Object.
  auto type_name = [&](std::string_view key, std::optional<TypeName>& slot) {
    return r.Object(key, "TypeName", [&](const JsonValue& t) { return ReadTypeName(t, slot); });
  };
  if (Error err = type_name("queryType", out.QueryType)) return err;
  if (Error err = type_name("mutationType", out.MutationType)) return err;
  if (Error err = type_name("subscriptionType", out.SubscriptionType)) return err;
  if (Error err = r.List("types", out.Types, "[]FullType", ReadFullType)) return err;
  return r.List("directives", out.Directives, "[]Directive", ReadDirective);
}

}  // namespace

// A JSON null, or an object without "__schema", gives a default Data and no error; callers that
// need a schema must check the content themselves. On failure the partly filled `data` is dropped
// and only the error is returned.
Expected<Data> ReadData(const JsonValue& value) {
  Data data;
  if (value.IsNull()) return data;
  if (!value.IsObject()) return Unexpected(ElementMismatch(value, "Data"));
  Reader r(value, "Data");
  if (Error err = r.Object("__schema", "Schema", [&](const JsonValue& s) { return ReadSchema(s, data.Schema); })) {
    return Unexpected(std::move(err));
  }
  return data;
}

// Text that is not valid JSON fails here with the parser's own error, before any record is read.
Expected<Data> UnmarshalData(std::string_view json) {
  auto value = libs::base::ParseJson(json);
  if (!value) return Unexpected(value.error());
  return ReadData(*value);
}

}  // namespace quorb::pkg::introspection
