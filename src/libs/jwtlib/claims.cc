/*
 * Turns the decoded JSON payload of a token into a CustomClaims value, writes such a value back as
 * JSON, and checks its audience, issuer and times. Reading goes member by member: the key picks a
 * field and one of the Decode helpers, which either fills the field, leaves it alone on null, or
 * returns an error that ends the whole read. Writing leaves out empty fields, and the Verify
 * methods treat those same empty fields as absent claims. Nothing here looks at a signature, so a
 * decoded value says only what the token claims.
 */
#include "libs/jwtlib/claims.h"

#include <fmt/format.h>

#include "libs/jwtlib/time_checks.h"

namespace quorb::libs::jwtlib {
namespace {

using base::JsonValue;

// `what` has to read on from the claim's name: "exp" with "is not a number" gives: token is
// malformed: claim "exp" is not a number.
Error ClaimError(std::string_view name, std::string_view what) {
  return pkgerrors::Errorf("token is malformed: claim \"{}\" {}", name, what);
}

Error DecodeText(const JsonValue& v, std::string_view name, std::string& out) {
  if (v.IsNull()) return Error();
  if (!v.IsString()) return ClaimError(name, "is not a text");
  out = v.AsString();
  return Error();
}

// The optional keeps a time of 0 apart from no time at all: 0 is stored and later checked, while
// null leaves `out` unset.
Error DecodeTime(const JsonValue& v, std::string_view name, std::optional<double>& out) {
  if (v.IsNull()) return Error();
  if (!v.IsNumber()) return ClaimError(name, "is not a number");
  out = v.AsNumber();
  return Error();
}

Error DecodeInt64(const JsonValue& v, std::string_view name, int64_t& out) {
  if (v.IsNull()) return Error();
  // A number for which AsInt64 has no value is refused here, so an id is never rounded into
  // another one.
  if (!v.IsNumber() || !v.AsInt64()) return ClaimError(name, "is not a 64-bit integer");
  out = *v.AsInt64();
  return Error();
}

// `allow_single` admits a bare text as a list of one; "aud" is read that way, "user_roles" is not.
Error DecodeTexts(const JsonValue& v, std::string_view name, std::vector<std::string>& out, bool allow_single) {
  if (v.IsNull()) return Error();
  if (allow_single && v.IsString()) {
    out = {v.AsString()};
    return Error();
  }
  if (!v.IsArray()) return ClaimError(name, allow_single ? "is neither a text nor a list of texts" : "is not a list of texts");
  // Collected aside and moved at the end, so a bad element leaves `out` untouched.
  std::vector<std::string> texts;
  for (const JsonValue& e : v.AsArray()) {
    if (e.IsNull()) {
      // A null element becomes an empty text instead of being dropped, so the list keeps its
      // length and positions.
      texts.emplace_back();
    } else if (e.IsString()) {
      texts.push_back(e.AsString());
    } else {
      return ClaimError(name, "holds an element that is not a text");
    }
  }
  out = std::move(texts);
  return Error();
}

// The value 0 to 15 of a hex digit in either case, 'B' giving 11, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a UUID in its 36-character form, wrapped in braces, behind
// "urn:uuid:", or as 32 bare hex digits; gives the 36-character lower-case
// form.
Expected<std::string> ParseUuid(std::string_view s) {
  bool hyphens = true;
  // The length alone picks the form. Each accepted case leaves `s` with exactly 36 characters, or
  // 32 with `hyphens` off, and the unchecked indexing below relies on that.
  switch (s.size()) {
    case 36:
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Unexpected(pkgerrors::New("invalid UUID format"));
      s = s.substr(1, 36);
      break;
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (size_t i = 0; i < kUrn.size(); ++i) {
        char c = s[i];
        // Lowers ASCII letters only, so "URN:UUID:" is accepted as well.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUrn[i]) return Unexpected(pkgerrors::Errorf("invalid urn prefix: \"{}\"", s.substr(0, 9)));
      }
      s = s.substr(kUrn.size());
      break;
    }
    case 32:
      hyphens = false;
      break;
    default:
      return Unexpected(pkgerrors::Errorf("invalid UUID length: {}", s.size()));
  }
  std::string out;
  out.reserve(36);
  size_t i = 0;
  // The groups add up to 32 digits, plus four hyphens when the input has them, so `i` ends exactly
  // at the end of `s`. Bare 00112233445566778899AABBCCDDEEFF becomes
  // 00112233-4455-6677-8899-aabbccddeeff.
  for (int group_len : {8, 4, 4, 4, 12}) {
    if (!out.empty()) {
      if (hyphens) {
        if (s[i] != '-') return Unexpected(pkgerrors::New("invalid UUID format"));
        ++i;
      }
      out += '-';
    }
    for (int k = 0; k < group_len; ++k, ++i) {
      // A hyphen in the wrong place fails here too, as it is no hex digit.
      const int h = HexDigit(s[i]);
      if (h < 0) return Unexpected(pkgerrors::New("invalid UUID format"));
      out += "0123456789abcdef"[h];
    }
  }
  return out;
}

// Tests presence, not value: a time of 0 is still written.
void WriteTime(base::JsonWriter& w, std::string_view key, const std::optional<double>& t) {
  if (t) w.Key(key).Double(*t);
}

void WriteText(base::JsonWriter& w, std::string_view key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}

}  // namespace

