/*
 * Checks the settings document from JSON text to record and back. The decoding tests pass small
 * inline documents, or testdata/full.json, through DecodeConfig and look at single fields or at
 * the exact error text; the marshalling tests feed decoded records to MarshalConfig and compare
 * the result. MustDecode and DecodeError are the two ways in, one for documents that have to
 * decode and one for those that have to fail. The last test repeats decoding and destruction of
 * deeply nested documents on a thread with a small stack. The data file is opened by a relative
 * path, so the tests depend on the working directory.
 */
#include "config_service/config.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorb::config_service {
namespace {

using types::FailureMode;
using types::IntrospectionMode;
using types::PII;

// A file that cannot be opened yields an empty string, which then shows up as a decode failure at
// offset 0 rather than as a file error.
std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that would otherwise translate line ends.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses EXPECT and not ASSERT because gtest's fatal assertions work only in functions returning
// void. The test therefore goes on after a failure.
std::shared_ptr<const Config> MustDecode(std::string_view body) {
  auto c = DecodeConfig(body);
  EXPECT_TRUE(c.has_value()) << body << "\n" << (c ? std::string() : c.error().Text());
  // The fallback is a default Config, so the returned pointer is never null, but all its sections
  // are absent.
  return c ? *c : std::make_shared<const Config>();
}

// Gives a fixed marker when the body decodes after all, so an expected error that does not occur
// fails as a plain text mismatch.
std::string DecodeError(std::string_view body) {
  auto c = DecodeConfig(body);
  return c ? std::string("<decoded>") : c.error().Text();
}

TEST(DecodeConfig, FullDocumentFillsEveryField) {
  auto c = MustDecode(ReadFile("testdata/full.json"));
  // Stops the test here if any section is missing, since the lines below dereference the sections
  // without asking again.
  ASSERT_TRUE(c->Service && c->Security && c->Access && c->Settings && c->RateLimit && c->Observe && c->Gateway &&
              c->Export && c->Policy);
  const ConfigService& s = *c->Service;
  EXPECT_EQ(s.PathTraceId, "header.x-trace-id");
  EXPECT_EQ(s.PathClientAddress, "header.x-real-ip");
  ASSERT_TRUE(s.IntrospectionHeader);
  EXPECT_EQ(s.IntrospectionHeader->at("Authorization"), std::vector<std::string>{"Bearer s3cr3t"});
  // Comparing an optional with a plain number also proves presence, because an empty optional
  // equals no number.
  EXPECT_EQ(s.PollingIntervalSchema, 300);
  EXPECT_EQ(s.PollingIntervalProfile, 15);
  EXPECT_TRUE(s.EnableExtensionsOutput);
  EXPECT_EQ(s.AnonymousRoles.Items(), std::vector<std::string>{"guest"});
  EXPECT_TRUE(s.ConfiguredSchema.empty());
  EXPECT_EQ(s.FailureMode, FailureMode::kQueryOnly);
  ASSERT_TRUE(s.CollectVariableValues);
  EXPECT_EQ(s.CollectVariableValues->OmitArgs[0].Arg, "password");
  EXPECT_EQ(s.CollectVariableValues->OmitInputFields[0].Input, "CardInput");
  EXPECT_EQ(s.Errors[0].Message, "unreachable");

  const SecurityProfile& p = c->Security->Profiles[0];
  // Zero is a limit of its own, allowing no directives at all, and must not read as an absent
  // limit.
  EXPECT_EQ(p.MaxDirectives, 0);
  EXPECT_EQ(p.MaxResponseSizeBytes, 1048576);
  EXPECT_EQ(p.Pii.Items(), (std::vector<PII>{PII::kSSN, PII::kCreditCard}));
  ASSERT_TRUE(p.RequireFields);
  // The type has an entry whose list is empty, which is not the same as having no entry.
  EXPECT_TRUE(p.RequireFields->at("Order").empty());
  EXPECT_EQ(c->Security->Validation->Arguments->String, "^[^<>]*$");

  EXPECT_EQ(c->Access->Profiles[0].IntrospectionMode, IntrospectionMode::kPartial);
  EXPECT_EQ(c->Access->Profiles[1].IntrospectionMode, IntrospectionMode::kFull);
  // Fatal, because the next line goes through the reference to the document.
  ASSERT_TRUE(c->Access->Roles[0].AccessDoc);
  const auto* query = c->Access->Roles[0].AccessDoc->Operations.Find("query");
  ASSERT_NE(query, nullptr);
  ASSERT_NE(query->SelectionSet->Fields.Find("me"), nullptr);
  EXPECT_FALSE(c->Access->Roles[1].AccessDoc);
  // Present() tells an absent list from an empty one; empty() would be true for both.
  EXPECT_FALSE(c->Access->Roles[1].AllowedOperations.Present());

  EXPECT_EQ(c->Settings->Querydata->BatchMaxCount, 500);
  EXPECT_EQ(c->Settings->Querydata->BatchMaxTime, Duration(std::chrono::seconds(5)));

  const RateLimitProfile& r = c->RateLimit->Profiles[0];
  EXPECT_EQ(r.Calls[0].Allowance.Num(), 10000);
  EXPECT_EQ(r.Calls[0].Period.Dur(), std::chrono::minutes(1));
  EXPECT_EQ(r.Calls[1].Period.Dur(), std::chrono::minutes(1));
  EXPECT_EQ(r.Credits[0].Allowance.Num(), 2000000);
  EXPECT_EQ(r.CreditsPerMinute, 100);
  EXPECT_FALSE(r.CallsPerMinute);
  EXPECT_EQ(r.CreditsPerType->at("User"), 2);

  EXPECT_EQ(c->Observe->FieldTags[0].Tag, "pii");
  EXPECT_TRUE(c->Observe->Profiles[0].DeprecatedExtension);
  EXPECT_EQ(c->Gateway->Composition, types::CompositionType::kApolloFederationV1);
  EXPECT_EQ(c->Export->Destination->at("dd")->Key, "k3y");
  // The key stays in the map although its entry holds no record.
  EXPECT_FALSE(c->Export->Destination->at("off").has_value());
}

// Absent and null leave zero values; present-but-empty stays present.
TEST(DecodeConfig, AbsentNullAndEmpty) {
  {
    auto c = MustDecode("{}");
    EXPECT_EQ(*c, Config());
  }
  {
    // White space around the root is accepted, and a null root gives the same record as {}.
    auto c = MustDecode(" null ");
    EXPECT_EQ(*c, Config());
  }
  {
    auto c = MustDecode(R"({"access": {}, "service": null})");
    // The pair shows the difference that switches access control: {} makes a section, null does
    // not.
    EXPECT_TRUE(c->Access.has_value());
    EXPECT_FALSE(c->Service.has_value());
  }
  {
    auto c = MustDecode(R"({"service": {}})");
    EXPECT_EQ(c->Service->FailureMode, FailureMode::kOpen);
    EXPECT_FALSE(c->Service->PollingIntervalSchema);
  }
  {
    // One section mixes the cases: [] gives a present empty list, null an absent one, and 0 a
    // present number. Null for a text or a bool is accepted and is no error.
    auto c = MustDecode(R"({"service": {"anonymousRoles": [], "reductExtensionOutput": null,
                           "pollingIntervalProfile": 0, "pathUserId": null, "enableExtensionsOutput": null}})");
    EXPECT_TRUE(c->Service->AnonymousRoles.Present());
    EXPECT_TRUE(c->Service->AnonymousRoles.empty());
    EXPECT_FALSE(c->Service->ReductExtensionOutput.Present());
    EXPECT_EQ(c->Service->PollingIntervalProfile, 0);
  }
  {
    auto c = MustDecode(R"({"service": {"anonymousRoles": ["a", null, "b"]}})");
    // A null among texts becomes an empty text and keeps its place, so "b" stays at index 2. Lists
    // of records refuse null instead.
    EXPECT_EQ(c->Service->AnonymousRoles.Items(), (std::vector<std::string>{"a", "", "b"}));
  }
  {
    auto c = MustDecode(R"({"policy": {"policies": null, "errors": []}})");
    EXPECT_TRUE(c->Policy->Errors.Present());
  }
}

