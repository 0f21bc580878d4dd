#include "libs/jwtlib/jwtlib.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/json_events.h"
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
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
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

// Decodes a JSON segment (URL-safe base64, padding optional) and hands
// its text to `read`, which gives Error() or the JSON reader's failure
// and tells through `object` whether the text is an object. The failures
// name `part`.
template <typename Read>
Error DecodeJsonSegment(std::string_view seg, std::string_view part, Read read) {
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
    return pkgerrors::Errorf("token is malformed: {}: illegal base64 data at input byte {}", part,
                             -(len + 1));
  }
  bool object = false;
  if (Error err = read(std::string_view(out, static_cast<size_t>(len)), object)) {
    return pkgerrors::Errorf("token is malformed: {}: {}", part, err.Text());
  }
  if (!object) return pkgerrors::Errorf("token is malformed: {} is not a JSON object", part);
  return Error();
}

// Reads the signing method a header names without building a tree of the
// header: the value of its last top-level "alg" member, as a tree of it
// would hold it.
class HeaderAlgReader final : public base::JsonViewEvents {
 public:
  void BeginObject() override { Open(true); }
  void EndObject() override { --depth_; }
  void BeginArray() override { Open(false); }
  void EndArray() override { --depth_; }
  void Key(std::string_view key) override { at_alg_ = depth_ == 1 && key == "alg"; }
  void String(std::string_view s) override {
    if (Member()) alg_ = SortAlg(s);
  }
  void Number(double, std::optional<int64_t>) override { Scalar(); }
  void Bool(bool) override { Scalar(); }
  void Null() override { Scalar(); }

  bool Object() const { return object_; }
  internal::Alg Alg() const { return alg_; }

 private:
  static internal::Alg SortAlg(std::string_view name) {
    return name == "HS256"   ? internal::Alg::kHS256
           : name == "HS384" ? internal::Alg::kHS384
           : name == "HS512" ? internal::Alg::kHS512
           : name == "none"  ? internal::Alg::kNone
                             : internal::Alg::kUnavailable;
  }
  // Whether the value now read is that of a top-level "alg" member.
  bool Member() {
    const bool alg = depth_ == 1 && at_alg_;
    if (depth_ == 1) at_alg_ = false;
    return alg;
  }
  void Scalar() {
    if (Member()) alg_ = internal::Alg::kUnspecified;
  }
  void Open(bool object) {
    if (depth_ == 0) object_ = object;
    Scalar();  // an "alg" that is an object or a list is no name
    ++depth_;
  }

  int depth_ = 0;
  bool object_ = false;
  bool at_alg_ = false;
  internal::Alg alg_ = internal::Alg::kUnspecified;
};

Expected<DecodedToken> DecodeToken(std::string_view token) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Unexpected(pkgerrors::New("token contains an invalid number of segments"));
  }
  DecodedToken d;
  // Of the header only the signing method is kept: it is read without a
  // tree.
  HeaderAlgReader header;
  Error err = DecodeJsonSegment(token.substr(0, dot1), "header", [&](std::string_view text, bool& object) {
    Error read = base::ReadJsonViews(text, header);
    object = header.Object();
    return read;
  });
  if (err) return Unexpected(std::move(err));
  err = DecodeJsonSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims",
                          [&](std::string_view text, bool& object) {
                            auto v = base::ParseJson(text);
                            if (!v) return v.error();
                            object = v->IsObject();
                            d.claims = std::move(*v);
                            return Error();
                          });
  if (err) return Unexpected(std::move(err));
  d.signing_input = token.substr(0, dot2);
  d.signature = token.substr(dot2 + 1);
  d.alg = header.Alg();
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

// The digests of the three HMAC algorithms, by index.
enum HmacDigest : size_t { kSha256 = 0, kSha384 = 1, kSha512 = 2 };
constexpr size_t kHmacDigests = 3;
constexpr std::array<const char*, kHmacDigests> kDigestNames = {"SHA256", "SHA384", "SHA512"};
constexpr std::array<size_t, kHmacDigests> kMacSizes = {32, 48, 64};
constexpr size_t kMaxDigest = 64;

// The crypto library's HMAC; null when it cannot be had. Fetched once: a
// fetch looks the algorithm up in the library's providers.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

// HMAC contexts keyed with one secret, one per digest, made once per
// secret and shared by the threads: each thread computes with copies of its
// own (EVP_MAC_CTX_dup), which keep the key's padded digest states, so that
// the key is neither kept nor hashed again by every thread. The contexts
// and the copy of the secret are wiped when freed.
class KeyedHmac {
 public:
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() {
    for (EVP_MAC_CTX* c : contexts_) EVP_MAC_CTX_free(c);
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  }

