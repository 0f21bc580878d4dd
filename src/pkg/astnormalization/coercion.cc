// Input coercion and default injection over the variables JSON: a single
// value given where a list is declared is wrapped into a list (at any depth
// of lists and input objects), and input-object fields that a value leaves
// out receive their schema defaults.
//
// Both rules work on one variable's value text at a time and build each
// changed object or array once, from its members or items and their new
// texts; values are addressed by their place in the text, never by dotted
// paths, so keys may hold any byte. Nesting is followed to
// kMaxVariablesDepth levels; deeper values, and input-object defaults that
// would have to hold themselves (input A { a: A = {} }), stop the walk with
// an internal error.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>

#include "libs/pkgerrors/error.h"
#include "pkg/astnormalization/extraction.h"

namespace quorb::pkg::astnormalization::internal {

using ast::Document;
using ast::Node;
using libs::jsonw::Found;

namespace {

// A guess at a value's kind from its first non-blank byte alone; kOther covers empty text and any
// byte that can start no JSON value.
enum class JsonKind { kNull, kObject, kArray, kString, kNumber, kBool, kOther };

// These four bytes are the only whitespace JSON allows between tokens.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same buffer, so nothing is copied and it lives only as long as the
// text behind it. All-blank text becomes an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Nothing past the first byte is checked: "[1" counts as an array and "nope" as null. Broken text
// is noticed only when ObjectEach or ArrayEach goes through it.
JsonKind KindOf(std::string_view text) {
  const std::string_view t = Trim(text);
  if (t.empty()) return JsonKind::kOther;
  switch (t.front()) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    default:
      return (t.front() == '-' || (t.front() >= '0' && t.front() <= '9')) ? JsonKind::kNumber : JsonKind::kOther;
  }
}

// Shared by both walks below, so that list coercion and default injection report the same limit in
// the same words.
Error TooDeep() {
  return libs::pkgerrors::Errorf("variables nested deeper than {} levels", kMaxVariablesDepth);
}

// A replacement of the bytes [start, end) of a text.
struct Edit {
  // Both offsets count bytes of the original text, not of the text being built, so an earlier edit
  // that changes the length does not shift a later one.
  int64_t start;
  int64_t end;
  std::string text;
};

// Copies the stretch before each edit, then the edit's text, and goes on from the edit's end; this
// relies on edits that ascend and do not overlap. With the edit [5, 6) to "[1]", the text {"a":1}
// becomes {"a":[1]}. An edit whose start equals its end inserts without removing anything.
std::string Splice(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  // An upper bound, since the replaced bytes are not subtracted; it keeps the appends below from
  // reallocating.
  size_t n = text.size();
  for (const Edit& e : edits) n += e.text.size();
  out.reserve(n);
  int64_t at = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(at, e.start - at));
    out += e.text;
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

// ---------------------------------------------------------------------------
// List coercion.

// The coercion of one variable's value text to the list types declared
// for it.
class ListCoercion {
 public:
  explicit ListCoercion(const Document& definition) : definition_(definition) {}

  using Result = Expected<std::optional<std::string>>;

  // `type` is a named or list type of `type_doc`.
  Result Coerce(const Document& type_doc, int32_t type, std::string_view value, int depth) {
    if (depth > kMaxVariablesDepth) return Unexpected(TooDeep());
    if (type < 0) return std::nullopt;
    // The type is read from type_doc, which is the operation for the variable's own type and the
    // schema once the walk has gone through an input-object field.
    if (type_doc.Types[type].TypeKind == ast::TypeKindList) return List(type_doc, type, value, depth);
    return Named(type_doc, type, value, depth);
  }

