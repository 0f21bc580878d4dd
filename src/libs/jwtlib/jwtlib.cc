#include "libs/jwtlib/jwtlib.h"

// The block functions of the digests are used directly (see Hmac below):
// plain structs, no library objects to allocate or free per request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"
#include "libs/jwtlib/same_bytes.h"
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

// The bytes a token segment (URL-safe base64, padding optional) decodes
// to, padding left out.
std::string_view Unpadded(std::string_view seg) {
  for (int k = 0; k < 2 && !seg.empty() && seg.back() == '='; ++k) seg.remove_suffix(1);
  return seg;
}

// Decodes an unpadded segment into `out`, which has room for
// seg.size() * 3 / 4 bytes: the count written, or the position of the first
// byte that rules the segment out (its last one when its length cannot be
// base64) as a negative number minus one.
int64_t DecodeInto(std::string_view seg, char* out) {
  const size_t n = seg.size();
  if (n % 4 == 1) return -static_cast<int64_t>(n - 1) - 1;
  uint32_t acc = 0;
  int bits = 0;
  int64_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    const int8_t v = kBase64Url[static_cast<unsigned char>(seg[i])];
    if (v < 0) return -static_cast<int64_t>(i) - 1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[len++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return len;
}

}  // namespace

// A decoded token; a parsed token's shared parts hold one, so it is not
// file-private.
namespace internal {

// The signing method a token's header names, as verification sorts it.
enum class Alg { kUnspecified, kNone, kUnavailable, kHS256, kHS384, kHS512 };

// A time claim as verification reads it.
struct TimeClaim {
  bool present = false;
  bool number = false;  // when present: whether it is a number
  double value = 0;     // when a number
};

struct DecodedToken {
  JsonValue header;
  JsonValue claims;
  std::string_view signing_input;  // header and claims segments with their dot
  std::string_view signature;      // still encoded
  // What verification reads of the header and claims, read once when the
  // token is decoded (a decoded token never changes).
  Alg alg = Alg::kUnspecified;
  TimeClaim exp;
  TimeClaim iat;
  TimeClaim nbf;
};

}  // namespace internal
using internal::DecodedToken;

