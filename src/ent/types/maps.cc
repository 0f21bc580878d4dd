/*
 * Gives the map and record types of the settings document their JSON field tables and their
 * GraphQL conversions. Reading takes one of two routes: a round trip through JSON text and
 * DecodeJson, or a hand-written walk over the object for RateLimitConfig and RequireFieldsConfig,
 * which have their own messages and number rules. Both routes build a fresh value and move it into
 * the target at the end. Writing renders the JSON text first and then hands it to WriteJsonLine.
 */
#include "ent/types/maps.h"

#include "ent/types/value_text.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"

namespace quorb::ent::types {

namespace base = libs::base;
namespace pe = libs::pkgerrors;
namespace log = libs::log;
using base::JsonValue;

void DescribeJson(Fields<IntegrationExport>& f) {
  using R = IntegrationExport;
  f("metrics", &R::Metrics);
  f("events", &R::Events);
}

void DescribeJson(Fields<DestinationType>& f) {
  using R = DestinationType;
  f("url", &R::Url);
  f("key", &R::Key);
}

void DescribeJson(Fields<GQLMetric>& f) {
  using R = GQLMetric;
  // The order of these calls is the order of the keys in the written JSON, which the GQLMetric
  // test compares as text.
  f("type_count_total", &R::TypeCountTotal, kNoFlags, "TypeCountTotal");
  f("type_counts", &R::TypeCounts, kNoFlags, "TypeCounts");
  f("field_counts", &R::FieldCounts, kNoFlags, "FieldCounts");
  f("path_counts", &R::PathCounts, kNoFlags, "PathCounts");
  f("field_time", &R::FieldTime, kNoFlags, "FieldTime");
  f("path_time", &R::PathTime, kNoFlags, "PathTime");
}

namespace {

// Decodes `v` through its JSON text into a new value that replaces
// `*target` on success; `json_text` receives the text.
template <class T>
Error ThroughJson(const JsonValue& v, T* target, std::string* json_text) {
  // This can fail although the value is already decoded: a NaN number, for one, has no JSON form.
  auto json = base::MarshalJson(v);
  if (!json) return json.error();
  // The decoder may have stored some fields before it meets an error, so it must not work on the
  // caller's object.
  T fresh{};
  if (Error err = DecodeJson(*json, &fresh)) return err;
  *target = std::move(fresh);
  *json_text = std::move(*json);
  return Error();
}

template <class T>
Error LoggedThroughJson(const JsonValue& v, T* target) {
  std::string in;
  if (Error err = ThroughJson(v, target, &in)) return err;
  // The level is tested first because the event serialises the whole result again.
  if (log::Enabled(log::Level::kTrace)) log::Trace().RawJson("in", in).RawJson("out", WriteJson(*target)).Msg("UnmarshalGQL");
  return Error();
}

template <class T>
void LoggedMarshal(const T& v, std::string_view type_name, std::ostream& out) {
  // Rendered once, outside any level test, because the stream needs the same text as the event.
  const std::string json = WriteJson(v);
  log::Trace().RawJson(type_name, json).Msg("MarshalGQL");
  WriteJsonLine(out, json);
}

}  // namespace

Error UnmarshalGQL(const JsonValue& v, IntegrationExport* target) { return LoggedThroughJson(v, target); }
Error UnmarshalGQL(const JsonValue& v, IntegrationDestination* target) {
  // Destinations carry keys: the trace event names the destinations only.
  std::string in;
  if (Error err = ThroughJson(v, target, &in)) return err;
  if (log::Enabled(log::Level::kTrace)) {
    std::vector<std::string> names;
    // An entry may hold an empty optional, for a null destination; only its name is read here.
    for (const auto& [name, dest] : *target) names.push_back(name);
    log::Trace().Strs("out", names).Msg("UnmarshalGQL");
  }
  return Error();
}
Error UnmarshalGQL(const JsonValue& v, GQLMetric* target) { return LoggedThroughJson(v, target); }

Error UnmarshalGQL(const JsonValue& v, Header* target) {
  // Tested ahead so that an unwritable value raises an exception, where ThroughJson would return
  // an error. The value is serialised twice as a result.
  if (!base::MarshalJson(v)) throw WriteFault("Header: value cannot be written as JSON");
  std::string in;
  return ThroughJson(v, target, &in);
}

Error UnmarshalGQL(const JsonValue& v, RateLimitConfig* target) {
  if (!v.IsObject()) return pe::New("RateLimitConfig : not a map[string]interface{}");
  RateLimitConfig fresh;
  for (const auto& [key, value] : v.AsObject()) {
    int32_t n = 0;
    if (value.IsString()) {
      // The 32-bit limit is enforced by the parser, so the cast below loses nothing: "2147483648"
      // is already an error.
      auto parsed = ParseInt(value.AsString(), 32);
      if (!parsed) return parsed.error();
      n = static_cast<int32_t>(*parsed);
    } else if (value.IsNumber() && value.AsInt64()) {
      // Numbers wrap where texts fail: 4294967297 is 2^32 + 1 and becomes 1. The steps through
      // unsigned types make this a plain reduction modulo 2^32.
      n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*value.AsInt64())));
    } else {
      // A fraction such as 1.5 also lands here, since it has no exact integer.
      return pe::Errorf("{} is not an int", ValueTypeName(value));
    }
    fresh.insert_or_assign(key, n);
  }
  *target = std::move(fresh);
  log::Trace().Msg("RateLimitConfig : UnmarshalGQL");
  return Error();
}

