// The GraphQL-over-HTTP client.
//
// `GQLClient` posts one GraphQL request to one endpoint and decodes the
// JSON answer. The agent-service and storage-service clients are thin
// typed layers over it: each gives its document, its variables and a
// decoder for the "data" object of its answer.
//
// Wire form of a request, byte for byte:
//   {"operationName":"Op","query":"...","variables":{...}}\n
// "operationName" is left out when empty, "variables" when there are
// none; variables are written with their names sorted, each value by its
// own writer (records in their field order). Strings use the library's
// JSON writer ("<", ">", "&" as \u003c \u003e \u0026). Headers:
// "Accept" and "Content-Type", both "application/json; charset=utf-8",
// plus whatever the HTTP client's transport adds; the connection is closed
// after each exchange.
//
// Answers are decoded whatever their status: the members "data", "errors"
// and "extensions" are matched without regard to case (an exact name
// wins), others are ignored. GraphQL errors in an answer are not failures
// of `Query`; the caller judges them. An answer that does not decode
// (not JSON, wrong kinds, a record the decoder refuses, nesting past the
// reader's bound) fails with "Code: <status>. Invalid graphql response.".
// Failure texts never hold the body or any header value.
//
// Thread safety: a `GQLClient` is immutable; any number of threads may
// call `Query` at once. Each thread encodes into a buffer of its own that
// is reused from call to call.
#ifndef QUORB_GATTREL_CLIENT_GQL_CLIENT_H_
#define QUORB_GATTREL_CLIENT_GQL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/base/json_writer.h"
#include "libs/context/context.h"
#include "libs/httplib/httplib.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gattrel::client {

using libs::base::JsonValue;
using libs::base::JsonWriter;

// A non-owning reference to a callable; valid while the callable lives.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(args)...);
        }) {}
  R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// One variable of a request: its name and the writer of its value.
struct Variable {
  std::string_view name;
  FunctionRef<void(JsonWriter&)> write;
};

// A request. Everything is borrowed for the length of the call.
struct GQLRequest {
  std::string_view OperationName;  // left out when empty
  std::string_view Query;
  std::span<const Variable> Variables;  // left out when empty
};

// Appends the wire form of `request` (JSON object and one line feed) to
// `out`. Fails only when a writer writes a NaN or an infinity.
Error EncodeRequest(const GQLRequest& request, std::string& out);

struct Location {
  int64_t Line = 0;    // "line"
  int64_t Column = 0;  // "column"
};

// One error of an answer's "errors" list.
struct GQLError {
  std::string Message;                      // "message"
  std::vector<JsonValue> Path;              // "path": names and numbers
  std::vector<Location> Locations;          // "locations"
  std::optional<JsonValue::Object> Extensions;  // "extensions"

  // "<operationName>: " when the extensions hold that text; then, when
  // the path is not empty, "<operationType>." (when the extensions hold
  // that text), the path's items joined by "." and ": "; then the message.
  // An error with the message denied, the path a, 1 and the extension
  // operationName Op reads "Op: a.1: denied".
  std::string Error() const;
};

// The "errors" list of an answer as one error value: each error's text
// followed by a line feed; an entry that was null gives the line feed only.
class GQLErrors final : public libs::pkgerrors::ErrorImpl {
 public:
  using List = std::vector<std::shared_ptr<const GQLError>>;  // null entries allowed
  explicit GQLErrors(List list) : list_(std::move(list)) {}
  std::string Text() const override;
  const List& Errors() const { return list_; }

 private:
  List list_;
};

// What an answer held besides its data.
struct GQLResponse {
  // "data" was present and null: the caller's record is none.
  bool DataNull = false;
  // "errors" was present (not null), even as an empty list.
  std::optional<GQLErrors::List> Errors;
  std::optional<JsonValue::Object> Extensions;  // "extensions"
  int Status = 0;                               // the HTTP status

  // The errors as one failure, or no error when there was no "errors".
  Error ErrorsAsError() const;
};

// Decodes the answer's "data" object (never null, always an object) into
// the caller's record; a refusal makes the answer undecodable.
using DataDecoder = FunctionRef<Error(const JsonValue& data)>;

// Decodes an answer body into `response` and, through `decode`, the
// caller's record. Exposed for tests and fuzzing; `Query` uses it.
Error DecodeResponse(std::string_view body, int status, GQLResponse& response, DataDecoder decode);

class GQLClient {
 public:
  // A client posting to `endpoint` through `http` (a client over the
  // default transport with the default time-out when null).
  GQLClient(std::string endpoint, std::shared_ptr<const libs::httplib::Client> http);

  // Sends `request` and decodes the answer into `response` and the
  // record. Fails with the transport's failure (see httplib) or with
  // "Code: <status>. Invalid graphql response.".
  Error Query(const libs::context::Context& ctx, const GQLRequest& request, GQLResponse& response,
              DataDecoder decode) const;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::shared_ptr<const libs::httplib::Client> http_;
};

// A typed operation's outcome: the record (none when the answer's "data"
// was null) and the failure beside it.
template <class T>
struct Result {
  std::optional<T> Response;
  Error Err;
};

// Runs one typed operation: the client's failure and no record; or the
// record (made empty, filled by `decode(data, record)` when the answer has
// data, none when "data" was null) with the answer's "errors", even an
// empty list, as a `GQLErrors` failure beside it.
template <class T, class Decode>
Result<T> QueryRecord(const GQLClient& client, const libs::context::Context& ctx, const GQLRequest& request,
                      Decode decode) {
  Result<T> result;
  T record{};
  GQLResponse response;
  Error err = client.Query(ctx, request, response, [&](const JsonValue& data) { return decode(data, record); });
  if (err) {
    result.Err = std::move(err);
    return result;
  }
  if (!response.DataNull) result.Response = std::move(record);
  result.Err = response.ErrorsAsError();
  return result;
}

std::shared_ptr<GQLClient> NewGQLClient(std::string endpoint,
                                        std::shared_ptr<const libs::httplib::Client> http = nullptr);

// The HTTP client of a control-plane service: `timeout` for the whole
// exchange, and the fixed headers "Authorization" ("Bearer <token>") and
// "Quorb-Client-Version" on every request.
std::shared_ptr<const libs::httplib::Client> NewServiceHttpClient(
    std::string_view token, std::string_view client_version,
    std::chrono::milliseconds timeout = libs::httplib::kDefaultTimeout);

// Decoding helpers for record decoders: each fills `out` from a member
// found with `FindFold`, leaves it alone when the member is absent or
// null, and refuses another kind (an integer must be an integer literal
// within range: 1.5, 1e3 and "5" are refused).
Error DecodeString(const JsonValue& obj, std::string_view key, std::string& out);
Error DecodeInt64(const JsonValue& obj, std::string_view key, int64_t& out);
Error DecodeBool(const JsonValue& obj, std::string_view key, bool& out);
// As above, `out` set only when the member is present and not null.
Error DecodeOptString(const JsonValue& obj, std::string_view key, std::optional<std::string>& out);
Error DecodeOptInt32(const JsonValue& obj, std::string_view key, std::optional<int32_t>& out);

// The object member `key` of `obj` when present and not null; null when
// absent or null; an error for another kind.
Expected<const JsonValue*> DecodeObject(const JsonValue& obj, std::string_view key);

}  // namespace quorb::gattrel::client

#endif  // QUORB_GATTREL_CLIENT_GQL_CLIENT_H_
