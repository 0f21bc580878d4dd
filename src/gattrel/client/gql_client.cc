/*
 * Sends GraphQL requests over HTTP and decodes the answers. `Query` encodes the request into a
 * buffer kept per thread, posts it through the HTTP client and hands body and status to
 * `DecodeResponse`, which passes the data object to the caller's decoder and collects errors and
 * extensions itself. GraphQL errors in a readable answer do not make `Query` fail; the caller gets
 * them from the response through `ErrorsAsError`. The small Decode helpers at the end serve the
 * error records here and share one rule: a missing or null member succeeds and leaves the target
 * as it was.
 */
#include "gattrel/client/gql_client.h"

#include <algorithm>
#include <array>
#include <climits>

#include "libs/base/json_text.h"

namespace quorb::gattrel::client {

namespace base = libs::base;
namespace httplib = libs::httplib;
namespace pe = libs::pkgerrors;

namespace {

// Sent both as Accept and as Content-Type.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Writes the variables object, names sorted, without allocating for the
// usual handful of variables.
void WriteVariables(JsonWriter& w, std::span<const Variable> vars) {
  // Up to 16 variables are sorted in an array on the stack. Only pointers are sorted, so the
  // caller's variables stay in place and must outlive this call.
  constexpr size_t kInline = 16;
  std::array<const Variable*, kInline> inline_order;
  std::vector<const Variable*> heap_order;
  std::span<const Variable*> order;
  if (vars.size() <= kInline) {
    order = std::span<const Variable*>(inline_order.data(), vars.size());
  } else {
    heap_order.resize(vars.size());
    // `heap_order` is declared outside this branch because `order` keeps pointing into it until
    // the object is written.
    order = heap_order;
  }
  for (size_t i = 0; i < vars.size(); ++i) order[i] = &vars[i];
  std::sort(order.begin(), order.end(), [](const Variable* a, const Variable* b) { return a->name < b->name; });
  w.BeginObject();
  for (const Variable* v : order) {
    w.Key(v->name);
    v->write(w);
  }
  w.EndObject();
}

// `DecodeResponse` gives this one error for each kind of unreadable answer, so only the status
// tells them apart: "Code: 502. Invalid graphql response."
Error Invalid(int status) { return pe::Errorf("Code: {}. Invalid graphql response.", status); }

Error WrongKind(std::string_view key, std::string_view want) {
  return pe::Errorf("json: cannot unmarshal member \"{}\" into {}", key, want);
}

// Refuses a number for which `AsInt64` gives nothing, with the same error as for a value that is
// no number; `out` is written on success only.
Error DecodeInt(const JsonValue& v, std::string_view key, int64_t& out) {
  if (!v.IsNumber()) return WrongKind(key, "an integer");
  auto exact = v.AsInt64();
  if (!exact) return WrongKind(key, "an integer");
  out = *exact;
  return {};
}

// A null entry becomes a null pointer and not an error, so it keeps its place in the list; whoever
// walks the list must test for it.
Expected<std::shared_ptr<const GQLError>> DecodeError(const JsonValue& item) {
  if (item.IsNull()) return std::shared_ptr<const GQLError>();
  if (!item.IsObject()) return Unexpected(WrongKind("errors", "an error"));
  auto e = std::make_shared<GQLError>();
  if (Error err = DecodeString(item, "message", e->Message)) return Unexpected(err);
  if (const JsonValue* p = item.FindFold("path"); p && !p->IsNull()) {
    if (!p->IsArray()) return Unexpected(WrongKind("path", "a list"));
    e->Path = p->AsArray();
  }
  if (const JsonValue* l = item.FindFold("locations"); l && !l->IsNull()) {
    if (!l->IsArray()) return Unexpected(WrongKind("locations", "a list"));
    for (const JsonValue& loc : l->AsArray()) {
      // A null location is kept as a default `Location`, so the list stays as long as the one in
      // the answer.
      Location out;
      if (!loc.IsNull()) {
        if (!loc.IsObject()) return Unexpected(WrongKind("locations", "a location"));
        if (Error err = DecodeInt64(loc, "line", out.Line)) return Unexpected(err);
        if (Error err = DecodeInt64(loc, "column", out.Column)) return Unexpected(err);
      }
      e->Locations.push_back(out);
    }
  }
  // Three outcomes: an error for a member of another kind, a null pointer for a missing or null
  // one, or a pointer into `item`, whose members are copied here.
  if (auto x = DecodeObject(item, "extensions"); !x) {
    return Unexpected(x.error());
  } else if (*x != nullptr) {
    e->Extensions = (*x)->AsObject();
  }
  return std::shared_ptr<const GQLError>(std::move(e));
}

// Gives null when the extensions or the key are missing or the value is no string. The pointer
// refers into `ext` and holds only as long as that map does.
const std::string* ExtensionText(const std::optional<JsonValue::Object>& ext, std::string_view key) {
  if (!ext) return nullptr;
  auto it = ext->find(key);
  if (it == ext->end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

// Integers are tried before the general number form, so a list index reads as plain digits: the
// path ["user", 0, "name"] becomes user.0.name. An item that cannot be written as JSON adds
// nothing.
void AppendPathItem(std::string& out, const JsonValue& item) {
  if (item.IsString()) {
    out += item.AsString();
  } else if (item.IsNumber() && item.AsInt64()) {
    out += std::to_string(*item.AsInt64());
  } else if (item.IsNumber()) {
    (void)base::AppendJsonFloat(out, item.AsNumber());
  } else if (auto text = base::MarshalJson(item)) {
    out += *text;
  }
}

}  // namespace

// Appends to `out` and does not clear it, so the caller must pass an empty string for a clean
// body. An empty operation name or variable list is left out altogether.
Error EncodeRequest(const GQLRequest& request, std::string& out) {
  JsonWriter w(out);
  w.BeginObject();
  if (!request.OperationName.empty()) w.Key("operationName").String(request.OperationName);
  w.Key("query").String(request.Query);
  if (!request.Variables.empty()) {
    w.Key("variables");
    WriteVariables(w, request.Variables);
  }
  w.EndObject();
  out += '\n';
  // Read last, so that it also covers what the variables' own `write` functions did. On an error
  // `out` holds text that must not be sent.
  return w.Err();
}

// Builds "operation: type.path: message" and drops the parts that are missing. With operation
// getUser, type query and path user.0.name, the message "not found" gives "getUser:
// query.user.0.name: not found".
std::string GQLError::Error() const {
  std::string out;
  if (const std::string* op = ExtensionText(Extensions, "operationName")) {
    out += *op;
    out += ": ";
  }
  std::string path;
  for (size_t i = 0; i < Path.size(); ++i) {
    if (i > 0) path += '.';
    AppendPathItem(path, Path[i]);
  }
  // The operation type is only a prefix of the path, so without a path it is dropped as well.
  if (!path.empty()) {
    if (const std::string* type = ExtensionText(Extensions, "operationType")) {
      out += *type;
      out += '.';
    }
    out += path;
    out += ": ";
  }
  out += Message;
  return out;
}

std::string GQLErrors::Text() const {
  std::string out;
  for (const auto& e : list_) {
    // A null entry still yields its empty line.
    if (e) out += e->Error();
    out += '\n';
  }
  return out;
}

Error GQLResponse::ErrorsAsError() const {
  // Presence decides, not length: an empty "errors" array in the answer also sets the list. The
  // list is copied, so the error can outlive the response.
  if (!Errors) return {};
  return Error(std::make_shared<GQLErrors>(*Errors));
}

// The response is reset first, so nothing from an earlier call survives, and the status stays set
// even when decoding fails. The HTTP status is recorded but not judged: a 500 with a well-formed
// body succeeds here. Since "data" is decoded before "errors" and "extensions", a fault in those
// two returns an error after `decode` has already run.
Error DecodeResponse(std::string_view body, int status, GQLResponse& response, DataDecoder decode) {
  response = GQLResponse{};
  response.Status = status;
  auto parsed = base::ParseJson(body);
  if (!parsed) return Invalid(status);
  // A bare null decodes into nothing, as into any record.
  if (parsed->IsNull()) return {};
  if (!parsed->IsObject()) return Invalid(status);
  if (const JsonValue* data = parsed->FindFold("data")) {
    if (data->IsNull()) {
      // Tells an explicit null apart from a missing "data" member, which leaves the flag alone;
      // `decode` runs in neither case.
      response.DataNull = true;
    } else if (!data->IsObject() || decode(*data)) {
      // The decoder's own error text is dropped in favour of the common one. The value it receives
      // lives in `parsed`, so it must copy whatever it keeps beyond the call.
      return Invalid(status);
    }
  }
  if (const JsonValue* errors = parsed->FindFold("errors"); errors && !errors->IsNull()) {
    if (!errors->IsArray()) return Invalid(status);
    GQLErrors::List list;
    list.reserve(errors->AsArray().size());
    for (const JsonValue& item : errors->AsArray()) {
      auto e = DecodeError(item);
      if (!e) return Invalid(status);
      list.push_back(std::move(*e));
    }
    response.Errors = std::move(list);
  }
  if (auto x = DecodeObject(*parsed, "extensions"); !x) {
    return Invalid(status);
  } else if (*x != nullptr) {
    response.Extensions = (*x)->AsObject();
  }
  return {};
}

GQLClient::GQLClient(std::string endpoint, std::shared_ptr<const httplib::Client> http)
    : endpoint_(std::move(endpoint)), http_(http ? std::move(http) : std::make_shared<httplib::Client>()) {}

// When encoding or the exchange itself fails, that error is returned and `response` keeps its old
// content; it is reset only once an answer has arrived.
Error GQLClient::Query(const libs::context::Context& ctx, const GQLRequest& request, GQLResponse& response,
                       DataDecoder decode) const {
  // Reused by later calls on the same thread to save allocations. `clear` keeps the capacity, and
  // it is required because `EncodeRequest` appends.
  thread_local std::string buffer;
  buffer.clear();
  if (Error err = EncodeRequest(request, buffer)) return err;
  httplib::Request req;
  req.url = endpoint_;
  req.header["Accept"].emplace_back(kJsonType);
  req.header["Content-Type"].emplace_back(kJsonType);
  req.body = buffer;
  req.close = true;
  auto answer = http_->Do(ctx, std::move(req));
  // A very large request leaves a very large buffer behind; let it go.
  if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);
  if (!answer) return answer.error();
  return DecodeResponse(answer->body, answer->status, response, decode);
}

std::shared_ptr<GQLClient> NewGQLClient(std::string endpoint, std::shared_ptr<const httplib::Client> http) {
  return std::make_shared<GQLClient>(std::move(endpoint), std::move(http));
}

// The token and version become headers of the transport, so requests made through this client need
// not set them; `Query` adds only its content headers.
std::shared_ptr<const httplib::Client> NewServiceHttpClient(std::string_view token, std::string_view client_version,
                                                            std::chrono::milliseconds timeout) {
  auto transport = httplib::NewCustomHeadersTransport({
      {"Authorization", "Bearer " + std::string(token)},
      {"Quorb-Client-Version", std::string(client_version)},
  });
  return std::make_shared<httplib::Client>(std::move(transport), timeout);
}

Error DecodeString(const JsonValue& obj, std::string_view key, std::string& out) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return WrongKind(key, "a string");
  out = v->AsString();
  return {};
}

Error DecodeInt64(const JsonValue& obj, std::string_view key, int64_t& out) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return {};
  return DecodeInt(*v, key, out);
}

