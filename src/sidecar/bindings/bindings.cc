#include "sidecar/bindings/bindings.h"

#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "libs/base/json_events.h"
#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"

namespace quorb::sidecar::bindings {

using libs::base::JsonKind;
using libs::base::JsonValue;

Expected<libs::base::Header> RequestHeaders(std::string_view header_json) {
  if (header_json.empty()) return libs::base::Header{{"Content-Type", {"application/json"}}};
  return HandleHeaders(header_json);
}

namespace {

// The text a header takes from a JSON value that is not an array (a
// string is moved out of the value).
std::string HeaderText(JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::kString:
      return std::move(value.MutableString());
    case JsonKind::kBool:
      return value.AsBool() ? "true" : "false";
    case JsonKind::kNull:
      return "<nil>";
    case JsonKind::kNumber:
      return libs::base::FormatFloatG(value.AsNumber());
    case JsonKind::kArray:
    case JsonKind::kObject:
      break;
  }
  // Hosts send strings and arrays of strings; anything nested is kept as
  // its compact JSON text.
  return libs::base::MarshalJson(value).value_or(std::string());
}

}  // namespace

Expected<libs::base::Header> HandleHeaders(std::string_view json) {
  auto members = libs::base::ParseJsonObjectMembers(json);
  if (!members) return Unexpected(members.error());
  libs::base::Header headers;
  for (auto& [key, value] : *members) {
    if (value.IsArray()) {
      std::vector<std::string> values;
      values.reserve(value.AsArray().size());
      for (JsonValue& element : value.MutableArray()) values.push_back(HeaderText(element));
      headers[libs::base::CanonicalHeaderKey(key)] = std::move(values);
      continue;
    }
    const std::string_view name = key == "jwt" ? std::string_view("Authorization") : std::string_view(key);
    headers[libs::base::CanonicalHeaderKey(name)].push_back(HeaderText(value));
  }
  return headers;
}

Expected<DecodedRequest> DecodeRequestString(std::string_view text) {
  DecodedRequest decoded;
  if (!text.empty() && text.front() == '{') {
    auto request = gql::gqltypes::UnmarshalRequest(text);
    if (!request) return Unexpected(request.error());
    decoded.request = std::move(*request);
    decoded.is_json = true;
    return decoded;
  }
  decoded.request.Query = std::string(text);
  return decoded;
}

namespace {

// The most members the direct readings take; longer texts go to the
// general decoders (and the header map's bookkeeping stays small).
constexpr size_t kMaxDirectMembers = 64;

// Reads a header object straight into a kept map. Entries are found by
// name and their value strings assigned in place; at the end the entries
// the text did not name are erased and the others cut to the values the
// text gave them. Anything the general decoder would treat otherwise
// (nested containers, a root that is not an object or null, too many
// members) sets `fallback`.
class HeaderReader final : public libs::base::JsonViewEvents {
 public:
  explicit HeaderReader(libs::base::Header& headers) : headers_(headers) {
    if (headers_.size() > kMaxDirectMembers) headers_.clear();
  }

  void BeginObject() override {
    if (depth_++ != 0) fallback = true;
  }
  void EndObject() override { --depth_; }
  void BeginArray() override {
    if (depth_++ != 1) {
      fallback = true;
      return;
    }
    // An array sets the header named by the key itself ("jwt" included).
    array_ = Touch(key_);
    if (array_ != nullptr) array_->used = 0;
  }
  void EndArray() override {
    --depth_;
    array_ = nullptr;
  }
  void Key(std::string_view key) override { key_.assign(key); }
  void String(std::string_view s) override { Scalar(s); }
  void Number(double value, std::optional<int64_t>) override { Scalar(libs::base::FormatFloatG(value)); }
  void Bool(bool b) override { Scalar(b ? "true" : "false"); }
  void Null() override {
    if (depth_ == 0) {
      null_root_ = true;
      return;
    }
    Scalar("<nil>");
  }