 private:
  // Coerces the members of an input object and splices the changed ones back. For a field ids:
  // [Int], the value {"ids":1} yields one edit that turns 1 into [1], so the result is
  // {"ids":[1]}. Scalars, enums, unknown names and values that are not objects come back
  // unchanged.
  Result Named(const Document& type_doc, int32_t type, std::string_view value, int depth) {
    if (KindOf(value) != JsonKind::kObject) return std::nullopt;
    const Document& schema = definition_;
    const auto lookup = schema.Index.FirstNodeByNameBytes(type_doc.ResolveTypeNameBytes(type));
    const Node node = lookup.first;
    if (!lookup.second || node.Kind != ast::NodeKindInputObjectTypeDefinition) return std::nullopt;
    std::vector<Edit> edits;
    // The callback can only return a bool, so an error from a nested value is carried out through
    // this variable and checked before the iteration's own error.
    Error inner;
    Error err = libs::jsonw::ObjectEach(value, [&](std::string_view key, const Found& v) {
      const int32_t field = schema.InputObjectTypeDefinitionInputValueDefinitionByName(node.Ref, key);
      // A key the input type does not declare is passed over and its text kept; rejecting it is
      // not this rule's job.
      if (field < 0) return true;
      // The field's type index belongs to the schema, so the recursion passes schema as the type
      // document, even where this object was reached through a type of the operation.
      const int32_t field_type = schema.ResolveListOrNameType(schema.InputValueDefinitionType(field));
      auto r = Coerce(schema, field_type, value.substr(v.start, v.end - v.start), depth + 1);
      if (!r) {
        inner = r.error();
        return false;
      }
      if (*r) edits.push_back(Edit{v.start, v.end, std::move(**r)});
      return true;
    });
    if (inner) return Unexpected(inner);
    if (err) return Unexpected(err);
    if (edits.empty()) return std::nullopt;
    return Splice(value, edits);
  }

  // Arrays go straight to their items and null stays null, since null is a value for the list
  // itself and not an item. Everything else, objects included, is wrapped first and then walked as
  // an array.
  Result List(const Document& type_doc, int32_t list_type, std::string_view value, int depth) {
    switch (KindOf(value)) {
      case JsonKind::kArray:
        return Items(type_doc, type_doc.Types[list_type].OfType, value, depth);
      case JsonKind::kNull:
        return std::nullopt;
      default:
        break;
    }
    // Counts the list levels down to the named type; non-null wrappers are stepped through without
    // being counted. For [[Int!]!] the count is 2, so the value 1 becomes [[1]] in one go.
    int nesting = 0;
    for (int32_t t = list_type; t >= 0; t = type_doc.Types[t].OfType) {
      if (type_doc.Types[t].TypeKind == ast::TypeKindList) ++nesting;
    }
    const std::string_view raw = Trim(value);
    std::string wrapped;
    wrapped.reserve(raw.size() + 2 * static_cast<size_t>(nesting));
    wrapped.append(static_cast<size_t>(nesting), '[');
    wrapped += raw;
    wrapped.append(static_cast<size_t>(nesting), ']');
    // The wrapped value may be an object with list fields of its own, so the new array is walked
    // as well. For [A] with a field ids: [Int] in A, {"ids":1} is first wrapped to [{"ids":1}] and
    // then becomes [{"ids":[1]}].
    auto r = Items(type_doc, type_doc.Types[list_type].OfType, wrapped, depth);
    if (!r) return r;
    // The items' result was built from the wrapped text and already has the brackets. Without item
    // changes the wrapped text itself must be returned, as nullopt would tell the caller to keep
    // the bare value.
    if (*r) return r;
    return wrapped;
  }

  // Coerces each item on its own against the element type. For [[Int]] the value [1,2] therefore
  // becomes [[1],[2]], because each number meets the inner list type and is wrapped there.
  Result Items(const Document& type_doc, int32_t element, std::string_view array, int depth) {
    const int32_t element_type = type_doc.ResolveListOrNameType(element);
    std::vector<Edit> edits;
    Error inner;
    Error err = libs::jsonw::ArrayEach(array, [&](int64_t, const Found& v) {
      // Item offsets are relative to this array's text, and so are the edits, so nested results
      // can be spliced level by level without converting positions.
      auto r = Coerce(type_doc, element_type, array.substr(v.start, v.end - v.start), depth + 1);
      if (!r) {
        inner = r.error();
        return false;
      }
      if (*r) edits.push_back(Edit{v.start, v.end, std::move(**r)});
      return true;
    });
    if (inner) return Unexpected(inner);
    if (err) return Unexpected(err);
    if (edits.empty()) return std::nullopt;
    return Splice(array, edits);
  }

  // Held by reference, so the schema must outlive this object; CoerceVariableValue uses it as a
  // temporary within one expression.
  const Document& definition_;
};

// Walker adapter for CoerceVariableValue. It keeps the two documents from EnterDocument, since the
// variable callback receives only a ref.
class InputCoercionForListVisitor final : public Rule,
                                          public astvisitor::EnterDocumentVisitor,
                                          public astvisitor::VariableDefinitionVisitor {
 public:
  InputCoercionForListVisitor(astvisitor::Walker* walker, ExtractionState* state) : walker_(walker), state_(state) {}

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
  }