Error DecodeBool(const JsonValue& obj, std::string_view key, bool& out) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsBool()) return WrongKind(key, "a bool");
  out = v->AsBool();
  return {};
}

// The optional is not reset for a missing or null member, so the caller must pass an empty one to
// tell absence from a value.
Error DecodeOptString(const JsonValue& obj, std::string_view key, std::optional<std::string>& out) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return WrongKind(key, "a string");
  out = v->AsString();
  return {};
}

Error DecodeOptInt32(const JsonValue& obj, std::string_view key, std::optional<int32_t>& out) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return {};
  int64_t wide = 0;
  if (Error err = DecodeInt(*v, key, wide)) return err;
  // Checked in 64 bits before narrowing, so 2147483648 is refused and not wrapped to a negative
  // number.
  if (wide < INT32_MIN || wide > INT32_MAX) return WrongKind(key, "a 32-bit integer");
  out = static_cast<int32_t>(wide);
  return {};
}

// A null pointer is a success meaning "missing or null", so callers test for the error first and
// the pointer second. The result points into `obj` and must not outlive it.
Expected<const JsonValue*> DecodeObject(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.FindFold(key);
  if (v == nullptr || v->IsNull()) return static_cast<const JsonValue*>(nullptr);
  if (!v->IsObject()) return Unexpected(WrongKind(key, "an object"));
  return v;
}

}  // namespace quorb::gattrel::client