  // Erases what the text did not name; call once the text was read
  // without error or fallback.
  void Finish() {
    if (null_root_) {
      headers_.clear();
      return;
    }
    for (auto it = headers_.begin(); it != headers_.end();) {
      const Entry* e = Find(it);
      if (e == nullptr) {
        it = headers_.erase(it);
        continue;
      }
      it->second.resize(e->used);
      ++it;
    }
  }

  bool fallback = false;

 private:
  struct Entry {
    libs::base::Header::iterator it;
    size_t used = 0;
  };

  void Scalar(std::string_view text) {
    if (depth_ == 2 && array_ != nullptr) {
      Append(*array_, text);
      return;
    }
    if (depth_ != 1) {
      fallback = true;
      return;
    }
    Entry* e = Touch(key_ == "jwt" ? std::string_view("Authorization") : std::string_view(key_));
    if (e != nullptr) Append(*e, text);
  }

  void Append(Entry& e, std::string_view text) {
    std::vector<std::string>& values = e.it->second;
    if (e.used < values.size()) {
      values[e.used].assign(text);
    } else {
      values.emplace_back(text);
    }
    ++e.used;
  }

  // The entry of the header `name` (canonicalised), made on first use in
  // this text with no values yet.
  Entry* Touch(std::string_view name) {
    libs::base::CanonicalHeaderKeyTo(canonical_, name);
    auto it = headers_.find(std::string_view(canonical_));
    if (it == headers_.end()) it = headers_.emplace(canonical_, std::vector<std::string>()).first;
    for (size_t i = 0; i < count_; ++i) {
      if (touched_[i].it == it) return &touched_[i];
    }
    if (count_ == touched_.size()) {
      fallback = true;
      return nullptr;
    }
    touched_[count_] = Entry{it, 0};
    return &touched_[count_++];
  }

  const Entry* Find(libs::base::Header::iterator it) const {
    for (size_t i = 0; i < count_; ++i) {
      if (touched_[i].it == it) return &touched_[i];
    }
    return nullptr;
  }

  libs::base::Header& headers_;
  std::array<Entry, kMaxDirectMembers> touched_;
  size_t count_ = 0;
  int depth_ = 0;
  bool null_root_ = false;
  Entry* array_ = nullptr;
  std::string key_;
  std::string canonical_;
};

// Reads a JSON request body straight into a kept request: its three
// members assigned in place. The variables object reuses the members of
// the kept request's variables: a member of the same name keeps its entry
// (and a string value its storage), members the text does not name are
// erased; values that are arrays or objects are built as the general
// decoder builds them. Member names that match only without regard to
// case, a member given twice, a member of the wrong kind, a root that is
// not an object, or too many members set `fallback`.
// Map nodes of variables that a thread's last body named and its next one
// did not, emptied, for the next names the thread reads: with the variables
// object of the thread's decoded request (overwritten per request), a
// thread that serves many operations reads each one's variables without
// allocating. Scratch: a node is taken only to be given a new name and
// value, and holds neither until then.
struct SpareVariableNodes {
  // Names longer than this are not kept.
  static constexpr size_t kMaxNameBytes = 64;
  std::array<libs::base::JsonValue::Object::node_type, kMaxDirectMembers> nodes;
  size_t count = 0;
};
thread_local SpareVariableNodes spare_variable_nodes;

class BodyReader final : public libs::base::JsonViewEvents {
 public:
  explicit BodyReader(gql::gqltypes::Request& request) : request_(request) {
    request_.OperationName.clear();
    request_.Query.clear();
    if (request_.Variables && request_.Variables->IsObject() &&
        request_.Variables->AsObject().size() <= kMaxDirectMembers) {
      kept_ = std::move(request_.Variables);
    }
    request_.Variables.reset();
  }