  void EnterVariableDefinition(int ref) override {
    const int32_t operation = EnclosingOperation(*walker_);
    // A variable definition with no enclosing operation has no list of definitions to look its
    // name up in, so it is skipped.
    if (operation < 0) return;
    if (Error err = CoerceVariableValue(*operation_, *definition_, *state_, operation, ref)) {
      walker_->StopWithInternalErr(err);
    }
  }

  void LeaveVariableDefinition(int) override {}

 private:
  astvisitor::Walker* walker_;
  ExtractionState* state_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
};

// ---------------------------------------------------------------------------
// Default injection.

// The injection of input-object field defaults into one variable's value
// text.
class DefaultInjection {
 public:
  explicit DefaultInjection(const Document& definition) : definition_(&definition) {}

  // The value of the variable defined by `ref` with defaults injected; the
  // member is set only when that changes it.
  Error Run(const Document& doc, ExtractionState& state, int32_t ref) {
    const int32_t type = doc.VariableDefinitions[ref].Type;
    if (ScalarLike(doc, type)) return Error();  // its value is not read
    const std::string_view name = doc.VariableDefinitionNameBytes(ref);
    auto member = state.vars.Get(name);
    if (!member) return Error();
    fatal_ = Error();
    in_progress_.clear();
    auto value = Process(doc, type, *member, 0);
    if (fatal_) return fatal_;
    if (!value) return value.error();
    // Writing back only on a difference leaves the variables JSON untouched when every default was
    // already covered.
    if (*value != *member) return state.vars.Set(name, *value);
    return Error();
  }

 private:
  // Scalars and enums (through non-null wrappers, never through lists); a
  // name also counts when its first node that is no extension is one.
  bool ScalarLike(const Document& type_doc, int32_t type) const {
    const Document& schema = *definition_;
    if (type < 0 || type_doc.TypeIsList(type)) return false;
    if (type_doc.TypeIsScalar(type, schema) || type_doc.TypeIsEnum(type, schema)) return true;
    auto [node, found] = schema.Index.FirstNonExtensionNodeByNameBytes(type_doc.ResolveTypeNameBytes(type));
    return found && (node.Kind == ast::NodeKindScalarTypeDefinition || node.Kind == ast::NodeKindEnumTypeDefinition);
  }

  // The value with defaults injected. Errors of list items leave the item
  // as it was, except the fatal ones (kept in fatal_).
  Expected<std::string> Process(const Document& type_doc, int32_t type, std::string_view value, int depth) {
    if (depth > kMaxVariablesDepth) return Fatal(TooDeep());
    const Document& schema = *definition_;
    const bool is_list = type_doc.TypeIsList(type);
    const JsonKind kind = KindOf(value);
    // The name is resolved through all wrappers, so for [[A!]] this is the node of A at every list
    // level.
    const auto lookup = schema.Index.FirstNodeByNameBytes(type_doc.ResolveTypeNameBytes(type));
    const Node node = lookup.first;
    // This test comes before the list checks, so a variable of type [Int] given a bare 5 is
    // returned unchanged here when Int is defined in the schema, and is no mismatch.
    if (!lookup.second || node.Kind == ast::NodeKindScalarTypeDefinition || kind == JsonKind::kNull) {
      return std::string(value);
    }
    if (is_list) {
      if (kind != JsonKind::kArray) return Unexpected(libs::pkgerrors::New("mismatched input value"));
      int32_t list_type = type;
      // A type such as [A]! has the non-null node outermost; it must be stepped over, or OfType
      // would give the list instead of its element.
      if (type_doc.Types[list_type].TypeKind == ast::TypeKindNonNull) list_type = type_doc.Types[list_type].OfType;
      const int32_t element = type_doc.Types[list_type].OfType;
      const bool element_is_list = type_doc.TypeIsList(element);
      std::vector<Edit> edits;
      Error err = libs::jsonw::ArrayEach(value, [&](int64_t, const Found& v) {
        const std::string_view item = value.substr(v.start, v.end - v.start);
        Expected<std::string> r = std::string();
        if (element_is_list) {
          // Items of the wrong kind, null among them, are left alone and not reported, so one odd
          // item does not keep its siblings from getting their defaults.
          if (v.type != libs::jsonw::ValueType::Array) return true;
          r = Process(type_doc, element, item, depth + 1);
        } else {
          if (v.type != libs::jsonw::ValueType::Object || node.Kind != ast::NodeKindInputObjectTypeDefinition) {
            return true;
          }
          r = Inject(node.Ref, item, depth + 1);
        }
        // Checked before the item's own result: a fatal error has to end the iteration, while any
        // other error only leaves this item without an edit.
        if (fatal_) return false;
        if (r && *r != item) edits.push_back(Edit{v.start, v.end, std::move(*r)});
        return true;
      });
      if (fatal_) return Unexpected(fatal_);
      if (err) return Unexpected(err);
      return edits.empty() ? std::string(value) : Splice(value, edits);
    }
    if (kind == JsonKind::kArray) return Unexpected(libs::pkgerrors::New("mismatched input value"));
    if (node.Kind == ast::NodeKindInputObjectTypeDefinition) return Inject(node.Ref, value, depth + 1);
    return std::string(value);
  }

