/*
 * Writes a Parquet file into a caller's string, one row group and one column at a time. The calls
 * run StartRowGroup, NextColumn once per schema column, CloseRowGroup, and at the end Close, which
 * writes the footer. Values pass through ColumnWriterImpl::Write into page buffers, and FlushPage
 * turns those into pages. Offsets, sizes and counts gather in ChunkMeta and RowGroupMeta until the
 * footer needs them. The parts share FileWriter::State, and a failure recorded there ends the
 * writing for good.
 */
#include "libs/parquet/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "libs/parquet/rle.h"
#include "libs/parquet/thrift.h"

namespace quorb::libs::parquet {

using internal::ThriftWriter;

// Format constants (wire values).
namespace {
constexpr std::string_view kMagic = "PAR1";
constexpr int32_t kEncodingPlain = 0;
constexpr int32_t kEncodingPlainDictionary = 2;
constexpr int32_t kEncodingRle = 3;
constexpr int32_t kPageData = 0;
constexpr int32_t kPageDictionary = 2;
constexpr int32_t kCodecUncompressed = 0;
// The page header stores sizes as signed 32-bit numbers, so a larger body could not be described.
constexpr size_t kMaxPageBody = INT32_MAX;
}  // namespace

bool WriterProperties::DictionaryEnabled(std::string_view column) const {
  bool on = dictionary_default;
  // The last entry for a column wins: ("a", true) followed by ("a", false) turns the dictionary
  // off for "a".
  for (const auto& [name, value] : dictionary_columns) {
    if (name == column) on = value;
  }
  return on;
}

WriterOption WithVersion(FormatVersion v) {
  return [v](WriterProperties& p) { p.version = v; };
}
WriterOption WithRootRepetition(Repetition r) {
  return [r](WriterProperties& p) { p.root_repetition = r; };
}
WriterOption WithDictionaryDefault(bool on) {
  return [on](WriterProperties& p) {
    p.dictionary_default = on;
    // Drops the overrides of options applied earlier, so WithDictionaryFor only has an effect when
    // it comes after this option.
    p.dictionary_columns.clear();
  };
}
WriterOption WithDictionaryFor(std::string column, bool on) {
  return [column = std::move(column), on](WriterProperties& p) { p.dictionary_columns.emplace_back(column, on); };
}

WriterProperties MakeProperties(std::span<const WriterOption> options) {
  WriterProperties p;
  for (const WriterOption& o : options) o(p);
  return p;
}

// Working memory for one writer at a time, since each new column clears it. The dictionary holds
// views, not copies: the bytes of values given to a dictionary column must stay valid until that
// column is closed. `dictionary` maps a value to its position in `dictionary_values`.
struct WriterScratch::Buffers {
  std::vector<int16_t> page_def, page_rep;
  std::string page_values;
  std::vector<uint32_t> page_indices;
  std::string body, header, pending_pages, footer;
  std::unordered_map<std::string_view, uint32_t> dictionary;
  std::vector<std::string_view> dictionary_values;

  // Clearing keeps the capacity, so later columns reuse the memory. `body`, `header` and `footer`
  // are left out because the code that fills them clears them first.
  void ClearColumn() {
    page_def.clear();
    page_rep.clear();
    page_values.clear();
    page_indices.clear();
    pending_pages.clear();
    dictionary.clear();
    dictionary_values.clear();
  }
};

WriterScratch::WriterScratch() : buffers_(std::make_unique<Buffers>()) {}
// Defined here because destroying the unique_ptr needs the complete Buffers type.
WriterScratch::~WriterScratch() = default;

// What a file's footer records of its column chunks and row groups; the
// column and file writers hold them, so they are not file-private.
namespace internal {

// Offsets count from the file's first byte, and `size` includes the page headers. `desc` points
// into the schema's column list, so the schema must outlive the writer. A dictionary_page_offset
// of -1 means the chunk has no dictionary page.
struct ChunkMeta {
  const ColumnDescriptor* desc = nullptr;
  bool dictionary = false;
  int64_t num_values = 0;
  int64_t start = 0;
  int64_t size = 0;
  int64_t data_page_offset = 0;
  int64_t dictionary_page_offset = -1;
  int64_t rows = 0;
};

struct RowGroupMeta {
  std::vector<ChunkMeta> chunks;
  int64_t num_rows = 0;
  int64_t start = 0;
  int64_t size = 0;
};

}  // namespace internal
using internal::ChunkMeta;
using internal::RowGroupMeta;

namespace {

void PutLe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// A PLAIN byte array: 4-byte little-endian length, then the bytes.
void AppendByteArray(std::string& out, std::string_view v) {
  char len[4];
  PutLe32(len, static_cast<uint32_t>(v.size()));
  out.append(len, 4);
  out.append(v);
}

// Copies the value's bytes as they lie in memory, so the byte order written is the host's.
template <class T>
void AppendPlain(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

}  // namespace


// A single instance lives in the file's State and serves the columns one after another; Begin
// resets it for each. The typed methods only fix the value type and leave the checks on levels and
// state to Write.
class ColumnWriterImpl final : public ColumnWriter {
 public:
  explicit ColumnWriterImpl(FileWriter::State& file) : file_(file) {}

