// Query-data records as one Parquet file.
//
// The schema: a required root group "QueryData" with the record's 46
// fields as required children in field order (no field ids):
//   int64         INT64, Int(64, signed)   observed_at: TIMESTAMP_MILLIS, UTC
//   int32         INT32, Int(32, signed)
//   float64, bool DOUBLE, BOOLEAN
//   text          BYTE_ARRAY String; user_id BYTE_ARRAY without annotation
//   list of text  <name> (List) > repeated "list" > required "element" BYTE_ARRAY
//   map           <name> (Map) > repeated "key_value" > "key" (String), "value"
//   errors, error_reasons_map, tikmer: lists of maps and maps of lists built
//   from the same three-level list and map groups.
// That gives 54 leaf columns (see docs/formats/parquet.md for the table with
// their definition and repetition levels).
//
// Files: format 1.0, one row group per batch, PLAIN values, no page
// compression, no dictionary except for the columns a caller's settings
// name, version-1 data pages of about 1 MiB, no statistics. Empty lists and
// maps are written as one level entry (0, 0) without value, so readers get
// them back empty, not null. The key and value columns of a map list each
// map's entries in one and the same order.
//
// Texts go to the file writer as views of the records' bytes. In columns
// annotated String, bytes that are not UTF-8 are written as U+FFFD, one per
// bad sequence (readers refuse a whole column otherwise); user_id and list
// elements keep their bytes.
//
// Thread safety: a writer never changes after it is made; any number of
// threads may call `Write` on one writer at once. Each call borrows working
// buffers from the writer's pool and gives them back.
#ifndef QUORB_QUERYDATA_PARQUET_WRITER_H_
#define QUORB_QUERYDATA_PARQUET_WRITER_H_

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "libs/parquet/schema.h"
#include "libs/parquet/writer.h"
#include "libs/pkgerrors/error.h"
#include "querydata/query_data.h"

namespace quorb::querydata {

class QueryDataWriter {
 public:
  // The writer's schema (the schema hash is computed from it).
  const libs::parquet::Schema& Schema() const { return schema_; }

  // Appends one complete Parquet file holding `records` (none included: a
  // file with no rows) to `out`. Fails with
  //   "next column: <cause>", "write batch([]int64): <cause>" (and
  //   "[]int32", "[]float64", "[]bool", "[]parquet.ByteArray"),
  //   "close column: <cause>", or the row group's or file's close failure,
  // the cause kept as the error's cause. A text over
  // libs::parquet::kMaxByteArraySize bytes fails its column's write. After a
  // failure the bytes appended to `out` are no valid file.
  Error Write(std::string& out, std::span<const QueryData> records) const;

  struct Scratch;

  // Made by NewQueryDataWriter.
  QueryDataWriter(libs::parquet::Schema schema, std::vector<libs::parquet::WriterOption> options);
  ~QueryDataWriter();

 private:
  std::unique_ptr<Scratch> Borrow() const;
  void GiveBack(std::unique_ptr<Scratch> s) const;

  libs::parquet::Schema schema_;
  std::vector<libs::parquet::WriterOption> properties_;
  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Scratch>> pool_;
};

// A writer with the settings: format version 1.0, root repetition required,
// dictionary encoding off for every column, then `options` in order (a
// later setting wins). Fails with "schema from struct: <cause>" or
// "group node: <cause>" when the schema cannot be built.
Expected<std::shared_ptr<const QueryDataWriter>> NewQueryDataWriter(
    std::vector<libs::parquet::WriterOption> options = {});

namespace internal {
// The record's schema nodes (the root's 46 children).
Expected<std::vector<libs::parquet::Node>> SchemaFromRecord();
// One leaf column's batch as the writer hands it over: level lists (empty
// for columns without nesting) and the values of the column's type.
struct ColumnBatch {
  libs::parquet::Type type = libs::parquet::Type::kByteArray;
  std::vector<int16_t> def, rep;
  std::vector<int64_t> i64;
  std::vector<int32_t> i32;
  std::vector<double> f64;
  std::vector<uint8_t> flags;
  std::vector<std::string> texts;
};
// The 54 batches of `records` in leaf order, copied out.
std::vector<ColumnBatch> Values(std::span<const QueryData> records);
// `s` with every maximal invalid UTF-8 subsequence replaced by U+FFFD, or
// nothing appended and false when `s` is valid.
bool RepairUtf8(std::string_view s, std::string& out);
}  // namespace internal

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_PARQUET_WRITER_H_
