/*
 * Sends four GraphQL operations to the agent service and turns their replies into typed records.
 * Each call wraps its arguments in small writer callbacks, then passes the operation name,
 * document, variables and matching decoder to gql::QueryRecord. Updates that arrive as raw JSON
 * text take another path: UnmarshalOnSidecarUpdate parses the text and passes the object to
 * DecodeOnSidecarUpdate. Decoders that expect a nested object fill a local record and assign it to
 * the output last, so a failed field leaves the output as it was.
 */
#include "agent_service/client/client.h"

#include <array>

namespace quorb::agent_service::client {

namespace base = libs::base;
namespace gql = gattrel::client;
using base::JsonValue;
using gql::JsonWriter;

namespace {

// The 36-character lower-case text of a UUID, without allocating.
std::array<char, 36> UuidText(const libs::uuid::Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sixteen bytes give 32 digits, and four dashes bring that to exactly 36, so there is no room
  // for a terminating zero. Callers must pass the length along with the pointer.
  std::array<char, 36> out{};
  size_t at = 0;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    // The high half goes first: byte 0xA7 is written as "a7", from index 10 and then index 7.
    out[at++] = kHex[id.bytes[i] >> 4];
    out[at++] = kHex[id.bytes[i] & 0xF];
  }
  return out;
}

class GqlClient final : public Client {
 public:
  explicit GqlClient(std::shared_ptr<const gql::GQLClient> gql) : gql_(std::move(gql)) {}

  Result<SidecarUpdateResponse> SidecarUpdate(const Context& ctx, int64_t version, const libs::uuid::Uuid& instance_uuid,
                                              const ServiceInstanceRequestsStats& stats) const override {
    // The text lives in this local array, and the callbacks below hold references to it and to the
    // parameters, so they must not run after this method returns.
    const auto uuid = UuidText(instance_uuid);
    const auto write_version = [&](JsonWriter& w) { w.Int(version); };
    const auto write_uuid = [&](JsonWriter& w) { w.String(std::string_view(uuid.data(), uuid.size())); };
    const auto write_stats = [&](JsonWriter& w) {
      w.BeginObject();
      w.Key("total").Int(stats.Total);
      w.Key("error").Int(stats.Error);
      w.Key("blocked").Int(stats.Blocked);
      w.Key("modified").Int(stats.Modified);
      // Without a value the key is left out altogether, so the receiver can tell "not given" from
      // a count of 0.
      if (stats.Skipped) w.Key("skipped").Int(*stats.Skipped);
      w.EndObject();
    };
    // These names must match the variables declared in the operation's document, so rename them in
    // both places together.
    const gql::Variable vars[] = {{"version", write_version}, {"instance_uuid", write_uuid}, {"stats", write_stats}};
    return gql::QueryRecord<SidecarUpdateResponse>(*gql_, ctx, {"SidecarUpdate", kSidecarUpdateDocument, vars},
                                      DecodeSidecarUpdate);
  }

  Result<GatewayInfoResponse> GatewayInfo(const Context& ctx) const override {
    return gql::QueryRecord<GatewayInfoResponse>(*gql_, ctx, {"GatewayInfo", kGatewayInfoDocument, {}}, DecodeGatewayInfo);
  }

  Result<SidecarAddSchemaResponse> SidecarAddSchema(const Context& ctx, std::string_view schema) const override {
    const auto write_schema = [&](JsonWriter& w) { w.String(schema); };
    const gql::Variable vars[] = {{"schemaStr", write_schema}};
    return gql::QueryRecord<SidecarAddSchemaResponse>(*gql_, ctx, {"SidecarAddSchema", kSidecarAddSchemaDocument, vars},
                                         DecodeSidecarAddSchema);
  }

  Result<SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      const Context& ctx, const libs::uuid::Uuid& instance_uuid, const ServiceInstanceReport& report) const override {
    const auto uuid = UuidText(instance_uuid);
    const auto write_uuid = [&](JsonWriter& w) { w.String(std::string_view(uuid.data(), uuid.size())); };
    const auto write_report = [&](JsonWriter& w) { w.BeginObject().Key("error").String(report.Error).EndObject(); };
    const gql::Variable vars[] = {{"instance_uuid", write_uuid}, {"instance_report", write_report}};
    return gql::QueryRecord<SidecarInstanceReportErrorResponse>(
        *gql_, ctx, {"SidecarInstanceReportError", kSidecarInstanceReportErrorDocument, vars},
        DecodeSidecarInstanceReportError);
  }

 private:
  std::shared_ptr<const gql::GQLClient> gql_;
};

}  // namespace

