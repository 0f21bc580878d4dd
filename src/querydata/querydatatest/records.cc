/*
 * Makes test records, describes them as JSON and writes some of their columns to a Parquet file.
 * EdgeRecords covers extreme values and odd shapes one record at a time, while BenchBatch makes
 * larger batches from a seed; both start from Created and then overwrite fields. ExpectedJson
 * turns records into text that keeps raw bytes and special doubles distinguishable.
 * WriteFirstFields takes the record's schema and column batches, lets the caller alter both, and
 * passes them to the file writer column by column.
 */
#include "querydata/querydatatest/records.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "libs/base/json_writer.h"
#include "libs/parquet/writer.h"

namespace quorb::querydata::querydatatest {
namespace {

using namespace std::string_literals;

// splitmix64: the same numbers everywhere.
struct Rng {
  uint64_t state;
  // Advances the state by a fixed odd step, wrapping modulo 2^64, and mixes a copy of it. The
  // state alone decides what follows, so an added or removed draw shifts every later number.
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
};

// Sets the same non-empty base values for each record; only the time differs. Fields not named
// here stay zero or empty.
QueryData Created(int64_t observed_at) {
  QueryData r;
  r.OrgName = "acme";
  r.TraceID = "0b7c1f0e-3d55-4a4e-9d6a-6f2f1c3c9a10";
  r.ServiceID = 42;
  r.ServiceName = "accounts";
  r.ObservedAt = observed_at;
  r.ClientAddr = "10.0.0.1";
  r.ClientVersion = "unknown";
  r.OperationType = "UNKNOWN";
  r.QueryHash = "unknown";
  r.QueryInput = "unknown";
  r.QueryOutput = "unknown";
  r.Status = "PASSED";
  r.InternalReason = "NONE";
  return r;
}

}  // namespace

// The records come back in a fixed order, and each block changes only the fields its case is
// about. The entry order inside the hash maps is not fixed.
std::vector<QueryData> EdgeRecords() {
  std::vector<QueryData> out;
  out.emplace_back();  // every field zero or empty

  {  // the nested level shapes
    QueryData r = Created(1000);
    r.Roles = {"admin", "reader"};
    r.Errors = {{{"a", {"x", "y"}}}, {{"b", {"z"}}}};
    r.ErrorReasonsMap = {{"EMPTY", {}}, {"TWO", {1, 2}}};
    r.Tikmer = {{{"parse", 1500}}, {{"validate", 250}}};
    r.Tags = {"t1"};
    r.HasErrors = true;
    out.push_back(std::move(r));
  }
  {  // empty inner containers
    QueryData r = Created(1001);
    // A list holding one empty map is not the same as an empty list: its key leaf has definition 1
    // instead of 0.
    r.Errors = {{}};
    r.Tikmer = {{}, {{"s", 1}}};
    r.ErrorReasonsMap = {{"R", {}}};
    out.push_back(std::move(r));
  }
  {
    QueryData r = Created(1002);
    r.Errors = {{{"m", {}}}};
    // One empty text is a real list entry, so it must not come back as an empty list.
    r.Roles = {""};
    out.push_back(std::move(r));
  }
  {  // integer extremes, special doubles
    // The largest signed 32-bit count of seconds, as milliseconds: 2,147,483,647,000. The ll
    // suffix widens the product, which would overflow an int.
    QueryData r = Created(std::numeric_limits<int32_t>::max() * 1000ll);
    r.ID = std::numeric_limits<int64_t>::min();
    r.ServiceID = std::numeric_limits<int64_t>::max();
    r.Depth = std::numeric_limits<int32_t>::min();
    r.Height = std::numeric_limits<int32_t>::max();
    r.Directives = -1;
    r.CreditLeft = 1;
    // Negative zero compares equal to zero, so only a check of the sign bit or of the printed text
    // notices a lost sign.
    r.Duration = -0.0;
    r.SidecarProcessTime = std::numeric_limits<double>::infinity();
    r.ServerProcessTime = -std::numeric_limits<double>::infinity();
    r.FieldTime = {{"min", std::numeric_limits<int64_t>::min()}, {"max", std::numeric_limits<int64_t>::max()}};
    r.TypeCounts = {{"min", std::numeric_limits<int32_t>::min()}, {"max", std::numeric_limits<int32_t>::max()}};
    r.ErrorReasonsMap = {{"R", {std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max()}}};
    r.Tikmer = {{{"huge", std::numeric_limits<int64_t>::max()}}};
    out.push_back(std::move(r));
  }
  {
    QueryData r = Created(0);
    // NaN is unequal to itself, so operator== reports this record as different even from its own
    // copy. Compare it through text, as ExpectedJson allows.
    r.Duration = std::numeric_limits<double>::quiet_NaN();
    // The smallest positive subnormal double, followed by the largest finite one.
    r.SidecarProcessTime = 5e-324;
    r.ServerProcessTime = 1.7976931348623157e308;
    out.push_back(std::move(r));
  }
  {  // texts: multibyte, NUL, invalid UTF-8 in annotated and plain columns
    QueryData r = Created(253402300799999);  // 9999-12-31T23:59:59.999Z
    r.OrgName = "Zürich ✓ 𝄞";
    r.ServiceLabel = "a\0b"s;
    r.UserID = "\xff\xfe user"s;
    r.Profile = "bad \xe2\x82 seq \xc0\xaf end \xed\xa0\x80"s;
    // The s suffix makes the second role one NUL byte long; without it the role would be an empty
    // text.
    r.Roles = {"r\xff"s, "\0"s};
    r.Tags = {"\xf0\x9f\x98"s};
    r.QueryVariables = "{\"v\":\"\xe2\x82\xac\"}";
    r.TypeCounts = {{"k\xff"s, 1}};
    r.Errors = {{{"m\xc3"s, {"p\xff"s}}}};
    out.push_back(std::move(r));
  }
  {  // a 1.5 MiB text
    QueryData r = Created(1003);
    std::string big;
    big.reserve(3 << 19);
    // Whole words are appended until the size reaches 3 << 19, which is 1,572,864 bytes, and the
    // resize then cuts the overrun to hit that size exactly.
    for (size_t i = 0; big.size() < (3u << 19); ++i) big += fmt::format("field{} ", i);
    big.resize(3 << 19);
    r.QueryInput = big;
    out.push_back(std::move(r));
  }
  {  // 1,000-entry maps
    QueryData r = Created(1004);
    for (int i = 0; i < 1000; ++i) {
      r.PathCounts["q.path" + std::to_string(i)] = i;
      r.PathTime["q.path" + std::to_string(i)] = int64_t{i} * 1'000'003;
      r.ErrorReasonsMap["reason" + std::to_string(i)] = {i, -i};
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Draws everything random from one generator, so a repeated call with the same count and seed
// gives equal records. Fields that depend on i follow fixed cycles instead: every third record has
// the ios client, every fifth a second role and every tenth a blocked status.
std::vector<QueryData> BenchBatch(size_t count, uint64_t seed) {
  static const char* const kTypes[] = {"Query", "User", "Order", "Product", "Review", "Address", "Payment", "Cart"};
  static const char* const kFields[] = {"id", "name", "email", "items", "total", "price", "rating", "street",
                                        "city", "status", "createdAt", "owner", "lines", "sku", "title"};
  static const char* const kSteps[] = {"parse request", "prune", "inline fragments", "normalize", "analyze",
                                       "access filter", "rate limit", "validate", "forward", "analyze response"};
  Rng rng{seed};
  // The records share these 20 texts, so long query texts repeat within a batch.
  std::vector<std::string> operations;
  for (int op = 0; op < 20; ++op) {
    std::string q = fmt::format("query Operation{} {{ ", op);
    const size_t target = rng.Range(300, 1500);
    while (q.size() + 2 < target) {
      q += fmt::format("{}{}(id: {}) {{ {} {} }} ", kTypes[rng.Next() % 8], rng.Next() % 100, rng.Next() % 1000,
                       kFields[rng.Next() % 15], kFields[rng.Next() % 15]);
    }
    // Cuts the overrun of the last piece and leaves room for the closing two characters. With a
    // target of 300 the text is cut to 298 and ends at exactly 300; the cut may fall inside a
    // word, so the text need not parse as a query.
    q.resize(target - 2);
    q += " }";
    operations.push_back(std::move(q));
  }
  std::vector<QueryData> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t op = rng.Next() % operations.size();
    QueryData r = Created(1'765'000'000'000 + static_cast<int64_t>(i) * 37);
    // The masks keep each number within its printed width. The fixed 4 and a give the text the
    // form of a version 4 UUID.
    r.TraceID = fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", rng.Next() & 0xFFFFFFFF, rng.Next() & 0xFFFF,
                            rng.Next() & 0xFFF, rng.Next() & 0xFFF, rng.Next() & 0xFFFFFFFFFFFF);
    r.ClientAddr = fmt::format("10.{}.{}.{}", rng.Next() % 256, rng.Next() % 256, rng.Next() % 256);
    r.ClientVersion = i % 3 ? "web/2.4.1" : "ios/7.0.0";
    r.UserID = fmt::format("user-{}", rng.Next() % 500);
    r.Profile = i % 4 ? "default" : "partner";
    r.Roles = {"reader"};
    if (i % 5 == 0) r.Roles.push_back("writer");
    r.OperationType = "QUERY";
    r.OperationName = fmt::format("Operation{}", op);
    r.QueryHash = fmt::format("{:016x}{:016x}{:08x}", rng.Next(), rng.Next(), rng.Next() & 0xFFFFFFFF);
    r.QueryInput = operations[op];
    r.QueryOutput = operations[op];
    r.Depth = static_cast<int32_t>(rng.Range(2, 9));
    r.Height = static_cast<int32_t>(rng.Range(3, 40));
    r.Directives = static_cast<int32_t>(rng.Range(0, 3));
    r.RequestSize = static_cast<int32_t>(operations[op].size() + 20);
    r.ResponseSize = static_cast<int32_t>(rng.Range(200, 20000));
    r.Duration = static_cast<double>(rng.Range(1, 400));
    // Bounded by the duration, so the difference below cannot be negative: 100 in total with 60
    // here leaves 40. All three are small whole numbers, so the subtraction is exact.
    r.ServerProcessTime = static_cast<double>(rng.Range(0, static_cast<uint64_t>(r.Duration)));
    r.SidecarProcessTime = r.Duration - r.ServerProcessTime;
    const size_t entries = rng.Range(8, 40);
    int32_t total = 0;
    for (size_t e = 0; e < entries; ++e) {
      // The keys are distinct for each e. For e = 9 they are User1, User.status and
      // query.User.9.status; type and field together repeat only after 120 entries, and there are
      // at most 40. The sum of each count map therefore equals total.
      const char* type = kTypes[e % 8];
      const char* field = kFields[e % 15];
      const auto n = static_cast<int32_t>(rng.Range(1, 50));
      total += n;
      r.TypeCounts[fmt::format("{}{}", type, e / 8)] = n;
      r.FieldCounts[fmt::format("{}.{}", type, field)] = n;
      r.PathCounts[fmt::format("query.{}.{}.{}", type, e, field)] = n;
      r.FieldTime[fmt::format("{}.{}", type, field)] = static_cast<int64_t>(rng.Range(1000, 5'000'000));
      r.PathTime[fmt::format("query.{}.{}.{}", type, e, field)] = static_cast<int64_t>(rng.Range(1000, 5'000'000));
    }
    r.CountTotal = total;
    if (i % 10 == 0) {
      r.Status = "BLOCKED";
      r.Errors = {{{"field \"secret\" is not allowed", {"query", "user", "secret"}}}};
      // Position 0 refers to the single error set just above.
      r.ErrorReasonsMap = {{"ACCESS_DENIED", {0}}};
      r.HasErrors = true;
      r.QueryOutput.clear();
    }
    // One inline entry per step, as the request timer writes them.
    for (const char* step : kSteps) {
      r.Tikmer.push_back(
          StepMap::One(tikmer::StepLabel::Static(step), static_cast<int64_t>(rng.Range(500, 2'000'000))));
    }
    r.Tags = {"public"};
    if (i % 7 == 0) r.Tags.push_back("expensive");
    r.QueryVariables = fmt::format("{{\"id\":{}}}", rng.Next() % 1000);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

using libs::base::JsonWriter;

// Writes bytes as hex because a JSON string cannot carry invalid UTF-8. The byte 6b followed by ff
// becomes "6bff".
void Hex(JsonWriter& w, std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  h.reserve(s.size() * 2);
  // With a signed char, a byte of 0x80 or more would be negative and its shifted value would index
  // before the table.
  for (unsigned char c : s) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  w.String(h);
}

// JSON has no number for NaN or the infinities, so every double is written as a string.
void Double(JsonWriter& w, double d) {
  if (std::isnan(d)) {
    w.String("nan");
  } else if (std::isinf(d)) {
    w.String(d > 0 ? "inf" : "-inf");
  } else if (d == 0 && std::signbit(d)) {
    w.String("-0");
  } else {
    w.String(fmt::format("{}", d));
  }
}

// Written as a string because many JSON readers hold numbers as doubles, which are not exact for
// all integers beyond 2^53. A 32-bit value has no such problem and stays a number.
void I64(JsonWriter& w, int64_t v) { w.String(std::to_string(v)); }
void I32(JsonWriter& w, int32_t v) { w.Int(v); }

void Texts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) Hex(w, s);
  w.EndArray();
}

// Writes an array of two-element arrays in the map's own iteration order, which a JSON object
// would not promise to keep. The value argument writes the second element, so one template serves
// counts, times and lists.
template <class M, class F>
void Pairs(JsonWriter& w, const M& map, F value) {
  w.BeginArray();
  for (const auto& [k, v] : map) {
    w.BeginArray();
    Hex(w, k);
    value(w, v);
    w.EndArray();
  }
  w.EndArray();
}

}  // namespace

// Shows the records as they are in memory, without UTF-8 repair. For columns where
// internal::Values replaces bad bytes, a comparison has to apply the same repair to these texts
// first.
std::string ExpectedJson(std::span<const QueryData> records) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const QueryData& r : records) {
    w.BeginObject();
    // The comma operator guarantees that the key is written before its value.
    w.Key("id"), I64(w, r.ID);
    w.Key("org_name"), Hex(w, r.OrgName);
    w.Key("trace_id"), Hex(w, r.TraceID);
    w.Key("service_id"), I64(w, r.ServiceID);
    w.Key("service_name"), Hex(w, r.ServiceName);
    w.Key("service_label"), Hex(w, r.ServiceLabel);
    w.Key("observed_at"), I64(w, r.ObservedAt);
    w.Key("client_addr"), Hex(w, r.ClientAddr);
    w.Key("client_version"), Hex(w, r.ClientVersion);
    w.Key("user_id"), Hex(w, r.UserID);
    w.Key("profile"), Hex(w, r.Profile);
    w.Key("roles"), Texts(w, r.Roles);
    w.Key("operation_type"), Hex(w, r.OperationType);
    w.Key("operation_name"), Hex(w, r.OperationName);
    w.Key("query_hash"), Hex(w, r.QueryHash);
    w.Key("query_input"), Hex(w, r.QueryInput);
    w.Key("query_output"), Hex(w, r.QueryOutput);
    w.Key("depth"), I32(w, r.Depth);
    w.Key("height"), I32(w, r.Height);
    w.Key("directives"), I32(w, r.Directives);
    w.Key("request_size"), I32(w, r.RequestSize);
    w.Key("response_size"), I32(w, r.ResponseSize);
    w.Key("count_total"), I32(w, r.CountTotal);
    w.Key("credit_left"), I32(w, r.CreditLeft);
    w.Key("credit_left_per_minute"), I32(w, r.CreditLeftPerMinute);
    w.Key("credit_left_per_hour"), I32(w, r.CreditLeftPerHour);
    w.Key("calls_left_per_minute"), I32(w, r.CallsLeftPerMinute);
    w.Key("calls_left_per_hour"), I32(w, r.CallsLeftPerHour);
    w.Key("duration"), Double(w, r.Duration);
    w.Key("sidecar_process_time"), Double(w, r.SidecarProcessTime);
    w.Key("server_process_time"), Double(w, r.ServerProcessTime);
    w.Key("status"), Hex(w, r.Status);
    w.Key("internal_reason"), Hex(w, r.InternalReason);
    w.Key("type_counts"), Pairs(w, r.TypeCounts, I32);
    w.Key("field_counts"), Pairs(w, r.FieldCounts, I32);
    w.Key("path_counts"), Pairs(w, r.PathCounts, I32);
    w.Key("field_time"), Pairs(w, r.FieldTime, I64);
    w.Key("path_time"), Pairs(w, r.PathTime, I64);
    w.Key("has_errors"), w.Bool(r.HasErrors);
    w.Key("errors").BeginArray();
    // Each error map becomes its own array of pairs, so a list with one empty map gives [[]] and
    // an empty list gives [].
    for (const ErrorMap& m : r.Errors) Pairs(w, m, Texts);
    w.EndArray();
    w.Key("error_reasons_map"), Pairs(w, r.ErrorReasonsMap, [](JsonWriter& jw, const std::vector<int32_t>& v) {
      jw.BeginArray();
      for (int32_t x : v) jw.Int(x);
      jw.EndArray();
    });
    w.Key("internal_error"), Hex(w, r.InternalError);
    w.Key("internal_stack"), Hex(w, r.InternalStack);
    w.Key("tikmer").BeginArray();
    for (const StepMap& m : r.Tikmer) Pairs(w, m, I64);
    w.EndArray();
    w.Key("tags"), Texts(w, r.Tags);
    w.Key("query_variables"), Hex(w, r.QueryVariables);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// Builds the file from internal::Values and the schema directly, so that tests can choose the page
// size and alter schema or data. Any failing step returns its error, and the partly written text
// is dropped.
Expected<std::string> WriteFirstFields(std::span<const QueryData> records, size_t fields,
                                       const FirstFieldsOptions& options) {
  namespace pq = libs::parquet;
  auto nodes = internal::SchemaFromRecord();
  if (!nodes) return tl::unexpected(nodes.error());
  // The minimum keeps resize from growing the list when more fields are asked for than exist.
  nodes->resize(std::min(fields, nodes->size()));
  if (options.edit_schema) options.edit_schema(*nodes);
  auto schema = pq::Schema::Make(pq::Node::Group("QueryData", pq::Repetition::kRequired, {}, std::move(*nodes)));
  if (!schema) return tl::unexpected(schema.error());
  std::vector<internal::ColumnBatch> batches = internal::Values(records);
  // Leaves follow field order, so cutting at the end keeps the right ones. With 34 fields the last
  // is type_counts, whose two leaves make 35 columns. Both edits come after their cut, so what
  // they add is kept.
  batches.resize(schema->Columns().size());
  if (options.edit_batches) options.edit_batches(batches);
  pq::WriterProperties props;
  props.dictionary_default = false;
  props.data_page_size = options.page_size;
  std::string out;
  pq::FileWriter w(out, *schema, props);
  if (Error err = w.StartRowGroup()) return tl::unexpected(err);
  for (const internal::ColumnBatch& b : batches) {
    auto col = w.NextColumn();
    if (!col) return tl::unexpected(col.error());
    // These views point into b.texts, which stays alive and unchanged until the column is closed.
    std::vector<std::string_view> texts(b.texts.begin(), b.texts.end());
    Error err;
    // The batch's type picks the call, not the schema's. An edit that changes a column's type in
    // the schema therefore needs a matching edit of the batch.
    switch (b.type) {
      case pq::Type::kInt64: err = (*col)->WriteInt64(b.i64, b.def, b.rep); break;
      case pq::Type::kInt32: err = (*col)->WriteInt32(b.i32, b.def, b.rep); break;
      case pq::Type::kDouble: err = (*col)->WriteDouble(b.f64, b.def, b.rep); break;
      case pq::Type::kBoolean: err = (*col)->WriteBool(b.flags, b.def, b.rep); break;
      default: err = (*col)->WriteByteArray(texts, b.def, b.rep);
    }
    if (err) return tl::unexpected(err);
    // Each column is closed before the next one is requested, since a Parquet row group stores its
    // column chunks one after another.
    if (Error e = (*col)->Close()) return tl::unexpected(e);
  }
  if (Error err = w.CloseRowGroup()) return tl::unexpected(err);
  // Closing writes the footer with the schema and the column offsets, without which the file
  // cannot be read.
  if (Error err = w.Close()) return tl::unexpected(err);
  return out;
}

}  // namespace quorb::querydata::querydatatest