  void Begin(const ColumnDescriptor& desc, bool dictionary, int64_t start);

  Error WriteInt64(std::span<const int64_t> values, std::span<const int16_t> def,
                   std::span<const int16_t> rep) override {
    return Write(Type::kInt64, values, def, rep);
  }
  Error WriteInt32(std::span<const int32_t> values, std::span<const int16_t> def,
                   std::span<const int16_t> rep) override {
    return Write(Type::kInt32, values, def, rep);
  }
  Error WriteDouble(std::span<const double> values, std::span<const int16_t> def,
                    std::span<const int16_t> rep) override {
    return Write(Type::kDouble, values, def, rep);
  }
  Error WriteBool(std::span<const uint8_t> values, std::span<const int16_t> def,
                  std::span<const int16_t> rep) override {
    return Write(Type::kBoolean, values, def, rep);
  }
  Error WriteByteArray(std::span<const std::string_view> values, std::span<const int16_t> def,
                       std::span<const int16_t> rep) override {
    // All lengths are tested before Write buffers anything, so a value that is too long leaves the
    // page untouched. This error is returned without being recorded as the file's failure.
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].size() > kMaxByteArraySize) {
        return pkgerrors::Errorf("column {}: value {} has {} bytes, more than the {} a page holds", desc_->dotted, i,
                                 values[i].size(), kMaxByteArraySize);
      }
    }
    return Write(Type::kByteArray, values, def, rep);
  }
  Error Close() override;
  const ColumnDescriptor& Descriptor() const override { return *desc_; }

  bool open() const { return open_; }
  const ChunkMeta& meta() const { return meta_; }
  int64_t rows() const { return rows_; }

 private:
  template <class T>
  Error Write(Type type, std::span<const T> values, std::span<const int16_t> def, std::span<const int16_t> rep);
  template <class T>
  void AddValue(const T& v);
  size_t PageBytes() const;
  Error FlushPage();
  // Writes the header of a page of `size` bytes into the scratch header, or
  // fails when the size is over the format's limit.
  Error PageHeader(std::string_view kind, int32_t type, size_t size, int64_t num_values, int32_t encoding);

  FileWriter::State& file_;
  const ColumnDescriptor* desc_ = nullptr;
  bool dictionary_ = false;
  bool open_ = false;
  ChunkMeta meta_;
  int64_t rows_ = 0;
  int64_t page_entries_ = 0;
  int64_t page_bool_count_ = 0;
  bool wrote_page_ = false;
};

// `out`, `schema` and `props` are references, so the caller has to keep all three alive while
// writing. `column` refers back to this object, which therefore has to stay at one address;
// FileWriter holds it through a pointer.
struct FileWriter::State {
  std::string& out;
  const Schema& schema;
  const WriterProperties& props;
  std::unique_ptr<WriterScratch> own_scratch;  // when the caller gives none
  WriterScratch::Buffers* buf = nullptr;
  std::vector<RowGroupMeta> row_groups;
  bool in_row_group = false;
  size_t next_column = 0;
  ColumnWriterImpl column{*this};
  Error failed;
  bool closed = false;

