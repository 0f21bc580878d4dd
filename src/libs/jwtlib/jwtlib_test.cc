/*
 * Signs small tokens with a test helper and checks what the library decodes, reads and verifies
 * from them, mostly by comparing one rendered line of value and error text with an expected line.
 * Verification runs at a pinned clock, apart from the test of the overload that takes no time. The
 * tables cover the one-call reader, the bearer header, the unverified service claims and the
 * claims type's own checks and JSON. Later tests hold a token decoded once to the same outcomes,
 * also when it is verified in two parts or by several threads. The last one checks the byte
 * comparison by itself.
 */
#include "libs/jwtlib/jwtlib.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/jwtlib/same_bytes.h"
#include "testutil/jwt_token.h"

namespace quorb::libs::jwtlib {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The pinned present of these tests, in seconds since the epoch. Several tables spell out times
// near it, such as 1700000010 for ten seconds ahead, so a change here must be carried into those
// literals.
constexpr int64_t kNow = 1700000000;
const system_clock::time_point kNowTime = system_clock::time_point(seconds(kNow));

using testutil::Base64Url;
using testutil::MakeToken;

// Builds a claims object that has the roles list plus `extra`, which is written as bare members
// without braces or a leading comma. An empty `extra` adds no comma either, giving
// {"user_roles":["admin","viewer"]}. The doubled braces are how fmt writes a literal brace.
std::string Claims(std::string_view extra) {
  return fmt::format(R"({{"user_roles":["admin","viewer"]{}{}}})", extra.empty() ? "" : ",", extra);
}

// Gives a bare member, not an object, so that more members can be appended to it: Exp(60) is
// "exp":1700000060. A negative delta is an expiry already past.
std::string Exp(int64_t delta) { return fmt::format(R"("exp":{})", kNow + delta); }

// Renders a result as one comparable text: the value, then " | " and the
// error text.
std::string Show(const TokenContent& c) {
  std::string s;
  // An absent value and an empty text must stay apart in the rendering: the first is an
  // unsupported kind of claim, the second, shown as two quotes, a missing claim or an undecodable
  // token.
  if (!c.Value) {
    s = "<no value>";
  } else if (auto* text = std::get_if<std::string>(&*c.Value)) {
    s = "\"" + *text + "\"";
  } else {
    s = "[";
    // The size is 1 only while the bracket stands alone. For admin and viewer, the first meets
    // size 1 and gets no comma, the second meets size 6 and gets one.
    for (const auto& e : std::get<std::vector<std::string>>(*c.Value)) s += (s.size() > 1 ? "," : "") + e;
    s += "]";
  }
  // A success has an empty error text, so its line ends right after the separator; expected texts
  // need that trailing space.
  return s + " | " + c.Err.Text();
}

// Fixes the outcome for each algorithm, secret and time claim, and which failure wins when several
// apply. The roles are expected even beside a verification failure, since the value is read
// whenever the token decodes; only undecodable tokens give the empty text.
TEST(ReadTokenContentTest, VerificationOutcomes) {
  const std::string secret = "s3cret";
  const std::vector<std::string> roles = {"user_roles"};
  struct Case {
    std::string name;
    std::string token;
    // Holds only a view, so the text behind it must outlive the table. No value means that nothing
    // is verified, while a present but empty secret is a failure of its own.
    std::optional<std::string_view> secret;
    std::string want;
  };
  // The expiry cases sit on the boundary: with the clock at 1700000000, an "exp" of 1700000000 or
  // 1700000000.9 is too late and 1700000001 is still good. "iat" and "nbf" have the opposite edge
  // and hold when equal to the clock.
  const Case cases[] = {
      {"valid HS256", MakeToken("HS256", Claims(Exp(60)), secret), secret, "[admin,viewer] | "},
      {"valid HS384", MakeToken("HS384", Claims(""), secret), secret, "[admin,viewer] | "},
      {"valid HS512", MakeToken("HS512", Claims(""), secret), secret, "[admin,viewer] | "},
      {"other secret", MakeToken("HS256", Claims(""), "other"), secret,
       "[admin,viewer] | signature is invalid"},
      {"expired", MakeToken("HS256", Claims(Exp(-10)), secret), secret, "[admin,viewer] | Token is expired"},
      {"expires this second", MakeToken("HS256", Claims(Exp(0)), secret), secret,
       "[admin,viewer] | Token is expired"},
      {"expires next second", MakeToken("HS256", Claims(Exp(1)), secret), secret, "[admin,viewer] | "},
      {"expired, fractional", MakeToken("HS256", Claims(R"("exp":1700000000.9)"), secret), secret,
       "[admin,viewer] | Token is expired"},
      {"expired and bad signature", MakeToken("HS256", Claims(Exp(-10)), "other"), secret,
       "[admin,viewer] | signature is invalid"},
      {"exp not a number", MakeToken("HS256", Claims(R"("exp":"never")"), secret), secret,
       "[admin,viewer] | Token is expired"},
      {"exp null", MakeToken("HS256", Claims(R"("exp":null)"), secret), secret,
       "[admin,viewer] | Token is expired"},
      {"issued in the future", MakeToken("HS256", Claims(R"("iat":1700000010)"), secret), secret,
       "[admin,viewer] | Token used before issued"},
      {"issued now", MakeToken("HS256", Claims(R"("iat":1700000000,"nbf":1700000000)"), secret), secret,
       "[admin,viewer] | "},
      {"not valid yet", MakeToken("HS256", Claims(R"("nbf":1700000010)"), secret), secret,
       "[admin,viewer] | Token is not valid yet"},
      {"all time checks fail: nbf is reported",
       MakeToken("HS256", Claims(Exp(-1) + R"(,"iat":1700000010,"nbf":1700000010)"), secret), secret,
       "[admin,viewer] | Token is not valid yet"},
      {"exp and iat fail: iat is reported",
       MakeToken("HS256", Claims(Exp(-1) + R"(,"iat":1700000010)"), secret), secret,
       "[admin,viewer] | Token used before issued"},
      {"alg none", MakeToken("none", Claims(""), ""), secret,
       "[admin,viewer] | 'none' signature type is not allowed"},
      {"alg none, empty signature", Base64Url(R"({"alg":"none"})") + "." + Base64Url(Claims("")) + ".",
       secret, "[admin,viewer] | 'none' signature type is not allowed"},
      {"asymmetric alg", MakeToken("RS256", Claims(""), ""), secret,
       "[admin,viewer] | signing method (alg) is unavailable."},
      {"lower-case alg", MakeToken("hs256", Claims(""), ""), secret,
       "[admin,viewer] | signing method (alg) is unavailable."},
      {"no alg", MakeToken("", Claims(""), ""), secret,
       "[admin,viewer] | signing method (alg) is unspecified."},
      {"empty secret never verifies", MakeToken("HS256", Claims(""), ""), std::string_view(""),
       "[admin,viewer] | key is invalid"},
      {"signature not base64", MakeToken("HS256", Claims(""), secret) + "!", secret,
       "[admin,viewer] | signature is invalid"},
      {"no secret: nothing verified", MakeToken("none", Claims(Exp(-10)), ""), std::nullopt,
       "[admin,viewer] | "},
      {"no secret, bad signature", MakeToken("HS256", Claims(""), "other"), std::nullopt,
       "[admin,viewer] | "},
      {"not a token", "abc", secret, "\"\" | token contains an invalid number of segments"},
      {"not a token, no secret", "abc", std::nullopt, "\"\" | token contains an invalid number of segments"},
      {"four segments", "a.b.c.d", secret, "\"\" | token contains an invalid number of segments"},
      {"empty token", "", secret, "\"\" | token contains an invalid number of segments"},
      {"header not base64", "e*J9." + Base64Url(Claims("")) + ".x", secret,
       "\"\" | token is malformed: header: illegal base64 data at input byte 1"},
      {"claims not JSON", Base64Url(R"({"alg":"HS256"})") + "." + Base64Url("{user") + ".x", std::nullopt,
       "\"\" | token is malformed: claims: json: invalid character 'u' looking for beginning of object key "
       "string "
       "at offset 1"},
      {"claims not an object", Base64Url(R"({"alg":"HS256"})") + "." + Base64Url("[1]") + ".x", std::nullopt,
       "\"\" | token is malformed: claims is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ReadTokenContent(c.token, roles, c.secret, kNowTime)), c.want) << c.name;
  }
}

// Signatures made by the crypto library's one-shot HMAC verify for every
// key of 1 to 300 bytes (both sides of each digest's block size: a longer
// key is hashed first), for two messages in turn under each key, and fail
// for a key one byte longer, a signature cut or lengthened by a byte, or
// the signature of another digest.
TEST(ReadTokenContentTest, HmacSignaturesForEveryKeyLength) {
  const std::vector<std::string> roles = {"user_roles"};
  // Keeps the header, the claims and the dot after them, and swaps only what follows the last dot,
  // so the signed input stays the same.
  auto with_signature = [](const std::string& token, const std::string& signature) {
    return token.substr(0, token.rfind('.') + 1) + signature;
  };
  // Turns the signature segment back into raw bytes, so that the test can cut or lengthen it by
  // exactly one byte before encoding it again.
  auto signature_bytes = [](const std::string& token) {
    std::string sig = token.substr(token.rfind('.') + 1);
    // EVP_DecodeBlock wants whole groups of four characters. The 43 characters of an unpadded
    // 32-byte signature get one '=', 86 characters get two, and 64 get none because of the outer
    // remainder.
    sig += std::string((4 - sig.size() % 4) % 4, '=');
    // The decoder knows the standard alphabet only, so the two characters in which the URL
    // alphabet differs are mapped back first.
    for (char& c : sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
    std::string out(sig.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(sig.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes. For 44 characters with one '=' it
    // returns 33, and taking off the one leaves the 32 bytes of the digest; without this the
    // signature would carry extra zeros.
    out.resize(static_cast<size_t>(n) - std::count(sig.begin(), sig.end(), '='));
    return out;
  };
  int checked = 0;
  for (const std::string alg : {"HS256", "HS384", "HS512"}) {
    for (size_t key_size = 1; key_size <= 300; ++key_size) {
      std::string key(key_size, 'k');
      // Makes the bytes differ by position and by key length. As 7 is odd, the values repeat only
      // after 256 positions, so keys of 256 bytes or more hold every byte value, zero included,
      // and a key treated as a zero-terminated text would fail here.
      for (size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>((key_size * 31 + i * 7) % 256);
      const std::string token = MakeToken(alg, Claims(""), key);
      // A second, longer message under the same key: its check fails if anything of the first
      // message stays behind in a keyed context.
      const std::string other = MakeToken(alg, Claims(Exp(60)), key);
      const std::string label = alg + " key of " + std::to_string(key_size);
      EXPECT_EQ(Show(ReadTokenContent(token, roles, std::string_view(key), kNowTime)), "[admin,viewer] | ")
          << label;
      EXPECT_EQ(Show(ReadTokenContent(other, roles, std::string_view(key), kNowTime)), "[admin,viewer] | ")
          << label;
      // The added byte must not be zero. HMAC fills a key shorter than the digest's block with
      // zeros, so a short key with a zero byte appended would produce the very same signature.
      EXPECT_EQ(Show(ReadTokenContent(token, roles, std::string_view(key + "k"), kNowTime)),
                "[admin,viewer] | signature is invalid")
          << label;
      const std::string mac = signature_bytes(token);
      // For SHA-256 these are 31 and 33 bytes whose common part is correct, so a comparison that
      // looked only at the shorter length would accept them.
      for (const std::string& other : {mac.substr(0, mac.size() - 1), mac + "x"}) {
        EXPECT_EQ(Show(ReadTokenContent(with_signature(token, Base64Url(other)), roles, std::string_view(key),
                                        kNowTime)),
                  "[admin,viewer] | signature is invalid")
            << label;
      }
      ++checked;
    }
  }
  // Three algorithms times 300 key lengths; it shows that the loops really ran through.
  EXPECT_EQ(checked, 900);
  const std::string secret = "s3cret";
  const std::string hs512 = MakeToken("HS512", Claims(""), secret);
  const std::string hs256 = MakeToken("HS256", Claims(""), secret);
  // The 64 bytes of the SHA-512 signature are put on a token whose header names HS256. Same secret
  // and claims do not help: the header decides which digest is expected.
  EXPECT_EQ(Show(ReadTokenContent(with_signature(hs256, hs512.substr(hs512.rfind('.') + 1)), roles,
                                  std::string_view(secret), kNowTime)),
            "[admin,viewer] | signature is invalid");
  // Padding characters after the signature are tolerated, and their number need not be right: the
  // 43 characters of a 32-byte signature would take one '=', not two.
  EXPECT_EQ(Show(ReadTokenContent(hs256 + "==", roles, std::string_view(secret), kNowTime)),
            "[admin,viewer] | ");
}

// Replaces the claims but keeps the signature made for the old ones. The forged roles are still
// returned next to the error, which is why a caller must test the error before using the value.
TEST(ReadTokenContentTest, TamperedClaimsFailTheSignature) {
  const std::string token = MakeToken("HS256", Claims(""), "k");
  const std::string tampered_claims = Base64Url(R"({"user_roles":["root"]})");
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.find('.', dot1 + 1);
  // The first part ends with its dot and the last part starts with one, so the three pieces join
  // without adding a separator.
  const std::string tampered = token.substr(0, dot1 + 1) + tampered_claims + token.substr(dot2);
  EXPECT_EQ(Show(ReadTokenContent(tampered, {"user_roles"}, std::string_view("k"), kNowTime)),
            "[root] | signature is invalid");
}

// Walks paths through nested objects and checks how each kind of claim comes out. Texts and lists
// are values, missing and null claims are the empty text, and a number, a boolean or an object is
// a failure naming its type.
TEST(ReadTokenContentTest, ClaimLookup) {
  const std::string claims = R"({
      "user": {"profile": "gold", "nested": {"deep": ["x"]}},
      "name": "ann", "seven": 7, "yes": true, "obj": {"a": 1}, "nothing": null,
      "mixed": ["a", 1, 1000000, 0.00001, true, null, {"b": [1]}, [2, "c"]]
  })";
  const std::string secret = "k";
  const std::string token = MakeToken("HS256", claims, secret);
  struct Case {
    std::vector<std::string> path;
    std::string want;
  };
  // In "mixed" each element becomes text: 1000000 turns into 1e+06 and 0.00001 into 1e-05, null
  // into <nil>, and nested values into compact JSON with their own quotes kept. A list as a whole
  // is thus accepted even if its elements would be refused as single claims.
  const Case cases[] = {
      {{"name"}, "\"ann\" | "},
      {{"user", "profile"}, "\"gold\" | "},
      {{"user", "nested", "deep"}, "[x] | "},
      {{"mixed"}, R"([a,1,1e+06,1e-05,true,<nil>,{"b":[1]},[2,"c"]] | )"},
      {{"missing"}, "\"\" | "},
      {{"user", "missing"}, "\"\" | "},
      {{"name", "first"}, "\"\" | "},  // a text is no object
      {{"nothing"}, "\"\" | "},
      {{}, "\"\" | "},
      {{"seven"}, "<no value> | unsupported data type float64"},
      {{"yes"}, "<no value> | unsupported data type bool"},
      {{"obj"}, "<no value> | unsupported data type map[string]interface {}"},
      {{"user", "nested"}, "<no value> | unsupported data type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ReadTokenContent(token, c.path, secret, kNowTime)), c.want)
        << fmt::format("{}", c.path.size());
  }
  // The unsupported-kind failure replaces a verification failure.
  EXPECT_EQ(Show(ReadTokenContent(token, {"seven"}, std::string_view("wrong"), kNowTime)),
            "<no value> | unsupported data type float64");
}

// Uses the overload without a time. One expiry lies far ahead and one far behind, so the test
// holds as long as the machine's clock stands between the two.
TEST(ReadTokenContentTest, DefaultClockIsTheWallClock) {
  const std::string future = MakeToken("HS256", R"({"sub":"x","exp":4102444800})", "k");  // 2100-01-01
  const std::string past = MakeToken("HS256", R"({"sub":"x","exp":946684800})", "k");     // 2000-01-01
  EXPECT_EQ(Show(ReadTokenContent(future, {"sub"}, std::string_view("k"))), "\"x\" | ");
  EXPECT_EQ(Show(ReadTokenContent(past, {"sub"}, std::string_view("k"))), "\"x\" | Token is expired");
}

// The marker is removed wherever it stands, not just at the front, and with exact case: "xBearer
// y" becomes "xy", while "bearer abc" is left alone. Of several header values only the first
// counts.
TEST(ReadTokenFromHeaderTest, StripsEveryBearer) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  };
  const Case cases[] = {
      {{"Bearer abc.def.ghi"}, "abc.def.ghi"},
      {{"abc.def.ghi"}, "abc.def.ghi"},
      {{"Bearer Bearer abc"}, "abc"},
      {{"xBearer y"}, "xy"},
      {{"bearer abc"}, "bearer abc"},
      {{"BearBearer er abc"}, "Bearer abc"},  // one pass, no re-scan
      {{"Bearer first", "Bearer second"}, "first"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    base::Header h;
    // The last case stores the name with an empty list of values, so the reader must not take for
    // granted that a present header has a first value.
    h[base::CanonicalHeaderKey("authorization")] = c.values;
    EXPECT_EQ(ReadTokenFromHeader(h), c.want);
  }
  // Here the name itself is absent, which must give the same empty text as a name without values.
  EXPECT_EQ(ReadTokenFromHeader(base::Header{}), "");
}

// Reads claims in the forms a service token may use. A single-text audience becomes a list of one,
// a UUID in braces and capitals is stored bare and in lower case, and a member with an unknown
// name is passed over.
TEST(ParseUnverifiedTest, ReadsServiceClaims) {
  // The user id is 2^53 + 1, the first whole number a double cannot hold: read through one it
  // would come out as 9007199254740992, and the exact comparison below would fail.
  const std::string token = MakeToken("HS256", R"({
      "aud": "agent", "exp": 1700000100, "jti": "j1", "iat": 1699999000, "iss": "control", "nbf": 1699999000,
      "sub": "svc", "user_profile": "p", "user_roles": ["r1", "r2"], "user_id": 9007199254740993,
      "user_name": "org/service/label", "org_id": -7, "token": "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "tokenType": "service", "encryption_key": "a2V5", "unknown": {"x": 1}})",
                                      "any");
  auto c = ParseUnverified(token);
  ASSERT_TRUE(c) << c.error().Text();
  // The registered claims are optional and dereferenced right below, so the test has to stop here
  // if they are absent.
  ASSERT_TRUE(c->Standard);
  EXPECT_EQ(c->Standard->Audience, std::vector<std::string>{"agent"});
  EXPECT_EQ(c->Standard->ExpiresAt, 1700000100.0);
  EXPECT_EQ(c->Standard->Id, "j1");
  EXPECT_EQ(c->Standard->Issuer, "control");
  EXPECT_EQ(c->Standard->Subject, "svc");
  EXPECT_EQ(c->UserProfile, "p");
  EXPECT_EQ(c->UserRoles, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(c->UserID, 9007199254740993);  // exact, not through a double
  EXPECT_EQ(c->UserName, "org/service/label");
  EXPECT_EQ(c->OrgID, -7);
  EXPECT_EQ(c->Token, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(c->TokenType, "service");
  EXPECT_EQ(c->EncryptionKey, "a2V5");

  // Claims are read whatever the algorithm and signature.
  auto none = ParseUnverified(MakeToken("none", R"({"user_id":5,"aud":["a","b"]})", ""));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->UserID, 5);
  // An audience alone is enough for the registered claims to be present.
  EXPECT_EQ(none->Standard->Audience, (std::vector<std::string>{"a", "b"}));

  auto plain = ParseUnverified(MakeToken("HS256", R"({"user_name":"o/s"})", "k"));
  ASSERT_TRUE(plain);
  // With no registered claim in the token the whole group stays absent, rather than present with
  // empty members.
  EXPECT_FALSE(plain->Standard);
}

// This reader is strict about kinds, unlike ReadTokenContent: a text as "exp" makes the whole
// token malformed here, whereas there the token still decodes and merely counts as expired.
TEST(ParseUnverifiedTest, Failures) {
  struct Case {
    std::string claims;
    std::string want;
  };
  // The refused "org_id" is 2^63, one above the largest signed 64-bit integer. The two UUID cases
  // fail at different checks: "not-a-uuid" has 10 characters, while the other has the right 36 but
  // an 'x' where the first dash belongs.
  const Case cases[] = {
      {R"({"user_id":"12"})", "token is malformed: claim \"user_id\" is not a 64-bit integer"},
      {R"({"user_id":1.5})", "token is malformed: claim \"user_id\" is not a 64-bit integer"},
      {R"({"org_id":9223372036854775808})", "token is malformed: claim \"org_id\" is not a 64-bit integer"},
      {R"({"user_roles":"admin"})", "token is malformed: claim \"user_roles\" is not a list of texts"},
      {R"({"user_roles":[1]})",
       "token is malformed: claim \"user_roles\" holds an element that is not a text"},
      {R"({"aud":5})", "token is malformed: claim \"aud\" is neither a text nor a list of texts"},
      {R"({"exp":"soon"})", "token is malformed: claim \"exp\" is not a number"},
      {R"({"token":"not-a-uuid"})", "token is malformed: claim \"token\" invalid UUID length: 10"},
      {R"({"token":"6ba7b810x9dad-11d1-80b4-00c04fd430c8"})",
       "token is malformed: claim \"token\" invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto got = ParseUnverified(MakeToken("HS256", c.claims, "k"));
    // Must end the test on a success, because the error is read on the next line.
    ASSERT_FALSE(got) << c.claims;
    EXPECT_EQ(got.error().Text(), c.want) << c.claims;
  }
  EXPECT_EQ(ParseUnverified("not a token").error().Text(), "token contains an invalid number of segments");
}

// `Valid` returns an error, so false means that nothing failed, whereas the `Verify...` checks
// return true when they pass. Their last argument settles an absent claim: with true it fails,
// with false it passes.
TEST(CustomClaimsTest, StandardChecks) {
  CustomClaims c;
  EXPECT_FALSE(c.Valid(kNowTime));  // no registered claims: nothing to fail
  EXPECT_FALSE(c.VerifyExpiresAt(kNowTime, true));
  EXPECT_TRUE(c.VerifyAudience("x", false));

  c.Standard.emplace();
  c.Standard->ExpiresAt = kNow - 1;
  c.Standard->IssuedAt = kNow + 5;
  // Expiry and issue time both fail at this point, and the later check's text is the one reported.
  // Adding a failing "nbf" replaces it again, and taking both away brings the expiry failure back.
  EXPECT_EQ(c.Valid(kNowTime).Text(), "Token used before issued");
  c.Standard->NotBefore = kNow + 5;
  EXPECT_EQ(c.Valid(kNowTime).Text(), "Token is not valid yet");
  c.Standard->IssuedAt.reset();
  c.Standard->NotBefore.reset();
  EXPECT_EQ(c.Valid(kNowTime).Text(), "Token is expired");
  c.Standard->ExpiresAt = kNow + 1;
  EXPECT_FALSE(c.Valid(kNowTime));

  c.Standard->Audience = {"a", "b"};
  c.Standard->Issuer = "me";
  EXPECT_TRUE(c.VerifyAudience("b", true));
  EXPECT_FALSE(c.VerifyAudience("c", true));
  EXPECT_TRUE(c.VerifyIssuer("me", true));
  EXPECT_FALSE(c.VerifyIssuer("you", true));
}

// Members without a value are left out altogether, and the rest follow a fixed order, not the
// order in which the test sets them. An audience of one is written as a plain text and the expiry
// as whole digits, in the form the parsing test reads.
TEST(CustomClaimsTest, JsonLeavesOutEmptyMembers) {
  CustomClaims c;
  c.UserID = 42;
  c.UserName = "org/svc";
  std::string out;
  base::JsonWriter w(out);
  WriteJson(w, c);
  EXPECT_EQ(out, R"({"user_id":42,"user_name":"org/svc"})");

  c.Standard.emplace();
  c.Standard->Audience = {"a"};
  c.Standard->ExpiresAt = 1700000000;
  c.UserRoles = {"r"};
  c.Token = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The writer is bound to this same string, so the first object has to be cleared away before the
  // second is written and compared.
  out.clear();
  base::JsonWriter w2(out);
  WriteJson(w2, c);
  EXPECT_EQ(out, R"({"aud":"a","exp":1700000000,"user_roles":["r"],"user_id":42,"user_name":"org/svc",)"
                 R"("token":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})");
}

// Holds a token decoded once to the results of the one-call reader, for a nested text, a list, a
// number, a missing claim and an object.
TEST(ParsedToken, ReadsAndVerifiesLikeReadTokenContent) {
  const std::string secret = "k";
  // The expiry of 1 is long past, so verification under the right secret reports it, while reading
  // claims without verification is not affected. Under the wrong secret the signature failure
  // takes its place.
  const std::string token = MakeToken("HS256", R"({"a":{"b":"x"},"r":["p",2],"n":1,"exp":1})", secret);
  const ParsedToken parsed(token);
  ASSERT_TRUE(parsed.Decoded());
  for (const std::vector<std::string>& path :
       std::vector<std::vector<std::string>>{{"a", "b"}, {"r"}, {"n"}, {"missing"}, {"a"}}) {
    EXPECT_EQ(Show(parsed.Read(path)), Show(ReadTokenContent(token, path, std::nullopt))) << path[0];
  }
  EXPECT_EQ(parsed.Verify(secret, kNowTime).Text(), "Token is expired");
  EXPECT_EQ(parsed.Verify("other", kNowTime).Text(), "signature is invalid");
  // Parsed again, the token keeps a copy of the text of its own, so the
  // caller's text may go.
  {
    std::string again = token;
    const ParsedToken second(again);
    // Overwrites the text with the same length, so a decoded token that still pointed into it
    // would read 'x' bytes below.
    again.assign(again.size(), 'x');
    EXPECT_EQ(Show(second.Read({"a", "b"})), Show(parsed.Read({"a", "b"})));
    EXPECT_EQ(second.Verify(secret, kNowTime).Text(), "Token is expired");
  }
  // Another token in between is decoded on its own, and the first one
  // still reads the same after it.
  const std::string other = MakeToken("HS256", R"({"a":{"b":"y"}})", secret);
  EXPECT_EQ(Show(ParsedToken(other).Read({"a", "b"})),
            Show(ReadTokenContent(other, {"a", "b"}, std::nullopt)));
  EXPECT_EQ(Show(ParsedToken(token).Read({"a", "b"})),
            Show(ReadTokenContent(token, {"a", "b"}, std::nullopt)));
  const ParsedToken broken("a.b");
  EXPECT_FALSE(broken.Decoded());
  EXPECT_EQ(broken.Verify(secret, kNowTime).Text(), "token contains an invalid number of segments");
  EXPECT_EQ(Show(broken.Read({"a"})), "\"\" | token contains an invalid number of segments");
}

// A token verified again must meet every check each time: the secret of
// this call (another secret, an empty one, the first one again), the time
// claims at this call's time, and a token that differs from another only
// in its signature. Verification in two parts, as a keeper of verified
// tokens makes it (the signature once, the times at each use), comes to
// the same.
TEST(ParsedToken, VerifiedAgainMeetsEveryCheck) {
  const std::string secret = "s3cret";
  const std::string token = MakeToken("HS256", Claims(Exp(60)), secret);
  // 32 bytes is the right length for HS256, so this signature can be refused only by comparing its
  // bytes, not by its size.
  const std::string forged = token.substr(0, token.rfind('.') + 1) + Base64Url(std::string(32, 'x'));
  const std::string hs512 = MakeToken("HS512", Claims(Exp(60)), secret);
  // One second past the expiry of the tokens, which is 60 seconds after the pinned time.
  const system_clock::time_point later = kNowTime + seconds(61);
  struct Step {
    const std::string* token;
    std::string_view secret;
    system_clock::time_point now;
    std::string want;
  };
  // The order matters: each good step that follows a failure shows that the failure was not
  // remembered, and each failure after a good step that the success was not. The wrong secrets are
  // near misses, one with a different last byte and one a byte longer. For the "hs512" token under
  // "other" both checks fail, and the signature is reported.
  const Step steps[] = {
      {&token, secret, kNowTime, ""},
      {&token, secret, kNowTime, ""},
      {&token, secret, later, "Token is expired"},
      {&token, "s3creT", kNowTime, "signature is invalid"},
      {&token, "s3cret-", kNowTime, "signature is invalid"},
      {&token, secret, kNowTime, ""},
      {&token, "", kNowTime, "key is invalid"},
      {&forged, secret, kNowTime, "signature is invalid"},
      {&forged, secret, kNowTime, "signature is invalid"},
      {&token, secret, kNowTime, ""},
      {&hs512, secret, kNowTime, ""},
      {&hs512, "other", later, "signature is invalid"},
      {&token, "other", kNowTime, "signature is invalid"},
      {&token, "other", kNowTime, "signature is invalid"},
      {&token, secret, later, "Token is expired"},
  };
  // One decoded token lives through all the steps, next to the fresh ones made in each.
  const ParsedToken kept(token);
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(ParsedToken(*step.token).Verify(step.secret, step.now).Text(), step.want) << "step " << i;
    const ParsedToken::SignatureVerdict signature = ParsedToken(*step.token).VerifySignature(step.secret);
    // Separates a real verdict on the token from the crypto library having failed to compute one,
    // which says nothing about the token.
    EXPECT_TRUE(signature.settled) << "step " << i;
    // The signature's error must come first and the times count only without one; the other way
    // round, an expired token with a bad signature would report its expiry.
    const Error in_parts = signature.err ? signature.err : ParsedToken(*step.token).VerifyTimes(step.now);
    EXPECT_EQ(in_parts.Text(), step.want) << "step " << i;
    // The same outcome for the same token held since the start.
    if (step.token == &token) {
      EXPECT_EQ(kept.Verify(step.secret, step.now).Text(), step.want) << "step " << i;
    }
    ++i;
  }
}

// Threads verify under two secrets in turn, with all three digests: each
// thread's keyed contexts follow the secret of the call, while the other
// threads key theirs with the other secret. One secret was prepared ahead.
TEST(ParsedToken, ThreadsVerifyUnderSecretsInTurn) {
  // The second secret is longer than SHA-256's 64-byte block, so it is hashed before use there,
  // but fits the 128-byte block of the other two digests.
  const std::string secrets[] = {"first secret", std::string(100, 's')};
  PrepareSecret(secrets[0]);
  const std::string algs[] = {"HS256", "HS384", "HS512"};
  std::vector<std::string> tokens;  // [secret * 3 + alg]
  for (const std::string& secret : secrets) {
    for (const std::string& alg : algs) tokens.push_back(MakeToken(alg, Claims(""), secret));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop variable changes while threads start.
    // The rest is captured by reference and has to stay alive until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The secret changes on each pass and the digest on every second one, so each digest is
        // used under both secrets back to back. Thread 0 starts with secret 0 and 1 under HS256,
        // then 0 and 1 under HS384. Odd-numbered threads begin with the other secret.
        const size_t secret = static_cast<size_t>(i + t) % 2;
        const size_t alg = static_cast<size_t>(i / 2 + t) % 3;
        if (!ParsedToken(tokens[secret * 3 + alg]).Verify(secrets[secret], kNowTime).Text().empty()) ++wrong;
        // A token of the other secret with the same digest must fail. It would pass if this
        // thread's context were still keyed with the secret of the previous pass.
        if (ParsedToken(tokens[(1 - secret) * 3 + alg]).Verify(secrets[secret], kNowTime).Text() !=
            "signature is invalid") {
          ++wrong;
        }
      }
    });
  }
  // Joining comes before the count is read and before the tokens and secrets that the threads use
  // go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The comparison of secret bytes reads them a word at a time and the rest
// one by one: a difference in any byte, for lengths on both sides of each
// word boundary, must be seen, and equal bytes must compare equal whatever
// their alignment.
// The header is read for its signing method alone, without a tree of it.
// Each header below gets the verdict a tree of the header gives: the
// reader's failure, "not a JSON object", or the last top-level "alg"
// member when it is a text (the tokens are signed with the digest it
// names, so a named HMAC verifies).
TEST(ParsedToken, HeaderVerdictIsThatOfATreeOfTheHeader) {
  const std::string secret = "s3cret";
  // These claims have no time members, so no outcome below can come from the clock.
  const std::string claims = Base64Url(Claims(""));
  // Works out the expected text by parsing the whole header into a tree; the empty text means that
  // the token must verify. The checks run from the outside in: JSON at all, then an object, then a
  // text as "alg", then its name.
  auto tree_verdict = [](std::string_view header) -> std::string {
    auto tree = base::ParseJson(header);
    if (!tree) return "token is malformed: header: " + tree.error().Text();
    if (!tree->IsObject()) return "token is malformed: header is not a JSON object";
    const base::JsonValue* alg = tree->Find("alg");
    if (alg == nullptr || !alg->IsString()) return "signing method (alg) is unspecified.";
    const std::string& name = alg->AsString();
    if (name == "HS256" || name == "HS384" || name == "HS512") return "";
    if (name == "none") return "'none' signature type is not allowed";
    return "signing method (alg) is unavailable.";
  };
  // Signs the header's bytes as they are, broken JSON included. SHA-256 is the fallback when no
  // "HS" name can be read, and otherwise the digits after "HS" choose the digest: "HS384" gives
  // "SHA384".
  auto signed_with = [&](std::string_view header) {
    std::string digest = "SHA256";
    if (auto tree = base::ParseJson(header); tree && tree->IsObject()) {
      const base::JsonValue* alg = tree->Find("alg");
      if (alg != nullptr && alg->IsString() && alg->AsString().rfind("HS", 0) == 0) {
        digest = "SHA" + alg->AsString().substr(2);
      }
    }
    const std::string input = Base64Url(header) + "." + claims;
    // 64 bytes is the size of a SHA-512 digest, the largest of the three.
    unsigned char mac[64];
    size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest.c_str(), nullptr, secret.data(), secret.size(),
                  reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
                  &length) == nullptr) {
      // With no MAC computed the signature segment stays empty, so nothing is encoded from the
      // unset buffer.
      length = 0;
    }
    return input + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), length));
  };
  // 20000 nested lists stand before the "alg" member, so both ways of reading must agree on how
  // deep nesting is treated.
  const std::string deep =
      R"({"x":)" + std::string(20000, '[') + std::string(20000, ']') + R"(,"alg":"HS256"})";
  // No expected text stands beside a header; it comes from `tree_verdict`. The duplicates test
  // that the last top-level "alg" counts even if it is no text, and the nested ones that an inner
  // "alg" is ignored. The literal with the bad byte is split because a hex escape would otherwise
  // swallow the digits 256 after it.
  const std::string headers[] = {
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"typ":"JWT","alg":"HS384"})",
      " { \"alg\" : \"HS512\" }\n",
      R"({"alg":"HS\u0032\u0035\u0036"})",
      R"({"alg":"HS256","alg":"none"})",
      R"({"alg":"none","alg":"HS256"})",
      R"({"alg":"HS256","alg":5})",
      R"({"alg":"HS256","alg":{"alg":"HS256"}})",
      R"({"alg":"HS256","alg":["HS256"]})",
      R"({"alg":null})",
      R"({"alg":true})",
      R"({"alg":""})",
      R"({"alg":"none"})",
      R"({"alg":"RS256"})",
      R"({"alg":"HS256 "})",
      R"({})",
      R"({"x":{"alg":"HS256"}})",
      R"({"x":[{"alg":"HS256"}],"alg":"RS256"})",
      R"({"alg":"HS256","x":{"alg":"none","y":[null,{"alg":"none"}]}})",
      R"({"x":{"alg":"none"},"alg":"HS512","y":[1,2]})",
      R"({"alg":"HS256","n":123456789012345678901234567890})",
      R"({"n":123456789012345678901234567890,"alg":"none"})",
      R"({"alg":"HS256","n":1e999})",
      "{\"alg\":\"HS\xff"
      "256\"}",
      "{\"typ\":\"J\xffT\",\"alg\":\"HS256\"}",
      R"([{"alg":"HS256"}])",
      R"("HS256")",
      "null",
      "5",
      "",
      R"({"alg":"HS256")",
      R"({"alg":"HS256"}x)",
      R"({"alg":"HS256",})",
      R"({"alg":"HS256"}{"alg":"none"})",
      deep,
  };
  for (const std::string& header : headers) {
    const ParsedToken token(signed_with(header));
    // The label is cut because the deeply nested header is over 40000 characters long.
    EXPECT_EQ(token.Verify(secret, kNowTime).Text(), tree_verdict(header)) << header.substr(0, 80);
  }
}

// Compares equal texts of each length from 0 up, then the same text with a single bit changed at
// each position in turn. Length 0 must compare equal.
TEST(SameBytesTest, SeesADifferenceInEveryByte) {
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
  for (size_t offset : {0, 1, 5}) {
    // The bound keeps offset plus length within the 46 characters of the text, so each piece
    // really has `n` bytes: at offset 5 the longest is 35.
    for (size_t n = 0; n + offset <= 40; ++n) {
      const std::string a = text.substr(offset, n);
      std::string b = a;
      EXPECT_TRUE(internal::SameBytes(a.data(), b.data(), n)) << "length " << n << " at " << offset;
      for (size_t i = 0; i < n; ++i) {
        // The lowest and the highest bit of the byte, so a comparison that dropped either end of a
        // byte or a word would be caught.
        for (unsigned char flip : {0x01, 0x80}) {
          // Undoes the previous change, so that exactly one byte differs in each comparison and no
          // other difference can hide a missed one.
          b = a;
          b[i] = static_cast<char>(b[i] ^ flip);
          EXPECT_FALSE(internal::SameBytes(a.data(), b.data(), n)) << "length " << n << ", byte " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorb::libs::jwtlib