  // The object with the defaults of the input object's fields added.
  Expected<std::string> Inject(int32_t input_object, std::string_view object, int depth) {
    if (depth > kMaxVariablesDepth) return Fatal(TooDeep());
    const Document& schema = *definition_;
    const std::span<const int32_t> fields =
        schema.Refs.View(schema.InputObjectTypeDefinitions[input_object].InputFieldsDefinition.Refs);
    if (fields.empty()) return std::string(object);
    struct Member {
      std::string_view key;
      int64_t start;
      int64_t end;
    };
    std::vector<Member> members;
    Error err = libs::jsonw::ObjectEach(object, [&](std::string_view key, const Found& v) {
      members.push_back(Member{key, v.start, v.end});
      return true;
    });
    // Fatal, so that an object that cannot be read ends the walk even inside a list, where an
    // ordinary error would be dropped.
    if (err) return Fatal(err);
    auto find = [&](std::string_view key) -> const Member* {
      // The first member wins when a key occurs more than once. A linear search is enough for
      // objects of ordinary size.
      for (const Member& m : members) {
        if (m.key == key) return &m;
      }
      return nullptr;
    };
    std::vector<Edit> edits;
    std::string added;
    for (int32_t field : fields) {
      const std::string_view name = schema.InputValueDefinitionNameBytes(field);
      const int32_t type = schema.InputValueDefinitionType(field);
      const Member* m = find(name);
      const bool has_default = schema.InputValueDefinitionHasDefaultValue(field);
      std::string text;
      if (ScalarLike(schema, type)) {
        // A scalar or enum field that is present keeps its value, even an explicit null: only
        // absence calls for the default.
        if (m != nullptr || !has_default) continue;
        auto d = RenderValue(schema, schema.InputValueDefinitionDefaultValue(field));
        if (!d) return Unexpected(d.error());
        text = std::move(*d);
      } else if (m != nullptr) {
        const std::string_view raw = object.substr(m->start, m->end - m->start);
        // A member that is present may still lack nested fields, so it is walked too. An error
        // here gives up the whole object, not just this member.
        auto r = Process(schema, type, raw, depth + 1);
        if (!r) return r;
        if (*r == raw) continue;
        edits.push_back(Edit{m->start, m->end, std::move(*r)});
        continue;
      } else if (has_default) {
        // With input A { a: A = {} }, filling {} finds a missing, puts it on the stack and
        // processes {} again; there a is missing once more and already on the stack, so the walk
        // stops here.
        if (std::find(in_progress_.begin(), in_progress_.end(), field) != in_progress_.end()) {
          return Fatal(libs::pkgerrors::Errorf("the default value of input field {}.{} holds itself",
                                               schema.InputObjectTypeDefinitionNameBytes(input_object), name));
        }
        auto d = RenderValue(schema, schema.InputValueDefinitionDefaultValue(field));
        if (!d) return Unexpected(d.error());
        in_progress_.push_back(field);
        // A default may itself leave out fields that have defaults, so it is completed in the same
        // way before being inserted.
        auto r = Process(schema, type, *d, depth + 1);
        // Popped before the error check, so the stack stays balanced when the error is dropped by
        // an enclosing list and the walk goes on.
        in_progress_.pop_back();
        if (!r) return r;
        text = std::move(*r);
      } else {
        // A missing field without a default stays missing, even a required one.
        continue;
      }
      // A comma is needed if anything precedes the new member. With a default of 2 for y, {}
      // becomes {"y":2} and {"x":1} becomes {"x":1,"y":2}. Names need no escaping, as GraphQL
      // names hold only letters, digits and underscores.
      if (!members.empty() || !added.empty()) added += ',';
      added += '"';
      added += name;
      added += "\":";
      added += text;
    }
    if (!added.empty()) {
      // New members go before the closing brace.
      const std::string_view t = object;
      // Searched from the back, because the text may end in blanks. The edit made from it is empty
      // in range, so the brace itself is kept.
      size_t close = t.size();
      while (close > 0 && t[close - 1] != '}') --close;
      if (close == 0) return Unexpected(libs::jsonw::ErrMalformedObject);
      edits.push_back(Edit{static_cast<int64_t>(close - 1), static_cast<int64_t>(close - 1), std::move(added)});
    }
    if (edits.empty()) return std::string(object);
    return Splice(object, edits);
  }

