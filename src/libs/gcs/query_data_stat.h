// The statistics of one query-data object: stated with the request for its
// signed upload URL and stored as the object's metadata in cloud storage.
#ifndef QUORB_LIBS_GCS_QUERY_DATA_STAT_H_
#define QUORB_LIBS_GCS_QUERY_DATA_STAT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace quorb::libs::gcs {

// Written with its members in this order.
struct QueryDataStat {
  int64_t Count = 0;                               // "count", always written
  std::optional<std::string> QueryDataSchemaHash;  // "queryDataSchemaHash"
  std::optional<std::string> Type;                 // "type": "parquet" or "native"
  std::optional<std::string> Compression;          // "compression": "gzip" or "s2"
};

}  // namespace quorb::libs::gcs

#endif  // QUORB_LIBS_GCS_QUERY_DATA_STAT_H_
