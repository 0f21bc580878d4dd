/*
 * Holds the schema model's text, lookup and JSON operations. Writing runs from MarshalGQL through
 * WriteDocument into helpers that append to one JsonWriter, so the order of the calls is the order
 * of the text. Reading runs from UnmarshalGQL through one Reader, which keeps the first error
 * while later reads may still go on, so the error has to be checked before the result is used. The
 * two directions are tied only by member names: a member added to a writer is lost on reading
 * unless the Reader asks for it too.
 */
#include "gql/schema/schema_ast/schema_ast.h"

#include <stdexcept>

#include "libs/base/json_writer.h"

namespace quorb::gql::schema::schema_ast {

using libs::base::JsonValue;
using libs::base::JsonWriter;

// Both never destroyed: schemas are built while a host exits.
const Position& EmptyPosition() {
  // A function-local static is built on the first call, and the language makes that first call
  // safe from several threads.
  static const Position& p = *new Position();
  return p;
}

const Position& PositionBuiltIn() {
  static const Position& p = *new Position{0, 0, "builtin", ""};
  return p;
}

// The returned view points into the innermost node's TypeName, so it must not outlive this type
// reference or a change to it.
std::string_view TypeDefinition::Name() const {
  const TypeDefinition* t = this;
  while (t->List) t = t->List.get();
  return t->TypeName;
}

// For [[ID!]]! the levels are the outer list, the inner list and ID. Two brackets and the name
// give "[[ID"; going back out, ID adds "!", the inner list "]" and the outer list "]!".
std::string TypeDefinition::String() const {
  // Iterative: the opening brackets, the name, then each level's closing
  // bracket and non-null mark from the inside out.
  std::vector<const TypeDefinition*> levels;
  for (const TypeDefinition* t = this; t; t = t->List.get()) levels.push_back(t);
  // The list holds at least this node, so the subtraction cannot wrap; a plain named type gets
  // zero brackets.
  std::string out(levels.size() - 1, '[');
  out += levels.back()->TypeName;
  for (size_t i = levels.size(); i-- > 0;) {
    // The innermost level is the named type itself and has no bracket to close.
    if (i + 1 < levels.size()) out += ']';
    if (levels[i]->Required) out += '!';
  }
  return out;
}

// Null entries are skipped. The result is owned by the list's shared pointer, so the caller must
// not delete it.
Directive* DirectiveList::Get(std::string_view name) const {
  for (const auto& d : *this) {
    if (d && d->Name == name) return d.get();
  }
  return nullptr;
}

// Tells a repeated directive from a single one, which Get cannot do as it stops at the first
// match.
int DirectiveList::Count(std::string_view name) const {
  int n = 0;
  for (const auto& d : *this) n += (d && d->Name == name) ? 1 : 0;
  return n;
}

std::vector<OperationMap::PairT> OperationMap::Ordered() const {
  std::vector<PairT> out;
  out.reserve(map_.size());
  // Each pair refers to the key and value inside the map, so the view must not be used after the
  // map is gone or its entry is replaced.
  for (const auto& [k, v] : map_) out.push_back(PairT{std::string_view(k), &v});
  std::sort(out.begin(), out.end(), [](const PairT& a, const PairT& b) { return a.Key < b.Key; });
  return out;
}

void UnionValueMap::Add(std::string_view name) {
  auto v = std::make_shared<UnionValue>();
  v->Name = std::string(name);
  // Read before Set inserts the member, so numbering starts at 0: the first name added to an empty
  // union gets 0, the second gets 1.
  v->Index = static_cast<int64_t>(size());
  v->Position = PositionBuiltIn();
  Set(name, std::move(v));
}

std::shared_ptr<Schema> NewSchema() { return std::make_shared<Schema>(); }

SchemaDocumentPtr NewSchemaDocument() {
  auto doc = std::make_shared<SchemaDocument>();
  // Filled in at once because callers such as Normalize dereference Schema without testing it for
  // null.
  doc->Schema = NewSchema();
  return doc;
}

// ---------------------------------------------------------------- JSON form

namespace {

// An empty list is written as null, not as an empty array; Reader::Strings takes null as nothing
// to add, so the list comes back empty.
void WriteStrings(JsonWriter& w, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& l : lines) w.String(l);
  w.EndArray();
}

void WriteValue(JsonWriter& w, const std::shared_ptr<Value>& v) {
  if (!v) {
    w.Null();
    return;
  }
  w.BeginObject().Key("Value").Value(v->Generic).Key("Str").String(v->Str).EndObject();
}

// The first loop opens one object per level and the second closes them from the inside out, so
// Required follows the nested List. For [ID!] the result is
// {"TypeName":"","List":{"TypeName":"ID","Required":true},"Required":false}.
void WriteType(JsonWriter& w, const TypeDefinition& t) {
  // Nesting is bounded by the parser and the reader; levels are written
  // iteratively all the same.
  std::vector<const TypeDefinition*> levels;
  for (const TypeDefinition* p = &t; p; p = p->List.get()) levels.push_back(p);
  for (size_t i = 0; i < levels.size(); ++i) {
    w.BeginObject().Key("TypeName").String(levels[i]->TypeName);
    // The key is left without a value here; the object opened by the next turn of the loop becomes
    // that value.
    if (levels[i]->List) w.Key("List");
  }
  for (size_t i = levels.size(); i-- > 0;) {
    w.Key("Required").Bool(levels[i]->Required).EndObject();
  }
}

// Writes the key as well as the value, so it must be called inside an open object. An empty list
// leaves no trace, and ReadDirectives accepts the missing key.
void WriteDirectives(JsonWriter& w, const DirectiveList& list) {
  if (list.empty()) return;
  w.Key("Directives").BeginArray();
  for (const auto& d : list) {
    w.BeginObject().Key("Name").String(d->Name).Key("Args");
    w.SortedMembers(d->Args, [](JsonWriter& w, const DirectiveArgument& a) {
      w.BeginObject().Key("Name").String(a.Name).Key("Description");
      WriteStrings(w, a.Description);
      w.Key("TypeName").String(a.TypeName).Key("Value");
      // A directive argument holds its value directly, not by pointer, so unlike in WriteValue
      // there is no null case.
      w.BeginObject().Key("Value").Value(a.Value.Generic).Key("Str").String(a.Value.Str).EndObject();
      w.Key("Index").Int(a.Index).EndObject();
    });
    w.Key("Location").String(d->Location).EndObject();
  }
  w.EndArray();
}

void WriteArgument(JsonWriter& w, const Argument& a) {
  w.BeginObject().Key("Name").String(a.Name).Key("Description");
  WriteStrings(w, a.Description);
  w.Key("Type");
  WriteType(w, a.Type);
  w.Key("DefaultValue");
  WriteValue(w, a.DefaultValue);
  WriteDirectives(w, a.Directives);
  w.Key("Index").Int(a.Index).EndObject();
}

void WriteFields(JsonWriter& w, const FieldMap& fields) {
  w.SortedMembers(fields, [](JsonWriter& w, const std::shared_ptr<Field>& f) {
    w.BeginObject().Key("Name").String(f->Name).Key("Parent").String(f->Parent).Key("Description");
    WriteStrings(w, f->Description);
    w.Key("Type");
    WriteType(w, f->Type);
    // Fields without arguments omit the key, while directive definitions write Args in every case;
    // ReadArgs handles both.
    if (!f->Args.empty()) {
      w.Key("Args").SortedMembers(f->Args, [](JsonWriter& w, const Argument& a) { WriteArgument(w, a); });
    }
    WriteDirectives(w, f->Directives);
    w.Key("DefaultValue");
    WriteValue(w, f->DefaultValue);
    w.Key("Index").Int(f->Index).EndObject();
  });
}

// Leaves the object open so that callers can append the members of their own kind; each caller
// must end it with EndObject.
template <class Node>
void WriteHead(JsonWriter& w, const Node& n) {
  w.BeginObject().Key("Name").String(n.Name).Key("Description");
  WriteStrings(w, n.Description);
  w.Key("Extend").Bool(n.Extend);
}

// Object types, interfaces and inputs: the head, the fields, the
// implemented interfaces (not for inputs), the directives.
template <class Node>
void WriteFieldHolder(JsonWriter& w, const std::shared_ptr<Node>& n) {
  WriteHead(w, *n);
  w.Key("Fields");
  WriteFields(w, n->Fields);
  // Input has no Implements member, so the branch has to be dropped at compile time; an ordinary
  // if would not compile for it.
  if constexpr (!std::is_same_v<Node, Input>) {
    w.Key("Implements");
    WriteStrings(w, n->Implements);
  }
  WriteDirectives(w, n->Directives);
  w.EndObject();
}

void WriteDocument(JsonWriter& w, const SchemaDocument& doc) {
  w.BeginObject().Key("Schema");
  // A missing schema node is written as null, but UnmarshalGQL turns that null into an empty node,
  // so the difference does not survive a round trip.
  if (!doc.Schema) {
    w.Null();
  } else {
    const Schema& s = *doc.Schema;
    w.BeginObject().Key("Extend").Bool(s.Extend).Key("Description");
    WriteStrings(w, s.Description);
    w.Key("Operations").SortedMembers(s.Operations, [](JsonWriter& w, const std::string& v) { w.String(v); });
    WriteDirectives(w, s.Directives);
    w.EndObject();
  }
  w.Key("Scalars").SortedMembers(doc.Scalars, [](JsonWriter& w, const std::shared_ptr<Scalar>& n) {
    WriteHead(w, *n);
    WriteDirectives(w, n->Directives);
    w.EndObject();
  });
  w.Key("Types").SortedMembers(doc.Types, WriteFieldHolder<Type>);
  w.Key("Inputs").SortedMembers(doc.Inputs, WriteFieldHolder<Input>);
  w.Key("Interfaces").SortedMembers(doc.Interfaces, WriteFieldHolder<Interface>);
  w.Key("DirectiveDefinitions")
      .SortedMembers(doc.DirectiveDefinitions, [](JsonWriter& w, const std::shared_ptr<DirectiveDefinition>& n) {
        w.BeginObject().Key("Name").String(n->Name).Key("Description");
        WriteStrings(w, n->Description);
        w.Key("Args").SortedMembers(n->Args, [](JsonWriter& w, const Argument& a) { WriteArgument(w, a); });
        w.Key("Locations");
        WriteStrings(w, n->Locations);
        w.Key("Repeatable").Bool(n->Repeatable).EndObject();
      });
  w.Key("Enums").SortedMembers(doc.Enums, [](JsonWriter& w, const std::shared_ptr<Enum>& n) {
    WriteHead(w, *n);
    w.Key("Values").SortedMembers(n->Values, [](JsonWriter& w, const std::shared_ptr<EnumValue>& v) {
      w.BeginObject().Key("Name").String(v->Name).Key("Description");
      WriteStrings(w, v->Description);
      WriteDirectives(w, v->Directives);
      w.Key("Index").Int(v->Index).EndObject();
    });
    WriteDirectives(w, n->Directives);
    w.EndObject();
  });
  w.Key("Unions").SortedMembers(doc.Unions, [](JsonWriter& w, const std::shared_ptr<Union>& n) {
    WriteHead(w, *n);
    WriteDirectives(w, n->Directives);
    w.Key("Values").SortedMembers(n->Values, [](JsonWriter& w, const std::shared_ptr<UnionValue>& v) {
      w.BeginObject().Key("Name").String(v->Name).Key("Index").Int(v->Index).EndObject();
    });
    w.EndObject();
  });
  w.EndObject();
}

// Reading the JSON form back.
class Reader {
 public:
  // Set once by Fail and never cleared, so one Reader serves one document. Most methods return
  // nothing, and callers learn of a failure only from here.
  Error err;