TEST(DecodeConfig, KeysMatchWithoutCaseLaterWins) {
  // Unknown keys, nested ones included, are skipped at both levels.
  auto c = MustDecode(R"({"SERVICE": {"PathTraceID": "header.a", "pathTraceId": "header.b", "unknown": {"x": [1, {"y": 2}]}},
                         "Service": {"anonymousprofile": "p", "ANONYMOUSPROFILE": "q"}, "extra": [1, 2, 3]})");
  ASSERT_TRUE(c->Service);
  // "Service" came last: the whole section is its value.
  EXPECT_EQ(c->Service->PathTraceId, "");
  // Both spellings name the same field, and the later one, "q", replaces "p".
  EXPECT_EQ(c->Service->AnonymousProfile, "q");

  // Within a single section the later key replaces only its own field.
  auto d = MustDecode(R"({"service": {"pathTraceId": "header.a", "PATHTRACEID": "header.b"}})");
  EXPECT_EQ(d->Service->PathTraceId, "header.b");
}

TEST(DecodeConfig, TextsAreUnescapedBytes) {
  auto c = MustDecode(R"({"service": {"anonymousProfile": "a\"b\\c\u00e9\n<"}})");
  EXPECT_EQ(c->Service->AnonymousProfile, "a\"b\\c\xc3\xa9\n<");
  // Invalid UTF-8 reads as U+FFFD, in keys and values alike.
  auto d = MustDecode("{\"service\": {\"anonymousProfile\": \"x\xff\", \"url\xfe\": 1}}");
  // The stray byte ff turns into the three bytes ef bf bd. The key "url" followed by fe is changed
  // the same way and so no longer matches "url"; otherwise its number 1 would be refused as a
  // value for a text.
  EXPECT_EQ(d->Service->AnonymousProfile, "x\xef\xbf\xbd");
}

