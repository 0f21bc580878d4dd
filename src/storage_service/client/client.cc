/*
 * Asks the storage service for signed URLs by handing a fixed GraphQL document, its operation
 * name, its variables and a decoder to `QueryRecord`. Both decoders end in one template, which
 * reads a record of two strings from a named member.
 */
#include "storage_service/client/client.h"

namespace quorb::storage_service::client {

namespace gql = gattrel::client;
using gql::JsonWriter;
using libs::base::JsonValue;

namespace {

// Fills a {Url, Label} record from the member `key` of `data`; none when
// the member is absent or null.
template <class T>
Error DecodeSigned(const JsonValue& data, std::string_view key, std::optional<T>& out) {
  auto inner = gql::DecodeObject(data, key);
  if (!inner) return inner.error();
  if (*inner == nullptr) return {};
  // Filled apart from `out`, so a bad Url or Label returns its error and leaves `out` as it was.
  T r;
  if (Error err = gql::DecodeString(**inner, "Url", r.Url)) return err;
  if (Error err = gql::DecodeString(**inner, "Label", r.Label)) return err;
  out = std::move(r);
  return {};
}

class GqlClient final : public Client {
 public:
  explicit GqlClient(std::shared_ptr<const gql::GQLClient> gql) : gql_(std::move(gql)) {}

  Result<ConfigURLResponse> ConfigURL(const Context& ctx) const override {
    return gql::QueryRecord<ConfigURLResponse>(*gql_, ctx, {"ConfigURL", kConfigURLDocument, {}}, DecodeConfigURL);
  }

  Result<QueryDataURLResponse> QueryDataURL(const Context& ctx, int64_t instance_id,
                                            const QueryDataStat& stat) const override {
    const auto write_id = [&](JsonWriter& w) { w.Int(instance_id); };
    const auto write_stat = [&](JsonWriter& w) {
      w.BeginObject();
      w.Key("count").Int(stat.Count);
      // An unset member is left out instead of sent as null: a stat with just a Count of 3 becomes
      // {"count":3}.
      if (stat.QueryDataSchemaHash) w.Key("queryDataSchemaHash").String(*stat.QueryDataSchemaHash);
      if (stat.Type) w.Key("type").String(*stat.Type);
      if (stat.Compression) w.Key("compression").String(*stat.Compression);
      w.EndObject();
    };
    // The names must match the document's $instance_id and $stat. Both writers capture the
    // arguments by reference, so they must not be run after this method returns.
    const gql::Variable vars[] = {{"instance_id", write_id}, {"stat", write_stat}};
    return gql::QueryRecord<QueryDataURLResponse>(*gql_, ctx, {"QueryDataURL", kQueryDataURLDocument, vars},
                                                  DecodeQueryDataURL);
  }

 private:
  std::shared_ptr<const gql::GQLClient> gql_;
};

}  // namespace

Error DecodeConfigURL(const JsonValue& data, ConfigURLResponse& out) { return DecodeSigned(data, "config", out.Config); }

Error DecodeQueryDataURL(const JsonValue& data, QueryDataURLResponse& out) {
  return DecodeSigned(data, "queryData", out.QueryData);
}

std::shared_ptr<Client> NewClient(std::shared_ptr<const gql::GQLClient> gql) {
  return std::make_shared<GqlClient>(std::move(gql));
}

}  // namespace quorb::storage_service::client
