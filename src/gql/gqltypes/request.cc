#include "gql/gqltypes/request.h"

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <utility>

#include "libs/base/json_events.h"
#include "libs/base/json_writer.h"

namespace quorb::gql::gqltypes {

namespace base = libs::base;

namespace {

// The members that fill a field of the request, in field order, then the
// one member that is only checked for repeats.
constexpr size_t kFields = 3;
constexpr std::array<std::string_view, 4> kMembers = {"operationName", "variables", "query", "extensions"};

quorb::Error WrongKind(const base::JsonValue& v, std::string_view member, std::string_view want) {
  return libs::pkgerrors::Errorf("json: cannot unmarshal {} into request member \"{}\" of type {}", base::JsonKindName(v.Kind()),
                                 member, want);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const QueryText& q) { return os << q.view(); }

Expected<std::string> Request::MarshalJSON() const {
  std::string out;
  if (quorb::Error err = MarshalJSONTo(out)) return Unexpected(std::move(err));
  return out;
}

quorb::Error Request::MarshalJSONTo(std::string& out) const {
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
  return w.Err();
}

namespace {

// Reads a request body's members in document order: the value of each
// field's member is built, other members are passed over, and the first
// member that fills a field another member filled already (or a second
// "extensions") is noted.
class BodyMembers final : public base::JsonEvents {
 public:
  void BeginObject() override {
    if (depth_++ == 0) {
      root_ = base::JsonKind::kObject;
      return;
    }
    if (building_) value_.BeginObject();
  }
  void EndObject() override { End(&base::JsonValueBuilder::EndObject); }
  void BeginArray() override {
    if (depth_++ == 0) {
      root_ = base::JsonKind::kArray;
      return;
    }
    if (building_) value_.BeginArray();
  }
  void EndArray() override { End(&base::JsonValueBuilder::EndArray); }
  void Key(std::string_view key) override {
    if (depth_ != 1) {
      if (building_) value_.Key(key);
      return;
    }
    member_ = Classify(key);
    building_ = false;
    if (member_ < 0) return;
    if (seen_[member_]) {
      if (!repeated_) repeated_ = kMembers[member_];
      member_ = -1;
      return;
    }
    seen_[member_] = true;
    building_ = static_cast<size_t>(member_) < kFields;
  }
  void String(std::string&& s) override { Scalar(base::JsonKind::kString, [&] { value_.String(std::move(s)); }); }
  void Number(double value, std::optional<int64_t> exact) override {
    Scalar(base::JsonKind::kNumber, [&] { value_.Number(value, exact); });
  }
  void Bool(bool b) override { Scalar(base::JsonKind::kBool, [&] { value_.Bool(b); }); }
  void Null() override { Scalar(base::JsonKind::kNull, [&] { value_.Null(); }); }

  base::JsonKind root() const { return root_; }
  // The member given more than once, first in document order.
  std::optional<std::string_view> repeated() const { return repeated_; }
  // The value of a field's member; null when the body has none.
  base::JsonValue* field(size_t i) { return seen_[i] ? &fields_[i] : nullptr; }

 private:
  // The member a name stands for (exactly, else without regard to letter
  // case), or -1.
  static int Classify(std::string_view key) {
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (key == kMembers[i]) return static_cast<int>(i);
    }
    for (size_t i = 0; i < kMembers.size(); ++i) {
      if (base::EqualFoldMemberName(key, kMembers[i])) return static_cast<int>(i);
    }
    return -1;
  }

  template <class Add>
  void Scalar(base::JsonKind kind, Add&& add) {
    if (depth_ == 0) {
      root_ = kind;
      return;
    }
    if (!building_) return;
    add();
    if (depth_ == 1) Done();
  }
  void End(void (base::JsonValueBuilder::*end)()) {
    if (--depth_ == 0 || !building_) return;
    (value_.*end)();
    if (depth_ == 1) Done();
  }
  // The value of the member being built is complete.
  void Done() {
    fields_[member_] = value_.Take();
    building_ = false;
  }

  int depth_ = 0;
  base::JsonKind root_ = base::JsonKind::kNull;
  int member_ = -1;
  bool building_ = false;
  std::array<bool, kMembers.size()> seen_{};
  std::array<base::JsonValue, kFields> fields_;
  base::JsonValueBuilder value_;
  std::optional<std::string_view> repeated_;
};

}  // namespace

Expected<Request> UnmarshalRequest(std::string_view json) {
  BodyMembers members;
  if (quorb::Error err = base::ReadJsonEvents(json, members)) return Unexpected(std::move(err));
  if (members.root() != base::JsonKind::kObject) {
    return Unexpected(libs::pkgerrors::Errorf("json: cannot unmarshal {} into request of type object",
                                              base::JsonKindName(members.root())));
  }
  // A member given twice is read one way here and maybe the other way by
  // the server the request goes on to.
  if (std::optional<std::string_view> repeated = members.repeated()) {
    return Unexpected(libs::pkgerrors::Errorf("request body repeats member \"{}\"", *repeated));
  }
  Request req;
  if (auto* v = members.field(0); v && !v->IsNull()) {
    if (!v->IsString()) return Unexpected(WrongKind(*v, kMembers[0], "string"));
    req.OperationName = std::move(v->MutableString());
  }
  if (auto* v = members.field(1); v && !v->IsNull()) {
    if (!v->IsObject()) return Unexpected(WrongKind(*v, kMembers[1], "object"));
    req.Variables = std::move(*v);
  }
  if (auto* v = members.field(2); v && !v->IsNull()) {
    if (!v->IsString()) return Unexpected(WrongKind(*v, kMembers[2], "string"));
    req.Query = std::move(v->MutableString());
  }
  return req;
}

}  // namespace quorb::gql::gqltypes
