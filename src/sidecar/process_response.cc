// The response side: null filling where access control removed fields, the
// personal-data scan, the response-size limit and the rate-limit extension,
// then `Respond` (steps/respond.cc).
#include "sidecar/process_response.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "libs/jsonw/jsonw.h"
#include "libs/jsonw/walk.h"
#include "libs/log/log.h"
#include "libs/pkgerrors/error.h"
#include "sidecar/engine.h"
#include "sidecar/engine_internal.h"
#include "sidecar/request_errors.h"
#include "sidecar/steps/respond.h"
#include "sidecar/validator/pii.h"

namespace quorb::sidecar {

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
                   const std::vector<gql::gqltypes::ConstErrorRef>& errors, const schema_ast::SchemaDocument& schema,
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

gql::gqltypes::ErrorRef checkSizeConstraints(const contracts::Profile* profile, uint64_t length) {
  if (profile == nullptr || !profile->Security || !profile->Security->MaxResponseSizeBytes) return nullptr;
  const int32_t max = *profile->Security->MaxResponseSizeBytes;
  if (static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)) <= max) return nullptr;
  return MaxResponseSizeExceededError(static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)), max);
}


// Keeps the body for post-processing: a copy, in a pooled buffer; or, for
// a body too large to hold beside the answer, what the worker reads of it.
// (A record without its request's analysis, in analytics-only mode, is
// analysed by the worker and needs the copy; a large one is post-processed
// before, see processResponseAnalyticsOnly.)
void KeepBody(RequestData& rd, std::string_view body) {
  if (body.size() > kMaxKeptBodyBytes && rd.analysis) {
    rd.responseReading = ReadResponse(rd, body);
    return;
  }
  rd.originalResponseBody = TakeBodyBuffer();
  rd.originalResponseBody->assign(body);
}


void Sidecar::ProcessResponse(RequestData& rd, std::string_view body, Output& out) {
  if (rd.AnalyticsOnly()) {
    processResponseAnalyticsOnly(rd, body);
    steps::Respond(rd, out, body);
    return;
  }
  // Nulls filled go straight into the answer, which the later steps
  // change in place.
  Answer answer(out);
  Expected<std::string_view> completed = processResponse(rd, body, answer);
  if (completed) {
    steps::Respond(rd, answer, *completed);
    return;
  }
  libs::log::Debug()
      .Str("trace_id", rd.ShortTraceID())
      .Str("status", rd.QueryData.Status)
      .Err(completed.error())
      .Msg("forward and respond");
  steps::Respond(rd, answer, kBlockedBody);
}

void Sidecar::processResponseAnalyticsOnly(RequestData& rd, std::string_view body) {
  libs::log::Debug().Str("trace_id", rd.ShortTraceID()).Msg("processResponseAnalyticsOnly:start");
  rd.QueryData.ResponseSize = static_cast<int32_t>(body.size());
  if (body.size() > kMaxKeptBodyBytes) {
    // Too large to keep beside the answer: the request is analysed and
    // the body read now, as the worker would with a copy; the worker then
    // has nothing left to read.
    postProcessResponse(rd, body);
  } else {
    KeepBody(rd, body);
  }
  rd.Step("process analytics response");
}

void Sidecar::checkPII(RequestData& rd, std::string_view body) {
  if (rd.profile == nullptr || !rd.profile->Security || rd.profile->Security->Pii.empty()) return;
  if (!validator::CheckPIIWithPatternMatcher(body, rd.profile->Security->Pii.Items())) return;
  rd.QueryData.Tags.push_back("pii");
  rd.RecordGQLError(PiiViolationError());
}

void Sidecar::appendRateLimitInfo(RequestData& rd) {
  if (rd.profile == nullptr || !rd.profile->RateLimit) return;
  const contracts::RateLimitKey key{rd.profile->Name, RateLimitUser(rd)};
  // The host thread's copy of the windows' state, its storage reused from
  // request to request (it holds one entry per limit of a profile).
  thread_local contracts::ExtensionInfo info;
  if (!rate_limiter_->ExtensionInto(time_->Now(), key, info)) return;
  rd.appendExtensions.SetWritten("rate_limiter", [&](std::string& json) {
    contracts::AppendJSON(json, info);
    return true;
  });
}

}  // namespace quorb::sidecar