  State(std::string& o, const Schema& s, const WriterProperties& p, WriterScratch* scratch)
      : out(o), schema(s), props(p) {
    if (scratch == nullptr) {
      own_scratch = std::make_unique<WriterScratch>();
      scratch = own_scratch.get();
    }
    buf = &scratch->Get();
  }
  // The first error is kept, and later calls get that one back instead of their own, so the root
  // cause is what the caller sees.
  Error Fail(Error err) {
    if (!failed) failed = err;
    return failed;
  }
  // The file's own offsets count from its first byte, whatever `out` held
  // before it.
  size_t base = 0;
  int64_t Offset() const { return static_cast<int64_t>(out.size() - base); }
};

void ColumnWriterImpl::Begin(const ColumnDescriptor& desc, bool dictionary, int64_t start) {
  desc_ = &desc;
  dictionary_ = dictionary;
  open_ = true;
  meta_ = ChunkMeta{};
  meta_.desc = &desc;
  meta_.dictionary = dictionary;
  meta_.start = start;
  rows_ = 0;
  page_entries_ = 0;
  page_bool_count_ = 0;
  wrote_page_ = false;
  file_.buf->ClearColumn();
}

// An estimate, cheap enough to ask for before each value: the PLAIN bytes, 2 bytes per dictionary
// index and half a byte per entry for levels. 1000 int64 values count as 8000 + 500 = 8500 bytes,
// and 1000 dictionary indices as 2000 + 500 = 2500.
size_t ColumnWriterImpl::PageBytes() const {
  const auto& b = *file_.buf;
  return b.page_values.size() + b.page_indices.size() * 2 + static_cast<size_t>(page_entries_) / 2;
}

template <class T>
void ColumnWriterImpl::AddValue(const T& v) {
  auto& b = *file_.buf;
  if constexpr (std::is_same_v<T, std::string_view>) {
    if (dictionary_) {
      // The next free index is the number of distinct values so far: "x", "y", "x" gives the
      // indices 0, 1, 0 and a dictionary of two.
      auto [it, inserted] = b.dictionary.try_emplace(v, static_cast<uint32_t>(b.dictionary_values.size()));
      if (inserted) b.dictionary_values.push_back(v);
      b.page_indices.push_back(it->second);
    } else {
      AppendByteArray(b.page_values, v);
    }
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    // Booleans: bit-packed, least significant bit first.
    if (page_bool_count_ % 8 == 0) b.page_values += '\0';
    // The values 1, 0, 1 set bits 0 and 2, giving 0x05. The count restarts with each page, so a
    // page never continues a byte of the one before.
    if (v) b.page_values.back() = static_cast<char>(b.page_values.back() | (1 << (page_bool_count_ % 8)));
    ++page_bool_count_;
  } else {
    AppendPlain(b.page_values, v);
  }
}

