#include "libs/jwtlib/jwtlib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/time_checks.h"

namespace quorb::libs::jwtlib {
namespace {

using base::JsonValue;

constexpr std::array<int8_t, 256> MakeBase64UrlTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Url = MakeBase64UrlTable();

// Decodes one token segment: URL-safe base64, padding optional.
Expected<std::string> DecodeSegment(std::string_view seg) {
  size_t n = seg.size();
  for (int k = 0; k < 2 && n > 0 && seg[n - 1] == '='; ++k) --n;
  if (n % 4 == 1) return Unexpected(pkgerrors::Errorf("illegal base64 data at input byte {}", n - 1));
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = kBase64Url[static_cast<unsigned char>(seg[i])];
    if (v < 0) return Unexpected(pkgerrors::Errorf("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

struct DecodedToken {
  JsonValue header;
  JsonValue claims;
  std::string_view signing_input;  // header and claims segments with their dot
  std::string_view signature;      // still encoded
};

Expected<JsonValue> DecodeJsonSegment(std::string_view seg, std::string_view part) {
  auto bytes = DecodeSegment(seg);
  if (!bytes) return Unexpected(pkgerrors::Errorf("token is malformed: {}: {}", part, bytes.error().Text()));
  auto v = base::ParseJson(*bytes);
  if (!v) return Unexpected(pkgerrors::Errorf("token is malformed: {}: {}", part, v.error().Text()));
  if (!v->IsObject()) return Unexpected(pkgerrors::Errorf("token is malformed: {} is not a JSON object", part));
  return std::move(*v);
}

Expected<DecodedToken> DecodeToken(std::string_view token) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Unexpected(pkgerrors::New("token contains an invalid number of segments"));
  }
  DecodedToken d;
  auto header = DecodeJsonSegment(token.substr(0, dot1), "header");
  if (!header) return Unexpected(header.error());
  auto claims = DecodeJsonSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims) return Unexpected(claims.error());
  d.header = std::move(*header);
  d.claims = std::move(*claims);
  d.signing_input = token.substr(0, dot2);
  d.signature = token.substr(dot2 + 1);
  return d;
}

// The time checks over a generic claim map; the last failing one wins.
Error CheckTimes(const JsonValue& claims, std::chrono::system_clock::time_point now) {
  const double now_s = internal::UnixSeconds(now);
  const char* failure = nullptr;
  auto check = [&](std::string_view name, bool (*ok)(double, double), const char* text) {
    const JsonValue* v = claims.Find(name);
    if (v == nullptr) return;
    if (!v->IsNumber() || !ok(v->AsNumber(), now_s)) failure = text;
  };
  check("exp", internal::BeforeExpiry, internal::kTokenExpired);
  check("iat", internal::NotBefore, internal::kTokenUsedBeforeIssued);
  check("nbf", internal::NotBefore, internal::kTokenNotValidYet);
  return failure ? pkgerrors::New(failure) : Error();
}

bool SignatureMatches(const EVP_MD* md, std::string_view secret, const DecodedToken& d) {
  auto sig = DecodeSegment(d.signature);
  if (!sig) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(d.signing_input.data()),
           d.signing_input.size(), mac, &mac_len) == nullptr) {
    return false;
  }
  return sig->size() == mac_len && CRYPTO_memcmp(sig->data(), mac, mac_len) == 0;
}

Error VerifyDecoded(const DecodedToken& d, std::string_view secret, std::chrono::system_clock::time_point now) {
  const JsonValue* alg = d.header.Find("alg");
  if (alg == nullptr || !alg->IsString()) return pkgerrors::New("signing method (alg) is unspecified.");
  const std::string& name = alg->AsString();
  const EVP_MD* md = nullptr;
  if (name == "HS256") {
    md = EVP_sha256();
  } else if (name == "HS384") {
    md = EVP_sha384();
  } else if (name == "HS512") {
    md = EVP_sha512();
  } else if (name == "none") {
    return pkgerrors::New("'none' signature type is not allowed");
  } else {
    return pkgerrors::New("signing method (alg) is unavailable.");
  }
  // An empty HMAC key would let anyone sign.
  if (secret.empty()) return pkgerrors::New("key is invalid");
  Error outcome = CheckTimes(d.claims, now);
  if (!SignatureMatches(md, secret, d)) outcome = pkgerrors::New("signature is invalid");
  return outcome;
}