Error UnmarshalGQL(const JsonValue& v, RequireFieldsConfig* target) {
  if (!v.IsObject()) return pe::New("RequireFieldsConfig: not a map[string]interface{}");
  RequireFieldsConfig fresh;
  for (const auto& [key, value] : v.AsObject()) {
    // The doubled braces are fmt's escape for literal ones, so the message ends in
    // "[]interface{}".
    if (!value.IsArray()) return pe::Errorf("RequireFieldsConfig: key {} not a []interface{{}}", key);
    std::vector<std::string> names;
    const auto& items = value.AsArray();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsString()) {
        // The index counts from 0: in ["id", 5] the number is reported under index 1.
        return pe::Errorf("RequireFieldsConfig: key {} value under index {} is not a string", key, i);
      }
      names.push_back(items[i].AsString());
    }
    fresh.insert_or_assign(key, std::move(names));
  }
  *target = std::move(fresh);
  log::Trace().Msg("RequireFieldsConfig: UnmarshalGQL");
  return Error();
}

void MarshalGQL(const IntegrationExport& v, std::ostream& out) { LoggedMarshal(v, "IntegrationExport", out); }
void MarshalGQL(const GQLMetric& v, std::ostream& out) { LoggedMarshal(v, "GQLMetric", out); }
void MarshalGQL(const RateLimitConfig& v, std::ostream& out) { LoggedMarshal(v, "RateLimitConfig", out); }
void MarshalGQL(const RequireFieldsConfig& v, std::ostream& out) { LoggedMarshal(v, "RequireFieldsConfig", out); }
void MarshalGQL(const Header& v, std::ostream& out) { WriteJsonLine(out, WriteJson(v)); }

void MarshalGQL(const IntegrationDestination& v, std::ostream& out) {
  // Destinations carry keys: the trace event names the destinations only.
  const std::string json = WriteJson(v);
  // The names are collected only when the event will be written; the output below does not depend
  // on the level.
  if (log::Enabled(log::Level::kTrace)) {
    std::vector<std::string> names;
    for (const auto& [name, dest] : v) names.push_back(name);
    log::Trace().Strs("IntegrationDestination", names).Msg("MarshalGQL");
  }
  WriteJsonLine(out, json);
}

}  // namespace quorb::ent::types
