/*
 * Opens a Parquet file held in memory and decodes one column chunk at a time into typed vectors.
 * FileReader::Open parses the footer with a compact Thrift reader, rebuilds the schema tree and
 * checks every chunk's byte range, so ReadColumn can slice the file without checking offsets
 * again. ReadColumn then walks the chunk page by page: header, optional decompression, levels,
 * then values in the page's encoding. Memory for entries, decompressed pages and byte-array
 * dictionaries is charged to a ReadBudget that several reads can share. Byte-array values are
 * views, so the bytes behind them must outlive the result.
 */
#include "libs/parquet/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "libs/compress/decode.h"
#include "libs/parquet/rle.h"

namespace quorb::libs::parquet {

namespace {

constexpr std::string_view kFileMagic = "PAR1";
// Nesting of metadata structs and lists, skipped ones included. The format's
// own messages nest about six deep.
constexpr int kMaxThriftDepth = 32;
// Schema tree depth (as Schema::Make allows).
constexpr int kMaxSchemaDepth = 100;

// Wire values.
enum : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  // Accepted for levels only: a data page whose values carry this encoding ends in ReadColumn's
  // unsupported-encoding error.
  kRle = 3,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kRleDictionary = 8,
  kByteStreamSplit = 9
};
// ReadColumn accepts kDataPage and kDictionaryPage; the other two are refused by name.
enum : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };
enum : int32_t { kUncompressed = 0, kSnappy = 1, kGzip = 2 };

// The array index is the wire value, so entries must keep their positions, unsupported encodings
// included. The result is used in error messages, and a value outside the table is printed as its
// number.
std::string EncodingName(int32_t e) {
  static constexpr std::string_view kNames[] = {"PLAIN",       "GROUP_VAR_INT",          "PLAIN_DICTIONARY",
                                                "RLE",         "BIT_PACKED",             "DELTA_BINARY_PACKED",
                                                "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY", "RLE_DICTIONARY",
                                                "BYTE_STREAM_SPLIT"};
  if (e >= 0 && e < 10) return std::string(kNames[e]);
  return fmt::format("encoding {}", e);
}

std::string CodecName(int32_t c) {
  static constexpr std::string_view kNames[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD",
                                                "LZ4_RAW"};
  if (c >= 0 && c < 8) return std::string(kNames[c]);
  return fmt::format("codec {}", c);
}

std::string PageTypeName(int32_t t) {
  static constexpr std::string_view kNames[] = {"DATA_PAGE", "INDEX_PAGE", "DICTIONARY_PAGE", "DATA_PAGE_V2"};
  if (t >= 0 && t < 4) return std::string(kNames[t]);
  return fmt::format("page type {}", t);
}

// Thrift compact-protocol reader over a byte range. Every read is bounds
// checked; the first failure sticks and later reads return zeros.
class ThriftReader {
 public:
  // Type codes as they stand in a header's low four bits. A boolean field has no value byte: kTrue
  // or kFalse in the header is the value itself.
  enum : uint8_t { kStop = 0, kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kDouble = 7,
                   kBinary = 8, kList = 9, kSet = 10, kMap = 11, kStruct = 12 };

  explicit ThriftReader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()), begin_(in.data()) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Keeps the first message, since later failures usually follow from it. Moving p_ to the end
  // makes left() zero, so each later Byte() fails at once and loops over fields or elements stop.
  // The text must not be empty, because failed() tests the message. After a failure consumed()
  // reports the whole range and means nothing.
  void Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    p_ = end_;
  }

  // Reads a field header; false at the struct's stop byte (or on failure).
  bool Field(int16_t& last, int16_t& id, uint8_t& type) {
    const uint8_t b = Byte();
    if (failed() || b == kStop) return false;
    // The low four bits hold the type and the high four the distance from the previous field id.
    // With last = 1, byte 0x25 gives type 5 (kI32) and id 3.
    type = b & 0x0F;
    const int delta = b >> 4;
    if (delta != 0) {
      id = static_cast<int16_t>(last + delta);
    } else {
      // A zero distance means that the id did not fit in four bits and follows as a zigzag varint.
      id = static_cast<int16_t>(ZigZag(Varint()));
    }
    // The next header counts from this id, so each struct needs its own `last`, starting at 0.
    last = id;
    return !failed();
  }

  int64_t Int(uint8_t type) {
    if (type != kI16 && type != kI32 && type != kI64 && type != kByte) {
      Fail(fmt::format("expected an integer, found type {}", type));
      return 0;
    }
    // A byte is stored raw, without zigzag; the cast through int8_t keeps its sign, so 0xFF reads
    // as -1.
    if (type == kByte) return static_cast<int8_t>(Byte());
    return ZigZag(Varint());
  }
  int32_t I32(uint8_t type) {
    const int64_t v = Int(type);
    // Reads at 64 bits first, so that an oversized value is reported and not cut to its low 32
    // bits.
    if (v < INT32_MIN || v > INT32_MAX) {
      Fail("integer out of range");
      return 0;
    }
    return static_cast<int32_t>(v);
  }
  std::string_view Binary(uint8_t type) {
    if (type != kBinary) {
      Fail(fmt::format("expected binary, found type {}", type));
      return {};
    }
    const uint64_t n = Varint();
    // Compared with the remaining length before p_ moves, so a huge length cannot push the pointer
    // past the end.
    if (n > left()) {
      Fail(fmt::format("binary of {} bytes exceeds the {} bytes left", n, left()));
      return {};
    }
    // The view points into the input; a caller that keeps the text beyond the input must copy it,
    // as the schema reader does for names.
    std::string_view s(p_, n);
    p_ += n;
    return s;
  }
  // A list header; the size is checked against the bytes left (each element
  // takes at least one byte, booleans included in their list form).
  bool List(uint8_t type, uint8_t& elem, uint64_t& size) {
    if (type != kList && type != kSet) {
      Fail(fmt::format("expected a list, found type {}", type));
      return false;
    }
    const uint8_t b = Byte();
    elem = b & 0x0F;
    size = b >> 4;
    // Sizes up to 14 fit in the header's high four bits, and 15 announces a varint. So 0x35 is
    // three elements of type 5, while 0xF5 is followed by the real size.
    if (size == 15) size = Varint();
    if (failed()) return false;
    // Bounds the element loops in Skip and ReadStructList by the input's length, so a few bytes
    // cannot demand billions of iterations.
    if (size > left()) {
      Fail(fmt::format("list of {} elements exceeds the {} bytes left", size, left()));
      return false;
    }
    return true;
  }
  // Counts one level down. On failure the caller returns without Leave(); the count then stays too
  // high, which does no harm because the reader has already failed and reads nothing more.
  bool Enter() {
    if (++depth_ > kMaxThriftDepth) {
      Fail(fmt::format("metadata nested deeper than {} levels", kMaxThriftDepth));
      return false;
    }
    return true;
  }
  void Leave() { --depth_; }

  // Moves past one field's value without keeping it. The type must come from the header just read,
  // since nothing else tells how many bytes the value takes. Containers recurse through
  // SkipElement and SkipStruct, and Enter() limits how deep that can go.
  void Skip(uint8_t type) {
    switch (type) {
      // A boolean field's value was in its header, so there is nothing left to consume.
      case kTrue:
      case kFalse:
        return;
      case kByte:
        Byte();
        return;
      case kI16:
      case kI32:
      case kI64:
        Varint();
        return;
      case kDouble:
        Take(8);
        return;
      case kBinary:
        Binary(type);
        return;
      case kList:
      case kSet: {
        uint8_t elem;
        uint64_t n;
        if (!List(type, elem, n) || !Enter()) return;
        for (uint64_t i = 0; i < n && !failed(); ++i) SkipElement(elem);
        Leave();
        return;
      }
      case kMap: {
        const uint64_t n = Varint();
        // An empty map is the single size byte; the byte with the key and value types is present
        // only when there are entries.
        if (n == 0) return;
        const uint8_t kv = Byte();
        if (n > left()) {
          Fail(fmt::format("map of {} entries exceeds the {} bytes left", n, left()));
          return;
        }
        if (!Enter()) return;
        for (uint64_t i = 0; i < n && !failed(); ++i) {
          // The key type is in the high four bits and the value type in the low four.
          SkipElement(kv >> 4);
          SkipElement(kv & 0x0F);
        }
        Leave();
        return;
      }
      case kStruct:
        SkipStruct();
        return;
      default:
        Fail(fmt::format("unknown field type {}", type));
    }
  }
  void SkipStruct() {
    if (!Enter()) return;
    int16_t last = 0, id;
    uint8_t t;
    while (Field(last, id, t)) Skip(t);
    Leave();
  }

 private:
  // List elements of type "true" are one byte each.
  void SkipElement(uint8_t type) {
    // Inside a list or map a boolean has no header of its own to carry the value, so it takes a
    // byte here, whereas Skip() consumes none for the same type.
    if (type == kTrue || type == kFalse) {
      Byte();
    } else {
      Skip(type);
    }
  }
  // The single place where one byte is read. It returns 0 at the end of the input, which is also a
  // stop byte and a finished varint, so callers must look at failed() to tell them apart.
  uint8_t Byte() {
    if (p_ >= end_) {
      Fail("metadata ends early");
      return 0;
    }
    return static_cast<uint8_t>(*p_++);
  }
  void Take(size_t n) {
    if (n > left()) {
      Fail("metadata ends early");
      return;
    }
    p_ += n;
  }
  // Little-endian groups of seven bits; the high bit says that another byte follows. The bytes
  // 0xAC 0x02 give 44 + (2 << 7) = 300.
  uint64_t Varint() {
    uint64_t v = 0;
    // Allows ten bytes, enough for 64 bits; a tenth byte that still asks for more is an error.
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = Byte();
      if (failed()) return 0;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    Fail("varint too long");
    return 0;
  }
  // Undoes zigzag, which stores small negative numbers as small codes: 0, 1, 2, 3 become 0, -1, 1,
  // -2. For 3, the shift gives 1, and XOR with -1 flips it to -2.
  static int64_t ZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

  const char* p_;
  const char* end_;
  const char* begin_;
  int depth_ = 0;
  std::string error_;
};