  // Records the first fatal error and also returns the current one. The record is what lets an
  // error get past list items, whose ordinary errors Process drops.
  tl::unexpected<Error> Fatal(Error err) {
    if (!fatal_) fatal_ = err;
    return Unexpected(err);
  }

  const Document* definition_;
  Error fatal_;
  // Used as a stack: a field stays on it only while its own default is processed, so the same
  // default may be injected again in a sibling object.
  std::vector<int32_t> in_progress_;  // input fields whose defaults are being injected
};

// Walker adapter for InjectInputFieldDefaults; unlike the list rule it needs no operation, because
// the type is taken from the visited definition itself.
class InputFieldDefaultInjectionVisitor final : public Rule,
                                                public astvisitor::EnterDocumentVisitor,
                                                public astvisitor::VariableDefinitionVisitor {
 public:
  InputFieldDefaultInjectionVisitor(astvisitor::Walker* walker, ExtractionState* state)
      : walker_(walker), state_(state) {}

  void EnterDocument(Document* operation, Document* definition) override {
    operation_ = operation;
    definition_ = definition;
  }

  void EnterVariableDefinition(int ref) override {
    if (Error err = InjectInputFieldDefaults(*operation_, *definition_, *state_, ref)) {
      walker_->StopWithInternalErr(err);
    }
  }

  void LeaveVariableDefinition(int) override {}

 private:
  astvisitor::Walker* walker_;
  ExtractionState* state_;
  Document* operation_ = nullptr;
  Document* definition_ = nullptr;
};

}  // namespace

// Folds the upper half of the hash into the lower, so that both halves count in the 32 bits a slot
// keeps.
uint32_t FirstVariableDefinitions::Hash(std::string_view name) {
  const size_t h = std::hash<std::string_view>()(name);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Gives the first definition of the name in the operation, or -1. Long lists use an
// open-addressing table that is rebuilt when the operation or the number of definitions changes; a
// rename changes neither, so names are compared again on every hit.
int32_t FirstVariableDefinitions::Find(const Document& doc, int32_t operation, std::string_view name) {
  const ast::OperationDefinition& op = doc.OperationDefinitions[operation];
  const std::span<const int32_t> list =
      op.HasVariableDefinitions ? doc.Refs.View(op.VariableDefinitions.Refs) : std::span<const int32_t>();
  // A short list is searched: cheaper than an index, and never stale.
  if (list.size() <= kSearched) {
    for (const int32_t v : list) {
      if (doc.VariableDefinitionNameBytes(v) == name) return v;
    }
    return -1;
  }
  const size_t count = list.size();
  if (operation != operation_ || count != count_) Index(doc, operation);
  const uint32_t hash = Hash(name);
  const size_t mask = slots_.size() - 1;
  for (int pass = 0; pass < 2; ++pass) {
    bool changed = false;
    // Linear probing that ends at the first free slot. Index keeps at least half of the slots
    // free, so there always is one.
    for (size_t at = hash & mask; slots_[at].ref >= 0; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.hash != hash) continue;
      if (doc.VariableDefinitionNameBytes(slot.ref) == name) return slot.ref;
      // An equal hash under another name means a rename or a plain hash collision, and the two
      // cannot be told apart here. The second pass gives up after one rebuild, so a collision
      // cannot loop forever.
      changed = true;
    }
    // A definition indexed under this name is named otherwise now: index
    // again.
    if (!changed || pass == 1) return -1;
    // The list has not changed size during this call, so the rebuilt table is as large as before
    // and mask still fits.
    Index(doc, operation);
  }
  return -1;
}