// A text that is not JSON is reported as such even when a value before the
// fault would not decode (text with invalid UTF-8 is read in one pass that
// reports values before it finds the fault).
TEST(DecodeConfig, SyntaxErrorsWinOverValueErrors) {
  // The outer brace is missing. The body is 48 bytes long, so the fault is reported at offset 48,
  // its end, and the bad failureMode before it goes unmentioned.
  EXPECT_EQ(DecodeError("{\"service\": {\"failureMode\": \"Block\", \"url\": \"\xff\"}"),
            "json: unexpected end of JSON input at offset 48");
  // With the brace in place the text is valid JSON apart from the replaced byte, and the value
  // error comes through.
  EXPECT_EQ(DecodeError("{\"service\": {\"failureMode\": \"Block\", \"url\": \"\xff\"}}"),
            "service.failureMode: FailureMode: invalid value 'Block'");
}

// Covers accepted numbers only; refused ones are in the Errors test.
TEST(DecodeConfig, Numbers) {
  struct Case {
    std::string doc;
    // The expected count for an allowance, or nanoseconds for a period.
    int64_t want;
  };
  // CompactNumber and Duration numbers go through floating point and are
  // truncated toward zero.
  const std::vector<Case> allowances = {
      {R"("10k")", 10000},  {R"("2M")", 2000000}, {R"("-3k")", -3000}, {R"("1500")", 1500},
      {"1.9", 1},           {"-1.9", -1},         {"1e3", 1000},       {R"("+7")", 7},
      {"9007199254740993", 9007199254740992},
  };
  // The value is spliced in as raw JSON, which is why text cases carry their own quotes. The last
  // case, 9007199254740993, is 2^53 + 1; a double cannot hold it, so it reads as 2^53.
  for (const Case& tc : allowances) {
    auto c = MustDecode(R"({"rateLimit": {"profiles": [{"credits": [{"allowance": )" + tc.doc + "}]}]}}");
    EXPECT_EQ(c->RateLimit->Profiles[0].Credits[0].Allowance.Num(), tc.want) << tc.doc;
  }
  // A bare number is already in nanoseconds, so 60 stays 60, while texts need a unit: "1m30s" is
  // 90 seconds or 90000000000, and "-1.5h" is -5400 seconds.
  const std::vector<Case> periods = {
      {"60", 60}, {R"("1m30s")", 90000000000}, {R"("0")", 0}, {"2.7", 2}, {R"("-1.5h")", -5400000000000},
  };
  for (const Case& tc : periods) {
    auto c = MustDecode(R"({"rateLimit": {"profiles": [{"credits": [{"period": )" + tc.doc + "}]}]}}");
    EXPECT_EQ(c->RateLimit->Profiles[0].Credits[0].Period.Nanoseconds(), tc.want) << tc.doc;
  }
  // Takes the integer fields to the ends of their ranges; one step further, such as 2147483648 for
  // an int32, is an error.
  auto c = MustDecode(R"({"security": {"profiles": [{"maxDepth": -2147483648, "maxAliases": 2147483647}]},
                         "settings": {"querydata": {"batchMaxCount": 9223372036854775807, "batchMaxTime": null}}})");
  EXPECT_EQ(c->Security->Profiles[0].MaxDepth, INT32_MIN);
  EXPECT_EQ(c->Security->Profiles[0].MaxAliases, INT32_MAX);
  // An exact match shows that this field does not pass through floating point, which would round
  // the value up to 2^63.
  EXPECT_EQ(c->Settings->Querydata->BatchMaxCount, INT64_MAX);
  // Null empties an optional span, whereas an allowance of null, which is not optional, is an
  // error.
  EXPECT_FALSE(c->Settings->Querydata->BatchMaxTime);
}

