#include "sidecar/steps/null_fill.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "gql/schema/schema_builder/schema_builder.h"
#include "libs/jsonw/jsonw.h"
#include "libs/jsonw/walk.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"

namespace quorb::sidecar::steps {

namespace schema_ast = gql::schema::schema_ast;

namespace {

// The fields of `type_name` in which to look up `field`: the object type's,
// an interface's, or for a union those of its first member (declaration
// order, then name) that defines `field`. Null when there are none.
const schema_ast::FieldMap* FieldsOf(const schema_ast::SchemaDocument& schema, std::string_view type_name,
                                     std::string_view field) {
  if (const schema_ast::Type* type = schema.Types.Get(type_name)) return &type->Fields;
  if (const schema_ast::Union* u = schema.Unions.Get(type_name)) {
    const schema_ast::Type* chosen = nullptr;
    const schema_ast::UnionValue* chosen_value = nullptr;
    for (const auto& [name, value] : u->Values) {
      const schema_ast::Type* member = schema.Types.Get(value->Name);
      if (member == nullptr || !member->Fields.Has(field)) continue;
      if (chosen_value == nullptr || value->Index < chosen_value->Index ||
          (value->Index == chosen_value->Index && value->Name < chosen_value->Name)) {
        chosen = member;
        chosen_value = value.get();
      }
    }
    return chosen ? &chosen->Fields : nullptr;
  }
  if (const schema_ast::Interface* i = schema.Interfaces.Get(type_name)) return &i->Fields;
  return nullptr;
}

// resolveType over `n` items, the i-th read as `item(i)`.
template <class ItemAt>
bool Required(const schema_ast::SchemaDocument& schema, std::string_view type_name, size_t n, ItemAt&& item) {
  if (n == 0) return false;
  std::string_view current = type_name;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view name = item(i);
    const schema_ast::FieldMap* fields = FieldsOf(schema, current, name);
    const schema_ast::Field* field = fields ? fields->Get(name) : nullptr;
    if (field == nullptr) return true;
    if (i + 1 == n) return field->Type.Required;
    current = field->Type.Name();
  }
  return true;
}

constexpr uint32_t kNoParent = UINT32_MAX;

// The items of an error's path as text, one at a time: a name as it is,
// an index in decimal. The text of an index lasts until the next item is
// read.
class ItemText {
 public:
  explicit ItemText(const std::vector<gql::gqltypes::PathItem>& items) : items_(items) {}
  std::string_view operator()(size_t i) {
    if (const auto* name = std::get_if<std::string>(&items_[i])) return *name;
    const auto res = std::to_chars(digits_, digits_ + sizeof(digits_), std::get<int64_t>(items_[i]));
    return std::string_view(digits_, static_cast<size_t>(res.ptr - digits_));
  }

 private:
  const std::vector<gql::gqltypes::PathItem>& items_;
  char digits_[20];  // "-9223372036854775808"
};

// A parent object's name path and what null filling does there.
struct Parent {
  size_t hash = 0;                        // of its name path
  size_t key_at = 0, key_size = 0;        // its name path in Scratch::text
  size_t first_field = 0, end_field = 0;  // its fields in Scratch::fields
  bool met = false;                       // the name path was reported before
  bool first_as_element = false;          // ... and first as an array element
};

// A field that an error names, before the fields are grouped by parent.
struct Named {
  uint32_t parent;
  size_t order;     // its place among the fields named
  size_t at, size;  // its name in Scratch::text
};

// One change of the body: bytes [start, end) become the text at `text_at`
// in Scratch::edit_text (an insertion when start == end). `order` is its
// place among the edits not yet written: edits at one place are written in
// the order they were made.
struct Edit {
  int64_t start;
  int64_t end;
  size_t order;
  size_t text_at, text_size;
};

// The working lists of one fill, kept per thread so that a warmed thread's
// fills allocate nothing; cleared at the start of each fill.
struct Scratch {
  std::string text;  // the parents' name paths and the fields' names
  std::vector<Parent> parents;
  std::vector<uint32_t> slots;  // parents by name path hash: index + 1, 0 when free; 2^k places
  std::vector<Named> named;
  std::vector<std::string_view> fields;  // per parent, in the order the errors named them (views of `text`)
  std::vector<Edit> edits;               // not yet written
  std::string edit_text;
  std::string name_path;            // the reported value's member names joined by "."
  std::vector<size_t> name_length;  // name_path's length after each key level
  // Per key level: the parent whose name path the value there has (or
  // kNoParent), and the values that the objects holding them may make null
  // at this level and above.
  std::vector<uint32_t> parent_at;
  std::vector<uint32_t> nullable_through;
  // The key levels of values reported, that may be made null, whose object
  // has not been reported yet.
  std::vector<size_t> held;
  std::vector<uint8_t> present;  // per field of the object reported: met among its members

