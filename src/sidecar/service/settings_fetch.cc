// The settings fetch: a signed URL from the storage service, then a GET of
// the document from cloud storage.
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "config_service/config.h"
#include "libs/context/context.h"
#include "libs/log/log.h"
#include "sidecar/service/manager.h"

namespace quorb::sidecar::service {

namespace {

// A character's index is its six-bit value, so the order must agree with Base64Digit: 'a' stands
// at index 26 and decodes to 26.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Searched for inside the error text in GetServiceConfig, where it turns a failure into "no
// settings"; with other wording the failure would be returned for retry.
constexpr std::string_view kObjectMissing = "storage: object doesn't exist";

// Gives -1 for anything outside the alphabet, '=' and line breaks included, which is how the
// decoder refuses padding in the first two places of a group.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(size_t at) { return libs::pkgerrors::Errorf("illegal base64 data at input byte {}", at); }

// Standard padded base64. A failure names the offending position only,
// never the text: the text is a key.
Expected<std::string> DecodeStdBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    // The position reported is the start of the short group: five valid characters fail at byte 4.
    if (in.size() - i < 4) return Unexpected(IllegalBase64(i));  // an incomplete quantum
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && k >= 2) {
        // Padding only at the end of the text, and "x=" only after "=".
        if (i + 4 != in.size()) return Unexpected(IllegalBase64(i + k));
        if (k == 2 && in[i + 3] != '=') return Unexpected(IllegalBase64(i + 3));
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Unexpected(IllegalBase64(i + k));
      v[k] = Base64Digit(c);
      if (v[k] < 0) return Unexpected(IllegalBase64(i + k));
    }
    // Four six-bit values make 24 bits, cut into up to three bytes. For "TQ==", T is 19 and Q is
    // 16, so n >> 16 is 77, the single byte "M". "TR==" is refused at byte 1, because R is 17 and
    // leaves a dropped bit set.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Bits dropped by the padding must be zero (canonical encoding).
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return Unexpected(IllegalBase64(i + 3 - pad));
    i += 4;
  }
  return out;
}

std::string EncodeStdBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise extend
    // its sign over the higher bits of n.
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(n >> s) & 63]);
  }
  const size_t rest = in.size() - i;
  // One or two bytes left over still give four characters. A lone "M" (77) gives 19 and 16, hence
  // "TQ==".
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Replaces the first `from` in `s` by `to`.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

// Without claims or a key the result is an empty header, not an error. With a key, the hash is
// taken over the decoded bytes, while the key header carries the base64 text as it came; text that
// does not decode fails before any request is made.
Expected<libs::httplib::Header> GetSignedUrlHeaders(const contracts::CustomClaims* claims) {
  libs::httplib::Header header;
  if (claims == nullptr || claims->EncryptionKey.empty()) return header;
  auto key = DecodeStdBase64(claims->EncryptionKey);
  if (!key) return Unexpected(key.error());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key->data()), key->size(), digest.data());
  header["X-Goog-Encryption-Algorithm"] = {"AES256"};
  header["X-Goog-Encryption-Key"] = {claims->EncryptionKey};
  header["X-Goog-Encryption-Key-Sha256"] = {
      EncodeStdBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))};
  return header;
}

// With origin "O" and host "H", "O/mini_service_configs/a?x=1" becomes
// "H/storage/v1/b/mini_service_configs/o/a?alt=media".
std::string RewriteForEmulator(std::string_view url, std::string_view origin, std::string_view host) {
  std::string out(url);
  ReplaceFirst(out, origin, std::string(host) + "/storage/v1/b");
  ReplaceFirst(out, "mini_service_configs/", "mini_service_configs/o/");
  // Without a '?', find gives npos, the largest size_t, so the minimum keeps the whole text.
  out.resize(std::min(out.size(), out.find('?')));
  out += "?alt=media";
  return out;
}

Expected<ConfigPtr> ReadConfigByUrl(const libs::httplib::Doer& http, const std::string& url,
                                    const libs::httplib::Header& headers, size_t max_bytes) {
  libs::httplib::Request request;
  request.method = "GET";
  request.url = url;
  request.header = headers;
  request.max_body = max_bytes;
  request.keep_body_only_on_200 = true;
  // Not bound to the caller's context: only the client's time-out ends it.
  auto response = http.Do(*libs::context::Background(), std::move(request));
  if (!response) {
    // The client's own size failure gets the same message as the length check below, so callers
    // see one wording for both.
    if (libs::httplib::KindOf(response.error()) == libs::httplib::FailureKind::kTooLarge) {
      return Unexpected(libs::pkgerrors::New("settings document too large"));
    }
    return Unexpected(response.error());
  }
  if (response->status != 200) return Unexpected(libs::pkgerrors::Errorf("status is: {}", response->status));
  if (response->body.size() > max_bytes) return Unexpected(libs::pkgerrors::New("settings document too large"));
  auto config = config_service::DecodeConfig(response->body);
  if (!config) return Unexpected(config.error());
  return ConfigPtr(std::move(*config));
}

// An empty Error means either that new settings were applied or that none were found. Every
// failure returns before Change, so the settings already held stay in place.
Error Manager::GetServiceConfig(const Context& ctx) {
  if (!options_.storage_client) return libs::pkgerrors::New("no storage service");
  using Found = std::optional<storage_service::client::ConfigURLConfig>;
  libs::qov_time::ExponentialBackoff backoff(clock_, Policy(), options_.draw);
  // Only an Unexpected result counts as a failure to the retry. A missing object or a response
  // without a config returns an empty Found, which is a success and ends the attempts at once.
  auto found = libs::qov_time::RetryWithBackoff<Found>(clock_, backoff, [&]() -> Expected<Found> {
    auto result = options_.storage_client->ConfigURL(ctx);
    if (result.Err) {
      if (result.Err.Text().find(kObjectMissing) == std::string::npos) return Unexpected(result.Err);
      log::Debug().Msgf("getServiceConfig : no config found for service_id: {}", ServiceID());
      return Found();
    }
    if (!result.Response || !result.Response->Config) return Found();
    return std::move(result.Response->Config);
  });
  if (!found) return found.error();
  if (!*found) return {};

  std::string url = std::move((*found)->Url);
  // Both conditions are needed: the variable is set and the URL starts with the configured origin.
  // Otherwise the signed URL is used unchanged, with its query.
  if (auto host = options_.getenv("LOCAL_EMULATOR_HOST"); host && url.starts_with(options_.storage_emulator_origin)) {
    url = RewriteForEmulator(url, options_.storage_emulator_origin, *host);
  }
  auto headers = GetSignedUrlHeaders(TokenClaims());
  if (!headers) return headers.error();
  auto config = ReadConfigByUrl(*settings_http_, url, *headers, options_.max_settings_bytes);
  if (!config) return config.error();
  // The config is stored in the service info first, so it is already in place when ExecuteUpdates
  // runs.
  Change([&](contracts::ServiceInfo& info) { info.Info = *config; });
  ExecuteUpdates(ctx, *config);
  log::Info().Msg("new config applied");
  return {};
}

}  // namespace quorb::sidecar::service
