// Internal: a Thrift compact-protocol writer for Parquet page headers and
// file footers. Field ids, types and nesting are the caller's; the writer
// only does the wire encoding (field-id deltas, zigzag varints, list and
// struct headers, stop bytes).
#ifndef QUORB_LIBS_PARQUET_THRIFT_H_
#define QUORB_LIBS_PARQUET_THRIFT_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorb::libs::parquet::internal {

class ThriftWriter {
 public:
  // Compact-protocol type codes (wire values).
  enum : uint8_t { kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kBinary = 8, kList = 9, kStruct = 12 };

  explicit ThriftWriter(std::string& out) : out_(out) {}

  void I16(int16_t id, int16_t v) {
    Field(id, kI16);
    Varint(ZigZag(v));
  }
  void I32(int16_t id, int32_t v) {
    Field(id, kI32);
    Varint(ZigZag(v));
  }
  void I64(int16_t id, int64_t v) {
    Field(id, kI64);
    Varint(ZigZag(v));
  }
  void Byte(int16_t id, int8_t v) {
    Field(id, kByte);
    out_ += static_cast<char>(v);
  }
  void Bool(int16_t id, bool v) { Field(id, v ? kTrue : kFalse); }
  void Binary(int16_t id, std::string_view s) {
    Field(id, kBinary);
    BinaryValue(s);
  }
  // A struct field: call EndStruct after its fields.
  void BeginStruct(int16_t id) {
    Field(id, kStruct);
    BeginStructValue();
  }
  void EndStruct() {
    out_ += '\0';
    last_ = ids_[--depth_];
  }
  // A list field of `size` elements of type `elem`; then write each
  // element with the *Value functions (struct elements with
  // BeginStructValue/EndStruct).
  void BeginList(int16_t id, uint8_t elem, size_t size) {
    Field(id, kList);
    if (size < 15) {
      out_ += static_cast<char>((size << 4) | elem);
    } else {
      out_ += static_cast<char>(0xF0 | elem);
      Varint(size);
    }
  }
  void I32Value(int32_t v) { Varint(ZigZag(v)); }
  void BinaryValue(std::string_view s) {
    Varint(s.size());
    out_.append(s);
  }
  void BeginStructValue() {
    ids_[depth_++] = last_;
    last_ = 0;
  }
  // Ends the outermost message (a top-level struct).
  void Stop() { out_ += '\0'; }

 private:
  static uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void Field(int16_t id, uint8_t type) {
    const int delta = id - last_;
    if (delta > 0 && delta <= 15) {
      out_ += static_cast<char>((delta << 4) | type);
    } else {
      out_ += static_cast<char>(type);
      Varint(ZigZag(id));
    }
    last_ = id;
  }

  std::string& out_;
  int16_t last_ = 0;
  // Field ids of the enclosing structs; page headers and footers nest a few
  // levels deep (the writer's own messages, never input).
  // Deep enough for the reader's tests, which nest structs 40 deep.
  std::array<int16_t, 64> ids_{};
  size_t depth_ = 0;
};

}  // namespace quorb::libs::parquet::internal

#endif  // QUORB_LIBS_PARQUET_THRIFT_H_