  // The contexts keyed with `secret`; null when the crypto library could
  // not make them.
  static std::shared_ptr<const KeyedHmac> Make(std::string_view secret) {
    EVP_MAC* mac = HmacAlgorithm();
    if (mac == nullptr) return nullptr;
    std::shared_ptr<KeyedHmac> keyed(new KeyedHmac());
    keyed->secret_.assign(secret);
    for (size_t d = 0; d < kHmacDigests; ++d) {
      EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
      keyed->contexts_[d] = c;
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kDigestNames[d]), 0),
          OSSL_PARAM_construct_end()};
      if (c == nullptr || EVP_MAC_init(c, reinterpret_cast<const unsigned char*>(keyed->secret_.data()),
                                       keyed->secret_.size(), params) != 1) {
        return nullptr;
      }
    }
    return keyed;
  }

  // Whether these contexts are keyed with `secret`, compared in constant
  // time.
  bool KeyedWith(std::string_view secret) const {
    return secret_.size() == secret.size() &&
           internal::SameBytes(secret_.data(), secret.data(), secret.size());
  }
  const EVP_MAC_CTX* Context(HmacDigest d) const { return contexts_[d]; }

 private:
  KeyedHmac() = default;
  std::string secret_;
  std::array<EVP_MAC_CTX*, kHmacDigests> contexts_{};
};

// The keyed contexts of the secret used last, for every thread. An
// instance's secret is set when it is made and does not change, so one is
// kept.
class LastKeyedHmac {
 public:
  std::shared_ptr<const KeyedHmac> For(std::string_view secret) {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ != nullptr && last_->KeyedWith(secret)) return last_;
    std::shared_ptr<const KeyedHmac> keyed = KeyedHmac::Make(secret);
    if (keyed != nullptr) last_ = keyed;
    return keyed;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const KeyedHmac> last_;
};

// Never destroyed: host threads verify tokens while the host exits.
LastKeyedHmac& KeyedHmacs() {
  static LastKeyedHmac* const last = new LastKeyedHmac();
  return *last;
}

// A thread's HMAC contexts: copies of the keyed contexts of the secret it
// used last, made as each digest is first used. Each message restarts a
// copy with the key it holds.
class ThreadHmac {
 public:
  ThreadHmac() = default;
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;
  ~ThreadHmac() { Release(); }