// A shortcut for a caller that already has a definition: if the index found all names distinct,
// ref is its own first definition and no name is hashed. That answer comes from the time of
// indexing, so names must not have changed since.
int32_t FirstVariableDefinitions::FirstOfName(const Document& doc, int32_t operation, int32_t ref) {
  const ast::OperationDefinition& op = doc.OperationDefinitions[operation];
  const size_t count = op.HasVariableDefinitions ? doc.Refs.View(op.VariableDefinitions.Refs).size() : 0;
  if (count > kSearched) {
    if (operation != operation_ || count != count_) Index(doc, operation);
    if (distinct_) return ref;
  }
  return Find(doc, operation, doc.VariableDefinitionNameBytes(ref));
}

// Rebuilds the table from scratch and notes whether any name occurs twice.
void FirstVariableDefinitions::Index(const Document& doc, int32_t operation) {
  operation_ = operation;
  count_ = 0;
  distinct_ = true;
  const ast::OperationDefinition& op = doc.OperationDefinitions[operation];
  const std::span<const int32_t> list =
      op.HasVariableDefinitions ? doc.Refs.View(op.VariableDefinitions.Refs) : std::span<const int32_t>();
  // A power of two, so that a mask can replace the modulo, and at least twice the list: 20
  // definitions need 40 slots and get 64.
  size_t size = 4;
  while (size < 2 * list.size()) size *= 2;
  slots_.assign(size, Slot{});
  const size_t mask = size - 1;
  for (const int32_t v : list) {
    // Counts repeated definitions as well, since Find compares this with the full length of the
    // list.
    ++count_;
    const std::string_view name = doc.VariableDefinitionNameBytes(v);
    const uint32_t hash = Hash(name);
    size_t at = hash & mask;
    // The first definition of a name holds it: a later one is left out.
    bool seen = false;
    for (; slots_[at].ref >= 0; at = (at + 1) & mask) {
      if (slots_[at].hash == hash && doc.VariableDefinitionNameBytes(slots_[at].ref) == name) {
        seen = true;
        break;
      }
    }
    if (seen) {
      distinct_ = false;
    } else {
      slots_[at] = Slot{v, hash};
    }
  }
}

// The type comes from the first definition of the name, so a repeated definition cannot coerce the
// same value to a second type. Pass renames_none only if no variable was renamed since the index
// was built, as it allows the unchecked shortcut of FirstOfName.
Error CoerceVariableValue(const Document& doc, const Document& definition, ExtractionState& state, int32_t operation,
                          int32_t ref, bool renames_none) {
  const std::string_view name = doc.VariableDefinitionNameBytes(ref);
  const int32_t def = renames_none ? state.definitions.FirstOfName(doc, operation, ref)
                                   : state.definitions.Find(doc, operation, name);
  if (def < 0) return Error();
  const int32_t type = doc.ResolveListOrNameType(doc.VariableDefinitions[def].Type);
  // Coercion changes only lists and input objects: a value of any other
  // type is not read.
  if (type < 0) return Error();
  if (doc.Types[type].TypeKind != ast::TypeKindList) {
    const auto [node, found] = definition.Index.FirstNodeByNameBytes(doc.ResolveTypeNameBytes(type));
    if (!found || node.Kind != ast::NodeKindInputObjectTypeDefinition) return Error();
  }
  auto member = state.vars.Get(name);
  if (!member) return Error();
  // The type index belongs to the operation's document, so doc is the starting type document;
  // depth counts from 0 for each variable.
  auto coerced = ListCoercion(definition).Coerce(doc, type, *member, 0);
  if (!coerced) return coerced.error();
  if (*coerced) return state.vars.Set(name, **coerced);
  return Error();
}

Error InjectInputFieldDefaults(const Document& doc, const Document& definition, ExtractionState& state, int32_t ref) {
  return DefaultInjection(definition).Run(doc, state, ref);
}

// The walker gets raw pointers while the rule list owns the visitor, so the list must live as long
// as the walker is used. Both registrations are needed: the variable callback dereferences
// documents that only EnterDocument sets.
void inputCoercionForList(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<InputCoercionForListVisitor>(walker, state);
  walker->RegisterEnterDocumentVisitor(v.get());
  walker->RegisterVariableDefinitionVisitor(v.get());
  rules.push_back(std::move(v));
}

// Ownership and registration work as for inputCoercionForList.
void injectInputFieldDefaults(astvisitor::Walker* walker, RuleList& rules, ExtractionState* state) {
  auto v = std::make_unique<InputFieldDefaultInjectionVisitor>(walker, state);
  walker->RegisterEnterDocumentVisitor(v.get());
  walker->RegisterVariableDefinitionVisitor(v.get());
  rules.push_back(std::move(v));
}

}  // namespace quorb::pkg::astnormalization::internal