  void BeginObject() override {
    if (building_) {
      variables_.BeginObject();
    } else if (depth_ == 0) {
      root_object_ = true;
    } else if (depth_ == 1 && member_ == Member::kVariables) {
      OpenVariables();
    } else if (depth_ == 1 && member_ != Member::kOther) {
      fallback = true;
    } else if (depth_ == 2 && in_variables_) {
      building_ = true;
      variables_.BeginObject();
    }
    ++depth_;
  }
  void EndObject() override { End(&libs::base::JsonValueBuilder::EndObject); }
  void BeginArray() override {
    if (building_) {
      variables_.BeginArray();
    } else if (depth_ == 0 || (depth_ == 1 && member_ != Member::kOther)) {
      fallback = true;
    } else if (depth_ == 2 && in_variables_) {
      building_ = true;
      variables_.BeginArray();
    }
    ++depth_;
  }
  void EndArray() override { End(&libs::base::JsonValueBuilder::EndArray); }
  void Key(std::string_view key) override {
    if (building_) {
      variables_.Key(key);
      return;
    }
    if (depth_ == 2 && in_variables_) {
      value_ = Slot(key);
      return;
    }
    if (depth_ != 1) return;
    if (++members_ > kMaxDirectMembers) fallback = true;
    member_ = Member::kOther;
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (key == kNames[i]) {
        Seen(i);
        // "extensions" is passed over like any other member.
        if (i < static_cast<size_t>(Member::kOther)) member_ = static_cast<Member>(i);
        return;
      }
      if (libs::base::EqualFoldMemberName(key, kNames[i])) fallback = true;
    }
  }
  void String(std::string_view s) override {
    if (building_) {
      variables_.String(std::string(s));
    } else if (depth_ == 2 && in_variables_) {
      if (value_->IsString()) {
        value_->MutableString().assign(s);
      } else {
        *value_ = libs::base::JsonValue(s);
      }
    } else if (depth_ == 1 && member_ == Member::kOperationName) {
      request_.OperationName.assign(s);
    } else if (depth_ == 1 && member_ == Member::kQuery) {
      request_.Query.assign(s);
    } else {
      Other();
    }
  }
  void Number(double value, std::optional<int64_t> exact) override {
    if (building_) {
      variables_.Number(value, exact);
    } else if (depth_ == 2 && in_variables_) {
      *value_ = libs::base::JsonValue(libs::base::JsonValue::Number{value, exact});
    } else {
      Other();
    }
  }
  void Bool(bool b) override {
    if (building_) {
      variables_.Bool(b);
    } else if (depth_ == 2 && in_variables_) {
      *value_ = libs::base::JsonValue(b);
    } else {
      Other();
    }
  }
  void Null() override {
    if (building_) {
      variables_.Null();
    } else if (depth_ == 2 && in_variables_) {
      *value_ = libs::base::JsonValue();
    } else if (depth_ == 1 && member_ == Member::kOperationName) {
      // A null member leaves its field empty (a later one of the same
      // name wins, as in the general decoder's map).
      request_.OperationName.clear();
    } else if (depth_ == 1 && member_ == Member::kQuery) {
      request_.Query.clear();
    } else if (depth_ == 1 && member_ == Member::kVariables) {
      request_.Variables.reset();
    } else {
      Other();
    }
  }

  bool fallback = false;
  bool root_object() const { return root_object_; }

 private:
  // The members read, in the order of kNames, which ends with
  // "extensions": passed over like any other member, but not to be given
  // twice either.
  enum class Member { kOperationName, kVariables, kQuery, kOther };
  static constexpr std::array<std::string_view, 4> kNames = {"operationName", "variables", "query", "extensions"};

  // A member given twice: the general decoder refuses the body.
  void Seen(size_t i) {
    if (seen_[i]) fallback = true;
    seen_[i] = true;
  }
  using Object = libs::base::JsonValue::Object;

  // A scalar other than the cases above: fine inside a member the request
  // ignores, the general decoder's affair anywhere else.
  void Other() {
    if (depth_ <= 1 || member_ != Member::kOther) fallback = true;
  }

  // The variables object opens: it is filled into the kept variables, else
  // into a new object.
  void OpenVariables() {
    in_variables_ = true;
    named_ = 0;
    if (kept_) {
      request_.Variables = std::move(kept_);
      kept_.reset();
    } else {
      request_.Variables.emplace(Object{});
    }
    object_ = &request_.Variables->MutableObject();
  }