// The checks on levels and counts all run before the first value is buffered. After them, the only
// way to fail is a page flush. One call may fill several pages, and several calls may share one.
template <class T>
Error ColumnWriterImpl::Write(Type type, std::span<const T> values, std::span<const int16_t> def,
                              std::span<const int16_t> rep) {
  if (file_.failed) return file_.failed;
  if (!open_) return file_.Fail(pkgerrors::New("column writer is closed"));
  const ColumnDescriptor& d = *desc_;
  if (type != d.type) return file_.Fail(pkgerrors::Errorf("column {}: written with the wrong value type", d.dotted));
  const bool flat = d.max_def == 0 && d.max_rep == 0;
  if (flat) {
    if (!def.empty() || !rep.empty()) {
      return file_.Fail(pkgerrors::Errorf("column {}: levels given for a column without nesting", d.dotted));
    }
  } else {
    if (def.size() != rep.size()) {
      return file_.Fail(pkgerrors::Errorf("column {}: {} definition and {} repetition levels", d.dotted, def.size(),
                                          rep.size()));
    }
    // Only entries at the maximum definition level carry a value: with a maximum of 1, the levels
    // {1, 0, 1} need exactly 2 values. The later loop indexes `values` without a bounds check and
    // relies on this count.
    size_t full = 0;
    for (size_t i = 0; i < def.size(); ++i) {
      if (def[i] < 0 || def[i] > d.max_def || rep[i] < 0 || rep[i] > d.max_rep) {
        return file_.Fail(pkgerrors::Errorf("column {}: level entry {} ({}, {}) out of range", d.dotted, i, def[i],
                                            rep[i]));
      }
      if (def[i] == d.max_def) ++full;
    }
    if (full != values.size()) {
      return file_.Fail(pkgerrors::Errorf("column {}: {} values for {} entries at the maximum definition level",
                                          d.dotted, values.size(), full));
    }
    // Applies only to the start of a chunk. A later call may begin with a repetition level above 0
    // and so continue the last record.
    if (!def.empty() && rep[0] != 0 && meta_.num_values == 0) {
      return file_.Fail(pkgerrors::Errorf("column {}: the first entry does not start a record", d.dotted));
    }
  }
  auto& b = *file_.buf;
  const size_t page_size = file_.props.data_page_size;
  if (flat) {
    for (const T& v : values) {
      // The size is tested before adding, so a page passes the target by at most its last value.
      // Asking for at least one entry prevents empty pages, even with a page size of 0.
      if (page_entries_ > 0 && PageBytes() >= page_size) {
        if (Error err = FlushPage()) return err;
      }
      if constexpr (std::is_same_v<T, std::string_view>) {
        // A long string could carry the page from under its target to over the format's limit in
        // one step, so the page is closed first. The test keeps the estimate 65536 bytes below
        // that limit.
        if (page_entries_ > 0 && PageBytes() + v.size() + 4 > kMaxPageBody - 65536) {
          if (Error err = FlushPage()) return err;
        }
      }
      AddValue(v);
      ++page_entries_;
      ++rows_;
    }
  } else {
    size_t vi = 0;
    for (size_t i = 0; i < def.size(); ++i) {
      if (rep[i] == 0) {
        // Pages break only where a record starts, so a record is not split over two pages. A long
        // record can therefore take a page well past its target size.
        if (page_entries_ > 0 && PageBytes() >= page_size) {
          if (Error err = FlushPage()) return err;
        }
        ++rows_;
      }
      b.page_def.push_back(def[i]);
      b.page_rep.push_back(rep[i]);
      if (def[i] == d.max_def) AddValue(values[vi++]);
      ++page_entries_;
    }
  }
  // Counts entries, nulls and empty lists included, whereas rows_ counts records.
  meta_.num_values += static_cast<int64_t>(flat ? values.size() : def.size());
  return Error();
}

// Builds the page body in the order the format wants: repetition levels, definition levels,
// values. Levels that can only be 0 are left out. The page buffers are emptied only after the page
// is stored, while the dictionary goes on growing across the chunk's pages.
Error ColumnWriterImpl::FlushPage() {
  auto& b = *file_.buf;
  const ColumnDescriptor& d = *desc_;
  std::string& body = b.body;
  body.clear();
  auto levels = [&](const std::vector<int16_t>& lv, int16_t max) {
    // The length is known only after encoding, so 4 bytes are reserved and filled in afterwards.
    // The place is kept as an offset because appending may move the string's memory.
    const size_t at = body.size();
    body.append(4, '\0');
    internal::AppendRleHybrid<int16_t>(lv, internal::BitWidth(static_cast<uint64_t>(max)), body);
    PutLe32(body.data() + at, static_cast<uint32_t>(body.size() - at - 4));
  };
  if (d.max_rep > 0) levels(b.page_rep, d.max_rep);
  if (d.max_def > 0) levels(b.page_def, d.max_def);
  // Plain values go to the file straight from the page buffer.
  std::string_view values = b.page_values;
  if (dictionary_) {
    // Enough bits for the largest index so far: 5 distinct values have 4 as the highest index and
    // need 3 bits. One value or none would give 0, below what AppendRleHybrid takes, hence the
    // minimum of 1. Each page stores its own width, so earlier pages stay valid when the
    // dictionary grows.
    const int width = std::max(1, internal::BitWidth(b.dictionary_values.empty() ? 0 : b.dictionary_values.size() - 1));
    body += static_cast<char>(width);
    internal::AppendRleHybrid<uint32_t>(b.page_indices, width, body);
    values = {};
  }
  if (Error err = PageHeader("data", kPageData, body.size() + values.size(), page_entries_,
                             dictionary_ ? kEncodingPlainDictionary : kEncodingPlain)) {
    return err;
  }
  // The dictionary page must come before the data pages but is complete only when the column
  // closes, so data pages of a dictionary column wait in pending_pages.
  std::string& target = dictionary_ ? b.pending_pages : file_.out;
  if (!wrote_page_ && !dictionary_) meta_.data_page_offset = file_.Offset();
  target.append(b.header);
  target.append(body);
  target.append(values);
  wrote_page_ = true;
  b.page_def.clear();
  b.page_rep.clear();
  b.page_values.clear();
  b.page_indices.clear();
  page_entries_ = 0;
  page_bool_count_ = 0;
  return Error();
}