  void Clear() {
    for (std::string* t : {&text, &edit_text, &name_path}) t->clear();
    parents.clear();
    slots.clear();
    named.clear();
    fields.clear();
    edits.clear();
    name_length.clear();
    parent_at.clear();
    nullable_through.clear();
    held.clear();
    present.clear();
  }

  // The bytes the lists hold on to.
  size_t Bytes() const {
    return text.capacity() + edit_text.capacity() + name_path.capacity() +
           parents.capacity() * sizeof(Parent) + slots.capacity() * sizeof(uint32_t) +
           named.capacity() * sizeof(Named) + fields.capacity() * sizeof(std::string_view) +
           edits.capacity() * sizeof(Edit) + name_length.capacity() * sizeof(size_t) +
           parent_at.capacity() * sizeof(uint32_t) + nullable_through.capacity() * sizeof(uint32_t) +
           held.capacity() * sizeof(size_t) + present.capacity();
  }

  std::string_view KeyOf(const Parent& p) const {
    return std::string_view(text).substr(p.key_at, p.key_size);
  }

  // The parent with the name path `key`, or kNoParent.
  uint32_t Find(std::string_view key, size_t hash) const {
    if (slots.empty()) return kNoParent;
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots[i];
      if (slot == 0) return kNoParent;
      const Parent& p = parents[slot - 1];
      if (p.hash == hash && KeyOf(p) == key) return slot - 1;
    }
  }

  // Adds a parent whose name path is the text from `key_at` on.
  uint32_t Add(size_t key_at, size_t hash) {
    parents.push_back(Parent{hash, key_at, text.size() - key_at});
    if (parents.size() * 2 > slots.size()) {
      slots.assign(std::max<size_t>(16, slots.size() * 2), 0);
      for (size_t p = 0; p + 1 < parents.size(); ++p) Place(p);
    }
    Place(parents.size() - 1);
    return static_cast<uint32_t>(parents.size() - 1);
  }

 private:
  void Place(size_t p) {
    const size_t mask = slots.size() - 1;
    size_t i = parents[p].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<uint32_t>(p + 1);
  }
};

// More than this is given back after a fill rather than kept for the next.
constexpr size_t kKeptScratchBytes = size_t{256} << 10;

// Holds the thread's scratch for one fill (fills do not nest): cleared
// at the start, given back after the fill when it grew large.
class Lease {
 public:
  Lease() : s_(Thread()) { s_.Clear(); }
  ~Lease() {
    if (s_.Bytes() > kKeptScratchBytes) s_ = Scratch();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Scratch& operator*() const { return s_; }

 private:
  static Scratch& Thread() {
    thread_local Scratch scratch;
    return scratch;
  }

  Scratch& s_;
};

}  // namespace

bool resolveType(const schema_ast::SchemaDocument& schema, std::string_view type_name,
                 std::span<const std::string> items) {
  return Required(schema, type_name, items.size(), [&](size_t i) { return std::string_view(items[i]); });
}