namespace {

Expected<JsonValue> DecodeJsonSegment(std::string_view seg, std::string_view part) {
  // The segments of a usual token decode on the stack.
  constexpr size_t kOnStack = 768;
  seg = Unpadded(seg);
  char on_stack[kOnStack];
  std::string on_heap;
  char* out = on_stack;
  if (seg.size() * 3 / 4 > kOnStack) {
    on_heap.resize(seg.size() * 3 / 4);
    out = on_heap.data();
  }
  const int64_t len = DecodeInto(seg, out);
  if (len < 0) {
    return Unexpected(
        pkgerrors::Errorf("token is malformed: {}: illegal base64 data at input byte {}", part, -(len + 1)));
  }
  auto v = base::ParseJson(std::string_view(out, static_cast<size_t>(len)));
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
  if (const JsonValue* alg = d.header.Find("alg"); alg != nullptr && alg->IsString()) {
    const std::string& name = alg->AsString();
    d.alg = name == "HS256"  ? internal::Alg::kHS256
            : name == "HS384" ? internal::Alg::kHS384
            : name == "HS512" ? internal::Alg::kHS512
            : name == "none"  ? internal::Alg::kNone
                              : internal::Alg::kUnavailable;
  }
  auto time_claim = [&](std::string_view name) {
    internal::TimeClaim t;
    if (const JsonValue* v = d.claims.Find(name)) {
      t.present = true;
      t.number = v->IsNumber();
      if (t.number) t.value = v->AsNumber();
    }
    return t;
  };
  d.exp = time_claim("exp");
  d.iat = time_claim("iat");
  d.nbf = time_claim("nbf");
  return d;
}

// The time checks over the time claims of a decoded token; the last
// failing one wins.
Error CheckTimes(const DecodedToken& d, std::chrono::system_clock::time_point now) {
  const double now_s = internal::UnixSeconds(now);
  const char* failure = nullptr;
  auto check = [&](const internal::TimeClaim& t, bool (*ok)(double, double), const char* text) {
    if (!t.present) return;
    if (!t.number || !ok(t.value, now_s)) failure = text;
  };
  check(d.exp, internal::BeforeExpiry, internal::kTokenExpired);
  check(d.iat, internal::NotBefore, internal::kTokenUsedBeforeIssued);
  check(d.nbf, internal::NotBefore, internal::kTokenNotValidYet);
  return failure ? pkgerrors::New(failure) : Error();
}

// One digest of the SHA-2 family through its block functions.
template <class C, size_t kBlockSize, size_t kDigestSize, int (*kInit)(C*), int (*kUpdate)(C*, const void*, size_t),
          int (*kFinal)(unsigned char*, C*)>
struct Digest {
  using Ctx = C;
  static constexpr size_t kBlock = kBlockSize;
  static constexpr size_t kSize = kDigestSize;
  static void Init(Ctx* c) { kInit(c); }
  static void Update(Ctx* c, const void* p, size_t n) { kUpdate(c, p, n); }
  static void Final(unsigned char* out, Ctx* c) { kFinal(out, c); }
};
using Sha256 = Digest<SHA256_CTX, SHA256_CBLOCK, SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update, SHA256_Final>;
using Sha384 = Digest<SHA512_CTX, SHA512_CBLOCK, SHA384_DIGEST_LENGTH, SHA384_Init, SHA384_Update, SHA384_Final>;
using Sha512 = Digest<SHA512_CTX, SHA512_CBLOCK, SHA512_DIGEST_LENGTH, SHA512_Init, SHA512_Update, SHA512_Final>;

constexpr size_t kMaxDigest = SHA512_DIGEST_LENGTH;

// HMAC (RFC 2104) of `message` under `key` into `mac` (H::kSize bytes). The
// one-shot library call looks the digest up and allocates its context on
// every call; a token is verified on every request.
template <class H>
void Hmac(std::string_view key, std::string_view message, unsigned char* mac) {
  unsigned char block[H::kBlock] = {};
  typename H::Ctx ctx;
  if (key.size() > H::kBlock) {
    H::Init(&ctx);
    H::Update(&ctx, key.data(), key.size());
    H::Final(block, &ctx);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[H::kBlock];
  for (size_t i = 0; i < H::kBlock; ++i) pad[i] = block[i] ^ 0x36;
  unsigned char inner[H::kSize];
  H::Init(&ctx);
  H::Update(&ctx, pad, H::kBlock);
  H::Update(&ctx, message.data(), message.size());
  H::Final(inner, &ctx);
  for (size_t i = 0; i < H::kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  H::Init(&ctx);
  H::Update(&ctx, pad, H::kBlock);
  H::Update(&ctx, inner, H::kSize);
  H::Final(mac, &ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// Decodes a signature segment into `out` (room for kMaxDigest bytes): its
// length, or -1 when it is not URL-safe base64 or longer than any digest.
int DecodeSignature(std::string_view seg, unsigned char* out) {
  seg = Unpadded(seg);
  if (seg.size() * 3 / 4 > kMaxDigest) return -1;
  const int64_t len = DecodeInto(seg, reinterpret_cast<char*>(out));
  return len < 0 ? -1 : static_cast<int>(len);
}

template <class H>
bool SignatureMatches(std::string_view secret, const DecodedToken& d) {
  unsigned char sig[kMaxDigest];
  const int sig_len = DecodeSignature(d.signature, sig);
  if (sig_len != static_cast<int>(H::kSize)) return false;
  unsigned char mac[H::kSize];
  Hmac<H>(secret, d.signing_input, mac);
  return internal::SameBytes(sig, mac, H::kSize);
}

using SignatureCheck = bool (*)(std::string_view, const DecodedToken&);

// The signature check this thread made last. A caller sends the same token
// with each of its requests, and whether its signature matches is a
// function of the decoded token (signing input, signature, algorithm) and
// the secret alone; the time claims are still checked at every use. The key
// is the decoded token itself, held weakly (decoded parts never change, and
// while the weak reference lives their storage is not reused), and a copy
// of the secret, wiped when replaced and when the thread ends.
class LastSignatureCheck {
 public:
  LastSignatureCheck() = default;
  LastSignatureCheck(const LastSignatureCheck&) = delete;
  LastSignatureCheck& operator=(const LastSignatureCheck&) = delete;
  ~LastSignatureCheck() { WipeSecret(); }

  template <class Owner>
  bool Matches(const std::shared_ptr<Owner>& token, std::string_view secret, SignatureCheck check,
               const DecodedToken& d) {
    if (kept_ && !token_.owner_before(token) && !token.owner_before(token_) && check_ == check &&
        secret_.size() == secret.size() && internal::SameBytes(secret_.data(), secret.data(), secret.size())) {
      return matches_;
    }
    const bool matches = check(secret, d);
    WipeSecret();
    secret_.assign(secret);
    token_ = token;
    check_ = check;
    matches_ = matches;
    kept_ = true;
    return matches;
  }

 private:
  void WipeSecret() {
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  }

  bool kept_ = false;
  std::weak_ptr<const void> token_;
  std::string secret_;
  SignatureCheck check_ = nullptr;
  bool matches_ = false;
};

// Verifies `d`, held by `owner`, with `secret` at `now`.
template <class Owner>
Error VerifyDecoded(const DecodedToken& d, const std::shared_ptr<Owner>& owner, std::string_view secret,
                    std::chrono::system_clock::time_point now) {
  SignatureCheck matches = nullptr;
  switch (d.alg) {
    case internal::Alg::kUnspecified: return pkgerrors::New("signing method (alg) is unspecified.");
    case internal::Alg::kNone: return pkgerrors::New("'none' signature type is not allowed");
    case internal::Alg::kUnavailable: return pkgerrors::New("signing method (alg) is unavailable.");
    case internal::Alg::kHS256: matches = SignatureMatches<Sha256>; break;
    case internal::Alg::kHS384: matches = SignatureMatches<Sha384>; break;
    case internal::Alg::kHS512: matches = SignatureMatches<Sha512>; break;
  }
  // An empty HMAC key would let anyone sign.
  if (secret.empty()) return pkgerrors::New("key is invalid");
  Error outcome = CheckTimes(d, now);
  thread_local LastSignatureCheck last;
  if (!last.Matches(owner, secret, matches, d)) outcome = pkgerrors::New("signature is invalid");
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
  std::string out;
  ReadTokenFromHeaderInto(headers, out);
  return out;
}

void ReadTokenFromHeaderInto(const base::Header& headers, std::string& out) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string_view value = base::HeaderGet(headers, "Authorization");
  out.clear();
  out.reserve(value.size());
  size_t from = 0;
  for (size_t at; (at = value.find(kBearer, from)) != std::string_view::npos; from = at + kBearer.size()) {
    out.append(value.substr(from, at - from));
  }
  out.append(value.substr(from));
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
  std::string text;    // the token; `token` views it
  DecodedToken token;  // immutable once made: threads share it
};

ParsedToken::ParsedToken(std::string_view token) {
  // A caller sends the same token with each of its requests: the thread's
  // last decoded token is shared rather than decoded again. Decoding reads
  // the text alone, so equal texts decode equally; verification and claim
  // reads still run on every use. Longer tokens are not kept, so a thread
  // holds at most that much.
  constexpr size_t kMaxRemembered = 8 * 1024;
  thread_local std::shared_ptr<const Parts> last;
  // The kept text is another request's credential: compared in constant
  // time, so how long the comparison takes tells nothing of its bytes.
  if (last != nullptr && last->text.size() == token.size() &&
      internal::SameBytes(last->text.data(), token.data(), token.size())) {
    decoded_ = last;
    return;
  }
  auto parts = std::make_shared<Parts>();
  parts->text.assign(token);
  auto d = DecodeToken(parts->text);
  if (!d) {
    err_ = d.error();
    return;
  }
  parts->token = std::move(*d);
  decoded_ = std::move(parts);
  if (token.size() <= kMaxRemembered) last = decoded_;
}

Error ParsedToken::Verify(std::string_view secret, std::chrono::system_clock::time_point now) const {
  if (!decoded_) return err_;
  return VerifyDecoded(decoded_->token, decoded_, secret, now);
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
