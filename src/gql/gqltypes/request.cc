#include "gql/gqltypes/request.h"

#include <array>
#include <cstddef>
#include <utility>

#include "libs/base/json_writer.h"

namespace quorb::gql::gqltypes {

namespace base = libs::base;

namespace {

constexpr std::array<std::string_view, 3> kMembers = {"operationName", "variables", "query"};

std::string_view KindName(const base::JsonValue& v) {
  switch (v.Kind()) {
    case base::JsonKind::kNull: return "null";
    case base::JsonKind::kBool: return "bool";
    case base::JsonKind::kNumber: return "number";
    case base::JsonKind::kString: return "string";
    case base::JsonKind::kArray: return "array";
    case base::JsonKind::kObject: return "object";
  }
  return "value";
}

quorb::Error WrongKind(const base::JsonValue& v, std::string_view member, std::string_view want) {
  return libs::pkgerrors::Errorf("json: cannot unmarshal {} into request member \"{}\" of type {}", KindName(v),
                                 member, want);
}

}  // namespace

Expected<std::string> Request::MarshalJSON() const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("operationName").String(OperationName);
  w.Key("variables");
  if (Variables) {
    w.Value(*Variables);
  } else {
    w.Null();
  }
  if (!Query.empty()) w.Key("query").String(Query);
  w.EndObject();
  if (w.Err()) return Unexpected(w.Err());
  return out;
}

Expected<Request> UnmarshalRequest(std::string_view json) {
  auto parsed = base::ParseJson(json);
  if (!parsed) return Unexpected(parsed.error());
  if (!parsed->IsObject()) {
    return Unexpected(libs::pkgerrors::Errorf("json: cannot unmarshal {} into request of type object", KindName(*parsed)));
  }
  // For each field, the member that fills it: an exact name match wins over
  // one that matches without regard to case. No member fills two fields, so
  // each is moved out of the parsed text's tree, not copied.
  std::array<base::JsonValue*, kMembers.size()> found{};
  std::array<bool, kMembers.size()> exact{};
  for (auto& [key, value] : parsed->MutableObject()) {
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (key == kMembers[i]) {
        found[i] = &value;
        exact[i] = true;
      } else if (!exact[i] && base::EqualFoldAscii(key, kMembers[i])) {
        found[i] = &value;
      }
    }
  }
  Request req;
  if (auto* v = found[0]; v && !v->IsNull()) {
    if (!v->IsString()) return Unexpected(WrongKind(*v, kMembers[0], "string"));
    req.OperationName = std::move(v->MutableString());
  }
  if (auto* v = found[1]; v && !v->IsNull()) {
    if (!v->IsObject()) return Unexpected(WrongKind(*v, kMembers[1], "object"));
    req.Variables = std::move(*v);
  }
  if (auto* v = found[2]; v && !v->IsNull()) {
    if (!v->IsString()) return Unexpected(WrongKind(*v, kMembers[2], "string"));
    req.Query = std::move(v->MutableString());
  }
  return req;
}

}  // namespace quorb::gql::gqltypes
