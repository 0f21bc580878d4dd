// What the request engine makes of the host's request bytes: the header
// rules, the request body or bare query, and the body of a forwarded
// request. The C boundary (src/main) only hands the host's bytes here and
// copies results back.
#ifndef QUORB_SIDECAR_BINDINGS_BINDINGS_H_
#define QUORB_SIDECAR_BINDINGS_BINDINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "gql/gqltypes/request.h"
#include "libs/base/header.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::sidecar::bindings {

// The headers of a request: without header bytes the single header
// "Content-Type: application/json"; with them, the decoded headers
// (HandleHeaders), which replace that default entirely.
Expected<libs::base::Header> RequestHeaders(std::string_view header_json);

// Decodes the host's header JSON. The text must be a JSON object (or the
// literal null, which gives no headers). Members are taken in document
// order: an array value sets the header named by the canonical form of the
// key to its elements; any other value is appended to that header as text
// (a string as it is, true/false, null as "<nil>", numbers in their
// shortest general form), the key "jwt" standing for "Authorization".
Expected<libs::base::Header> HandleHeaders(std::string_view json);

// A decoded request and its form.
struct DecodedRequest {
  gql::gqltypes::Request request;
  bool is_json = false;  // a JSON request body, not a bare query
};

// A text that begins with "{" is a JSON request body; anything else (the
// empty text and a text beginning with white space included) is a bare
// query whose query is the whole text. A body is read by
// gql::gqltypes::UnmarshalRequest, with its errors (a body that repeats a
// member is refused).
Expected<DecodedRequest> DecodeRequestString(std::string_view text);

// The same decodings into storage the caller keeps between requests: the
// header list and the request may hold an earlier request's. The header
// list is emptied and refilled, its storage reused (HeaderList); the
// request's strings are reused in place (its variables object too, member
// by member), and variable values are built in storage that the thread's
// earlier variables left, so that a request shaped like one the thread
// read before (headers of no more text; variables, nested ones included,
// of names and texts no longer than before) allocates nothing.
// The results and errors are exactly those of RequestHeaders (the list
// holds its map, HeaderList::ToMap) and DecodeRequestString: a text the
// direct reading does not take (anything but an object of strings, arrays
// of strings and scalars for headers; anything but the three request
// members of the right kinds, each given once, without case-folded names,
// for a body (whose "extensions" may be given once too); more than 64
// members, not counting those inside a member; text that is not JSON) goes
// to those functions. On an error the storage holds no meaningful value.
// Each text is read once, whatever the storage held: nothing is remembered
// from one call to the next.
Error RequestHeadersInto(std::string_view header_json, libs::base::HeaderList& headers);
// True for a JSON request body, false for a bare query.
//
// With QueryHold::kView the request's query views `text` where the text
// holds it as it is (a bare query; a "query" member without escapes):
// the caller keeps `text` alive and unchanged while the request is read,
// and sets or clears the query before the text goes. A longer query with
// escapes (over 64 KiB) is then a shared text (QueryText::Share), which a
// document parsed from it reads without a copy of its own. The query's
// bytes are the same either way.
enum class QueryHold { kCopy, kView };
Expected<bool> DecodeRequestInto(std::string_view text, gql::gqltypes::Request& request,
                                 QueryHold hold = QueryHold::kCopy);

// The thread's storage of variable values, for a request's variables that
// the engine replaces: a copy of `value` built in storage that the thread's
// earlier variables left (a copy of a value shaped like earlier ones
// allocates nothing), and the storage of `value` given back for the next
// ones, `value` left null. The copy is a value like any other, equal to
// `value` in every respect (libs::base::SameJson), and may be kept
// anywhere.
libs::base::JsonValue CopyVariables(const libs::base::JsonValue& value);
void KeepVariables(libs::base::JsonValue& value);
// The same for a member taken out of a variables object.
void KeepVariables(libs::base::JsonValue::Object::node_type member);

// The JSON body of a forwarded request, followed by one line feed.
Expected<std::string> EncodeRequest(const gql::gqltypes::Request& request);
// The same bytes in `out` (its contents replaced; its storage reused).
Error EncodeRequestInto(const gql::gqltypes::Request& request, std::string& out);

}  // namespace quorb::sidecar::bindings

#endif  // QUORB_SIDECAR_BINDINGS_BINDINGS_H_
