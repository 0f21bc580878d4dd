// The map and record types of the settings document, and the response
// metrics record.
//
//   RequireFieldsConfig     type name -> field names that every selection
//                           on that type must include
//   RateLimitConfig         text -> int32
//   Header                  header name -> its values (kept as written;
//                           names are not canonicalised)
//   IntegrationExport       {"metrics": [...], "events": [...]}
//   IntegrationDestination  destination name -> DestinationType or null
//   GQLMetric               the measures of one upstream response
//
// Their JSON forms are the plain object forms of these shapes (record.h:
// `DecodeJson`, `WriteJson`). The GraphQL conversions below serve the
// control plane's API; a failed `UnmarshalGQL` leaves its target unchanged.
// `MarshalGQL` writes the JSON form and a line feed and raises WriteFault
// when the stream fails.
//
// All are plain values; functions may be called from any thread.
#ifndef QUORB_ENT_TYPES_MAPS_H_
#define QUORB_ENT_TYPES_MAPS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ent/types/record.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::ent::types {

using TextListMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct RequireFieldsConfig : TextListMap {
  using TextListMap::TextListMap;
};

struct Header : TextListMap {
  using TextListMap::TextListMap;
};

struct RateLimitConfig : std::map<std::string, int32_t, std::less<>> {
  using map::map;
};

struct IntegrationExport {
  std::vector<std::string> Metrics;
  std::vector<std::string> Events;
  friend bool operator==(const IntegrationExport&, const IntegrationExport&) = default;
};
void DescribeJson(Fields<IntegrationExport>& f);

struct DestinationType {
  std::string Url;
  std::string Key;  // a secret of the export destination: never logged
  friend bool operator==(const DestinationType&, const DestinationType&) = default;
};
void DescribeJson(Fields<DestinationType>& f);

struct IntegrationDestination : std::map<std::string, std::optional<DestinationType>, std::less<>> {
  using map::map;
};

// The measures of one upstream response (no part of the settings document
// holds it). Map keys are type names, "Type.field" names and response
// paths; times are nanoseconds.
struct GQLMetric {
  int32_t TypeCountTotal = 0;
  std::map<std::string, int32_t, std::less<>> TypeCounts;
  std::map<std::string, int32_t, std::less<>> FieldCounts;
  std::map<std::string, int32_t, std::less<>> PathCounts;
  std::map<std::string, int64_t, std::less<>> FieldTime;
  std::map<std::string, int64_t, std::less<>> PathTime;
  friend bool operator==(const GQLMetric&, const GQLMetric&) = default;
};
void DescribeJson(Fields<GQLMetric>& f);

// Through JSON: the value is written as JSON and decoded into a new record,
// which replaces the target; trace log "UnmarshalGQL" ("in", "out").
Error UnmarshalGQL(const libs::base::JsonValue& v, IntegrationExport* target);
Error UnmarshalGQL(const libs::base::JsonValue& v, IntegrationDestination* target);
Error UnmarshalGQL(const libs::base::JsonValue& v, GQLMetric* target);
// Through JSON without a log; a value that cannot be written as JSON
// raises WriteFault.
Error UnmarshalGQL(const libs::base::JsonValue& v, Header* target);
// An object whose values are texts holding decimal integers within the
// 32-bit range, or integers (reduced to their low 32 bits). Errors:
// "RateLimitConfig : not a map[string]interface{}", the integer reader's
// error for a text, "<type> is not an int" for any other kind.
Error UnmarshalGQL(const libs::base::JsonValue& v, RateLimitConfig* target);
// An object whose values are lists of texts. Errors:
// "RequireFieldsConfig: not a map[string]interface{}",
// "RequireFieldsConfig: key <key> not a []interface{}",
// "RequireFieldsConfig: key <key> value under index <i> is not a string".
Error UnmarshalGQL(const libs::base::JsonValue& v, RequireFieldsConfig* target);

// JSON form and a line feed; trace log "MarshalGQL" with the type's name as
// field, except for Header.
void MarshalGQL(const IntegrationExport& v, std::ostream& out);
void MarshalGQL(const IntegrationDestination& v, std::ostream& out);
void MarshalGQL(const GQLMetric& v, std::ostream& out);
void MarshalGQL(const Header& v, std::ostream& out);
void MarshalGQL(const RateLimitConfig& v, std::ostream& out);
void MarshalGQL(const RequireFieldsConfig& v, std::ostream& out);

}  // namespace quorb::ent::types

#endif  // QUORB_ENT_TYPES_MAPS_H_