// Runs `on_field(id, type)` for each field of a struct; the callback reads
// or skips the field.
template <class F>
void ReadStruct(ThriftReader& t, F&& on_field) {
  if (!t.Enter()) return;
  // Kept in this call's frame, so a nested ReadStruct inside the callback cannot disturb the outer
  // struct's running field id.
  int16_t last = 0, id;
  uint8_t type;
  while (t.Field(last, id, type)) on_field(id, type);
  t.Leave();
}

// Runs `on_elem()` for each struct element of a list field.
template <class F>
void ReadStructList(ThriftReader& t, uint8_t type, F&& on_elem) {
  uint8_t elem;
  uint64_t n;
  if (!t.List(type, elem, n)) return;
  // The callbacks parse each element as a struct, so another element type would be misread; it is
  // refused even when the list is empty.
  if (elem != ThriftReader::kStruct) {
    t.Fail(fmt::format("expected a list of structs, found elements of type {}", elem));
    return;
  }
  if (!t.Enter()) return;
  for (uint64_t i = 0; i < n && !t.failed(); ++i) on_elem();
  t.Leave();
}

struct SchemaElement {
  // Tells an absent type from type 0, which is a valid physical type. BuildSchema demands it for
  // leaves.
  bool has_type = false;
  int32_t type = 0;
  int32_t repetition = 0;
  std::string name;
  int32_t num_children = 0;
  // -1 means absent, because 0 is a real value (kConvertedUtf8).
  int32_t converted = -1;
  // The logical type: the id of the union's member (0: none), and for
  // timestamps and times their UTC flag and unit (0: none).
  int16_t logical = 0;
  bool utc = false;
  int16_t unit = 0;
};

// The format's LogicalType union members and ConvertedType values that the
// schema reader tells apart.
enum : int16_t { kLogicalDecimal = 5, kLogicalDate = 6, kLogicalTime = 7, kLogicalTimestamp = 8 };
enum : int32_t { kConvertedUtf8 = 0, kConvertedDecimal = 5, kConvertedDate = 6, kConvertedTimeMillis = 7,
                 kConvertedTimeMicros = 8, kConvertedTimestampMillis = 9, kConvertedTimestampMicros = 10 };

// A LogicalType union: the member's id; a TIME or TIMESTAMP member's flag
// and unit.
void ReadLogicalType(ThriftReader& t, SchemaElement& e) {
  ReadStruct(t, [&](int16_t id, uint8_t type) {
    // Each member of the union is itself a struct, and the member's field id is the whole choice.
    // For most members the content is skipped.
    if (type != ThriftReader::kStruct) return t.Skip(type);
    e.logical = id;
    if (id != kLogicalTime && id != kLogicalTimestamp) return t.SkipStruct();
    ReadStruct(t, [&](int16_t fid, uint8_t ftype) {
      // The field's type is its value here, so there is nothing to read after the header.
      if (fid == 1 && (ftype == ThriftReader::kTrue || ftype == ThriftReader::kFalse)) {
        e.utc = ftype == ThriftReader::kTrue;
      } else if (fid == 2 && ftype == ThriftReader::kStruct) {
        ReadStruct(t, [&](int16_t uid, uint8_t utype) {
          // The unit is a union too: the id of the member present is the unit, and the struct
          // behind it is then skipped.
          if (utype == ThriftReader::kStruct) e.unit = uid;
          t.Skip(utype);
        });
      } else {
        t.Skip(ftype);
      }
    });
  });
}

