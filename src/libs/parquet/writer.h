// A Parquet file writer: one or more row groups written column by column
// from caller-computed definition and repetition levels.
//
//   FileWriter w(out, schema, props);        // writes the magic "PAR1"
//   w.StartRowGroup();
//   for each leaf column, in schema order:
//     auto col = w.NextColumn();             // ColumnWriter*
//     col->WriteInt64(values, def, rep);     // the call for its type
//     col->Close();
//   w.CloseRowGroup();
//   w.Close();                               // writes the footer
//
// Files are format version 1 with data pages of version 1 and no page
// compression. Values are PLAIN-encoded, or dictionary-encoded for the
// columns the properties name (a dictionary page, then data pages of
// indices); levels use the RLE/bit-packed hybrid. A data page starts at a
// record boundary (repetition level 0) and is closed at the first boundary
// after it reached the page size. No statistics are written. Format notes:
// docs/formats/parquet.md.
//
// Levels: a column without nesting (max levels 0) takes no level lists and
// one value per row. Otherwise both lists hold one entry per level entry
// and `values` holds exactly one value per entry at the maximum definition
// level, in entry order. The writer checks this and the level bounds.
//
// Byte arrays are written from views; the caller keeps their bytes alive
// until the column is closed. A byte array over `kMaxByteArraySize` bytes
// is refused, not cut.
//
// Errors: every call returns the first failure; after a failure the file is
// not valid and the caller drops the bytes. Closing after a failure is
// allowed and returns the failure again.
//
// Thread safety: a FileWriter and its column writers belong to one thread.
// Properties and schema are only read.
#ifndef QUORB_LIBS_PARQUET_WRITER_H_
#define QUORB_LIBS_PARQUET_WRITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/parquet/schema.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::parquet {

// The largest byte array a page can hold with room for its header and
// levels.
inline constexpr size_t kMaxByteArraySize = 2'147'418'112;

enum class FormatVersion { k1_0 };

struct WriterProperties {
  FormatVersion version = FormatVersion::k1_0;
  Repetition root_repetition = Repetition::kRequired;
  bool dictionary_default = true;
  // Per-column dictionary settings by dotted column path; a later entry for
  // the same column wins.
  std::vector<std::pair<std::string, bool>> dictionary_columns;
  size_t data_page_size = size_t{1} << 20;
  std::string created_by = "libquorb parquet writer";

  bool DictionaryEnabled(std::string_view column) const;
};

// A writer setting; settings apply in order, so a later one wins.
using WriterOption = std::function<void(WriterProperties&)>;
WriterOption WithVersion(FormatVersion v);
WriterOption WithRootRepetition(Repetition r);
// Dictionary encoding on or off for every column (and forgets per-column
// settings made before).
WriterOption WithDictionaryDefault(bool on);
// Dictionary encoding on or off for one column, by dotted path.
WriterOption WithDictionaryFor(std::string column, bool on = true);

WriterProperties MakeProperties(std::span<const WriterOption> options);

class ColumnWriter {
 public:
  virtual ~ColumnWriter() = default;
  // The typed writes; each fails unless it matches the column's type.
  virtual Error WriteInt64(std::span<const int64_t> values, std::span<const int16_t> def,
                           std::span<const int16_t> rep) = 0;
  virtual Error WriteInt32(std::span<const int32_t> values, std::span<const int16_t> def,
                           std::span<const int16_t> rep) = 0;
  virtual Error WriteDouble(std::span<const double> values, std::span<const int16_t> def,
                            std::span<const int16_t> rep) = 0;
  virtual Error WriteBool(std::span<const uint8_t> values, std::span<const int16_t> def,
                          std::span<const int16_t> rep) = 0;
  virtual Error WriteByteArray(std::span<const std::string_view> values, std::span<const int16_t> def,
                               std::span<const int16_t> rep) = 0;
  // Writes what is left of the column chunk.
  virtual Error Close() = 0;
  virtual const ColumnDescriptor& Descriptor() const = 0;
};

// Working buffers of a FileWriter. A caller that writes many files can keep
// one per thread (or in a pool) and pass it in, so that the buffers keep
// their capacity between files. Used by one writer at a time.
class WriterScratch {
 public:
  WriterScratch();
  ~WriterScratch();
  WriterScratch(const WriterScratch&) = delete;
  WriterScratch& operator=(const WriterScratch&) = delete;

  struct Buffers;
  Buffers& Get() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

class FileWriter {
 public:
  // Appends to `out`, which must outlive the writer; `schema`, `props` and
  // `scratch` too (without scratch the writer uses its own buffers). Writes
  // the leading magic at once.
  FileWriter(std::string& out, const Schema& schema, const WriterProperties& props,
             WriterScratch* scratch = nullptr);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Error StartRowGroup();
  // The writer of the row group's next column (valid until the next call
  // of NextColumn or CloseRowGroup). Fails after the last column.
  Expected<ColumnWriter*> NextColumn();
  // Fails when columns were left unwritten or columns disagree on the
  // number of rows.
  Error CloseRowGroup();
  // Writes the footer and the trailing magic.
  Error Close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorb::libs::parquet

#endif  // QUORB_LIBS_PARQUET_WRITER_H_
