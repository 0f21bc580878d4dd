/*
 * Derives a record version's name by hashing the printed schema, and does so once for the schema
 * of the writer from `NewWriter`, while static objects are initialized.
 */
#include "querydata/schema_hash.h"

#include "libs/base/hash.h"

namespace quorb::querydata {

Expected<std::string> GetQueryDataSchemaHash(const libs::parquet::Schema& schema) {
  return libs::base::HashString(libs::parquet::PrintSchema(schema.Root()));
}

Expected<std::shared_ptr<const QueryDataWriter>> NewWriter() {
  std::vector<libs::parquet::WriterOption> options;
  for (const char* column : {"service_name", "service_label", "client_version", "user_id", "profile",
                             "operation_type", "operation_name", "status", "internal_reason"}) {
    // The option sets encoding only and leaves the schema, and so the hash, unchanged.
    options.push_back(libs::parquet::WithDictionaryFor(column));
  }
  return NewQueryDataWriter(std::move(options));
}

namespace {

std::string ComputeLatestSchemaHash() noexcept {
  // An exception leaving a `noexcept` function would end the process during loading, so failures
  // become an empty string.
  try {
    auto writer = NewWriter();
    if (!writer) return std::string();
    auto hash = GetQueryDataSchemaHash((*writer)->Schema());
    return hash ? *hash : std::string();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

// Never destroyed: upload workers may still read it while the host exits.
const std::string& LatestSchemaHash = *new std::string(ComputeLatestSchemaHash());

}  // namespace quorb::querydata