// Compares whole messages, so any change in wording or in the path prefix shows up here.
TEST(DecodeConfig, Errors) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The text before the message is the key path, with list indexes counted from zero; faults in
  // the root value or the syntax have none. Some near misses: suffixes are lower case, so "10K"
  // fails where "10k" passes; "9223372036854776k" has digits that fit an int64, but times 1000
  // gives 9223372036854776000, past the maximum 9223372036854775807; and 1e2 is refused for an
  // int32 although it is whole, while an allowance accepts 1e3.
  const std::vector<Case> cases = {
      // Not a settings object.
      {"", "json: unexpected end of JSON input at offset 0"},
      {"[]", "json: cannot unmarshal array into an object"},
      {"5", "json: cannot unmarshal number into an object"},
      {R"({"service": {}} x)", "json: invalid character 'x' after top-level value at offset 16"},
      // Enumerations.
      {R"({"service": {"failureMode": "Block"}})", "service.failureMode: FailureMode: invalid value 'Block'"},
      {R"({"service": {"failureMode": " open"}})", "service.failureMode: FailureMode: invalid value ' open'"},
      {R"({"service": {"failureMode": null}})", "service.failureMode: FailureMode: invalid value ''"},
      {R"({"service": {"failureMode": 1}})", "service.failureMode: json: cannot unmarshal number into a string"},
      {R"({"access": {"profiles": [{"name": "a"}, {"introspectionMode": "none"}]}})",
       "access.profiles[1].introspectionMode: IntrospectionMode: invalid value 'none'"},
      {R"({"security": {"profiles": [{"pii": ["SSN", null]}]}})", "security.profiles[0].pii[1]: PII: invalid value ''"},
      {R"({"gateway": {"composition": "apollo"}})", "gateway.composition: CompositionType: invalid value 'apollo'"},
      // Scalars.
      {R"({"rateLimit": {"profiles": [{"calls": [{"path": "a"}, {"allowance": "1.5k"}]}]}})",
       "rateLimit.profiles[0].calls[1].allowance: cannot parse compact number '1.5k': strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": "10K"}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: cannot parse compact number '10K': strconv.ParseInt: parsing \"10K\": invalid syntax"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": "k"}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: cannot parse compact number 'k': strconv.ParseInt: parsing \"\": invalid syntax"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": true}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: invalid value: true of type bool"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": null}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: invalid value: <nil> of type <nil>"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": {"b": [1, "x"], "a": 2.5}}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: invalid value: map[a:2.5 b:[1 x]] of type map[string]interface {}"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": "9223372036854776k"}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: cannot parse compact number '9223372036854776k': strconv.ParseInt: parsing \"9223372036854776k\": value out of range"},
      {R"({"rateLimit": {"profiles": [{"calls": [{"allowance": 1e19}]}]}})",
       "rateLimit.profiles[0].calls[0].allowance: invalid value: 1e+19 of type float64"},
      {R"({"rateLimit": {"profiles": [{"credits": [{"period": "90"}]}]}})",
       "rateLimit.profiles[0].credits[0].period: time: missing unit in duration \"90\""},
      {R"({"rateLimit": {"profiles": [{"credits": [{"period": []}]}]}})",
       "rateLimit.profiles[0].credits[0].period: invalid duration"},
      {R"({"rateLimit": {"profiles": [{"credits": [{"period": -9.3e18}]}]}})",
       "rateLimit.profiles[0].credits[0].period: invalid duration"},
      {R"({"settings": {"querydata": {"batchMaxTime": "5 s"}}})",
       "settings.querydata.batchMaxTime: time: unknown unit \" s\" in duration \"5 s\""},
      // Integers.
      {R"({"service": {"pollingIntervalSchema": 1.5}})",
       "service.pollingIntervalSchema: json: cannot unmarshal number 1.5 into int32"},
      {R"({"service": {"pollingIntervalSchema": 1e2}})",
       "service.pollingIntervalSchema: json: cannot unmarshal number 100 into int32"},
      {R"({"service": {"pollingIntervalSchema": 2147483648}})",
       "service.pollingIntervalSchema: json: number 2147483648 overflows int32"},
      {R"({"settings": {"querydata": {"batchMaxCount": 9223372036854775808}}})",
       "settings.querydata.batchMaxCount: json: number 9.223372036854776e+18 overflows int64"},
      {R"({"service": {"pollingIntervalSchema": "300"}})",
       "service.pollingIntervalSchema: json: cannot unmarshal string into int32"},
      {R"({"rateLimit": {"profiles": [{"creditsPerType": {"User": 1.5}}]}})",
       "rateLimit.profiles[0].creditsPerType.User: json: cannot unmarshal number 1.5 into int32"},
      // Kinds.
      {R"({"service": []})", "service: json: cannot unmarshal array into an object"},
      {R"({"service": {"pathTraceId": 5}})", "service.pathTraceId: json: cannot unmarshal number into a string"},
      {R"({"service": {"enableExtensionsOutput": "true"}})",
       "service.enableExtensionsOutput: json: cannot unmarshal string into a bool"},
      {R"({"service": {"anonymousRoles": "guest"}})", "service.anonymousRoles: json: cannot unmarshal string into an array"},
      {R"({"service": {"anonymousRoles": [["a"]]}})", "service.anonymousRoles[0]: json: cannot unmarshal array into a string"},
      {R"({"service": {"introspectionHeader": {"A": "b"}}})",
       "service.introspectionHeader.A: json: cannot unmarshal string into an array"},
      {R"({"security": {"profiles": {}}})", "security.profiles: json: cannot unmarshal object into an array"},
      {R"({"security": {"profiles": [{"name": "a"}, null]}})", "security.profiles[1]: json: null entry in a list of records"},
      {R"({"policy": {"policies": []}})",
       "policy.policies: json: cannot unmarshal array into a slot that only null may fill"},
      {R"({"policy": {"policies": {}}})",
       "policy.policies: json: cannot unmarshal object into a slot that only null may fill"},
      {R"({"policy": {"policies": false}})",
       "policy.policies: json: cannot unmarshal bool into a slot that only null may fill"},
  };
  // Streaming the document names the failing row, since every case reports from this one line.
  for (const Case& tc : cases) EXPECT_EQ(DecodeError(tc.doc), tc.want) << tc.doc;
}