  // The value of the variable `name`: its kept entry or a new one.
  libs::base::JsonValue* Slot(std::string_view name) {
    auto it = object_->find(name);
    if (it == object_->end()) {
      SpareVariableNodes& spare = spare_variable_nodes;
      if (spare.count > 0) {
        Object::node_type& node = spare.nodes[--spare.count];
        node.key().assign(name);
        it = object_->insert(std::move(node)).position;
      } else {
        it = object_->emplace(std::string(name), libs::base::JsonValue()).first;
      }
    }
    if (Named(it)) return &it->second;
    if (named_ == named_list_.size()) {
      fallback = true;
      return &sink_;
    }
    named_list_[named_++] = it;
    return &it->second;
  }

  bool Named(Object::iterator it) const {
    for (size_t i = 0; i < named_; ++i) {
      if (named_list_[i] == it) return true;
    }
    return false;
  }

  void End(void (libs::base::JsonValueBuilder::*end)()) {
    --depth_;
    if (building_) {
      (variables_.*end)();
      if (depth_ == 2) {
        *value_ = variables_.Take();
        building_ = false;
      }
      return;
    }
    if (in_variables_ && depth_ == 1) {
      // The variables object closes: what the text did not name goes.
      SpareVariableNodes& spare = spare_variable_nodes;
      for (auto it = object_->begin(); it != object_->end();) {
        if (Named(it)) {
          ++it;
        } else if (spare.count < spare.nodes.size() && it->first.size() <= SpareVariableNodes::kMaxNameBytes) {
          const auto next = std::next(it);
          Object::node_type node = object_->extract(it);
          node.mapped() = libs::base::JsonValue();
          spare.nodes[spare.count++] = std::move(node);
          it = next;
        } else {
          it = object_->erase(it);
        }
      }
      in_variables_ = false;
    }
  }

  gql::gqltypes::Request& request_;
  std::optional<libs::base::JsonValue> kept_;
  Object* object_ = nullptr;
  std::array<Object::iterator, kMaxDirectMembers> named_list_;
  size_t named_ = 0;
  libs::base::JsonValue* value_ = nullptr;
  libs::base::JsonValue sink_;
  libs::base::JsonValueBuilder variables_;
  Member member_ = Member::kOther;
  std::array<bool, kNames.size()> seen_{};
  size_t members_ = 0;
  int depth_ = 0;
  bool building_ = false;
  bool in_variables_ = false;
  bool root_object_ = false;
};

}  // namespace

Error RequestHeadersInto(std::string_view header_json, libs::base::Header& headers) {
  if (header_json.empty()) {
    // The default header: its entry and value reused like any other.
    HeaderReader reader(headers);
    reader.BeginObject();
    reader.Key("Content-Type");
    reader.String("application/json");
    reader.EndObject();
    reader.Finish();
    return Error();
  }
  {
    HeaderReader reader(headers);
    Error err = libs::base::ReadJsonViews(header_json, reader);
    // Text that is not JSON is refused as the general decoder refuses it,
    // without a second reading.
    if (err) return err;
    if (!reader.fallback) {
      reader.Finish();
      return Error();
    }
  }
  auto decoded = HandleHeaders(header_json);
  if (!decoded) return decoded.error();
  headers = std::move(*decoded);
  return Error();
}

Expected<bool> DecodeRequestInto(std::string_view text, gql::gqltypes::Request& request) {
  if (text.empty() || text.front() != '{') {
    request.OperationName.clear();
    request.Variables.reset();
    request.Query.assign(text);
    return false;
  }
  {
    BodyReader reader(request);
    Error err = libs::base::ReadJsonViews(text, reader);
    // Text that is not JSON is refused as the general decoder refuses it,
    // without a second reading.
    if (err) return Unexpected(std::move(err));
    if (!reader.fallback && reader.root_object()) return true;
  }
  auto decoded = DecodeRequestString(text);
  if (!decoded) return Unexpected(decoded.error());
  request = std::move(decoded->request);
  return true;
}

Expected<std::string> EncodeRequest(const gql::gqltypes::Request& request) {
  auto body = request.MarshalJSON();
  if (!body) return body;
  body->push_back('\n');
  return body;
}

}  // namespace quorb::sidecar::bindings