std::string ElementText(const JsonValue& e) {
  switch (e.Kind()) {
    case base::JsonKind::kString: return e.AsString();
    case base::JsonKind::kNumber: return base::FormatFloatG(e.AsNumber());
    case base::JsonKind::kBool: return e.AsBool() ? "true" : "false";
    case base::JsonKind::kNull: return "<nil>";
    default: {
      // Decoded numbers are finite, so writing cannot fail.
      auto text = base::MarshalJson(e);
      return text ? std::move(*text) : std::string();
    }
  }
}

const JsonValue* Lookup(const JsonValue& claims, const std::vector<std::string>& path) {
  if (path.empty()) return nullptr;
  const JsonValue* v = claims.Find(path.front());
  for (size_t i = 1; i < path.size() && v != nullptr; ++i) v = v->Find(path[i]);  // Find on a non-object gives null
  return v;
}

}  // namespace

Expected<CustomClaims> ParseUnverified(std::string_view token) {
  auto d = DecodeToken(token);
  if (!d) return Unexpected(d.error());
  return DecodeClaims(d->claims);
}

std::string ReadTokenFromHeader(const base::Header& headers) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view value = base::HeaderGet(headers, "Authorization");
  std::string out;
  out.reserve(value.size());
  size_t from = 0;
  for (size_t at; (at = value.find(kBearer, from)) != std::string_view::npos; from = at + kBearer.size()) {
    out.append(value.substr(from, at - from));
  }
  out.append(value.substr(from));
  return out;
}

TokenContent ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                              std::optional<std::string_view> secret) {
  return ReadTokenContent(token, path, secret, std::chrono::system_clock::now());
}

TokenContent ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                              std::optional<std::string_view> secret, std::chrono::system_clock::time_point now) {
  const ParsedToken parsed(token);
  TokenContent out = parsed.Read(path);
  if (secret && parsed.Decoded() && out.Value) out.Err = parsed.Verify(*secret, now);
  return out;
}

struct ParsedToken::Parts {
  DecodedToken token;
};

ParsedToken::ParsedToken(std::string_view token) {
  auto d = DecodeToken(token);
  if (!d) {
    err_ = d.error();
    return;
  }
  decoded_ = std::make_shared<const Parts>(Parts{std::move(*d)});
}

Error ParsedToken::Verify(std::string_view secret, std::chrono::system_clock::time_point now) const {
  if (!decoded_) return err_;
  return VerifyDecoded(decoded_->token, secret, now);
}

TokenContent ParsedToken::Read(const std::vector<std::string>& path) const {
  TokenContent out;
  if (!decoded_) {
    out.Value = std::string();
    out.Err = err_;
    return out;
  }
  const JsonValue* v = Lookup(decoded_->token.claims, path);
  if (v == nullptr || v->IsNull()) {
    out.Value = std::string();
    return out;
  }
  switch (v->Kind()) {
    case base::JsonKind::kString:
      out.Value = v->AsString();
      break;
    case base::JsonKind::kArray: {
      std::vector<std::string> texts;
      texts.reserve(v->AsArray().size());
      for (const JsonValue& e : v->AsArray()) texts.push_back(ElementText(e));
      out.Value = std::move(texts);
      break;
    }
    case base::JsonKind::kNumber:
      out.Err = pkgerrors::New("unsupported data type float64");
      break;
    case base::JsonKind::kBool:
      out.Err = pkgerrors::New("unsupported data type bool");
      break;
    default:
      out.Err = pkgerrors::New("unsupported data type map[string]interface {}");
      break;
  }
  return out;
}

}  // namespace quorb::libs::jwtlib