// The annotation that a node's logical type (or, without one, its converted
// type) gives: texts, timestamps with their unit, and the annotations that
// change what a number means; others are not kept.
LogicalType Annotation(const SchemaElement& e) {
  switch (e.logical) {
    case kLogicalTimestamp:
      // Checked before the cast, so only values between the first and last TimeUnit reach it. A
      // missing unit stays 0 and takes the same test.
      if (e.unit < static_cast<int16_t>(TimeUnit::kMillis) || e.unit > static_cast<int16_t>(TimeUnit::kNanos)) {
        return LogicalType::Other("TIMESTAMP of an unknown unit");
      }
      return LogicalType::Timestamp(static_cast<TimeUnit>(e.unit), e.utc);
    case kLogicalDecimal: return LogicalType::Other("DECIMAL");
    case kLogicalDate: return LogicalType::Other("DATE");
    case kLogicalTime: return LogicalType::Other("TIME");
    default: break;
  }
  if (e.converted == kConvertedUtf8) return LogicalType::String();
  if (e.logical != 0) return LogicalType::None();  // the logical type, when there is one, decides
  switch (e.converted) {
    case kConvertedTimestampMillis:
    case kConvertedTimestampMicros: {
      // An older writer's instant, UTC by definition.
      LogicalType l = LogicalType::Timestamp(
          e.converted == kConvertedTimestampMillis ? TimeUnit::kMillis : TimeUnit::kMicros, true);
      // Records that the UTC flag was implied by the converted type and not stated in the file.
      l.from_converted_type = true;
      return l;
    }
    case kConvertedDecimal: return LogicalType::Other("DECIMAL");
    case kConvertedDate: return LogicalType::Other("DATE");
    case kConvertedTimeMillis:
    case kConvertedTimeMicros: return LogicalType::Other("TIME");
    default: return LogicalType::None();
  }
}

// The defaults of -1 let Open notice missing fields: a type of -1 matches no schema type, and a
// negative value count or size is refused. A missing codec reads as 0, uncompressed.
struct ColumnMeta {
  int32_t type = -1;
  int32_t codec = 0;
  int64_t num_values = -1;
  int64_t compressed_size = -1;
  int64_t data_page_offset = -1;
  int64_t dictionary_page_offset = -1;
  bool has_meta = false;
  bool has_file_path = false;
  bool encrypted = false;
};

// Fills the entry that the caller has already appended to its row group. The field ids listed are
// the ones Open and ReadColumn use; the rest are skipped.
void ReadColumnMetaData(ThriftReader& t, ColumnMeta& m) {
  m.has_meta = true;
  ReadStruct(t, [&](int16_t id, uint8_t type) {
    switch (id) {
      case 1: m.type = t.I32(type); break;
      case 4: m.codec = t.I32(type); break;
      case 5: m.num_values = t.Int(type); break;
      case 7: m.compressed_size = t.Int(type); break;
      case 9: m.data_page_offset = t.Int(type); break;
      case 11: m.dictionary_page_offset = t.Int(type); break;
      default: t.Skip(type);
    }
  });
}

struct FileMeta {
  std::vector<SchemaElement> schema;
  int64_t num_rows = -1;
  bool encrypted = false;
  struct Group {
    int64_t num_rows = -1;
    std::vector<ColumnMeta> columns;
  };
  std::vector<Group> groups;
};

void ReadFileMetaData(ThriftReader& t, FileMeta& f) {
  ReadStruct(t, [&](int16_t id, uint8_t type) {
    switch (id) {
      case 2:
        ReadStructList(t, type, [&] {
          // The reference stays good while the fields are read, because the vector grows again
          // only when the next element starts.
          SchemaElement& e = f.schema.emplace_back();
          ReadStruct(t, [&](int16_t fid, uint8_t ftype) {
            switch (fid) {
              case 1: e.has_type = true; e.type = t.I32(ftype); break;
              case 3: e.repetition = t.I32(ftype); break;
              case 4: e.name = std::string(t.Binary(ftype)); break;
              case 5: e.num_children = t.I32(ftype); break;
              case 6: e.converted = t.I32(ftype); break;
              case 10:
                if (ftype == ThriftReader::kStruct) {
                  ReadLogicalType(t, e);
                } else {
                  t.Skip(ftype);
                }
                break;
              default: t.Skip(ftype);
            }
          });
        });
        break;
      case 3: f.num_rows = t.Int(type); break;
      case 4:
        ReadStructList(t, type, [&] {
          FileMeta::Group& g = f.groups.emplace_back();
          ReadStruct(t, [&](int16_t gid, uint8_t gtype) {
            switch (gid) {
              case 1:
                ReadStructList(t, gtype, [&] {
                  ColumnMeta& c = g.columns.emplace_back();
                  ReadStruct(t, [&](int16_t cid, uint8_t ctype) {
                    switch (cid) {
                      // Presence alone matters: Open refuses a chunk whose data is in another
                      // file, so the path is not kept.
                      case 1: c.has_file_path = true; t.Skip(ctype); break;
                      case 3: ReadColumnMetaData(t, c); break;
                      case 8:
                      // Either field marks the chunk as encrypted, and Open then refuses it.
                      case 9: c.encrypted = true; t.Skip(ctype); break;
                      default: t.Skip(ctype);
                    }
                  });
                });
                break;
              case 3: g.num_rows = t.Int(gtype); break;
              default: t.Skip(gtype);
            }
          });
        });
        break;
      case 8:
      // Signs of encryption in a footer that is itself readable; Open reports them in place of
      // trying to read the data.
      case 9: f.encrypted = true; t.Skip(type); break;
      default: t.Skip(type);
    }
  });
}

// Data and dictionary pages share num_values and encoding, so those two fields must be read
// together with the page type and the matching has_ flag. ReadColumn checks both before it uses
// them.
struct PageHeader {
  int32_t type = -1;
  int32_t uncompressed = -1;
  int32_t compressed = -1;
  int64_t num_values = -1;
  int32_t encoding = -1;
  // Level encodings default to the one form ReadColumn accepts, so a header that omits them is
  // still readable.
  int32_t def_encoding = kRle;
  int32_t rep_encoding = kRle;
  bool has_data = false;
  bool has_dictionary = false;
};

void ReadPageHeader(ThriftReader& t, PageHeader& h) {
  ReadStruct(t, [&](int16_t id, uint8_t type) {
    switch (id) {
      case 1: h.type = t.I32(type); break;
      case 2: h.uncompressed = t.I32(type); break;
      case 3: h.compressed = t.I32(type); break;
      case 5:
        h.has_data = true;
        ReadStruct(t, [&](int16_t did, uint8_t dtype) {
          switch (did) {
            case 1: h.num_values = t.I32(dtype); break;
            case 2: h.encoding = t.I32(dtype); break;
            case 3: h.def_encoding = t.I32(dtype); break;
            case 4: h.rep_encoding = t.I32(dtype); break;
            default: t.Skip(dtype);
          }
        });
        break;
      case 7:
        h.has_dictionary = true;
        ReadStruct(t, [&](int16_t did, uint8_t dtype) {
          switch (did) {
            case 1: h.num_values = t.I32(dtype); break;
            case 2: h.encoding = t.I32(dtype); break;
            default: t.Skip(dtype);
          }
        });
        break;
      default: t.Skip(type);
    }
  });
}