// The header buffer is overwritten by the next call, so the caller has to append it before asking
// for another one. On failure nothing of the page has been stored yet.
Error ColumnWriterImpl::PageHeader(std::string_view kind, int32_t type, size_t size, int64_t num_values,
                                   int32_t encoding) {
  if (size > kMaxPageBody) {
    return file_.Fail(
        pkgerrors::Errorf("column {}: a {} page of {} bytes is over the format's limit", desc_->dotted, kind, size));
  }
  std::string& header = file_.buf->header;
  header.clear();
  ThriftWriter w(header);
  w.I32(1, type);
  w.I32(2, static_cast<int32_t>(size));
  // Fields 2 and 3 are the uncompressed and compressed sizes, which are equal because pages are
  // not compressed.
  w.I32(3, static_cast<int32_t>(size));
  // DataPageHeader (field 5) or DictionaryPageHeader (field 7).
  w.BeginStruct(type == kPageData ? 5 : 7);
  w.I32(1, static_cast<int32_t>(num_values));
  w.I32(2, encoding);
  if (type == kPageData) {
    w.I32(3, kEncodingRle);  // definition levels
    w.I32(4, kEncodingRle);  // repetition levels
  }
  w.EndStruct();
  w.Stop();
  return Error();
}

// Finishes the chunk and leaves its totals in meta_, where the file writer picks them up. Closing
// a column twice counts as a failure of the whole file, but the caller may leave closing to
// NextColumn or CloseRowGroup.
Error ColumnWriterImpl::Close() {
  if (file_.failed) {
    open_ = false;
    return file_.failed;
  }
  if (!open_) return file_.Fail(pkgerrors::New("column writer is closed"));
  open_ = false;
  // Every chunk gets at least one data page, an empty one for no rows.
  if (page_entries_ > 0 || !wrote_page_) {
    if (Error err = FlushPage()) return err;
  }
  auto& b = *file_.buf;
  if (dictionary_) {
    std::string& body = b.body;
    body.clear();
    // The views are read here for the last time, so the caller's strings must still be alive.
    for (std::string_view v : b.dictionary_values) AppendByteArray(body, v);
    if (Error err = PageHeader("dictionary", kPageDictionary, body.size(),
                               static_cast<int64_t>(b.dictionary_values.size()), kEncodingPlainDictionary)) {
      return err;
    }
    const std::string& header = b.header;
    meta_.dictionary_page_offset = file_.Offset();
    file_.out.append(header);
    file_.out.append(body);
    // Taken after the dictionary page: with a chunk start of 4 and a dictionary page of 30 bytes
    // including its header, the data pages start at 34.
    meta_.data_page_offset = file_.Offset();
    file_.out.append(b.pending_pages);
  }
  meta_.size = file_.Offset() - meta_.start;
  meta_.rows = rows_;
  // Also drops the views, so none of them outlives the caller's strings.
  b.ClearColumn();
  return Error();
}

FileWriter::FileWriter(std::string& out, const Schema& schema, const WriterProperties& props, WriterScratch* scratch)
    : state_(std::make_unique<State>(out, schema, props, scratch)) {
  // Must be read before the magic is appended. The first row group then starts at offset 4, even
  // when `out` already held other data.
  state_->base = out.size();
  out.append(kMagic);
}

// Does not close the file: without a call to Close, no footer is written.
FileWriter::~FileWriter() = default;

Error FileWriter::StartRowGroup() {
  State& s = *state_;
  if (s.failed) return s.failed;
  if (s.closed || s.in_row_group) return s.Fail(pkgerrors::New("a row group is open or the file is closed"));
  s.in_row_group = true;
  s.next_column = 0;
  RowGroupMeta rg;
  rg.start = s.Offset();
  rg.chunks.reserve(s.schema.Columns().size());
  s.row_groups.push_back(std::move(rg));
  return Error();
}

