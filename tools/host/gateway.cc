/*
 * Checks that configured endpoints are on loopback, creates instances through the loaded library
 * and carries requests through it. Serve calls process_request first: a zero handle ends the
 * exchange with out1 as the client's text, while any other handle leads through Forward and
 * process_response to disposeHandle. ParseLoopbackURL is the shared gate for addresses:
 * CheckLoopbackEndpoints applies it before create runs, and Forward applies it again to get the
 * port and path it dials.
 */
#include "gateway.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "libs/base/json_writer.h"
#include "libs/base/json_value.h"
#include "testutil/rawhttp/rawhttp.h"

namespace quorb::host {

using libs::base::JsonValue;

std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  const size_t slash = url.find('/');
  const std::string_view port_text = url.substr(0, slash);
  LoopbackURL out;
  // from_chars skips no leading space and reports an empty or overflowing number through ec. The
  // end check is needed as well: for "80x" it parses 80 without an error but stops before the x.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || out.port <= 0 || out.port > 65535) {
    return std::nullopt;
  }
  // Without a slash, substr(0, npos) above took the whole rest as the port, so the path has to be
  // filled in here.
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // A space or line break would end the target early in an HTTP request line.
  if (out.path.find_first_of(" \r\n\t") != std::string::npos) return std::nullopt;
  return out;
}

namespace {

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The empty text when `url` is loopback, else why not.
std::string LoopbackOnly(std::string_view what, std::string_view url) {
  if (ParseLoopbackURL(url)) return {};
  return std::string(what) + " is not an http URL on 127.0.0.1: \"" + std::string(url) + "\"";
}

}  // namespace

std::string CheckLoopbackEndpoints(const CreateOptions& options) {
  // An empty QUORB_SERVICE_URL keeps the built-in endpoint: refused too.
  const std::string service = options.service_url ? *options.service_url : EnvText("QUORB_SERVICE_URL");
  if (auto why = LoopbackOnly("the service URL", service); !why.empty()) return why;
  if (auto why = LoopbackOnly("QUORB_STORAGE_URL", EnvText("QUORB_STORAGE_URL")); !why.empty()) return why;
  // An absent subgraph URL is fine, unlike an absent service URL, which falls back to the
  // environment and is refused when that is empty too.
  if (options.egress_url && !options.schema) {
    if (auto why = LoopbackOnly("the subgraph URL", *options.egress_url); !why.empty()) return why;
  }
  return {};
}

Created Create(const QuorbApi& api, const CreateOptions& options) {
  if (auto why = CheckLoopbackEndpoints(options); !why.empty()) throw std::runtime_error(why);
  quorb_create_config record{};
  // The pointers refer to the strings inside options, so the record is valid only while options
  // lives. The parameter must stay a reference: with a copy, c_str() would dangle on return.
  auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  record.service_url = text(options.service_url);
  record.service_token = text(options.service_token);
  record.schema = text(options.schema);
  record.egress_url = text(options.egress_url);
  record.parent_handle = options.parent;
  Created out;
  out.handle = api.create(&record);
  // Read whether or not create gave a handle. A zero handle does not throw here; the caller has to
  // test it.
  out.last_error = api.TakeText(api.check_lasterror());
  return out;
}

std::string BareQueryBody(std::string_view query) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginObject().Key("query").String(query).EndObject();
  return out;
}

// Only a JSON object whose operationName is an empty string is changed:
// {"query":"{a}","operationName":""} becomes {"query":"{a}"}. Text that does not parse or cannot
// be marshalled again is returned as given.
std::string UpstreamBody(std::string_view rewritten) {
  auto body = libs::base::ParseJson(rewritten);
  if (!body || !body->IsObject()) return std::string(rewritten);
  const JsonValue* name = body->Find("operationName");
  if (name == nullptr || !name->IsString() || !name->AsString().empty()) return std::string(rewritten);
  body->MutableObject().erase("operationName");
  auto text = libs::base::MarshalJson(*body);
  return text ? *text : std::string(rewritten);
}

namespace {

void Forward(const Upstream& upstream, Exchange& ex) {
  if (upstream.url.empty()) {
    ex.upstream_status = 200;
    ex.upstream_body = upstream.canned;
    return;
  }
  const auto url = ParseLoopbackURL(upstream.url);
  // Thrown outside the try block, so a refused address is not reported as an unavailable upstream.
  if (!url) throw std::runtime_error(LoopbackOnly("the upstream URL", upstream.url));
  try {
    auto answer = testutil::rawhttp::RawHttp(url->port, "POST", url->path, ex.sent);
    ex.upstream_status = answer.status;
    ex.upstream_body = std::move(answer.body);
  } catch (const std::exception&) {
    // What a gateway answers when its upstream is gone.
    ex.upstream_status = 0;
    ex.upstream_body = R"({"errors":[{"message":"upstream unavailable"}]})";
  }
}

}  // namespace

Exchange Serve(const QuorbApi& api, uint64_t instance, std::string_view headers, std::string_view request,
               const Upstream& upstream) {
  Exchange ex;
  // Null pointers let TakeBytes tell an output that was not written from an empty one, so out1 and
  // out2 stay unset in the first case.
  void* out1 = nullptr;
  int64_t out1_len = 0;
  void* out2 = nullptr;
  int64_t out2_len = 0;
  ex.handle = api.process_request(instance, headers.data(), static_cast<int64_t>(headers.size()), request.data(),
                                  static_cast<int64_t>(request.size()), &out1, &out1_len, &out2, &out2_len);
  std::string bytes;
  if (api.TakeBytes(out1, out1_len, bytes)) ex.out1 = std::move(bytes);
  if (api.TakeBytes(out2, out2_len, bytes)) ex.out2 = std::move(bytes);
  if (ex.handle == 0) {
    ex.client = ex.out1.value_or("");
    return ex;
  }
  ex.forwarded = true;
  // The library decides a JSON body by its first byte.
  const bool json_body = !request.empty() && request.front() == '{';
  // The rewritten request is read from out2 for a JSON body and from out1 for a bare query. If
  // that one is unset, the original goes out, with a bare query wrapped first.
  const std::optional<std::string>& rewritten = json_body ? ex.out2 : ex.out1;
  if (rewritten) {
    ex.sent = UpstreamBody(*rewritten);
  } else {
    ex.sent = json_body ? std::string(request) : BareQueryBody(request);
  }
  Forward(upstream, ex);
  void* out = nullptr;
  int64_t out_len = 0;
  api.process_response(instance, ex.handle, ex.upstream_body.data(), static_cast<int64_t>(ex.upstream_body.size()),
                       &out, &out_len);
  if (api.TakeBytes(out, out_len, bytes)) ex.response = std::move(bytes);
  // process_response still needs the request handle, so it is released only after that call.
  api.disposeHandle(ex.handle);
  ex.client = ex.response.value_or("");
  return ex;
}

}  // namespace quorb::host