// Builds the schema tree from the footer's pre-order element list without
// recursion.
Expected<Schema> BuildSchema(const std::vector<SchemaElement>& elems) {
  if (elems.empty()) return tl::unexpected(pkgerrors::New("parquet: footer has no schema"));
  if (elems[0].num_children <= 0) return tl::unexpected(pkgerrors::New("parquet: schema root has no children"));
  struct Open {
    Node node;
    int32_t left;
  };
  std::vector<Open> stack;
  Node root = Node::Group(elems[0].name.empty() ? "schema" : elems[0].name, Repetition::kRequired, {}, {});
  stack.push_back({std::move(root), elems[0].num_children});
  size_t i = 1;
  Node done;
  while (!stack.empty()) {
    if (stack.back().left == 0) {
      // Moved out before the pop, which destroys the entry. A group joins its parent only when
      // complete, so no later step has to reach into a finished child.
      Node n = std::move(stack.back().node);
      stack.pop_back();
      if (stack.empty()) {
        done = std::move(n);
        break;
      }
      stack.back().node.children.push_back(std::move(n));
      // The parent's count drops when the child group closes, not when it opens, so the parent
      // cannot be closed while a child is still on the stack.
      --stack.back().left;
      continue;
    }
    if (i >= elems.size()) return tl::unexpected(pkgerrors::New("parquet: schema ends inside a group"));
    const SchemaElement& e = elems[i++];
    if (e.repetition < 0 || e.repetition > 2) {
      return tl::unexpected(pkgerrors::Errorf("parquet: schema node {}: invalid repetition {}", e.name, e.repetition));
    }
    const auto rep = static_cast<Repetition>(e.repetition);
    if (e.num_children > 0) {
      // The stack includes the root, so a group is refused once 100 groups are already open.
      if (stack.size() >= kMaxSchemaDepth) {
        return tl::unexpected(pkgerrors::Errorf("parquet: schema nested deeper than {} levels", kMaxSchemaDepth));
      }
      // `i` already points past this element, so the difference is the number of elements that
      // could still be its descendants.
      if (static_cast<size_t>(e.num_children) > elems.size() - i) {
        return tl::unexpected(pkgerrors::Errorf("parquet: schema node {} claims {} children, more than the list holds",
                                                e.name, e.num_children));
      }
      stack.push_back({Node::Group(e.name, rep, {}, {}), e.num_children});
    } else {
      // An element without children is a leaf and must have a physical type from 0 to 7; this also
      // refuses an empty group. The range check must come before the cast to Type.
      if (!e.has_type || e.type < 0 || e.type > 7) {
        return tl::unexpected(pkgerrors::Errorf("parquet: schema node {}: no valid physical type", e.name));
      }
      stack.back().node.children.push_back(Node::Primitive(e.name, rep, static_cast<Type>(e.type), Annotation(e)));
      --stack.back().left;
    }
  }
  // The root closed before the list ended, so the remaining elements belong to no group.
  if (i != elems.size()) return tl::unexpected(pkgerrors::New("parquet: schema holds nodes outside its root"));
  auto schema = Schema::Make(std::move(done));
  if (!schema) return tl::unexpected(pkgerrors::Errorf("parquet: {}", schema.error().Text()));
  return schema;
}