// Writing and reading back gives the same document, and the written form
// is stable.
TEST(MarshalConfig, RoundTrip) {
  // The inline document holds a present empty section and a present empty list, two states a
  // careless writer would turn into absent ones.
  for (const std::string& doc : {ReadFile("testdata/full.json"), std::string("{}"),
                                std::string(R"({"access": {}, "service": {"anonymousRoles": []}})")}) {
    auto c = MustDecode(doc);
    const std::string once = MarshalConfig(*c);
    auto again = MustDecode(once);
    // Compares records and not texts, because the input may differ from the written form in
    // spacing, key order and unknown keys. Access documents take part through the equality of
    // AccessDocRef.
    EXPECT_EQ(*again, *c) << once;
    // Writing the reread record must give the same bytes, so the first output is already in its
    // final form.
    EXPECT_EQ(MarshalConfig(*again), once);
  }
}

TEST(MarshalConfig, Form) {
  // Chosen to show each writing rule once: "allowedOperations" stays [] while the absent
  // "profiles" becomes null, empty names and false flags are written, and absent limits, sections
  // and "accessDoc" are left out. The allowance "1k" comes out as the number 1000 and the period
  // 90000000000 as the text "1m30s".
  auto c = MustDecode(R"({"access": {"roles": [{"name": "r", "allowedOperations": []}]},
                         "rateLimit": {"profiles": [{"calls": [{"path": "q", "allowance": "1k", "period": 90000000000}]}]},
                         "policy": {}})");
  EXPECT_EQ(MarshalConfig(*c),
            R"({"access":{"profiles":null,"roles":[{"name":"r","fullAccess":false,"allowedOperations":[],"access":""}],)"
            R"("errors":null},"rateLimit":{"profiles":[{"name":"","extensionOutput":false,"calls":[{"path":"q",)"
            R"("allowance":1000,"period":"1m30s"}],"credits":null,"headerOutput":false}],"errors":null},)"
            R"("policy":{"errors":null}})");
}