Expected<CustomClaims> DecodeClaims(const JsonValue& payload) {
  if (!payload.IsObject()) return Unexpected(pkgerrors::New("token is malformed: claims are not a JSON object"));
  CustomClaims c;
  // Makes the registered claims on first use. It runs before the value is decoded, so even "exp":
  // null leaves Standard present, with ExpiresAt unset.
  auto standard = [&]() -> StandardClaims& {
    if (!c.Standard) c.Standard.emplace();
    return *c.Standard;
  };
  for (const auto& [key, v] : payload.AsObject()) {
    Error err;
    if (key == "aud") {
      err = DecodeTexts(v, key, standard().Audience, true);
    } else if (key == "exp") {
      err = DecodeTime(v, key, standard().ExpiresAt);
    } else if (key == "jti") {
      err = DecodeText(v, key, standard().Id);
    } else if (key == "iat") {
      err = DecodeTime(v, key, standard().IssuedAt);
    } else if (key == "iss") {
      err = DecodeText(v, key, standard().Issuer);
    } else if (key == "nbf") {
      err = DecodeTime(v, key, standard().NotBefore);
    } else if (key == "sub") {
      err = DecodeText(v, key, standard().Subject);
    } else if (key == "user_profile") {
      err = DecodeText(v, key, c.UserProfile);
    } else if (key == "user_roles") {
      err = DecodeTexts(v, key, c.UserRoles, false);
    } else if (key == "user_id") {
      err = DecodeInt64(v, key, c.UserID);
    } else if (key == "user_name") {
      err = DecodeText(v, key, c.UserName);
    } else if (key == "org_id") {
      err = DecodeInt64(v, key, c.OrgID);
    } else if (key == "token") {
      std::string text;
      err = DecodeText(v, key, text);
      // Null must skip the UUID check: it leaves `text` empty, which ParseUuid would refuse for
      // its length of 0. An empty text in the token does fail that way.
      if (!err && !v.IsNull()) {
        auto uuid = ParseUuid(text);
        if (!uuid) {
          err = ClaimError(key, uuid.error().Text());
        } else {
          c.Token = std::move(*uuid);
        }
      }
    } else if (key == "tokenType") {
      err = DecodeText(v, key, c.TokenType);
    } else if (key == "encryption_key") {
      err = DecodeText(v, key, c.EncryptionKey);
    }
    // The first bad member ends the read, and the partly filled claims are dropped.
    if (err) return Unexpected(std::move(err));
  }
  return c;
}