// Moves on to the next column in schema order, closing the previous one if the caller has not. The
// same object is returned each time, so a pointer from an earlier call now writes to the new
// column. Asking for more columns than the schema has fails the file.
Expected<ColumnWriter*> FileWriter::NextColumn() {
  State& s = *state_;
  if (s.failed) return Unexpected(s.failed);
  if (!s.in_row_group) return Unexpected(s.Fail(pkgerrors::New("no row group is open")));
  if (s.column.open()) {
    if (Error err = s.column.Close()) return Unexpected(err);
  }
  if (s.next_column > 0) {
    RowGroupMeta& rg = s.row_groups.back();
    // next_column counts the columns started, the chunk list those recorded. With two started and
    // one recorded, the second is added now, whether the caller or the lines above closed it.
    if (rg.chunks.size() < s.next_column) rg.chunks.push_back(s.column.meta());
  }
  const auto& cols = s.schema.Columns();
  if (s.next_column >= cols.size()) {
    return Unexpected(s.Fail(pkgerrors::Errorf("the schema has only {} columns", cols.size())));
  }
  const ColumnDescriptor& d = cols[s.next_column++];
  // Only byte arrays use a dictionary; for other types the property has no effect.
  s.column.Begin(d, d.type == Type::kByteArray && s.props.DictionaryEnabled(d.dotted),
                 s.Offset());
  return &s.column;
}

Error FileWriter::CloseRowGroup() {
  State& s = *state_;
  if (!s.in_row_group) return s.failed ? s.failed : s.Fail(pkgerrors::New("no row group is open"));
  // Cleared before the failure checks, so Close does not try to end the same row group again.
  s.in_row_group = false;
  if (s.failed) return s.failed;
  if (s.column.open()) {
    if (Error err = s.column.Close()) return err;
  }
  RowGroupMeta& rg = s.row_groups.back();
  if (s.next_column > 0 && rg.chunks.size() < s.next_column) rg.chunks.push_back(s.column.meta());
  const auto& cols = s.schema.Columns();
  if (rg.chunks.size() != cols.size()) {
    return s.Fail(pkgerrors::Errorf("row group closed after {} of {} columns", rg.chunks.size(), cols.size()));
  }
  rg.num_rows = rg.chunks.empty() ? 0 : rg.chunks.front().rows;
  for (const ChunkMeta& c : rg.chunks) {
    // Rows are records, not entries: a list column with 10 entries in 3 records has 3 rows and
    // matches a flat column of 3 values.
    if (c.rows != rg.num_rows) {
      return s.Fail(pkgerrors::Errorf("column {}: {} rows, row group has {}", c.desc->dotted, c.rows, rg.num_rows));
    }
  }
  rg.size = s.Offset() - rg.start;
  return Error();
}

namespace {

// Writes the annotation as a Thrift union: an outer struct with a single field, whose id names the
// kind. Each BeginStruct needs its EndStruct, which also restores the field id that the next delta
// is taken from. The caller filters out kNone and kOther, which would leave the union empty.
void WriteLogicalType(ThriftWriter& w, const LogicalType& l) {
  using K = LogicalType::Kind;
  w.BeginStruct(10);
  switch (l.kind) {
    case K::kString:
      w.BeginStruct(1);
      w.EndStruct();
      break;
    case K::kMap:
      w.BeginStruct(2);
      w.EndStruct();
      break;
    case K::kList:
      w.BeginStruct(3);
      w.EndStruct();
      break;
    case K::kTimestamp:
      w.BeginStruct(8);
      w.Bool(1, l.adjusted_to_utc);
      w.BeginStruct(2);
      // The unit is itself a union of empty structs, and the enum value serves as the field id:
      // microseconds are field 2.
      w.BeginStruct(static_cast<int16_t>(l.unit));
      w.EndStruct();
      w.EndStruct();
      w.EndStruct();
      break;
    case K::kInt:
      w.BeginStruct(10);
      w.Byte(1, static_cast<int8_t>(l.bit_width));
      w.Bool(2, l.is_signed);
      w.EndStruct();
      break;
    case K::kNone:
    case K::kOther:
      break;
  }
  w.EndStruct();
}

// Counts `n` itself too. The list header is written before the elements, so this must match the
// number of structs WriteSchemaElements produces.
size_t CountNodes(const Node& n) {
  size_t c = 1;
  for (const Node& k : n.children) c += CountNodes(k);
  return c;
}

// Flattens the tree in pre-order; the child count in field 5 is what lets a reader rebuild it.
// Field ids rise within each element, which keeps the writer's short delta form in use.
void WriteSchemaElements(ThriftWriter& w, const Node& n, bool root, Repetition root_rep) {
  w.BeginStructValue();
  if (!n.is_group) w.I32(1, static_cast<int32_t>(n.type));
  w.I32(3, static_cast<int32_t>(root ? root_rep : n.repetition));
  w.Binary(4, n.name);
  if (n.is_group) w.I32(5, static_cast<int32_t>(n.children.size()));
  const ConvertedType ct = n.logical.Converted();
  if (ct != ConvertedType::kNone) w.I32(6, static_cast<int32_t>(ct));
  if (n.field_id >= 0) w.I32(9, n.field_id);
  if (n.logical.kind != LogicalType::Kind::kNone && n.logical.kind != LogicalType::Kind::kOther) {
    WriteLogicalType(w, n.logical);
  }
  w.EndStruct();
  // Comes after EndStruct because children are further elements of the same list, not nested
  // structs.
  for (const Node& c : n.children) WriteSchemaElements(w, c, false, root_rep);
}

}  // namespace

