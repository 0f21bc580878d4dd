// A Parquet file reader: the footer, the schema tree and one column chunk
// at a time, decoded into its level entries and values.
//
//   auto file = FileReader::Open(bytes);          // bytes outlive the reader
//   ReadBudget budget(bytes.size());
//   for each row group g, each leaf column c:
//     auto chunk = file->ReadColumn(g, c, budget); // ColumnChunk
//
// Supported: version-1 data pages and dictionary pages; PLAIN,
// PLAIN_DICTIONARY, RLE_DICTIONARY, DELTA_BINARY_PACKED,
// DELTA_LENGTH_BYTE_ARRAY and BYTE_STREAM_SPLIT values; RLE/bit-packed levels;
// UNCOMPRESSED, SNAPPY and GZIP pages; the physical types BOOLEAN, INT32,
// INT64, FLOAT, DOUBLE and BYTE_ARRAY. Anything else (other page kinds,
// encodings or codecs, encrypted files, INT96 and FIXED_LEN_BYTE_ARRAY
// values) is an error naming it and the column. The schema keeps the
// annotations that say what a column's numbers mean: timestamps with their
// unit (from the logical type, or from an older writer's converted type),
// and times of day, dates and decimals as other annotations by name.
//
// Files are untrusted input. Every count and size the file declares is
// checked before it is used: the footer's row total against its row groups,
// each chunk's value count against its pages and its rows against its row
// group, page sizes against the chunk and the file, decoded sizes against
// the codec's output, levels against the column's maxima, dictionary
// indexes against the dictionary. Metadata nesting is bounded. Buffers are
// charged to a `ReadBudget` before they are made.
//
// Thread safety: a FileReader is immutable after Open; any threads may read
// columns of one reader at once, each with its own or a shared budget.
#ifndef QUORB_LIBS_PARQUET_READER_H_
#define QUORB_LIBS_PARQUET_READER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/parquet/schema.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::parquet {

// The memory one read of a file may use: `kBudgetFactor` times the file's
// size, at least `kMinBudget` bytes. Shared by the threads of one read.
class ReadBudget {
 public:
  static constexpr int64_t kBudgetFactor = 256;
  static constexpr int64_t kMinBudget = int64_t{64} << 20;

  explicit ReadBudget(size_t file_size);
  // A budget of exactly `bytes`.
  static ReadBudget Of(int64_t bytes) { return ReadBudget(Exact{}, bytes); }

  // Takes `bytes` from the budget, or fails with "<what>: <bytes> bytes
  // exceed the read's memory budget" and takes nothing.
  Error Charge(int64_t bytes, std::string_view what);
  int64_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  struct Exact {};
  ReadBudget(Exact, int64_t bytes) : left_(bytes) {}
  std::atomic<int64_t> left_;
};

// One column chunk decoded. Level lists hold one entry per level entry and
// are empty for a column whose maximum is 0; values are those of the entries
// at the maximum definition level, in entry order, in the list of the
// column's physical type. Byte arrays are views into the file's bytes or
// into decoded pages that the chunk owns.
struct ColumnChunk {
  const ColumnDescriptor* column = nullptr;
  int64_t entries = 0;
  std::vector<int16_t> def, rep;
  std::vector<uint8_t> flags;  // BOOLEAN, 0 or 1
  std::vector<int32_t> i32;
  std::vector<int64_t> i64;
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<std::string_view> bytes;
  std::vector<std::unique_ptr<char[]>> pages;  // decoded pages behind `bytes`

  size_t ValueCount() const;
};

class FileReader {
 public:
  // Reads and checks the footer of `file`, which must outlive the reader.
  static Expected<std::shared_ptr<const FileReader>> Open(std::string_view file);

  const Schema& FileSchema() const { return schema_; }
  int64_t NumRows() const { return num_rows_; }
  size_t NumRowGroups() const { return row_groups_.size(); }
  int64_t RowGroupRows(size_t group) const { return row_groups_[group].num_rows; }

  // Decodes column `column` of row group `group` (both in range). Fails for
  // unsupported types with "unimplemented: <reader type>", where the reader
  // type is "FixedLenByteArrayColumnReader" or "Int96ColumnReader"; other
  // failures name the column.
  Expected<ColumnChunk> ReadColumn(size_t group, size_t column, ReadBudget& budget) const;

  struct Chunk {
    int32_t type = 0;
    int32_t codec = 0;
    int64_t num_values = 0;
    int64_t start = 0;
    int64_t size = 0;
  };
  struct RowGroup {
    int64_t num_rows = 0;
    std::vector<Chunk> chunks;
  };
  // The row groups' column chunks as the footer places them.
  const std::vector<RowGroup>& RowGroups() const { return row_groups_; }

  FileReader(std::string_view file, Schema schema, int64_t num_rows, std::vector<RowGroup> groups)
      : file_(file), schema_(std::move(schema)), num_rows_(num_rows), row_groups_(std::move(groups)) {}

 private:
  std::string_view file_;
  Schema schema_;
  int64_t num_rows_ = 0;
  std::vector<RowGroup> row_groups_;
};

// The reader type named in "unimplemented: %s" for a physical type the
// reader does not decode, or empty for a supported one.
std::string_view UnsupportedReaderType(Type type);

}  // namespace quorb::libs::parquet

#endif  // QUORB_LIBS_PARQUET_READER_H_