// Copies with memcpy because the position may be unaligned. The caller must have checked that four
// bytes are there, and the host must be little-endian, as the bytes are taken as they lie.
uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Decodes `n` values of the RLE/bit-packed hybrid from `in` (bit width 0 to
// 32), each checked to be at most `max`.
template <class T>
Error DecodeHybrid(std::string_view in, int bit_width, uint64_t max, T* out, size_t n, std::string_view what) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint8_t* end = p + in.size();
  const size_t value_bytes = static_cast<size_t>((bit_width + 7) / 8);
  size_t done = 0;
  while (done < n) {
    uint64_t header = 0;
    int shift = 0;
    while (true) {
      // Permits six header bytes, 42 bits in all, so the products with the bit width below cannot
      // overflow 64 bits.
      if (p >= end || shift > 35) return pkgerrors::Errorf("{}: run header past the data", what);
      const uint8_t b = *p++;
      header |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (header & 1) {
      const uint64_t groups = header >> 1;
      if (groups == 0) return pkgerrors::Errorf("{}: empty bit-packed run", what);
      const uint64_t bytes = groups * static_cast<uint64_t>(bit_width);
      // A last run may be cut short after the values it needs.
      const uint64_t count = std::min<uint64_t>(groups * 8, n - done);
      const uint64_t need = (count * static_cast<uint64_t>(bit_width) + 7) / 8;
      if (need > static_cast<uint64_t>(end - p)) return pkgerrors::Errorf("{}: bit-packed run past the data", what);
      uint64_t bitpos = 0;
      for (uint64_t k = 0; k < count; ++k) {
        uint64_t v = 0;
        for (int b = 0; b < bit_width; ++b, ++bitpos) {
          // Values are packed from the lowest bit of each byte upwards and may cross byte
          // boundaries, so bits are gathered one at a time; bitpos runs on through the whole run.
          v |= static_cast<uint64_t>((p[bitpos >> 3] >> (bitpos & 7)) & 1) << b;
        }
        if (v > max) return pkgerrors::Errorf("{}: value {} above the maximum {}", what, v, max);
        out[done++] = static_cast<T>(v);
      }
      // Steps over the whole run, padding values included, or to the end of the data when the last
      // run was cut short.
      p += std::min<uint64_t>(bytes, static_cast<uint64_t>(end - p));
    } else {
      const uint64_t count = header >> 1;
      if (count == 0) return pkgerrors::Errorf("{}: empty run", what);
      if (value_bytes > static_cast<size_t>(end - p)) return pkgerrors::Errorf("{}: run value past the data", what);
      uint64_t v = 0;
      // The repeated value is stored little-endian in the fewest whole bytes: width 12 takes two
      // bytes, width 0 takes none and yields 0.
      for (size_t b = 0; b < value_bytes; ++b) v |= static_cast<uint64_t>(p[b]) << (8 * b);
      p += value_bytes;
      if (v > max) return pkgerrors::Errorf("{}: value {} above the maximum {}", what, v, max);
      // A run may be longer than what is still wanted; the surplus is dropped so that `out` is not
      // overrun.
      const uint64_t take = std::min<uint64_t>(count, n - done);
      std::fill(out + done, out + done + take, static_cast<T>(v));
      done += take;
    }
  }
  return Error();
}

// Reads an unsigned LEB128 varint at `p`.
bool Uleb(std::string_view in, size_t& p, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= in.size()) return false;
    const auto b = static_cast<uint8_t>(in[p++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Decodes `n` DELTA_BINARY_PACKED values of at most `max_width` bits into
// `out` (wrapping arithmetic, as the encoding defines it); `used` gets the
// bytes read.
Error DecodeDelta(std::string_view in, size_t n, int max_width, uint64_t* out, size_t& used) {
  size_t p = 0;
  uint64_t block = 0, miniblocks = 0, total = 0, first = 0;
  if (!Uleb(in, p, block) || !Uleb(in, p, miniblocks) || !Uleb(in, p, total) || !Uleb(in, p, first)) {
    return pkgerrors::New("delta header past the data");
  }
  // The zero tests must come before the divisions. Because a miniblock holds a multiple of 32
  // values, its bits end on a byte boundary at any width: 32 values of 3 bits are 12 bytes.
  if (block == 0 || block % 128 != 0 || miniblocks == 0 || block % miniblocks != 0 ||
      (block / miniblocks) % 32 != 0) {
    return pkgerrors::Errorf("delta blocks of {} values in {} miniblocks", block, miniblocks);
  }
  // The caller sized `out` for `n`, so a different count in the header is refused before anything
  // is written.
  if (total != n) return pkgerrors::Errorf("delta run of {} values where {} belong", total, n);
  const uint64_t per = block / miniblocks;
  // Zigzag on unsigned numbers: a negative result appears as its two's complement, and adding it
  // with wrap-around subtracts. The code 3 gives 2^64 - 2, which acts as -2.
  auto zigzag = [](uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); };
  if (n > 0) out[0] = zigzag(first);
  // The first value came from the header, so the blocks hold n - 1 deltas.
  size_t i = 1;
  while (i < n) {
    uint64_t min_delta = 0;
    if (!Uleb(in, p, min_delta)) return pkgerrors::New("delta block past the data");
    min_delta = zigzag(min_delta);
    if (miniblocks > in.size() - p) return pkgerrors::New("delta block past the data");
    // All the bit widths of a block stand together, one byte per miniblock, ahead of the packed
    // data.
    const size_t widths = p;
    p += miniblocks;
    // Stops at the last value, so widths of the miniblocks after it are neither checked nor
    // counted as data. `used` depends on this: for DELTA_LENGTH_BYTE_ARRAY the text starts right
    // there.
    for (uint64_t m = 0; m < miniblocks && i < n; ++m) {
      const int w = static_cast<uint8_t>(in[widths + m]);
      if (w > max_width) return pkgerrors::Errorf("delta bit width {}", w);
      const uint64_t bytes = per * static_cast<uint64_t>(w) / 8;
      if (bytes > in.size() - p) return pkgerrors::New("delta miniblock past the data");
      const auto* data = reinterpret_cast<const uint8_t*>(in.data() + p);
      uint64_t bit = 0;
      for (uint64_t k = 0; k < per && i < n; ++k, ++i) {
        uint64_t v = 0;
        for (int b = 0; b < w; ++b, ++bit) v |= static_cast<uint64_t>((data[bit >> 3] >> (bit & 7)) & 1) << b;
        out[i] = out[i - 1] + min_delta + v;
      }
      // Advances by the full miniblock even when the values ran out inside it, since the last one
      // used is padded to full size.
      p += bytes;
    }
  }
  used = p;
  return Error();
}

}  // namespace

ReadBudget::ReadBudget(size_t file_size) {
  // Capped before the multiplication, so that size * kBudgetFactor cannot overflow. Small files
  // get kMinBudget at least.
  const int64_t size = static_cast<int64_t>(std::min<size_t>(file_size, INT64_MAX / kBudgetFactor));
  left_.store(std::max(kMinBudget, size * kBudgetFactor), std::memory_order_relaxed);
}

// Takes `bytes` from the budget, or fails and leaves it unchanged. Callers charge before they
// allocate, so an oversized claim in a file is refused before memory is asked for.
Error ReadBudget::Charge(int64_t bytes, std::string_view what) {
  int64_t left = left_.load(std::memory_order_relaxed);
  while (true) {
    if (bytes < 0 || bytes > left) {
      return pkgerrors::Errorf("{}: {} bytes exceed the read's memory budget", what, bytes);
    }
    // On failure the exchange reloads `left`, and the loop tests the new amount again, so
    // concurrent charges together cannot go below zero. Relaxed order is enough because the
    // counter guards no other data.
    if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) return Error();
  }
}

// ReadColumn fills just the vector that fits the column's type, so the sum is that vector's size.
// Nulls take no slot, which makes this less than `entries` when there are any.
size_t ColumnChunk::ValueCount() const {
  return flags.size() + i32.size() + i64.size() + f32.size() + f64.size() + bytes.size();
}

// A non-empty name means that ReadColumn refuses the type; an empty one means it can be read.
std::string_view UnsupportedReaderType(Type type) {
  switch (type) {
    case Type::kInt96: return "Int96ColumnReader";
    case Type::kFixedLenByteArray: return "FixedLenByteArrayColumnReader";
    default: return {};
  }
}

