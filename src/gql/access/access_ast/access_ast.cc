/*
 * Turns an access document into JSON text and builds one back from parsed JSON. The writing
 * functions walk the tree of records from the document down and tell an absent list, map or
 * pointer (null) from an empty one. Reading goes through a short-lived Reader bound to one
 * document: it checks the kind of each value it uses, completes a record in a local variable,
 * children first, and then places it in the document's arena. Fields and selection sets nest in
 * each other in both directions, and the reader limits that depth. The first error stops the
 * reading and is passed up with the path of the value.
 */
#include "gql/access/access_ast/access_ast.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quorb::gql::access::access_ast {

using libs::base::JsonKind;
using libs::base::JsonValue;
using libs::base::JsonWriter;

// Matches exactly and by letter case, so "Or" and an empty text are not valid. ReadAccess stores
// the type text without consulting this, so a document can be read with a type that fails here.
bool AccessDefinitionType::IsValid() const {
  static constexpr std::string_view kValid[] = {"or", "and", "jwt", "var", "equal", "query", "anything"};
  return std::find(std::begin(kValid), std::end(kValid), Text) != std::end(kValid);
}

// ---------------------------------------------------------------------------
// Writing the JSON form. Every record writes all of its fields in a fixed
// order; absent values are null.

namespace {

// Declared ahead because WriteField and WriteSelectionSet call each other.
void WriteSelectionSet(JsonWriter& w, const SelectionSet* set);

// Only a null pointer gives null here, which is how a field without access is written; the
// recursive calls below pass addresses of list elements and so take the object path.
void WriteAccess(JsonWriter& w, const AccessDefinition* a) {
  if (a == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Type").String(a->Type.Text);
  w.Key("Value").String(a->Value);
  w.Key("Path");
  // An absent list is written as null and an empty one as [], so the two stay distinct in the
  // output.
  if (a->Path.present()) {
    w.BeginArray();
    for (std::string_view p : a->Path) w.String(p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Args");
  if (a->Args.present()) {
    w.BeginArray();
    // Arguments are held by value. One that was null in the input was read as a default record, so
    // it comes out as an object with the four keys, not as null.
    for (const AccessDefinition& arg : a->Args) WriteAccess(w, &arg);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteField(JsonWriter& w, const Field& f) {
  w.BeginObject();
  w.Key("Name").String(f.Name);
  w.Key("Access");
  WriteAccess(w, f.Access);
  w.Key("Arguments");
  if (f.Arguments.present()) {
    w.BeginArray();
    for (const ArgumentDefinition& a : f.Arguments) {
      w.BeginObject();
      w.Key("Name").String(a.Name);
      w.Key("InputType").String(a.InputType);
      w.Key("Error").String(a.Error);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("SelectionSet");
  WriteSelectionSet(w, f.SelectionSet);
  w.Key("TypeName");
  // TypeName is optional: an empty name that is set is written as "", and only an unset one as
  // null.
  if (f.TypeName) {
    w.String(*f.TypeName);
  } else {
    w.Null();
  }
  w.Key("Error").String(f.Error);
  w.EndObject();
}

// Writes the entries in the order that Ordered() gives. The value pointer is dereferenced
// unchecked, so a map must not hold a null value; ReadMap keeps to this by refusing null entries.
template <class V, class WriteVal>
void WriteMap(JsonWriter& w, const Map<V>& m, WriteVal&& write_val) {
  if (!m.present()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const MapPair<V>& p : m.Ordered()) {
    w.Key(p.Key);
    write_val(*p.Val);
  }
  w.EndObject();
}

void WriteSelectionSet(JsonWriter& w, const SelectionSet* set) {
  if (set == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Fields");
  WriteMap(w, set->Fields, [&](const Field& f) { WriteField(w, f); });
  w.Key("FullSelection");
  // This tests whether a number is set, not whether it is non-zero: a stored 0 is written as 0.
  if (set->FullSelection) {
    w.Int(*set->FullSelection);
  } else {
    w.Null();
  }
  w.EndObject();
}

// Serves both TypeDefinition and InputDefinition, which only need to share the members Name,
// SelectionSet and Error.
template <class Block>
void WriteBlock(JsonWriter& w, const Block& b) {
  w.BeginObject();
  w.Key("Name").String(b.Name);
  w.Key("SelectionSet");
  WriteSelectionSet(w, b.SelectionSet);
  w.Key("Error").String(b.Error);
  w.EndObject();
}

void WritePosition(JsonWriter& w, const Position* p) {
  if (p == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Start").Int(p->Start);
  w.Key("End").Int(p->End);
  w.Key("Line").Int(p->Line);
  w.Key("Column").Int(p->Column);
  w.Key("Source");
  if (p->Source != nullptr) {
    w.BeginObject();
    w.Key("Name").String(p->Source->Name);
    w.Key("Content").String(p->Source->Content);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

// Adds nothing after the closing brace, so the document can also be written as a value inside a
// larger one; the final newline belongs to MarshalGQL.
void AccessDocument::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("Operations");
  WriteMap(w, Operations, [&](const OperationDefinition& op) {
    w.BeginObject();
    w.Key("Operation").String(op.Operation);
    w.Key("SelectionSet");
    WriteSelectionSet(w, op.SelectionSet);
    w.Key("Position");
    WritePosition(w, op.Position);
    w.Key("Error").String(op.Error);
    w.EndObject();
  });
  w.Key("Types");
  WriteMap(w, Types, [&](const TypeDefinition& t) { WriteBlock(w, t); });
  w.Key("Inputs");
  WriteMap(w, Inputs, [&](const InputDefinition& i) { WriteBlock(w, i); });
  w.Key("HasFullSelection").Bool(HasFullSelection);
  w.EndObject();
}

void AccessDocument::MarshalGQL(std::string& out) const {
  JsonWriter w(out);
  WriteJson(w);
  // Goes straight to the string while the writer still exists, so this relies on the writer having
  // put its text into `out` by now.
  out += '\n';
}

// ---------------------------------------------------------------------------
// Reading the JSON form.

namespace {

// Reads the JSON form into one document's arena. Errors name the path of
// the offending value.
class Reader {
 public:
  // Keeps references only, so the document must outlive the reader. Using the document's own arena
  // ties the records to the document that points to them.
  explicit Reader(AccessDocument& doc) : doc_(doc), arena_(doc.arena()) {}

  // Sections are stored one by one as they succeed: if Types fails, Operations has already been
  // replaced. A section that is missing or null leaves the document's present value alone, and
  // unknown members are ignored.
  Error Read(const JsonValue& v) {
    if (!v.IsObject()) return Mismatch("", v, "object");
    if (const JsonValue* m = Member(v, "Operations")) {
      if (Error e = ReadMap<OperationDefinition>(*m, "Operations", doc_.Operations,
                                                 [&](const JsonValue& b, const std::string& at) {
                                                   return ReadOperation(b, at);
                                                 })) {
        return e;
      }
    }
    if (const JsonValue* m = Member(v, "Types")) {
      if (Error e = ReadMap<TypeDefinition>(*m, "Types", doc_.Types, [&](const JsonValue& b, const std::string& at) {
            return ReadBlock<TypeDefinition>(b, at);
          })) {
        return e;
      }
    }
    if (const JsonValue* m = Member(v, "Inputs")) {
      if (Error e = ReadMap<InputDefinition>(*m, "Inputs", doc_.Inputs, [&](const JsonValue& b, const std::string& at) {
            return ReadBlock<InputDefinition>(b, at);
          })) {
        return e;
      }
    }
    if (const JsonValue* m = Member(v, "HasFullSelection"); m != nullptr && !m->IsNull()) {
      if (!m->IsBool()) return Mismatch("HasFullSelection", *m, "bool");
      doc_.HasFullSelection = m->AsBool();
    }
    return {};
  }

 private:
  // Has three outcomes: an error, a record, or success with a null pointer for a missing or null
  // value. `!r` tests only for the error, so the pointer may still be null after it.
  template <class T>
  using Result = Expected<const T*>;

  // The member named `name`: an exact match first, else one that matches
  // without regard to letter case.
  static const JsonValue* Member(const JsonValue& obj, std::string_view name) {
    // Callers check that `obj` is an object first. With both "name" and "Name" present, a search
    // for "Name" takes the second; with only "NAME" and "name", the one the object lists first
    // wins. The result points into `obj`.
    if (const JsonValue* v = obj.Find(name)) return v;
    for (const auto& [k, v] : obj.AsObject()) {
      if (libs::base::EqualFoldAscii(k, name)) return &v;
    }
    return nullptr;
  }

  // At the root `at` is empty, and the " at " part is then left out of the message.
  static Error Mismatch(std::string_view at, const JsonValue& v, std::string_view want) {
    return libs::pkgerrors::Errorf("access document: cannot read {} into {}{}{}", libs::base::JsonKindName(v.Kind()), want,
                                   at.empty() ? "" : " at ", at);
  }

  // Join("", "Types") gives "Types" without a leading dot, and Join("Types", "User") gives
  // "Types.User".
  static std::string Join(std::string_view at, std::string_view name) {
    std::string s(at);
    if (!s.empty()) s += '.';
    s += name;
    return s;
  }

  // A missing or null member counts as success and leaves `out` as it was, so the caller's default
  // stands.
  Error Text(const JsonValue& obj, std::string_view name, const std::string& at, std::string_view& out) {
    const JsonValue* v = Member(obj, name);
    if (v == nullptr || v->IsNull()) return {};
    if (!v->IsString()) return Mismatch(Join(at, name), *v, "string");
    out = arena_.Str(v->AsString());
    return {};
  }

  // Treats missing and null as Text does, leaving `out` unchanged.
  Error Int(const JsonValue& obj, std::string_view name, const std::string& at, int64_t& out) {
    const JsonValue* v = Member(obj, name);
    if (v == nullptr || v->IsNull()) return {};
    if (!v->IsNumber()) return Mismatch(Join(at, name), *v, "integer");
    std::optional<int64_t> i = v->AsInt64();
    if (!i) {
      double d = v->AsNumber();
      // A number that AsInt64 declines is still taken if its double value is whole and fits:
      // 1000.0 passes, while 1.5 fails because trunc gives 1. The upper bound is exclusive because
      // 2^63 is exact as a double but one more than int64_t can hold, and casting it would be
      // undefined. NaN fails the first comparison, infinity the range.
      if (!(std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Mismatch(Join(at, name), *v, "integer");
      }
      i = static_cast<int64_t>(d);
    }
    out = *i;
    return {};
  }

  // Collects the entries in a vector and assigns `out` only once the last one has been read, so a
  // failing entry leaves the map unchanged. `read_val` gets the value and its full path for error
  // messages.
  template <class V, class ReadVal>
  Error ReadMap(const JsonValue& m, const std::string& at, Map<V>& out, ReadVal&& read_val) {
    if (m.IsNull()) return {};
    if (!m.IsObject()) return Mismatch(at, m, "object");
    std::vector<MapPair<V>> entries;
    entries.reserve(m.AsObject().size());
    for (const auto& [k, v] : m.AsObject()) {
      std::string item_at = Join(at, k);
      if (v.IsNull()) return libs::pkgerrors::Errorf("access document: null entry at {}", item_at);
      Result<V> r = read_val(v, item_at);
      if (!r) return r.error();
      entries.push_back({arena_.Str(k), *r});
    }
    out = MakeMap(arena_, entries);
    return {};
  }

  // The depth is a member because the recursion passes through ReadMap and ReadField, which do not
  // carry it. It counts the sets open at this moment, so siblings do not add up, only nesting
  // does.
  Result<SelectionSet> ReadSelectionSet(const JsonValue* v, const std::string& at) {
    if (v == nullptr || v->IsNull()) return nullptr;
    if (!v->IsObject()) return Unexpected(Mismatch(at, *v, "object"));
    if (depth_ >= kMaxNestingDepth) {
      return Unexpected(
          libs::pkgerrors::Errorf("access document: nesting deeper than {} levels at {}", kMaxNestingDepth, at));
    }
    ++depth_;
    SelectionSet set;
    // From here to the decrement, errors are kept in `err` instead of being returned, so that
    // depth_ goes back down on the failing path too.
    Error err;
    if (const JsonValue* f = Member(*v, "Fields")) {
      err = ReadMap<Field>(*f, Join(at, "Fields"), set.Fields,
                           [&](const JsonValue& fv, const std::string& fat) { return ReadField(fv, fat); });
    }
    if (!err) {
      // The null test matters: Int accepts null and leaves `depth` at 0, which would turn an unset
      // FullSelection into 0.
      if (const JsonValue* fs = Member(*v, "FullSelection"); fs != nullptr && !fs->IsNull()) {
        int64_t depth = 0;
        err = Int(*v, "FullSelection", at, depth);
        set.FullSelection = depth;
      }
    }
    --depth_;
    if (err) return Unexpected(err);
    return arena_.New<SelectionSet>(set);
  }

  // Calls itself directly, so the depth is a parameter, separate from that of the selection sets.
  // The outermost call has depth 0, so exactly kMaxNestingDepth levels are accepted.
  Result<AccessDefinition> ReadAccess(const JsonValue* v, const std::string& at, int depth) {
    if (v == nullptr || v->IsNull()) return nullptr;
    if (!v->IsObject()) return Unexpected(Mismatch(at, *v, "object"));
    if (depth >= kMaxNestingDepth) {
      return Unexpected(
          libs::pkgerrors::Errorf("access document: nesting deeper than {} levels at {}", kMaxNestingDepth, at));
    }
    AccessDefinition a;
    if (Error e = Text(*v, "Type", at, a.Type.Text)) return Unexpected(e);
    if (Error e = Text(*v, "Value", at, a.Value)) return Unexpected(e);
    if (const JsonValue* p = Member(*v, "Path"); p != nullptr && !p->IsNull()) {
      if (!p->IsArray()) return Unexpected(Mismatch(Join(at, "Path"), *p, "array"));
      std::vector<std::string_view> items;
      for (const JsonValue& item : p->AsArray()) {
        // Errors about an item name the list, not the item's index.
        if (!item.IsString()) return Unexpected(Mismatch(Join(at, "Path"), item, "string"));
        items.push_back(arena_.Str(item.AsString()));
      }
      a.Path = List<std::string_view>(arena_.Copy(std::span<const std::string_view>(items)));
    }
    if (const JsonValue* p = Member(*v, "Args"); p != nullptr && !p->IsNull()) {
      std::string args_at = Join(at, "Args");
      if (!p->IsArray()) return Unexpected(Mismatch(args_at, *p, "array"));
      std::vector<AccessDefinition> items;
      for (const JsonValue& item : p->AsArray()) {
        if (item.IsNull()) {
          // The list holds records, not pointers, so a null argument becomes a default record;
          // skipping it would shift the arguments after it.
          items.emplace_back();
          continue;
        }
        Result<AccessDefinition> r = ReadAccess(&item, args_at, depth + 1);
        if (!r) return r;
        // The pointer cannot be null, as null items were handled above. The record is copied so
        // that the arguments end up side by side in one array.
        items.push_back(**r);
      }
      a.Args = List<AccessDefinition>(arena_.Copy(std::span<const AccessDefinition>(items)));
    }
    return arena_.New<AccessDefinition>(a);
  }

  Result<Field> ReadField(const JsonValue& v, const std::string& at) {
    if (!v.IsObject()) return Unexpected(Mismatch(at, v, "object"));
    Field f;
    if (Error e = Text(v, "Name", at, f.Name)) return Unexpected(e);
    if (Error e = Text(v, "Error", at, f.Error)) return Unexpected(e);
    if (const JsonValue* t = Member(v, "TypeName"); t != nullptr && !t->IsNull()) {
      if (!t->IsString()) return Unexpected(Mismatch(Join(at, "TypeName"), *t, "string"));
      f.TypeName = arena_.Str(t->AsString());
    }
    // Starts again at 0 for each field, however deep the field itself lies.
    Result<AccessDefinition> access = ReadAccess(Member(v, "Access"), Join(at, "Access"), 0);
    if (!access) return Unexpected(access.error());
    f.Access = *access;
    if (const JsonValue* args = Member(v, "Arguments"); args != nullptr && !args->IsNull()) {
      std::string args_at = Join(at, "Arguments");
      if (!args->IsArray()) return Unexpected(Mismatch(args_at, *args, "array"));
      std::vector<ArgumentDefinition> items;
      for (const JsonValue& item : args->AsArray()) {
        ArgumentDefinition a;
        // A null item stays in the list as a default argument, which keeps the positions of the
        // others.
        if (!item.IsNull()) {
          if (!item.IsObject()) return Unexpected(Mismatch(args_at, item, "object"));
          if (Error e = Text(item, "Name", args_at, a.Name)) return Unexpected(e);
          if (Error e = Text(item, "InputType", args_at, a.InputType)) return Unexpected(e);
          if (Error e = Text(item, "Error", args_at, a.Error)) return Unexpected(e);
        }
        items.push_back(a);
      }
      f.Arguments = List<ArgumentDefinition>(arena_.Copy(std::span<const ArgumentDefinition>(items)));
    }
    Result<SelectionSet> set = ReadSelectionSet(Member(v, "SelectionSet"), Join(at, "SelectionSet"));
    if (!set) return Unexpected(set.error());
    f.SelectionSet = *set;
    return arena_.New<Field>(f);
  }

  // The reading counterpart of WriteBlock, for types and inputs alike. A missing selection set is
  // no error and leaves a null pointer.
  template <class Block>
  Result<Block> ReadBlock(const JsonValue& v, const std::string& at) {
    if (!v.IsObject()) return Unexpected(Mismatch(at, v, "object"));
    Block b;
    if (Error e = Text(v, "Name", at, b.Name)) return Unexpected(e);
    if (Error e = Text(v, "Error", at, b.Error)) return Unexpected(e);
    Result<SelectionSet> set = ReadSelectionSet(Member(v, "SelectionSet"), Join(at, "SelectionSet"));
    if (!set) return Unexpected(set.error());
    b.SelectionSet = *set;
    return arena_.New<Block>(b);
  }

  Result<OperationDefinition> ReadOperation(const JsonValue& v, const std::string& at) {
    if (!v.IsObject()) return Unexpected(Mismatch(at, v, "object"));
    OperationDefinition op;
    if (Error e = Text(v, "Operation", at, op.Operation)) return Unexpected(e);
    if (Error e = Text(v, "Error", at, op.Error)) return Unexpected(e);
    if (const JsonValue* p = Member(v, "Position"); p != nullptr && !p->IsNull()) {
      std::string pos_at = Join(at, "Position");
      if (!p->IsObject()) return Unexpected(Mismatch(pos_at, *p, "object"));
      Position pos;
      if (Error e = Int(*p, "Start", pos_at, pos.Start)) return Unexpected(e);
      if (Error e = Int(*p, "End", pos_at, pos.End)) return Unexpected(e);
      if (Error e = Int(*p, "Line", pos_at, pos.Line)) return Unexpected(e);
      if (Error e = Int(*p, "Column", pos_at, pos.Column)) return Unexpected(e);
      if (const JsonValue* s = Member(*p, "Source"); s != nullptr && !s->IsNull()) {
        std::string src_at = Join(pos_at, "Source");
        if (!s->IsObject()) return Unexpected(Mismatch(src_at, *s, "object"));
        Source src;
        if (Error e = Text(*s, "Name", src_at, src.Name)) return Unexpected(e);
        if (Error e = Text(*s, "Content", src_at, src.Content)) return Unexpected(e);
        // Source is placed before Position, and Position before the operation, because each is
        // copied into the arena with its pointers already set.
        pos.Source = arena_.New<Source>(src);
      }
      op.Position = arena_.New<Position>(pos);
    }
    Result<SelectionSet> set = ReadSelectionSet(Member(v, "SelectionSet"), Join(at, "SelectionSet"));
    if (!set) return Unexpected(set.error());
    op.SelectionSet = *set;
    return arena_.New<OperationDefinition>(op);
  }

  AccessDocument& doc_;
  Arena& arena_;
  // Selection sets being read at this moment; back to 0 after each outermost one, whether it
  // succeeded or failed.
  int depth_ = 0;
};

}  // namespace

// Fills this document in place without clearing it first, so after an error it may hold some of
// the new sections.
Error AccessDocument::UnmarshalGQL(const JsonValue& v) { return Reader(*this).Read(v); }

// Starts from a new document and returns it only on success, so callers do not see a partly filled
// one.
Expected<AccessDocumentPtr> AccessDocumentFromJson(const JsonValue& v) {
  AccessDocumentPtr doc = NewAccessDocument();
  if (Error e = doc->UnmarshalGQL(v)) return Unexpected(e);
  return doc;
}

}  // namespace quorb::gql::access::access_ast
