// What crosses the C boundary: decoding the host's headers and request
// bytes, re-encoding a forwarded request, the error document, and copying
// results into buffers that the host frees with `disposeMemory`.
#ifndef QUORB_MAIN_CODEC_H_
#define QUORB_MAIN_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "gql/gqltypes/request.h"
#include "libs/base/header.h"
#include "libs/pkgerrors/error.h"

namespace quorb::main {

// The error document written into the first output pair when a call fails
// at the boundary: {"errors":[{"message":<message>}],"status":"BLOCKED"}.
std::string RetError(std::string_view message);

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
// query whose query is the whole text.
Expected<DecodedRequest> DecodeRequestString(std::string_view text);

// The JSON body of a forwarded request, followed by one line feed.
Expected<std::string> EncodeRequest(const gql::gqltypes::Request& request);

// One service of the gateway as `gateway_info` returns it.
struct GatewayService {
  std::string name;
  std::string label;
  std::string url;
  std::string token;
};

// The services as a JSON array of {"name","label","url","token"} objects.
Expected<std::string> EncodeGatewayInfo(const std::vector<GatewayService>& services);

// Copies bytes into a fresh malloc'ed buffer and stores it and its length
// into the host's output pair. A null slot is left alone; when the
// allocation fails nothing is written.
void WriteBytes(std::string_view bytes, void** out, int64_t* out_len);

// As WriteBytes, with one terminating zero after the bytes (not counted in
// the length).
void WriteText(std::string_view text, void** out, int64_t* out_len);

// A fresh malloc'ed zero-terminated copy of the text, or null when the
// allocation fails.
char* CopyText(std::string_view text);

// The host's input buffer as bytes. A negative length, or a null pointer
// with a positive length, is refused.
Expected<std::string_view> InputBytes(const void* data, int64_t length, std::string_view what);

}  // namespace quorb::main

#endif  // QUORB_MAIN_CODEC_H_