// Reads metadata only; no page is decoded. The file is laid out as magic, column data, footer,
// footer length and magic again, so work starts from the end. All counts and offsets that
// ReadColumn later relies on are checked here, and the first violation ends the open with an
// error.
Expected<std::shared_ptr<const FileReader>> FileReader::Open(std::string_view file) {
  auto fail = [](std::string text) { return tl::unexpected(pkgerrors::New(std::move(text))); };
  // Two magics and the footer length take 12 bytes; the subtractions below rely on this minimum to
  // stay above zero.
  if (file.size() < 12) return fail(fmt::format("parquet: file of {} bytes is too short", file.size()));
  // Tested ahead of the ordinary magic, so that an encrypted file gets its own message and is not
  // called something other than Parquet.
  if (file.substr(file.size() - 4) == "PARE") return fail("parquet: encrypted files are not supported");
  if (file.substr(0, 4) != kFileMagic || file.substr(file.size() - 4) != kFileMagic) {
    return fail("parquet: not a Parquet file (magic bytes missing)");
  }
  const uint32_t footer_len = Le32(file.data() + file.size() - 8);
  if (footer_len > file.size() - 12) {
    return fail(fmt::format("parquet: footer of {} bytes exceeds the file", footer_len));
  }
  // Column data must end here. In a file of 1000 bytes with a footer of 200, the footer starts at
  // 792 and no chunk may reach past that.
  const size_t footer_start = file.size() - 8 - footer_len;
  ThriftReader t(file.substr(footer_start, footer_len));
  FileMeta meta;
  ReadFileMetaData(t, meta);
  // After a failure `meta` may be half filled, so nothing in it is used before this test.
  if (t.failed()) return fail("parquet: footer: " + t.error());
  if (meta.encrypted) return fail("parquet: encrypted files are not supported");
  auto schema = BuildSchema(meta.schema);
  if (!schema) return tl::unexpected(schema.error());
  if (meta.num_rows < 0) return fail("parquet: footer without a valid row count");
  const auto& columns = schema->Columns();
  std::vector<RowGroup> groups;
  groups.reserve(meta.groups.size());
  int64_t total = 0;
  for (size_t g = 0; g < meta.groups.size(); ++g) {
    const FileMeta::Group& mg = meta.groups[g];
    if (mg.num_rows < 0) return fail(fmt::format("parquet: row group {}: invalid row count {}", g, mg.num_rows));
    // Tested before the addition, because signed overflow is undefined.
    if (mg.num_rows > INT64_MAX - total) return fail("parquet: row counts overflow");
    total += mg.num_rows;
    // Chunks are matched to schema columns by position, so the counts must agree before the loop
    // indexes both.
    if (mg.columns.size() != columns.size()) {
      return fail(fmt::format("parquet: row group {} has {} column chunks, the schema {} columns", g,
                              mg.columns.size(), columns.size()));
    }
    RowGroup rg;
    rg.num_rows = mg.num_rows;
    for (size_t c = 0; c < columns.size(); ++c) {
      const ColumnMeta& m = mg.columns[c];
      const std::string& name = columns[c].dotted;
      auto bad = [&](std::string why) { return fail(fmt::format("parquet: column {}: {}", name, why)); };
      // Reported before the metadata test, since an encrypted chunk may have no readable metadata
      // and would otherwise get the less helpful message.
      if (m.encrypted) return bad("encrypted columns are not supported");
      if (m.has_file_path) return bad("column data in another file is not supported");
      if (!m.has_meta) return bad("chunk without metadata");
      if (m.type != static_cast<int32_t>(columns[c].type)) {
        return bad(fmt::format("chunk type {} differs from the schema's", m.type));
      }
      if (m.num_values < 0) return bad(fmt::format("invalid value count {}", m.num_values));
      int64_t start = m.data_page_offset;
      // A dictionary comes before the data pages, so the chunk starts at whichever offset is
      // lower. An absent offset is -1 and is ignored, as is 0.
      if (m.dictionary_page_offset > 0 && m.dictionary_page_offset < start) start = m.dictionary_page_offset;
      const auto limit = static_cast<int64_t>(footer_start);
      // The order matters: `start` is known to lie between 4 (past the leading magic) and the
      // limit before limit - start is computed, so that difference is never negative. Comparing
      // the size with it also avoids the overflow that start + size could cause.
      if (start < 4 || start > limit || m.compressed_size < 0 || m.compressed_size > limit - start) {
        return bad(fmt::format("chunk at {} of {} bytes lies outside the file's data", start, m.compressed_size));
      }
      rg.chunks.push_back(Chunk{m.type, m.codec, m.num_values, start, m.compressed_size});
    }
    groups.push_back(std::move(rg));
  }
  // The footer's own row total must match the sum over its row groups, so callers can trust either
  // figure.
  if (total != meta.num_rows) {
    return fail(fmt::format("parquet: footer states {} rows, its row groups hold {}", meta.num_rows, total));
  }
  // `columns` refers into the schema being moved, so it must not be used after this point.
  return std::make_shared<const FileReader>(file, std::move(*schema), meta.num_rows, std::move(groups));
}