Error DecodeSidecarUpdate(const JsonValue& data, SidecarUpdateResponse& out) {
  auto inner = gql::DecodeObject(data, "sidecarUpdate");
  if (!inner) return inner.error();
  // A null pointer here is not a failure: the call succeeds and the output member stays unset, so
  // callers must check for it before reading the version.
  if (*inner == nullptr) return {};
  SidecarUpdateSidecarUpdate r;
  if (Error err = gql::DecodeInt64(**inner, "version", r.Version)) return err;
  if (Error err = gql::DecodeInt64(**inner, "instanceId", r.InstanceId)) return err;
  out.SidecarUpdate = r;
  return {};
}

Error DecodeGatewayInfo(const JsonValue& data, GatewayInfoResponse& out) {
  auto inner = gql::DecodeObject(data, "gatewayInfo");
  if (!inner) return inner.error();
  if (*inner == nullptr) return {};
  GatewayInfoGatewayInfo r;
  if (Error err = gql::DecodeString(**inner, "composedSchema", r.ComposedSchema)) return err;
  // An absent or null list leaves r.Services without a value, while an empty array gives it an
  // empty list.
  if (const JsonValue* services = (*inner)->FindFold("services"); services && !services->IsNull()) {
    if (!services->IsArray()) return libs::pkgerrors::New("json: cannot unmarshal member \"services\" into a list");
    auto& list = r.Services.emplace();
    list.reserve(services->AsArray().size());
    for (const JsonValue& s : services->AsArray()) {
      GatewayInfoGatewayInfoServices svc;
      // A null element still adds a default service, so the list keeps the array's length and
      // order: [null, {...}] gives two entries. Any other non-object fails the whole reply.
      if (!s.IsNull()) {
        if (!s.IsObject()) return libs::pkgerrors::New("json: cannot unmarshal member \"services\" into a service");
        if (Error err = gql::DecodeString(s, "name", svc.Name)) return err;
        if (Error err = gql::DecodeString(s, "label", svc.Label)) return err;
        if (Error err = gql::DecodeString(s, "url", svc.Url)) return err;
        if (Error err = gql::DecodeString(s, "token", svc.Token)) return err;
      }
      list.push_back(std::move(svc));
    }
  }
  out.GatewayInfo = std::move(r);
  return {};
}

Error DecodeSidecarAddSchema(const JsonValue& data, SidecarAddSchemaResponse& out) {
  auto inner = gql::DecodeObject(data, "sidecarAddSchema");
  if (!inner) return inner.error();
  if (*inner == nullptr) return {};
  SidecarAddSchemaSidecarAddSchema r;
  if (Error err = gql::DecodeInt64(**inner, "id", r.Id)) return err;
  if (Error err = gql::DecodeOptString(**inner, "hash", r.Hash)) return err;
  if (Error err = gql::DecodeOptInt32(**inner, "version", r.Version)) return err;
  out.SidecarAddSchema = std::move(r);
  return {};
}

Error DecodeSidecarInstanceReportError(const JsonValue& data, SidecarInstanceReportErrorResponse& out) {
  // The result is a bare boolean directly under the data object, so there is no nested record to
  // unwrap.
  return gql::DecodeBool(data, "sidecarInstanceReportError", out.SidecarInstanceReportError);
}

Error DecodeOnSidecarUpdate(const JsonValue& data, OnSidecarUpdateResponse& out) {
  auto inner = gql::DecodeObject(data, "onSidecarUpdate");
  if (!inner) return inner.error();
  if (*inner == nullptr) return {};
  OnSidecarUpdateOnSidecarUpdate r;
  if (Error err = gql::DecodeInt64(**inner, "version", r.Version)) return err;
  if (Error err = gql::DecodeInt64(**inner, "serviceID", r.ServiceID)) return err;
  if (Error err = gql::DecodeInt64(**inner, "instanceId", r.InstanceId)) return err;
  out.OnSidecarUpdate = r;
  return {};
}

Expected<OnSidecarUpdateResponse> UnmarshalOnSidecarUpdate(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed) return Unexpected(parsed.error());
  OnSidecarUpdateResponse out;
  // This test must come before the object check, which would refuse null. The text "null" gives an
  // empty response, while "[]" gives an error.
  if (parsed->IsNull()) return out;
  if (!parsed->IsObject()) return Unexpected(libs::pkgerrors::New("json: cannot unmarshal the update into an object"));
  if (Error err = DecodeOnSidecarUpdate(*parsed, out)) return Unexpected(err);
  return out;
}

std::shared_ptr<Client> NewClient(std::shared_ptr<const gql::GQLClient> gql) {
  return std::make_shared<GqlClient>(std::move(gql));
}

}  // namespace quorb::agent_service::client