// Ends an open row group, then writes the footer from the collected metadata. A recorded failure
// returns before the footer is built, so `out` is then left without one. A second call fails.
Error FileWriter::Close() {
  State& s = *state_;
  if (s.in_row_group) {
    Error err = CloseRowGroup();
    // Kept as the file's failure, returned just below.
    if (!s.failed && err) (void)s.Fail(err);
  }
  if (s.failed) return s.failed;
  if (s.closed) return s.Fail(pkgerrors::New("the file is closed"));
  s.closed = true;
  std::string& footer = s.buf->footer;
  footer.clear();
  ThriftWriter w(footer);
  w.I32(1, 1);
  const Node& root = s.schema.Root();
  w.BeginList(2, ThriftWriter::kStruct, CountNodes(root));
  WriteSchemaElements(w, root, true, s.props.root_repetition);
  int64_t rows = 0;
  for (const RowGroupMeta& rg : s.row_groups) rows += rg.num_rows;
  w.I64(3, rows);
  w.BeginList(4, ThriftWriter::kStruct, s.row_groups.size());
  for (size_t g = 0; g < s.row_groups.size(); ++g) {
    const RowGroupMeta& rg = s.row_groups[g];
    w.BeginStructValue();
    w.BeginList(1, ThriftWriter::kStruct, rg.chunks.size());
    for (const ChunkMeta& c : rg.chunks) {
      w.BeginStructValue();
      w.I64(2, c.start);
      w.BeginStruct(3);
      w.I32(1, static_cast<int32_t>(c.desc->type));
      // The announced count of 2 must match the two values that follow: the encoding of the values
      // and that of the levels.
      w.BeginList(2, ThriftWriter::kI32, 2);
      w.I32Value(c.dictionary ? kEncodingPlainDictionary : kEncodingPlain);
      w.I32Value(kEncodingRle);
      w.BeginList(3, ThriftWriter::kBinary, c.desc->path.size());
      for (const std::string& p : c.desc->path) w.BinaryValue(p);
      w.I32(4, kCodecUncompressed);
      w.I64(5, c.num_values);
      w.I64(6, c.size);
      w.I64(7, c.size);
      w.I64(9, c.data_page_offset);
      if (c.dictionary_page_offset >= 0) w.I64(11, c.dictionary_page_offset);
      w.EndStruct();
      w.EndStruct();
    }
    w.I64(2, rg.size);
    w.I64(3, rg.num_rows);
    w.I64(5, rg.start);
    w.I64(6, rg.size);
    w.I16(7, static_cast<int16_t>(g));
    w.EndStruct();
  }
  w.Binary(6, s.props.created_by);
  w.Stop();
  // The length and the magic come last because readers start from the end: the final 8 bytes tell
  // them where the footer begins.
  s.out.append(footer);
  char len[4];
  PutLe32(len, static_cast<uint32_t>(footer.size()));
  s.out.append(len, 4);
  s.out.append(kMagic);
  return Error();
}

}  // namespace quorb::libs::parquet