void WriteJson(base::JsonWriter& w, const CustomClaims& c) {
  w.BeginObject();
  if (c.Standard) {
    const StandardClaims& s = *c.Standard;
    // A single audience is written as a plain text. DecodeClaims reads both shapes into the same
    // one-element list, so nothing is lost on the way back.
    if (s.Audience.size() == 1) {
      w.Key("aud").String(s.Audience.front());
    } else if (!s.Audience.empty()) {
      w.Key("aud").BeginArray();
      for (const auto& a : s.Audience) w.String(a);
      w.EndArray();
    }
    WriteTime(w, "exp", s.ExpiresAt);
    WriteText(w, "jti", s.Id);
    WriteTime(w, "iat", s.IssuedAt);
    WriteText(w, "iss", s.Issuer);
    WriteTime(w, "nbf", s.NotBefore);
    WriteText(w, "sub", s.Subject);
  }
  WriteText(w, "user_profile", c.UserProfile);
  if (!c.UserRoles.empty()) {
    w.Key("user_roles").BeginArray();
    for (const auto& r : c.UserRoles) w.String(r);
    w.EndArray();
  }
  // Zero stands for no id; reading a payload without the member gives 0 again.
  if (c.UserID != 0) w.Key("user_id").Int(c.UserID);
  WriteText(w, "user_name", c.UserName);
  if (c.OrgID != 0) w.Key("org_id").Int(c.OrgID);
  WriteText(w, "token", c.Token);
  WriteText(w, "tokenType", c.TokenType);
  WriteText(w, "encryption_key", c.EncryptionKey);
  w.EndObject();
}

Error CustomClaims::Valid(std::chrono::system_clock::time_point now) const {
  // Each later failure overwrites the earlier one, so the order of the checks decides which text
  // is returned. CheckTimes in jwtlib.cc keeps the same order over the raw payload.
  const char* failure = nullptr;
  if (!VerifyExpiresAt(now, false)) failure = internal::kTokenExpired;
  if (!VerifyIssuedAt(now, false)) failure = internal::kTokenUsedBeforeIssued;
  if (!VerifyNotBefore(now, false)) failure = internal::kTokenNotValidYet;
  return failure ? pkgerrors::New(failure) : Error();
}

bool CustomClaims::VerifyAudience(std::string_view cmp, bool required) const {
  // An empty list counts as absent, so it passes unless `required` is set. Otherwise one exact,
  // case-sensitive match is enough.
  if (!Standard || Standard->Audience.empty()) return !required;
  for (const auto& a : Standard->Audience) {
    if (a == cmp) return true;
  }
  return false;
}

bool CustomClaims::VerifyExpiresAt(std::chrono::system_clock::time_point now, bool required) const {
  if (!Standard || !Standard->ExpiresAt) return !required;
  return internal::BeforeExpiry(*Standard->ExpiresAt, internal::UnixSeconds(now));
}

bool CustomClaims::VerifyIssuedAt(std::chrono::system_clock::time_point now, bool required) const {
  if (!Standard || !Standard->IssuedAt) return !required;
  // Shares its comparison with "nbf": the claim goes first and the current time second.
  return internal::NotBefore(*Standard->IssuedAt, internal::UnixSeconds(now));
}

bool CustomClaims::VerifyIssuer(std::string_view cmp, bool required) const {
  // An empty issuer counts as absent, so with `required` it fails even when `cmp` is empty too.
  if (!Standard || Standard->Issuer.empty()) return !required;
  return Standard->Issuer == cmp;
}

bool CustomClaims::VerifyNotBefore(std::chrono::system_clock::time_point now, bool required) const {
  if (!Standard || !Standard->NotBefore) return !required;
  return internal::NotBefore(*Standard->NotBefore, internal::UnixSeconds(now));
}

}  // namespace quorb::libs::jwtlib
