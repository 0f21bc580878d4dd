// The record schema hash: names the version of the query-data record.
//
// The hash is the decimal xxHash64 (seed 0) of the writer schema's text
// (libs::parquet::PrintSchema). Writer settings do not enter the text, so
// every writer variant of one record has the same hash; any change to a
// column's name, order, type, annotation or repetition changes it.
#ifndef QUORB_QUERYDATA_SCHEMA_HASH_H_
#define QUORB_QUERYDATA_SCHEMA_HASH_H_

#include <memory>
#include <string>

#include "libs/parquet/schema.h"
#include "libs/pkgerrors/error.h"
#include "querydata/parquet_writer.h"

namespace quorb::querydata {

// The hash of `schema` as unsigned decimal digits. Does not fail for a
// schema in memory; the error side is kept for callers that hash streams.
Expected<std::string> GetQueryDataSchemaHash(const libs::parquet::Schema& schema);

// The writer variant with dictionary encoding for "service_name",
// "service_label", "client_version", "user_id", "profile",
// "operation_type", "operation_name", "status" and "internal_reason".
Expected<std::shared_ptr<const QueryDataWriter>> NewWriter();

// The hash of NewWriter's schema, computed once while the library loads;
// empty when that failed. Nothing escapes its initialization.
extern const std::string& LatestSchemaHash;

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_SCHEMA_HASH_H_