// Runs `fn` on a thread with a host-sized stack (256 KiB).
template <class Fn>
void OnSmallStack(Fn fn) {
  // Plain pthreads are used because std::thread offers no way to choose the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the function pointer that pthread_create takes;
  // the callable travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  // A failure here returns from this helper only, and the caller continues without the work having
  // run.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // The thread works on a pointer to the local fn, so the join has to come before this function
  // returns. It also makes what the thread wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A role whose "accessDoc" nests `levels` selection sets below "query".
std::string NestedAccessDoc(int levels) {
  // Opens seven JSON containers, from the root down to "query"; the closing text at the end
  // matches them in reverse.
  std::string doc = R"({"access": {"roles": [{"name": "r", "accessDoc": {"Operations": {"query": {"SelectionSet": )";
  // Each level adds three nested objects: the selection set, its "Fields" and the field "f". At
  // 128 levels that makes 7 + 3 * 128 = 391 JSON levels, well under the reader's 1000, so the
  // access model's own limit is the one being tested.
  for (int i = 0; i < levels; ++i) doc += R"({"Fields": {"f": {"Name": "f", "SelectionSet": )";
  doc += "null";
  for (int i = 0; i < levels; ++i) doc += "}}}";
  return doc + "}}}}]}}";
}

// "accessDoc" nests: the deepest document the access model takes, a deeper
// one, and the deepest value the JSON reader takes are all read (or refused)
// and destroyed on a thread with a host-sized stack.
TEST(DecodeConfig, DeepAccessDocOnSmallStack) {
  const std::string deepest = NestedAccessDoc(gql::access::access_ast::kMaxNestingDepth);
  const std::string deeper = NestedAccessDoc(gql::access::access_ast::kMaxNestingDepth + 1);
  constexpr int kDepth = libs::base::kMaxJsonDepth;
  std::string json_deepest = R"({"access": {"roles": [{"name": "r", "accessDoc": )";
  // The four containers around the value count toward the reader's limit: 1000 - 4 leaves 996 for
  // the value itself.
  const int open = kDepth - 4;  // root, "access", the list and the role
  // Objects and arrays alternate, starting with an object. The count has to be even so that the
  // innermost container is an empty array; an odd count would end in "Fields": without a value,
  // which is not JSON.
  for (int i = 0; i < open; ++i) json_deepest += i % 2 ? "[" : R"({"Fields":)";
  // Closes from the innermost index outward, with the same parity test as the opening loop.
  for (int i = open; i-- > 0;) json_deepest += i % 2 ? "]" : "}";
  json_deepest += "}]}}";
  std::string json_deeper = json_deepest;
  // The searched text is 13 characters long, so the bracket lands directly before the value and
  // wraps it in one more array.
  json_deeper.insert(json_deeper.find("\"accessDoc\": ") + 13, "[");
  // The last four characters close the role, the list, "access" and the root; the matching bracket
  // goes just before them, for 1001 levels in all.
  json_deeper.insert(json_deeper.size() - 4, "]");

  // Unknown members such as "Fields" at the root of an access document are
  // skipped; the value is still read whole first.
  const std::string* docs[] = {&deepest, &json_deepest, &deeper, &json_deeper};
  // Filled on the small thread and checked after it has ended. Had the thread not started, the
  // empty strings would fail the checks below.
  std::string results[4];
  OnSmallStack([&] {
    for (int i = 0; i < 4; ++i) {
      // Declared inside the loop so that each decoded document is also destroyed on the small
      // stack, before the next one is read.
      auto c = DecodeConfig(*docs[i]);
      // Tells apart a config whose role holds a document, one whose role holds none, and a refused
      // body.
      results[i] = c ? ((*c)->Access->Roles[0].AccessDoc ? "<decoded>" : "<no document>") : c.error().Text();
    }
  });
  EXPECT_EQ(results[0], "<decoded>");
  // Only unknown members were in this value, yet the role still gets a document, so the reference
  // is not null.
  EXPECT_EQ(results[1], "<decoded>");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check; whatever follows the prefix is left open.
  EXPECT_EQ(results[2].rfind("access.roles[0].accessDoc: access document: nesting deeper than 128 levels", 0), 0u)
      << results[2].substr(0, 200);
  // No key path comes first here, since the JSON reader refuses the text before any field is
  // decoded.
  EXPECT_EQ(results[3].rfind("json: nesting deeper than 1000 levels", 0), 0u) << results[3];
}

}  // namespace
}  // namespace quorb::config_service