  // The HMAC of `message` under `secret` with digest `d` into `mac`
  // (kMacSizes[d] bytes); false when the crypto library failed.
  bool Compute(std::string_view secret, HmacDigest d, std::string_view message, unsigned char* mac) {
    if (keyed_ == nullptr || !keyed_->KeyedWith(secret)) {
      Release();
      keyed_ = KeyedHmacs().For(secret);
      if (keyed_ == nullptr) return false;
    }
    EVP_MAC_CTX*& c = contexts_[d];
    if (c == nullptr) c = EVP_MAC_CTX_dup(keyed_->Context(d));
    size_t length = 0;
    return c != nullptr && EVP_MAC_init(c, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
           EVP_MAC_final(c, mac, &length, kMacSizes[d]) == 1 && length == kMacSizes[d];
  }

 private:
  void Release() {
    for (EVP_MAC_CTX*& c : contexts_) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    keyed_.reset();
  }

  std::shared_ptr<const KeyedHmac> keyed_;
  std::array<EVP_MAC_CTX*, kHmacDigests> contexts_{};
};

ThreadHmac& ThreadHmacOfThread() {
  thread_local ThreadHmac hmac;
  return hmac;
}

// Decodes a signature segment into `out` (room for kMaxDigest bytes): its
// length, or -1 when it is not URL-safe base64 or longer than any digest.
int DecodeSignature(std::string_view seg, unsigned char* out) {
  seg = Unpadded(seg);
  if (seg.size() * 3 / 4 > kMaxDigest) return -1;
  const int64_t len = DecodeInto(seg, reinterpret_cast<char*>(out));
  return len < 0 ? -1 : static_cast<int>(len);
}

// Whether the token's signature is the HMAC of its signing input under
// `secret`; none when the HMAC could not be computed.
template <HmacDigest kDigest>
std::optional<bool> SignatureMatches(std::string_view secret, const DecodedToken& d) {
  unsigned char sig[kMaxDigest];
  const int sig_len = DecodeSignature(d.signature, sig);
  if (sig_len != static_cast<int>(kMacSizes[kDigest])) return false;
  unsigned char mac[kMaxDigest];
  if (!ThreadHmacOfThread().Compute(secret, kDigest, d.signing_input, mac)) return std::nullopt;
  return internal::SameBytes(sig, mac, kMacSizes[kDigest]);
}

using SignatureCheck = std::optional<bool> (*)(std::string_view, const DecodedToken&);

// The checks of `d` that do not depend on the time, with `secret`: the
// algorithm, the secret's presence and the signature. `settled` is false
// when the HMAC could not be computed: the token does not verify, but a
// later try may.
ParsedToken::SignatureVerdict CheckSignature(const DecodedToken& d, std::string_view secret) {
  SignatureCheck matches = nullptr;
  switch (d.alg) {
    case internal::Alg::kUnspecified:
      return {pkgerrors::New("signing method (alg) is unspecified."), true};
    case internal::Alg::kNone:
      return {pkgerrors::New("'none' signature type is not allowed"), true};
    case internal::Alg::kUnavailable:
      return {pkgerrors::New("signing method (alg) is unavailable."), true};
    case internal::Alg::kHS256:
      matches = SignatureMatches<kSha256>;
      break;
    case internal::Alg::kHS384:
      matches = SignatureMatches<kSha384>;
      break;
    case internal::Alg::kHS512:
      matches = SignatureMatches<kSha512>;
      break;
  }
  // An empty HMAC key would let anyone sign.
  if (secret.empty()) return {pkgerrors::New("key is invalid"), true};
  const std::optional<bool> outcome = matches(secret, d);
  if (!outcome) return {pkgerrors::New("signature is invalid"), false};
  if (!*outcome) return {pkgerrors::New("signature is invalid"), true};
  return {};
}

std::string ElementText(const JsonValue& e) {
  switch (e.Kind()) {
    case base::JsonKind::kString:
      return e.AsString();
    case base::JsonKind::kNumber:
      return base::FormatFloatG(e.AsNumber());
    case base::JsonKind::kBool:
      return e.AsBool() ? "true" : "false";
    case base::JsonKind::kNull:
      return "<nil>";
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
  for (size_t i = 1; i < path.size() && v != nullptr; ++i)
    v = v->Find(path[i]);  // Find on a non-object gives null
  return v;
}

}  // namespace

Expected<CustomClaims> ParseUnverified(std::string_view token) {
  auto d = DecodeToken(token);
  if (!d) return Unexpected(d.error());
  return DecodeClaims(d->claims);
}

void PrepareSecret(std::string_view secret) {
  if (!secret.empty()) (void)KeyedHmacs().For(secret);
}

std::string ReadTokenFromHeader(const base::Header& headers) {
  std::string out;
  ReadTokenFromHeaderInto(headers, out);
  return out;
}

void ReadTokenFromHeaderInto(const base::Header& headers, std::string& out) {
  ReadBearerTokenInto(base::HeaderGet(headers, "Authorization"), out);
}

void ReadBearerTokenInto(std::string_view value, std::string& out) {
  constexpr std::string_view kBearer = "Bearer ";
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
                              std::optional<std::string_view> secret,
                              std::chrono::system_clock::time_point now) {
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
  if (token.empty()) {
    // No token at all (an anonymous caller, and every default-made token):
    // its decoding failure, made once and shared like the failure itself.
    static const Error* const none = new Error(DecodeToken(std::string_view()).error());
    err_ = *none;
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
}

Error ParsedToken::Verify(std::string_view secret, std::chrono::system_clock::time_point now) const {
  if (!decoded_) return err_;
  // A signature that does not match replaces a failing time check.
  SignatureVerdict signature = CheckSignature(decoded_->token, secret);
  if (signature.err) return std::move(signature.err);
  return CheckTimes(decoded_->token, now);
}

ParsedToken::SignatureVerdict ParsedToken::VerifySignature(std::string_view secret) const {
  if (!decoded_) return {err_, true};
  return CheckSignature(decoded_->token, secret);
}

Error ParsedToken::VerifyTimes(std::chrono::system_clock::time_point now) const {
  if (!decoded_) return err_;
  return CheckTimes(decoded_->token, now);
}

bool ParsedToken::Is(std::string_view token) const {
  // Another request's credential: compared in constant time, so how long
  // the comparison takes tells nothing of its bytes.
  return decoded_ != nullptr && decoded_->text.size() == token.size() &&
         internal::SameBytes(decoded_->text.data(), token.data(), token.size());
}

size_t ParsedToken::RetainedBytes() const {
  if (!decoded_) return 0;
  return sizeof(Parts) + decoded_->text.capacity() + base::ApproxRetainedBytes(decoded_->token.claims);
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