  void Fail(std::string_view where, std::string_view what) {
    // Later failures are dropped, so the message names the first problem met and not a consequence
    // of it.
    if (!err) err = libs::pkgerrors::Errorf("schema document: {}: {}", where, what);
  }
  // Returns a pointer into v, which must stay alive while the pointer is used; null means that a
  // failure has been recorded.
  const JsonValue::Object* Obj(const JsonValue& v, std::string_view where) {
    if (!v.IsObject()) {
      Fail(where, "expected an object");
      return nullptr;
    }
    return &v.AsObject();
  }
  // A missing or null member leaves out as it was, so the record keeps its default. Bool and Int
  // follow the same rule.
  void Str(const JsonValue::Object& o, std::string_view key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->second.IsNull()) return;
    if (!it->second.IsString()) return Fail(key, "expected a string");
    out = it->second.AsString();
  }
  void Bool(const JsonValue::Object& o, std::string_view key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->second.IsNull()) return;
    if (!it->second.IsBool()) return Fail(key, "expected a boolean");
    out = it->second.AsBool();
  }
  void Int(const JsonValue::Object& o, std::string_view key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->second.IsNull()) return;
    // A number that AsInt64 cannot give as an integer is refused, not rounded.
    if (!it->second.IsNumber() || !it->second.AsInt64()) return Fail(key, "expected an integer");
    out = *it->second.AsInt64();
  }
  // Appends to out without clearing it, so callers pass a fresh record's list.
  void Strings(const JsonValue::Object& o, std::string_view key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->second.IsNull()) return;
    if (!it->second.IsArray()) return Fail(key, "expected a list");
    for (const auto& s : it->second.AsArray()) {
      if (!s.IsString()) return Fail(key, "expected a list of strings");
      out.push_back(s.AsString());
    }
  }
  // Calls f(key, value) for each member of the object under `key`.
  template <class F>
  void Members(const JsonValue::Object& o, std::string_view key, F&& f) {
    auto it = o.find(key);
    if (it == o.end() || it->second.IsNull()) return;
    if (!it->second.IsObject()) return Fail(key, "expected an object");
    for (const auto& [k, v] : it->second.AsObject()) {
      // Checked before each member, so a failure inside f ends the loop although f itself returns
      // nothing.
      if (err) return;
      f(k, v);
    }
  }
  // Null has two meanings: a JSON null, which is a valid absence of a value, and a value that is
  // not an object, which also sets err.
  std::shared_ptr<Value> ReadValue(const JsonValue& v) {
    if (v.IsNull()) return nullptr;
    auto o = Obj(v, "Value");
    if (!o) return nullptr;
    auto out = std::make_shared<Value>();
    if (auto it = o->find("Value"); it != o->end()) out->Generic = it->second;
    Str(*o, "Str", out->Str);
    return out;
  }
  // Walks down the List members in a loop, creating one node per level and filling it in place;
  // the walk ends at the first level whose List is missing or null.
  void ReadType(const JsonValue& v, TypeDefinition& out) {
    const JsonValue* cur = &v;
    TypeDefinition* t = &out;
    for (int depth = 0;; ++depth) {
      // The outermost reference has depth 0, so with a limit of 128 a named type inside 128 lists
      // is read and one inside 129 is refused.
      if (depth > kMaxNestingDepth) return Fail("Type", "nesting too deep");
      auto o = Obj(*cur, "Type");
      if (!o) return;
      Str(*o, "TypeName", t->TypeName);
      Bool(*o, "Required", t->Required);
      auto it = o->find("List");
      if (it == o->end() || it->second.IsNull()) return;
      t->List = std::make_shared<TypeDefinition>();
      // The new node is owned by its parent's List pointer, so t stays valid while the loop goes
      // deeper.
      t = t->List.get();
      cur = &it->second;
    }
  }
  void ReadDirectives(const JsonValue::Object& o, DirectiveList& out) {
    auto it = o.find("Directives");
    if (it == o.end() || it->second.IsNull()) return;
    if (!it->second.IsArray()) return Fail("Directives", "expected a list");
    // Entries are appended in array order, which keeps the order in which the directives were
    // applied.
    for (const auto& dv : it->second.AsArray()) {
      auto d = Obj(dv, "Directives");
      if (!d) return;
      auto dir = std::make_shared<Directive>();
      Str(*d, "Name", dir->Name);
      Str(*d, "Location", dir->Location);
      Members(*d, "Args", [&](const std::string& k, const JsonValue& av) {
        auto a = Obj(av, "Args");
        if (!a) return;
        DirectiveArgument arg;
        Str(*a, "Name", arg.Name);
        Strings(*a, "Description", arg.Description);
        Str(*a, "TypeName", arg.TypeName);
        Int(*a, "Index", arg.Index);
        if (auto vit = a->find("Value"); vit != a->end()) {
          // A null value leaves the argument's default Value in place, since there is no pointer
          // that could stay null.
          if (auto val = ReadValue(vit->second)) arg.Value = *val;
        }
        // The entry is stored under the JSON member's key, not under the Name read from the
        // record; the other collections are filled in the same way.
        dir->Args.Set(k, std::move(arg));
      });
      out.push_back(std::move(dir));
    }
  }
  // Shared by fields and directive definitions, whose arguments have the same form.
  void ReadArgs(const JsonValue::Object& o, ArgumentMap& out) {
    Members(o, "Args", [&](const std::string& k, const JsonValue& av) {
      auto a = Obj(av, "Args");
      if (!a) return;
      Argument arg;
      Str(*a, "Name", arg.Name);
      Strings(*a, "Description", arg.Description);
      if (auto it = a->find("Type"); it != a->end()) ReadType(it->second, arg.Type);
      if (auto it = a->find("DefaultValue"); it != a->end()) arg.DefaultValue = ReadValue(it->second);
      ReadDirectives(*a, arg.Directives);
      Int(*a, "Index", arg.Index);
      out.Set(k, std::move(arg));
    });
  }
  void ReadFields(const JsonValue::Object& o, FieldMap& out) {
    Members(o, "Fields", [&](const std::string& k, const JsonValue& fv) {
      auto f = Obj(fv, "Fields");
      if (!f) return;
      auto field = std::make_shared<Field>();
      Str(*f, "Name", field->Name);
      Str(*f, "Parent", field->Parent);
      Strings(*f, "Description", field->Description);
      // A missing Type is no error; the field then keeps an empty type reference.
      if (auto it = f->find("Type"); it != f->end()) ReadType(it->second, field->Type);
      ReadArgs(*f, field->Args);
      ReadDirectives(*f, field->Directives);
      if (auto it = f->find("DefaultValue"); it != f->end()) field->DefaultValue = ReadValue(it->second);
      Int(*f, "Index", field->Index);
      out.Set(k, std::move(field));
    });
  }
  // An object type, interface or input stored under `key`.
  template <class Map>
  void FieldHolder(const JsonValue& v, std::string_view where, const std::string& key, Map& into) {
    using Node = std::remove_pointer_t<decltype(into.Get(""))>;
    // Node is worked out from what the map's Get returns, so the collection passed in selects the
    // record kind.
    auto n = Head<Node>(v, where);
    if (!n) return;
    // Head returns a node only when v is an object, which is what makes the AsObject calls here
    // valid.
    ReadFields(v.AsObject(), n->Fields);
    if constexpr (!std::is_same_v<Node, Input>) Strings(v.AsObject(), "Implements", n->Implements);
    into.Set(key, n);
  }

  // Counterpart of WriteHead that also reads the directives. Only a value that is not an object
  // gives null; a bad member sets err and still gives a node, which UnmarshalGQL then discards
  // with the whole document.
  template <class Node>
  std::shared_ptr<Node> Head(const JsonValue& v, std::string_view where) {
    auto o = Obj(v, where);
    if (!o) return nullptr;
    auto n = std::make_shared<Node>();
    Str(*o, "Name", n->Name);
    Strings(*o, "Description", n->Description);
    Bool(*o, "Extend", n->Extend);
    ReadDirectives(*o, n->Directives);
    return n;
  }
};

}  // namespace

