#include "sidecar/steps/null_fill.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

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

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A parent object's name path and what null filling does there.
struct Parent {
  std::vector<std::string> fields;  // in the order the errors named them
  bool met = false;                 // the name path was reported before
  bool first_as_element = false;    // ... and first as an array element
};

// One change of the body: bytes [start, end) become `text` (an insertion
// when start == end).
struct Edit {
  int64_t start;
  int64_t end;
  std::string text;
};

}  // namespace

bool resolveType(const schema_ast::SchemaDocument& schema, std::string_view type_name,
                 std::span<const std::string> items) {
  if (items.empty()) return false;
  std::string_view current = type_name;
  for (size_t i = 0; i < items.size(); ++i) {
    const schema_ast::FieldMap* fields = FieldsOf(schema, current, items[i]);
    const schema_ast::Field* field = fields ? fields->Get(items[i]) : nullptr;
    if (field == nullptr) return true;
    if (i + 1 == items.size()) return field->Type.Required;
    current = field->Type.Name();
  }
  return true;
}

bool FillNullsInto(std::string_view body, std::string_view operation_type_name,
                   std::span<const gql::gqltypes::ConstErrorRef> errors, const schema_ast::SchemaDocument& schema,
                   Answer& answer) {
  std::unordered_map<std::string, Parent, TextHash, std::equal_to<>> parents;
  for (const gql::gqltypes::ConstErrorRef& err : errors) {
    if (!err || err->GetCode() != kInvalidAccessCode || err->Path.Empty()) continue;
    const std::vector<std::string> items = err->Path.Items();
    if (resolveType(schema, operation_type_name, items)) continue;
    std::string key = "data";
    for (size_t i = 0; i + 1 < items.size(); ++i) key.append(".").append(items[i]);
    std::vector<std::string>& fields = parents[std::move(key)].fields;
    if (std::find(fields.begin(), fields.end(), items.back()) == fields.end()) fields.push_back(items.back());
  }
  if (parents.empty()) return false;

  // The edits are written out, with the body between them, as soon as no
  // later report can change what lies before: the body is walked once and
  // never held twice, and only the edits not yet written are kept. What
  // can still change is a value that an open object may make null (a
  // member named in its fields), with everything inside it.
  std::vector<Edit> edits;    // not yet written
  int64_t written = 0;        // the body is written up to here
  bool changed = false;       // an edit was written
  const size_t first_room = body.size() + body.size() / 8 + 64;
  auto write = [&](std::string_view bytes) {
    if (!answer.Append(bytes, first_room)) throw Fault("fill nulls: the answer could not be written");
  };
  // Writes the edits and the body before them; no edit to come lies
  // before the last of them. Edits inside a value that became null go
  // with it.
  auto flush = [&] {
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    for (const Edit& e : edits) {
      if (e.start < written) continue;
      write(body.substr(written, e.start - written));
      write(e.text);
      written = e.end;
      changed = true;
    }
    edits.clear();
  };

  std::string name_path;            // the reported value's member names joined by "."
  std::vector<size_t> name_length;  // name_path's length after each key level
  // Per key level: the parent whose name path the value there has (null
  // for none), and whether that value may be made null by the object that
  // holds it.
  std::vector<Parent*> parent_at;
  std::vector<uint32_t> nullable_through;  // such values at this level and above
  // The key levels of values reported, that may be made null, whose object
  // has not been reported yet.
  std::vector<size_t> held;
  Error walk_error = libs::jsonw::Walk(body, [&](libs::jsonw::WalkObject& o) {
    const std::vector<libs::jsonw::Segment>& keys = o.Keys;
    // Only the levels that changed since the previous report are redone.
    const size_t kept = std::min(o.KeysKept, name_length.size());
    name_length.resize(kept);
    parent_at.resize(kept);
    nullable_through.resize(kept);
    name_path.resize(kept == 0 ? 0 : name_length.back());
    const bool in_data = !keys.empty() && keys[0].kind == libs::jsonw::Segment::Kind::kName && keys[0].name == "data";
    for (size_t i = kept; i < keys.size(); ++i) {
      const bool name = keys[i].kind == libs::jsonw::Segment::Kind::kName;
      if (name) {
        if (!name_path.empty()) name_path += '.';
        name_path.append(keys[i].name);
      }
      name_length.push_back(name_path.size());
      Parent* here = nullptr;
      if (in_data) {
        auto it = parents.find(std::string_view(name_path));
        if (it != parents.end()) here = &it->second;
      }
      parent_at.push_back(here);
      const Parent* holder = i > 0 ? parent_at[i - 1] : nullptr;
      const bool nullable = name && holder != nullptr &&
                            std::find(holder->fields.begin(), holder->fields.end(), keys[i].name) != holder->fields.end();
      nullable_through.push_back((i > 0 ? nullable_through[i - 1] : 0) + (nullable ? 1 : 0));
    }
    [&] {
      if (!in_data || parent_at.empty() || parent_at.back() == nullptr) return;
      Parent& parent = *parent_at.back();
      const bool element = keys.back().kind == libs::jsonw::Segment::Kind::kIndex;
      if (!parent.met) {
        parent.met = true;
        parent.first_as_element = element;
      }
      // A list of objects is filled through its elements, not as the list.
      if (!element && parent.first_as_element) return;
      // Only an object can take a member (a null object stays null).
      if (o.Val.empty() || o.Val.front() != '{') return;
      std::vector<bool> present(parent.fields.size(), false);
      bool has_members = false;
      const size_t edits_before = edits.size();
      Error err = libs::jsonw::ObjectEach(o.Val, [&](std::string_view name, const libs::jsonw::Found& value) {
        has_members = true;
        for (size_t f = 0; f < parent.fields.size(); ++f) {
          if (present[f] || parent.fields[f] != name) continue;
          present[f] = true;
          if (value.type != libs::jsonw::ValueType::Null) {
            edits.push_back({o.ValStart + value.start, o.ValStart + value.end, "null"});
          }
        }
        return true;
      });
      // The walk does not validate: an object whose members do not read is
      // left as the upstream wrote it, not spliced into.
      if (err) {
        edits.erase(edits.begin() + static_cast<std::ptrdiff_t>(edits_before), edits.end());
        return;
      }
      std::string added;
      for (size_t f = 0; f < parent.fields.size(); ++f) {
        if (present[f]) continue;
        if (has_members || !added.empty()) added += ',';
        added.append("\"").append(parent.fields[f]).append("\":null");
      }
      if (!added.empty()) edits.push_back({o.ValEnd - 1, o.ValEnd - 1, std::move(added)});
    }();
    // The object of the values held is reported: they are settled.
    while (!held.empty() && held.back() > keys.size()) held.pop_back();
    if (nullable_through.empty()) return;
    const bool nullable = nullable_through.back() > (keys.size() > 1 ? nullable_through[keys.size() - 2] : 0);
    if (nullable) held.push_back(keys.size());
    if (!edits.empty() && held.empty() && nullable_through.back() == 0) flush();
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
      FillNullsInto(c.body, c.rd.analysis->OperationTypeName, c.rd.Errors.errors, *info.Schema->Doc, c.answer)) {
    c.current = c.answer.Text();
  }
  return Next::kGo;
}

}  // namespace quorb::sidecar::steps
