// ClickHouse Native columns and the raw block encoder.
//
// Each column is one growing buffer that already holds its Native form, so
// a block is written by concatenating the columns behind a small header.
// `Reset` empties a column and keeps its capacity: a reused column set
// encodes batch after batch without allocating once it has grown.
//
// The encodings are those of the Native format at protocol revision 54451
// (format notes: docs/formats/clickhouse-native.md):
//   Int32/Int64/Float64/DateTime64: little-endian fixed width per row;
//   Bool: one byte, 1 or 0; String: LEB128 byte length, then the bytes;
//   Array(T): one 8-byte little-endian running end offset per row, then the
//   column T of all elements; Map(K, V): offsets as for arrays, then the
//   key column, then the value column.
//
// Thread safety: a column is used by one thread at a time.
#ifndef QUORB_QUERYDATA_NATIVE_PROTO_H_
#define QUORB_QUERYDATA_NATIVE_PROTO_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"

namespace quorb::querydata::native {

static_assert(std::endian::native == std::endian::little, "Native columns are written in host order");

// Appends `v` as an unsigned LEB128 varint.
inline void AppendUvarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

// A column of a block.
class Column {
 public:
  virtual ~Column() = default;
  // The type name as written into the block, e.g. "Array(String)".
  virtual std::string_view Type() const = 0;
  // Number of rows appended since the last Reset.
  virtual size_t Rows() const = 0;
  // Appends the column's data for all rows.
  virtual void EncodeColumn(std::string& out) const = 0;
  // The number of bytes EncodeColumn appends.
  virtual size_t EncodedSize() const = 0;
  // Drops all rows and keeps the buffers' capacity.
  virtual void Reset() = 0;
};

// Fixed-width little-endian values.
template <class T>
class ColFixed : public Column {
 public:
  explicit ColFixed(std::string type) : type_(std::move(type)) {}
  void Append(T v) { values_.push_back(v); }
  std::string_view Type() const override { return type_; }
  size_t Rows() const override { return values_.size(); }
  void EncodeColumn(std::string& out) const override {
    out.append(reinterpret_cast<const char*>(values_.data()), values_.size() * sizeof(T));
  }
  size_t EncodedSize() const override { return values_.size() * sizeof(T); }
  void Reset() override { values_.clear(); }
  const std::vector<T>& Values() const { return values_; }

 private:
  std::string type_;
  std::vector<T> values_;
};

class ColInt32 : public ColFixed<int32_t> {
 public:
  ColInt32() : ColFixed("Int32") {}
};
class ColInt64 : public ColFixed<int64_t> {
 public:
  ColInt64() : ColFixed("Int64") {}
};
class ColFloat64 : public ColFixed<double> {
 public:
  ColFloat64() : ColFixed("Float64") {}
};
class ColBool : public ColFixed<uint8_t> {
 public:
  ColBool() : ColFixed("Bool") {}
  void Append(bool v) { ColFixed::Append(v ? 1 : 0); }
};
// Ticks since the Unix epoch at 10^-precision seconds (milliseconds for
// precision 3), without time zone.
class ColDateTime64 : public ColFixed<int64_t> {
 public:
  explicit ColDateTime64(int precision) : ColFixed("DateTime64(" + std::to_string(precision) + ")") {}
};

// Texts, held in their encoded form.
class ColStr : public Column {
 public:
  void Append(std::string_view s) {
    AppendUvarint(data_, s.size());
    data_.append(s);
    ++rows_;
  }
  std::string_view Type() const override { return "String"; }
  size_t Rows() const override { return rows_; }
  void EncodeColumn(std::string& out) const override { out.append(data_); }
  size_t EncodedSize() const override { return data_.size(); }
  void Reset() override {
    data_.clear();
    rows_ = 0;
  }

 private:
  std::string data_;
  size_t rows_ = 0;
};

// Array(T): append the row's elements to `Data()`, then call `EndRow`.
template <class T>
class ColArr : public Column {
 public:
  ColArr() : type_("Array(" + std::string(data_.Type()) + ")") {}
  T& Data() { return data_; }
  const T& Data() const { return data_; }
  void EndRow() { offsets_.push_back(data_.Rows()); }
  std::string_view Type() const override { return type_; }
  size_t Rows() const override { return offsets_.size(); }
  void EncodeColumn(std::string& out) const override {
    out.append(reinterpret_cast<const char*>(offsets_.data()), offsets_.size() * sizeof(uint64_t));
    data_.EncodeColumn(out);
  }
  size_t EncodedSize() const override { return offsets_.size() * sizeof(uint64_t) + data_.EncodedSize(); }
  void Reset() override {
    offsets_.clear();
    data_.Reset();
  }

 private:
  T data_;
  std::string type_;
  std::vector<uint64_t> offsets_;
};

// Map(K, V): append each entry's key to `Keys()` and value to `Values()`,
// then call `EndRow`.
template <class K, class V>
class ColMap : public Column {
 public:
  ColMap() : type_("Map(" + std::string(keys_.Type()) + ", " + std::string(values_.Type()) + ")") {}
  K& Keys() { return keys_; }
  V& Values() { return values_; }
  const K& Keys() const { return keys_; }
  const V& Values() const { return values_; }
  void EndRow() { offsets_.push_back(keys_.Rows()); }
  std::string_view Type() const override { return type_; }
  size_t Rows() const override { return offsets_.size(); }
  void EncodeColumn(std::string& out) const override {
    out.append(reinterpret_cast<const char*>(offsets_.data()), offsets_.size() * sizeof(uint64_t));
    keys_.EncodeColumn(out);
    values_.EncodeColumn(out);
  }
  size_t EncodedSize() const override {
    return offsets_.size() * sizeof(uint64_t) + keys_.EncodedSize() + values_.EncodedSize();
  }
  void Reset() override {
    offsets_.clear();
    keys_.Reset();
    values_.Reset();
  }

 private:
  K keys_;
  V values_;
  std::string type_;
  std::vector<uint64_t> offsets_;
};

// A named column of a block.
struct InputColumn {
  std::string_view Name;
  const Column* Data = nullptr;
};

// The protocol revision whose raw block layout `EncodeBlock` writes.
inline constexpr uint64_t kProtocolRevision = 54451;

// Appends one raw block to `out` (nothing of `out` is dropped): the column
// count and the row count as LEB128 varints, then per column its name and
// type name (each a LEB128 length and the bytes) and its data. There is no
// block-information header and no serialization-kind byte. The row count is
// the first column's; a column with another row count fails the encode with
// "column <name>: <n> rows, block has <m>" and leaves `out` as it was.
Error EncodeBlock(std::span<const InputColumn> columns, std::string& out);

}  // namespace quorb::querydata::native

#endif  // QUORB_QUERYDATA_NATIVE_PROTO_H_
