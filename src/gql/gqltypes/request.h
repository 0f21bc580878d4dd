// The GraphQL request body as the engine decodes and re-encodes it.
//
// A request body is a JSON object with the members "operationName",
// "variables" and "query"; other members are ignored. A `Request` is a
// plain value: copies are independent, and one value is not synchronised.
#ifndef QUORB_GQL_GQLTYPES_REQUEST_H_
#define QUORB_GQL_GQLTYPES_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::gqltypes {

struct Request {
  // "operationName"; empty when the body has none.
  std::string OperationName;
  // "variables": an object, or none when the body has none or null.
  std::optional<libs::base::JsonValue> Variables;
  // "query"; empty when the body has none.
  std::string Query;

  // The JSON body: "operationName" (always, "" when empty), "variables"
  // (the object with its keys sorted, or null) and "query" (left out when
  // empty), in that order, compact, without a final line feed. Fails only
  // when the variables hold a number that JSON cannot write (NaN,
  // infinities).
  Expected<std::string> MarshalJSON() const;
  // The same bytes appended to `out`; on failure `out` holds part of them.
  quorb::Error MarshalJSONTo(std::string& out) const;

  friend bool operator==(const Request&, const Request&) = default;
};

// Decodes a JSON request body. Member names match exactly or, failing
// that, without regard to ASCII letter case. A null member leaves its
// field empty. Numbers inside "variables" are 64-bit floating point (a
// name repeated inside them keeps its last value). Fails with the reader's
// message on text that is not one JSON value; when the body is not an
// object; when one of the members "operationName", "variables", "query"
// and "extensions" is given more than once, under names that match it
// either way ("request body repeats member \"query\"", the first repeat
// in document order: a server that reads the other one would run what was
// never judged); and when a member has the wrong kind ("operationName" and
// "query" must be strings, "variables" an object), e.g. "json: cannot
// unmarshal array into request member \"variables\" of type object".
Expected<Request> UnmarshalRequest(std::string_view json);

}  // namespace quorb::gql::gqltypes

#endif  // QUORB_GQL_GQLTYPES_REQUEST_H_