// Decodes one chunk. `group` and `column` must be valid indexes; they are not checked here. The
// result points to the reader's schema, and its byte-array values are views of the file or of the
// buffers in `pages`, so the reader, the file's bytes and those buffers must live as long as the
// values are used.
Expected<ColumnChunk> FileReader::ReadColumn(size_t group, size_t column, ReadBudget& budget) const {
  const ColumnDescriptor& desc = schema_.Columns()[column];
  const Chunk& chunk = row_groups_[group].chunks[column];
  const int64_t rows = row_groups_[group].num_rows;
  auto fail = [&](std::string why) {
    return tl::unexpected(pkgerrors::Errorf("parquet: column {}: {}", desc.dotted, why));
  };
  // Must come before the value size is chosen below, which covers only the types that get past
  // this test.
  if (auto unsupported = UnsupportedReaderType(desc.type); !unsupported.empty()) {
    return tl::unexpected(pkgerrors::Errorf("unimplemented: {}", unsupported));
  }
  if (chunk.codec != kUncompressed && chunk.codec != kSnappy && chunk.codec != kGzip) {
    return fail("unsupported codec " + CodecName(chunk.codec));
  }
  ColumnChunk out;
  out.column = &desc;
  const int64_t n = chunk.num_values;
  // Without repetition each entry is one row.
  if (desc.max_rep == 0 && n != rows) {
    return fail(fmt::format("chunk holds {} entries for {} rows", n, rows));
  }
  // Entries are charged before any buffer is made: the levels, and the
  // largest value form (a view for byte arrays).
  const int64_t levels = (desc.max_def > 0 ? 2 : 0) + (desc.max_rep > 0 ? 2 : 0);
  const int64_t value_size = desc.type == Type::kByteArray ? int64_t{sizeof(std::string_view)}
                             : desc.type == Type::kBoolean ? 1
                             : desc.type == Type::kInt32 || desc.type == Type::kFloat ? 4
                                                                                      : 8;
  // Each entry costs at most 4 bytes of levels and a 16-byte view, 20 in all, so a limit of 1/32
  // of the range keeps the product below from overflowing. An optional INT32 column of 1000
  // entries is charged 1000 * (2 + 4) = 6000 bytes.
  if (n > INT64_MAX / 32) return fail(fmt::format("value count {} too large", n));
  if (Error err = budget.Charge(n * (levels + value_size), fmt::format("parquet: column {}", desc.dotted))) {
    return tl::unexpected(err);
  }
  // Sized once for the entire chunk; pages write their levels at offset `done`. A column without
  // definition levels leaves this empty.
  if (desc.max_def > 0) out.def.resize(static_cast<size_t>(n));
  if (desc.max_rep > 0) out.rep.resize(static_cast<size_t>(n));

  std::string_view data = file_.substr(static_cast<size_t>(chunk.start), static_cast<size_t>(chunk.size));
  size_t pos = 0;
  int64_t done = 0;  // level entries read
  // The dictionary, as views (byte arrays) or as raw PLAIN values.
  std::vector<std::string_view> dict_bytes;
  std::string_view dict_plain;
  // -1 means that no dictionary page was seen, while 0 is a dictionary page with no values; the
  // two lead to different errors.
  int64_t dict_size = -1;
  

  while (pos < data.size()) {
    // The header's length is not stored anywhere, so the reader gets the rest of the chunk and
    // consumed() tells where the page's data begins.
    ThriftReader t(data.substr(pos));
    PageHeader h;
    ReadPageHeader(t, h);
    if (t.failed()) return fail("page header: " + t.error());
    pos += t.consumed();
    if (h.type != kDataPage && h.type != kDictionaryPage) return fail("unsupported page " + PageTypeName(h.type));
    if (h.compressed < 0 || h.uncompressed < 0) return fail("page with a negative size");
    // Also keeps `pos` within the chunk, so the subtraction cannot wrap on the next round.
    if (static_cast<size_t>(h.compressed) > data.size() - pos) {
      return fail(fmt::format("page of {} bytes exceeds the chunk", h.compressed));
    }
    std::string_view raw = data.substr(pos, static_cast<size_t>(h.compressed));
    pos += static_cast<size_t>(h.compressed);
    std::string_view body = raw;
    if (chunk.codec == kUncompressed) {
      if (h.uncompressed != h.compressed) {
        return fail(fmt::format("uncompressed page states {} bytes but holds {}", h.uncompressed, h.compressed));
      }
    } else {
      // Charged from the header's claim before the buffer is made. Pages of an uncompressed chunk
      // need no charge, because their values are read straight from the file.
      if (Error err = budget.Charge(h.uncompressed, fmt::format("parquet: column {}: page", desc.dotted))) {
        return tl::unexpected(err);
      }
      auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(h.uncompressed) + 1);
      Error err = chunk.codec == kSnappy ? compress::SnappyDecode(raw, buf.get(), static_cast<size_t>(h.uncompressed))
                                         : compress::GunzipDecode(raw, buf.get(), static_cast<size_t>(h.uncompressed));
      if (err) return fail(fmt::format("page: {}", err.Text()));
      body = std::string_view(buf.get(), static_cast<size_t>(h.uncompressed));
      // Moving the pointer does not move the characters, so `body` and any views of it stay valid.
      // The buffer must be kept because byte-array values and the dictionary refer to it.
      out.pages.push_back(std::move(buf));
    }

    if (h.type == kDictionaryPage) {
      if (!h.has_dictionary || h.num_values < 0) return fail("dictionary page without its header");
      if (dict_size >= 0) return fail("second dictionary page");
      // Data pages before the dictionary would have been decoded without it. `done` counts
      // entries, so data pages without entries do not trigger this.
      if (done > 0) return fail("dictionary page after data pages");
      if (h.encoding != kPlain && h.encoding != kPlainDictionary) {
        return fail("unsupported dictionary encoding " + EncodingName(h.encoding));
      }
      if (desc.type == Type::kBoolean) return fail("dictionary of booleans");
      dict_size = h.num_values;
      if (desc.type == Type::kByteArray) {
        // Each value takes at least its 4-byte length, so a page of 40 bytes can hold no more than
        // 10. The test bounds the charge and the reserve below.
        if (static_cast<uint64_t>(dict_size) > body.size() / 4) {
          return fail(fmt::format("dictionary of {} values exceeds its page", dict_size));
        }
        if (Error err = budget.Charge(dict_size * 16, fmt::format("parquet: column {}: dictionary", desc.dotted))) {
          return tl::unexpected(err);
        }
        dict_bytes.reserve(static_cast<size_t>(dict_size));
        size_t p = 0;
        for (int64_t k = 0; k < dict_size; ++k) {
          if (body.size() - p < 4) return fail("dictionary value past its page");
          const uint32_t len = Le32(body.data() + p);
          p += 4;
          if (len > body.size() - p) return fail("dictionary value past its page");
          // Only the view is stored; the text stays in the page, and out.bytes later copies these
          // views.
          dict_bytes.push_back(body.substr(p, len));
          p += len;
        }
      } else {
        const auto width = static_cast<uint64_t>(value_size);
        if (static_cast<uint64_t>(dict_size) > body.size() / width) {
          return fail(fmt::format("dictionary of {} values exceeds its page", dict_size));
        }
        // Kept as raw bytes and copied out by index later. The slice is exactly dict_size values
        // long, so an index below dict_size stays inside it.
        dict_plain = body.substr(0, static_cast<size_t>(dict_size) * width);
      }
      continue;
    }

    if (!h.has_data || h.num_values < 0) return fail("data page without its header");
    // Keeps the level writes below inside the buffers, which hold `n` entries, and keeps `done`
    // from passing `n`.
    if (h.num_values > n - done) {
      return fail(fmt::format("pages hold more than the chunk's {} values", n));
    }
    const auto count = static_cast<size_t>(h.num_values);
    size_t p = 0;
    // Decodes one block of levels, a 4-byte length followed by that many bytes of runs, and moves
    // `p` past it. The calls must follow the page's order: repetition, then definition, then the
    // values from `p` on.
    auto levels_of = [&](int16_t max, int32_t encoding, int16_t* dst, const char* kind) -> Error {
      if (encoding != kRle) {
        return pkgerrors::Errorf("unsupported {} level encoding {}", kind, EncodingName(encoding));
      }
      if (body.size() - p < 4) return pkgerrors::Errorf("{} levels past the page", kind);
      const uint32_t len = Le32(body.data() + p);
      p += 4;
      if (len > body.size() - p) return pkgerrors::Errorf("{} levels past the page", kind);
      Error err = DecodeHybrid(body.substr(p, len), internal::BitWidth(static_cast<uint64_t>(max)), static_cast<uint64_t>(max), dst, count,
                               fmt::format("{} levels", kind));
      p += len;
      return err;
    };
    if (desc.max_rep > 0) {
      if (Error err = levels_of(desc.max_rep, h.rep_encoding, out.rep.data() + done, "repetition")) {
        return fail(err.Text());
      }
    }
    if (desc.max_def > 0) {
      if (Error err = levels_of(desc.max_def, h.def_encoding, out.def.data() + done, "definition")) {
        return fail(err.Text());
      }
    }
    size_t present = count;
    if (desc.max_def > 0) {
      // An entry has a stored value only when its definition level equals the maximum; lower
      // levels mean a null or an empty list somewhere above. Levels 1, 0, 1 with a maximum of 1
      // leave two values for three entries.
      present = static_cast<size_t>(
          std::count(out.def.begin() + done, out.def.begin() + done + static_cast<int64_t>(count), desc.max_def));
    }
    std::string_view vals = body.substr(p);
    auto bad_values = [&](std::string why) { return fail(fmt::format("page values: {}", why)); };
    if (h.encoding == kPlainDictionary || h.encoding == kRleDictionary) {
      if (dict_size < 0) return bad_values("dictionary indexes without a dictionary page");
      std::vector<uint32_t> idx(present);
      // A page of nulls alone may have no bytes after its levels, not even the bit width, so that
      // is read only when there are values.
      if (present > 0) {
        if (vals.empty()) return bad_values("missing index bit width");
        const int bw = static_cast<uint8_t>(vals[0]);
        if (bw > 32) return bad_values(fmt::format("index bit width {}", bw));
        // Needed before the next call: dict_size - 1 would turn into a huge maximum and let any
        // index through.
        if (dict_size == 0) return bad_values("index into an empty dictionary");
        // The maximum passed here is what makes the lookups below stay inside the dictionary. A
        // width of 0 is valid and yields index 0 throughout, as for a dictionary with one value.
        if (Error err = DecodeHybrid(vals.substr(1), bw, static_cast<uint64_t>(dict_size - 1), idx.data(), present,
                                     "dictionary indexes")) {
          return bad_values(err.Text());
        }
      }
      for (uint32_t k : idx) {
        switch (desc.type) {
          case Type::kByteArray: out.bytes.push_back(dict_bytes[k]); break;
          case Type::kInt32: { int32_t v; std::memcpy(&v, dict_plain.data() + 4 * k, 4); out.i32.push_back(v); break; }
          case Type::kInt64: { int64_t v; std::memcpy(&v, dict_plain.data() + 8 * k, 8); out.i64.push_back(v); break; }
          case Type::kFloat: { float v; std::memcpy(&v, dict_plain.data() + 4 * k, 4); out.f32.push_back(v); break; }
          case Type::kDouble: { double v; std::memcpy(&v, dict_plain.data() + 8 * k, 8); out.f64.push_back(v); break; }
          default: break;
        }
      }
    } else if (h.encoding == kPlain) {
      auto fixed = [&](auto& dst, size_t width) -> Error {
        // Divides instead of multiplying, so a large count cannot overflow the test.
        if (present > vals.size() / width) return pkgerrors::Errorf("{} values exceed the page", present);
        if (present == 0) return Error();  // an empty list's data() may be null, which memcpy must not get
        // Earlier pages may already have filled part of the vector, so values go after what is
        // there.
        const size_t at = dst.size();
        dst.resize(at + present);
        std::memcpy(dst.data() + at, vals.data(), present * width);
        return Error();
      };
      Error err;
      switch (desc.type) {
        case Type::kInt32: err = fixed(out.i32, 4); break;
        case Type::kInt64: err = fixed(out.i64, 8); break;
        case Type::kFloat: err = fixed(out.f32, 4); break;
        case Type::kDouble: err = fixed(out.f64, 8); break;
        case Type::kBoolean: {
          if (present > vals.size() * 8) {
            err = pkgerrors::Errorf("{} values exceed the page", present);
            break;
          }
          // Booleans are packed eight to a byte from the lowest bit: value 10 is bit 2 of byte 1.
          for (size_t k = 0; k < present; ++k) out.flags.push_back((static_cast<uint8_t>(vals[k >> 3]) >> (k & 7)) & 1);
          break;
        }
        case Type::kByteArray: {
          size_t q = 0;
          for (size_t k = 0; k < present; ++k) {
            if (vals.size() - q < 4) {
              err = pkgerrors::Errorf("value {} past the page", k);
              // Leaves just the inner loop; `err` carries the failure out to the test after the
              // switch.
              break;
            }
            const uint32_t len = Le32(vals.data() + q);
            q += 4;
            if (len > vals.size() - q) {
              err = pkgerrors::Errorf("value {} past the page", k);
              break;
            }
            out.bytes.push_back(vals.substr(q, len));
            q += len;
          }
          break;
        }
        default: break;
      }
      if (err) return bad_values(err.Text());
    } else if (h.encoding == kDeltaBinaryPacked && (desc.type == Type::kInt32 || desc.type == Type::kInt64)) {
      std::vector<uint64_t> decoded(present);
      size_t used = 0;
      if (Error err = DecodeDelta(vals, present, 64, decoded.data(), used)) {
        return bad_values(err.Text());
      }
      for (uint64_t v : decoded) {
        if (desc.type == Type::kInt32) {
          // The sums were made modulo 2^64, and their low 32 bits are the same as if the deltas
          // had been added modulo 2^32, so the cut gives the right INT32 even when deltas wrapped.
          out.i32.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
        } else {
          out.i64.push_back(static_cast<int64_t>(v));
        }
      }
    } else if (h.encoding == kByteStreamSplit && desc.type != Type::kByteArray && desc.type != Type::kBoolean) {
      // Byte b of value k is at b * count + k.
      const auto width = static_cast<size_t>(value_size);
      if (present > vals.size() / width) return bad_values(fmt::format("{} values exceed the page", present));
      auto split = [&](auto& dst) {
        const size_t at = dst.size();
        dst.resize(at + present);
        auto* bytes = reinterpret_cast<char*>(dst.data() + at);
        for (size_t k = 0; k < present; ++k) {
          // The page holds all first bytes, then all second bytes, and so on. The stride is
          // `present`, since nulls have no bytes here. With three 4-byte values, byte 1 of value 2
          // comes from position 1 * 3 + 2 = 5 and goes to position 2 * 4 + 1 = 9.
          for (size_t b = 0; b < width; ++b) bytes[k * width + b] = vals[b * present + k];
        }
      };
      switch (desc.type) {
        case Type::kInt32: split(out.i32); break;
        case Type::kInt64: split(out.i64); break;
        case Type::kFloat: split(out.f32); break;
        default: split(out.f64); break;
      }
    } else if (h.encoding == kDeltaLengthByteArray && desc.type == Type::kByteArray) {
      std::vector<uint64_t> lengths(present);
      size_t used = 0;
      if (Error err = DecodeDelta(vals, present, 64, lengths.data(), used)) return bad_values(err.Text());
      // All lengths come first as one delta run; the texts follow it without separators.
      size_t q = used;
      for (size_t k = 0; k < present; ++k) {
        const uint64_t len = static_cast<uint32_t>(lengths[k]);
        // Lengths are decoded as 64-bit numbers. A negative one, such as -1, is 2^64 - 1 and no
        // longer equals its low 32 bits, so it is refused along with lengths too big for 32 bits.
        if (lengths[k] != len || len > vals.size() - q) return bad_values(fmt::format("value {} past the page", k));
        out.bytes.push_back(vals.substr(q, len));
        q += len;
      }
    } else {
      return fail("unsupported encoding " + EncodingName(h.encoding));
    }
    // Counts entries, nulls included, because it is also the offset for the next page's levels.
    done += h.num_values;
  }

  // Too many entries are caught page by page; this catches too few, which would leave the rest of
  // the level buffers at zero.
  if (done != n) return fail(fmt::format("chunk ends after {} of {} values", done, n));
  out.entries = n;
  if (desc.max_rep > 0) {
    if (n > 0 && out.rep[0] != 0) return fail("first entry does not start a row");
    // A repetition level of 0 starts a new row, so 0, 1, 1, 0 is four entries in two rows. Columns
    // without repetition had their row count checked before decoding.
    const auto starts = std::count(out.rep.begin(), out.rep.end(), int16_t{0});
    if (starts != rows) return fail(fmt::format("chunk holds {} rows, its row group {}", starts, rows));
  }
  return out;
}

}  // namespace quorb::libs::parquet
