// A generated settings document for the benchmarks that read settings.
#ifndef QUORB_BENCH_SETTINGS_DOCUMENT_H_
#define QUORB_BENCH_SETTINGS_DOCUMENT_H_

#include <string>

namespace quorb::bench {

// A settings document with `profiles` profiles in each of the four profile
// sections and `roles` access roles.
inline std::string MakeSettingsDocument(int profiles, int roles) {
  std::string d;
  // The capacity is an estimate that keeps reallocations few; a longer text still grows as usual.
  // For 3 profiles and 6 roles it is 4500 + 3000 + 2048 = 9548 bytes. The casts come before the
  // products, so these are computed in size_t, and a negative count would wrap around.
  d.reserve(static_cast<size_t>(profiles) * 1500 + static_cast<size_t>(roles) * 500 + 2048);
  // Each appended piece may leave an array or object open for a later piece to close, so the order
  // of the appends is part of the JSON syntax. The text inside a raw literal must not hold a
  // closing parenthesis directly followed by a double quote, which would end the literal.
  d += R"({"service":{"pathTraceId":"header.x-trace-id","pathUserProfile":"jwt.profile","pathUserRole":"jwt.roles",)"
       R"("pathUserId":"jwt.sub","pathClientInfo":"header.x-client-version","pathClientAddress":"header.x-real-ip",)"
       R"("pollingIntervalSchema":300,"pollingIntervalProfile":30,"enableExtensionsOutput":true,)"
       R"("anonymousProfile":"anonymous","anonymousRoles":["guest","public"],"reductExtensionOutput":["tracing"],)"
       R"("failureMode":"open","collectVariableValues":{"enabled":true,"omitArgs":[{"type":"Mutation",)"
       R"("field":"login","arg":"password"}],"omitInputFields":[{"input":"CardInput","field":"number"}]},"errors":[]},)";
  d += R"("security":{"validation":{"aliasName":"^[a-zA-Z_]+$","operationName":"^[A-Z][a-zA-Z0-9]*$",)"
       R"("arguments":{"string":"^[^<>]*$"}},"profiles":[)";
  for (int i = 0; i < profiles; ++i) {
    // JSON allows no trailing comma, so the separator goes before each entry but the first; with
    // zero profiles the array is simply empty.
    if (i) d += ',';
    const std::string n = std::to_string(i);
    // The same names, from profile-0 on, return in the access, rateLimit and observe loops, so one
    // profile's settings are spread over four sections.
    d += R"({"name":"profile-)" + n + R"(","maxDepth":12,"maxHeight":300,"maxDirectives":10,)"
         R"("maxRequestSizeBytes":65536,"maxResponseSizeBytes":10485760,"maxRootQueries":8,"maxRootMutations":2,)"
         R"("requireOperationName":true,"pii":["SSN","CreditCard"],"requireFields":{"User":["id"],"Order":["id","status"],)"
         R"("Invoice":["id","number","customerId"],"Shipment":["id","trackingNumber"]},)"
         R"("maxAliases":30})";
  }
  d += R"(]},"access":{"profiles":[)";
  for (int i = 0; i < profiles; ++i) {
    if (i) d += ',';
    // The mode cycles with the index: 0 is full, 1 partial, 2 block, 3 full again. The parentheses
    // are needed because + binds tighter than the conditional operator.
    d += R"({"name":"profile-)" + std::to_string(i) + R"(","introspectionMode":")" +
         (i % 3 == 0 ? "full" : i % 3 == 1 ? "partial" : "block") + "\"}";
  }
  d += R"(],"roles":[)";
  for (int i = 0; i < roles; ++i) {
    if (i) d += ',';
    const std::string n = std::to_string(i);
    // Adjacent literals are joined with nothing between them, so the space that ends a piece, as
    // after `carrier`, keeps two field names apart.
    d += R"({"name":"role-)" + n + R"(","fullAccess":false,"allowedOperations":["query Me { me { id name } }",)"
         R"("query Orders($first: Int) { orders(first: $first) { id total status } }",)"
         R"("query Invoices($after: String) { invoices(after: $after) { edges { node { id number amount dueDate } } } }",)"
         R"("mutation UpdateProfile($input: ProfileInput!) { updateProfile(input: $input) { id name email } }",)"
         R"("query Shipments($orderId: ID!, $first: Int) { shipments(orderId: $orderId, first: $first) { id carrier )"
         R"(trackingNumber status estimatedDelivery events { at location description } } }",)"
         R"("query Catalog($category: String, $first: Int, $after: String) { products(category: $category, first: )"
         R"($first, after: $after) { edges { cursor node { id name price currency stock rating } } } }"],)"
         R"("access":"query { me { id name email phone address { street city zip country } } )"
         R"(orders(first: Int) { id total status createdAt items { sku qty price product { id name category } } } )"
         R"(invoices(after: String) { edges { node { id number amount dueDate } } pageInfo { hasNextPage endCursor } } } )"
         R"(mutation { updateProfile(input: ProfileInput) { id name email } } input ProfileInput { name email phone }"})";
  }
  d += R"(]},"settings":{"querydata":{"batchMaxCount":5000,"batchMaxTime":"10s"}},"rateLimit":{"profiles":[)";
  for (int i = 0; i < profiles; ++i) {
    if (i) d += ',';
    // Allowances come both as strings with a suffix, such as 10k, and as plain numbers, such as
    // 100, so a decoder meets both forms in every profile.
    d += R"({"name":"profile-)" + std::to_string(i) +
         R"(","calls":[{"path":"query.me","allowance":"10k","period":"1m"},)"
         R"({"path":"mutation.updateProfile","allowance":100,"period":"1h"},)"
         R"({"path":"query.orders","allowance":"5k","period":"1m"},{"path":"query.invoices","allowance":500,"period":"10m"}],)"
         R"("credits":[{"period":"1m","allowance":"2M"},{"period":"24h","allowance":50000000}]})";
  }
  d += R"(]},"observe":{"fieldTags":[{"type":"User","field":"email","tag":"pii"},{"type":"Order","field":"total",)"
       R"("tag":"billing"}],"profiles":[)";
  for (int i = 0; i < profiles; ++i) {
    if (i) d += ',';
    d += R"({"name":"profile-)" + std::to_string(i) + R"(","deprecatedExtension":)" + (i % 2 ? "true" : "false") + "}";
  }
  d += R"(]},"gateway":{"composition":"ApolloFederation_v1","services":[{"name":"users","url":"http://users.invalid/graphql"}]}})";
  return d;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_SETTINGS_DOCUMENT_H_