bool FillNullsInto(std::string_view body, std::string_view operation_type_name,
                   std::span<const gql::gqltypes::ConstErrorRef> errors,
                   const schema_ast::SchemaDocument& schema, Answer& answer) {
  // Whether an error names a field that the walk fills: most answers have
  // no such error, and need no scratch.
  const auto fills = [&](const gql::gqltypes::ConstErrorRef& err) {
    if (!err || err->GetCode() != kInvalidAccessCode || err->Path.Empty()) return false;
    ItemText item(err->Path.Values());
    return !Required(schema, operation_type_name, err->Path.Size(), item);
  };
  if (std::none_of(errors.begin(), errors.end(), fills)) return false;
  const Lease lease;
  Scratch& s = *lease;
  for (const gql::gqltypes::ConstErrorRef& err : errors) {
    if (!fills(err)) continue;
    ItemText item(err->Path.Values());
    const size_t n = err->Path.Size();
    const size_t key_at = s.text.size();
    s.text.append("data");
    for (size_t i = 0; i + 1 < n; ++i) s.text.append(".").append(item(i));
    const std::string_view key = std::string_view(s.text).substr(key_at);
    const size_t hash = std::hash<std::string_view>{}(key);
    uint32_t parent = s.Find(key, hash);
    if (parent == kNoParent) {
      parent = s.Add(key_at, hash);
    } else {
      s.text.resize(key_at);
    }
    const size_t field_at = s.text.size();
    s.text.append(item(n - 1));
    s.named.push_back(Named{parent, s.named.size(), field_at, s.text.size() - field_at});
  }
  // Each parent's fields in the order the errors named them, each once.
  std::sort(s.named.begin(), s.named.end(), [](const Named& a, const Named& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.order < b.order;
  });
  for (size_t i = 0; i < s.named.size();) {
    Parent& parent = s.parents[s.named[i].parent];
    parent.first_field = s.fields.size();
    for (const uint32_t p = s.named[i].parent; i < s.named.size() && s.named[i].parent == p; ++i) {
      const std::string_view name = std::string_view(s.text).substr(s.named[i].at, s.named[i].size);
      const auto first = s.fields.begin() + static_cast<std::ptrdiff_t>(parent.first_field);
      if (std::find(first, s.fields.end(), name) == s.fields.end()) s.fields.push_back(name);
    }
    parent.end_field = s.fields.size();
  }
  const auto fields_of = [&](const Parent& p) {
    return std::span<const std::string_view>(s.fields.data() + p.first_field, p.end_field - p.first_field);
  };

  // The edits are written out, with the body between them, as soon as no
  // later report can change what lies before: the body is walked once and
  // never held twice, and only the edits not yet written are kept. What
  // can still change is a value that an open object may make null (a
  // member named in its fields), with everything inside it.
  int64_t written = 0;   // the body is written up to here
  bool changed = false;  // an edit was written
  const size_t first_room = body.size() + body.size() / 8 + 64;
  auto write = [&](std::string_view bytes) {
    if (!answer.Append(bytes, first_room)) throw Fault("fill nulls: the answer could not be written");
  };
  auto edit = [&](int64_t start, int64_t end, size_t text_at) {
    s.edits.push_back(Edit{start, end, s.edits.size(), text_at, s.edit_text.size() - text_at});
  };
  // Writes the edits and the body before them; no edit to come lies
  // before the last of them. Edits inside a value that became null go
  // with it.
  auto flush = [&] {
    std::sort(s.edits.begin(), s.edits.end(), [](const Edit& a, const Edit& b) {
      return a.start != b.start ? a.start < b.start : a.order < b.order;
    });
    for (const Edit& e : s.edits) {
      if (e.start < written) continue;
      write(body.substr(written, e.start - written));
      write(std::string_view(s.edit_text).substr(e.text_at, e.text_size));
      written = e.end;
      changed = true;
    }
    s.edits.clear();
    s.edit_text.clear();
  };

  Error walk_error = libs::jsonw::Walk(body, [&](libs::jsonw::WalkObject& o) {
    const std::vector<libs::jsonw::Segment>& keys = o.Keys;
    // Only the levels that changed since the previous report are redone.
    const size_t kept = std::min(o.KeysKept, s.name_length.size());
    s.name_length.resize(kept);
    s.parent_at.resize(kept);
    s.nullable_through.resize(kept);
    s.name_path.resize(kept == 0 ? 0 : s.name_length.back());
    const bool in_data =
        !keys.empty() && keys[0].kind == libs::jsonw::Segment::Kind::kName && keys[0].name == "data";
    for (size_t i = kept; i < keys.size(); ++i) {
      const bool name = keys[i].kind == libs::jsonw::Segment::Kind::kName;
      if (name) {
        if (!s.name_path.empty()) s.name_path += '.';
        s.name_path.append(keys[i].name);
      }
      s.name_length.push_back(s.name_path.size());
      const uint32_t here =
          in_data ? s.Find(s.name_path, std::hash<std::string_view>{}(s.name_path)) : kNoParent;
      s.parent_at.push_back(here);
      const uint32_t holder = i > 0 ? s.parent_at[i - 1] : kNoParent;
      bool nullable = false;
      if (name && holder != kNoParent) {
        const std::span<const std::string_view> held_fields = fields_of(s.parents[holder]);
        nullable = std::find(held_fields.begin(), held_fields.end(), keys[i].name) != held_fields.end();
      }
      s.nullable_through.push_back((i > 0 ? s.nullable_through[i - 1] : 0) + (nullable ? 1 : 0));
    }
    [&] {
      if (!in_data || s.parent_at.empty() || s.parent_at.back() == kNoParent) return;
      Parent& parent = s.parents[s.parent_at.back()];
      const bool element = keys.back().kind == libs::jsonw::Segment::Kind::kIndex;
      if (!parent.met) {
        parent.met = true;
        parent.first_as_element = element;
      }
      // A list of objects is filled through its elements, not as the list.
      if (!element && parent.first_as_element) return;
      // Only an object can take a member (a null object stays null).
      if (o.Val.empty() || o.Val.front() != '{') return;
      const std::span<const std::string_view> fields = fields_of(parent);
      s.present.assign(fields.size(), 0);
      bool has_members = false;
      const size_t edits_before = s.edits.size();
      const size_t text_before = s.edit_text.size();
      Error err = libs::jsonw::ObjectEach(o.Val, [&](std::string_view name, const libs::jsonw::Found& value) {
        has_members = true;
        for (size_t f = 0; f < fields.size(); ++f) {
          if (s.present[f] != 0 || fields[f] != name) continue;
          s.present[f] = 1;
          if (value.type != libs::jsonw::ValueType::Null) {
            const size_t at = s.edit_text.size();
            s.edit_text.append("null");
            edit(o.ValStart + value.start, o.ValStart + value.end, at);
          }
        }
        return true;
      });
      // The walk does not validate: an object whose members do not read is
      // left as the upstream wrote it, not spliced into.
      if (err) {
        s.edits.resize(edits_before);
        s.edit_text.resize(text_before);
        return;
      }
      const size_t added_at = s.edit_text.size();
      for (size_t f = 0; f < fields.size(); ++f) {
        if (s.present[f] != 0) continue;
        if (has_members || s.edit_text.size() != added_at) s.edit_text += ',';
        s.edit_text.append("\"").append(fields[f]).append("\":null");
      }
      if (s.edit_text.size() != added_at) edit(o.ValEnd - 1, o.ValEnd - 1, added_at);
    }();
    // The object of the values held is reported: they are settled.
    while (!s.held.empty() && s.held.back() > keys.size()) s.held.pop_back();
    if (s.nullable_through.empty()) return;
    const bool nullable =
        s.nullable_through.back() > (keys.size() > 1 ? s.nullable_through[keys.size() - 2] : 0);
    if (nullable) s.held.push_back(keys.size());
    if (!s.edits.empty() && s.held.empty() && s.nullable_through.back() == 0) flush();
  });
  if (walk_error) throw Fault("fill nulls: " + walk_error.Text());
  flush();
  if (!changed) return false;
  write(body.substr(written));
  if (!answer.Fit()) throw Fault("fill nulls: the answer could not be written");
  return true;
}
std::optional<std::string> fillNulls(std::string_view body, std::string_view operation_type_name,
                                     const std::vector<gql::gqltypes::ConstErrorRef>& errors,
                                     const schema_ast::SchemaDocument& schema) {
  StringOutput out;
  {
    Answer answer(out);
    if (!FillNullsInto(body, operation_type_name, errors, schema, answer)) return std::nullopt;
  }
  return out.Take();
}

Next NullFill(ResponseContext& c) {
  const contracts::ServiceInfo& info = *c.rd.info;
  if (c.rd.analysis && info.Schema &&
      FillNullsInto(c.body, c.rd.analysis->OperationTypeName, c.rd.Errors.errors, *info.Schema->Doc,
                    c.answer)) {
    c.current = c.answer.Text();
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
