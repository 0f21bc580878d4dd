/*
 * Turns the JSON body of an introspection answer into a record or an error. The body is parsed,
 * then "errors" is decoded, then "data"; member names match in any letter case, an exact match
 * first. Server errors are reported last, so a failure to read the data takes precedence over
 * them.
 */
#include "gql/access/utils/utils.h"

#include <iterator>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/with_stack.h"

namespace quorb::gql::access::utils {

namespace {

// The member `name` of an object: exact, else without regard to letter case.
const libs::base::JsonValue* Member(const libs::base::JsonValue& obj, std::string_view name) {
  if (const auto* v = obj.Find(name)) return v;
  for (const auto& [k, v] : obj.AsObject()) {
    if (libs::base::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

Error ReadFailure(Error err) { return libs::pkgerrors::Wrap(std::move(err), "failed to parse introspection json"); }

}  // namespace

Expected<IntrospectionResponse> ParseIntrospectionResponse(std::string_view body) {
  auto value = libs::base::ParseJson(body);
  if (!value) return Unexpected(ReadFailure(value.error()));
  IntrospectionResponse resp;
  // A body of plain null gives an empty response, not an error.
  if (value->IsNull()) return resp;
  if (!value->IsObject()) {
    return Unexpected(ReadFailure(libs::pkgerrors::New("json: cannot unmarshal value into an introspection response")));
  }
  if (const auto* errors = Member(*value, "errors"); errors != nullptr && !errors->IsNull()) {
    // UnmarshalGQL looks for the key "errors", so the list is wrapped again in case the answer
    // spelled it "Errors".
    libs::base::JsonValue::Object wrapper;
    wrapper.emplace("errors", *errors);
    gqltypes::Errors list;
    if (Error e = list.UnmarshalGQL(libs::base::JsonValue(std::move(wrapper)))) return Unexpected(ReadFailure(e));
    resp.Errors.assign(std::make_move_iterator(list.errors.begin()), std::make_move_iterator(list.errors.end()));
  }
  if (const auto* data = Member(*value, "data"); data != nullptr) {
    auto d = pkg::introspection::ReadData(*data);
    if (!d) return Unexpected(ReadFailure(d.error()));
    resp.Data = std::move(*d);
  }
  // front() is not null, as UnmarshalGQL refuses entries that are not objects.
  if (!resp.Errors.empty()) return Unexpected(libs::pkgerrors::New(resp.Errors.front()->Message));
  return resp;
}

}  // namespace quorb::gql::access::utils