void SchemaDocument::MarshalGQL(std::string& out) const {
  // The text is built in a separate buffer so that out is unchanged when the writer reports an
  // error and this throws.
  std::string buf;
  JsonWriter w(buf);
  WriteDocument(w, *this);
  if (w.Err()) throw std::runtime_error(w.Err().Text());
  out += buf;
  out += '\n';
}

// Everything is read into a local document, so a failure leaves this one untouched. On success all
// of its content is replaced: positions come back unset and Lookup becomes null, because neither
// is part of the JSON form.
Error SchemaDocument::UnmarshalGQL(const JsonValue& value) {
  Reader r;
  auto root = r.Obj(value, "document");
  if (!root) return r.err;
  SchemaDocument doc;
  // Set before the input is looked at, so a document whose Schema is missing or null still gets an
  // empty node.
  doc.Schema = NewSchema();
  if (auto it = root->find("Schema"); it != root->end() && !it->second.IsNull()) {
    if (auto s = r.Obj(it->second, "Schema")) {
      r.Bool(*s, "Extend", doc.Schema->Extend);
      r.Strings(*s, "Description", doc.Schema->Description);
      r.Members(*s, "Operations", [&](const std::string& k, const JsonValue& v) {
        if (!v.IsString()) return r.Fail("Operations", "expected a string");
        doc.Schema->Operations.Set(k, v.AsString());
      });
      r.ReadDirectives(*s, doc.Schema->Directives);
    }
  }
  r.Members(*root, "Scalars", [&](const std::string& k, const JsonValue& v) {
    if (auto n = r.Head<Scalar>(v, "Scalars")) doc.Scalars.Set(k, n);
  });
  r.Members(*root, "Types", [&](const std::string& k, const JsonValue& v) { r.FieldHolder(v, "Types", k, doc.Types); });
  r.Members(*root, "Inputs", [&](const std::string& k, const JsonValue& v) { r.FieldHolder(v, "Inputs", k, doc.Inputs); });
  r.Members(*root, "Interfaces",
            [&](const std::string& k, const JsonValue& v) { r.FieldHolder(v, "Interfaces", k, doc.Interfaces); });
  r.Members(*root, "DirectiveDefinitions", [&](const std::string& k, const JsonValue& v) {
    auto o = r.Obj(v, "DirectiveDefinitions");
    if (!o) return;
    auto n = std::make_shared<DirectiveDefinition>();
    r.Str(*o, "Name", n->Name);
    r.Strings(*o, "Description", n->Description);
    r.ReadArgs(*o, n->Args);
    r.Strings(*o, "Locations", n->Locations);
    r.Bool(*o, "Repeatable", n->Repeatable);
    doc.DirectiveDefinitions.Set(k, n);
  });
  r.Members(*root, "Enums", [&](const std::string& k, const JsonValue& v) {
    // Head has already established that v is an object, so its Values can be read directly; the
    // Unions reader below relies on the same.
    if (auto n = r.Head<Enum>(v, "Enums")) {
      r.Members(v.AsObject(), "Values", [&](const std::string& vk, const JsonValue& ev) {
        auto o = r.Obj(ev, "Values");
        if (!o) return;
        auto e = std::make_shared<EnumValue>();
        r.Str(*o, "Name", e->Name);
        r.Strings(*o, "Description", e->Description);
        r.ReadDirectives(*o, e->Directives);
        r.Int(*o, "Index", e->Index);
        n->Values.Set(vk, e);
      });
      doc.Enums.Set(k, n);
    }
  });
  r.Members(*root, "Unions", [&](const std::string& k, const JsonValue& v) {
    if (auto n = r.Head<Union>(v, "Unions")) {
      r.Members(v.AsObject(), "Values", [&](const std::string& vk, const JsonValue& uv) {
        auto o = r.Obj(uv, "Values");
        if (!o) return;
        auto m = std::make_shared<UnionValue>();
        r.Str(*o, "Name", m->Name);
        r.Int(*o, "Index", m->Index);
        n->Values.Set(vk, m);
      });
      doc.Unions.Set(k, n);
    }
  });
  // The single check for all the reads above; it must come before the move, or a partly read
  // document would replace the current one.
  if (r.err) return r.err;
  *this = std::move(doc);
  return Error();
}

}  // namespace quorb::gql::schema::schema_ast
