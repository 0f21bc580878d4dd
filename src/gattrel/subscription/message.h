// Frames of the "graphql-ws" message protocol and the GraphQL errors they
// carry.
//
// A frame is a JSON object with the members "id", "type" and "payload", in
// that order when written; an empty id or payload is left out. Frames read
// from a peer may hold their members in any order, and "id" or "payload"
// may be null.
//
// Thread safety: plain values and pure functions.
#ifndef QUORB_GATTREL_SUBSCRIPTION_MESSAGE_H_
#define QUORB_GATTREL_SUBSCRIPTION_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gattrel::subscription {

// Frame types.
inline constexpr std::string_view kConnectionInit = "connection_init";
inline constexpr std::string_view kConnectionAck = "connection_ack";
inline constexpr std::string_view kConnectionError = "conn_err";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kErrorType = "error";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kKeepAlive = "ka";
inline constexpr std::string_view kConnectionTerminate = "connection_terminate";

struct OperationMessage {
  std::string id;       // "" when absent or null
  std::string type;
  std::string payload;  // raw JSON; "" when absent or null

  // The frame as JSON text.
  std::string String() const;
};

// Reads a frame. Fails when the text is not a JSON object, or "id" or
// "type" is neither a string nor null.
Expected<OperationMessage> DecodeMessage(std::string_view text);

// The "start" payload: {"query": ..., "variables": ...}, variables left out
// when absent or empty.
std::string StartPayload(std::string_view query, const libs::base::JsonValue* variables);

struct Location {
  int64_t Line = 0;
  int64_t Column = 0;
};

// A GraphQL error of a data payload.
struct GraphQLError {
  std::string Message;
  std::optional<libs::base::JsonValue> Extensions;
  std::vector<Location> Locations;

  // "Message: m, Locations: [{Line:1 Column:16} {Line:2 Column:3}]"
  std::string Error() const;
};

// A list of errors, delivered to a handler as one failure whose text is
// the texts of its elements joined with nothing between them.
class Errors final : public libs::pkgerrors::ErrorImpl {
 public:
  explicit Errors(std::vector<GraphQLError> errors) : errors_(std::move(errors)) {}
  std::string Text() const override;
  const std::vector<GraphQLError>& errors() const { return errors_; }

 private:
  std::vector<GraphQLError> errors_;
};

// What a "data" or "error" payload gives a handler: the raw "data" bytes
// (none when missing, null or empty) or a failure.
struct Delivery {
  std::optional<std::string> data;
  ::quorb::Error failure;
};

// Decodes the payload of a "data" frame ({"data": raw, "errors": [...]}),
// or of an "error" frame, which may also carry one error object
// ({"message": ...}) or a list of them; those become failures too.
Delivery DecodePayload(std::string_view type, std::string_view payload);

}  // namespace quorb::gattrel::subscription

#endif  // QUORB_GATTREL_SUBSCRIPTION_MESSAGE_H_
