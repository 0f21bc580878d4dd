// Query-data records of any shape, made from the fuzzer's bytes, through
// both encodings and both compressions. Checks: the Native block encodes;
// every S2 chunk decodes (libsnappy) to its part of the block with a
// matching CRC; the Parquet file writes and gunzips back to itself; every
// column batch holds one value per entry at the maximum definition level.
#include <fuzzer/FuzzedDataProvider.h>
#include <snappy.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libs/compress/crc32c.h"
#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"
#include "querydata/native/native.h"
#include "querydata/parquet_writer.h"

namespace {

using quorb::querydata::QueryData;

// Aborting is what makes libFuzzer report the input as a crash and save it; the message goes out
// first, as nothing after the abort runs.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// At most 64 arbitrary bytes, zero bytes and invalid UTF-8 included, and an empty string once the
// input is used up.
std::string Text(FuzzedDataProvider& p) { return p.ConsumeRandomLengthString(64); }

// The value is drawn from the input before its key, since the right side of an assignment is
// evaluated first. A repeated key overwrites its entry, so the map can end with fewer than n
// entries.
template <class M, class V>
void FillMap(FuzzedDataProvider& p, M& m, V value) {
  const size_t n = p.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < n; ++i) m[Text(p)] = value();
}

// The order of the draws decides what a given input means, so moving one changes the record that a
// saved input makes. Used-up input still gives a full record: each draw then returns the lowest
// value of its range, which also ends the loops.
QueryData Record(FuzzedDataProvider& p) {
  QueryData r;
  r.ID = p.ConsumeIntegral<int64_t>();
  r.OrgName = Text(p);
  r.UserID = Text(p);
  r.ObservedAt = p.ConsumeIntegral<int64_t>();
  r.QueryInput = Text(p);
  r.Depth = p.ConsumeIntegral<int32_t>();
  r.Duration = p.ConsumeFloatingPoint<double>();
  r.HasErrors = p.ConsumeBool();
  for (size_t i = p.ConsumeIntegralInRange<size_t>(0, 4); i > 0; --i) r.Roles.push_back(Text(p));
  for (size_t i = p.ConsumeIntegralInRange<size_t>(0, 4); i > 0; --i) r.Tags.push_back(Text(p));
  auto i32 = [&] { return p.ConsumeIntegral<int32_t>(); };
  auto i64 = [&] { return p.ConsumeIntegral<int64_t>(); };
  FillMap(p, r.TypeCounts, i32);
  FillMap(p, r.PathTime, i64);
  FillMap(p, r.ErrorReasonsMap, [&] {
    std::vector<int32_t> v(p.ConsumeIntegralInRange<size_t>(0, 3));
    for (auto& x : v) x = i32();
    return v;
  });
  for (size_t i = p.ConsumeIntegralInRange<size_t>(0, 3); i > 0; --i) {
    quorb::querydata::ErrorMap m;
    FillMap(p, m, [&] {
      std::vector<std::string> v(p.ConsumeIntegralInRange<size_t>(0, 3));
      for (auto& x : v) x = Text(p);
      return v;
    });
    r.Errors.push_back(std::move(m));
  }
  for (size_t i = p.ConsumeIntegralInRange<size_t>(0, 3); i > 0; --i) {
    quorb::querydata::StepMap m;
    FillMap(p, m, i64);
    r.Tikmer.push_back(std::move(m));
  }
  r.QueryVariables = Text(p);
  return r;
}

// Walks the framed stream chunk by chunk: one type byte, a three-byte little-endian length, a
// four-byte checksum, then the body. The length counts checksum and body but not the first four
// bytes: length bytes 04 01 00 give 260, so the body is 256 bytes and the next chunk starts 264
// further on.
void CheckS2(const std::string& in, const std::string& stream) {
  // The explicit length is needed because the identifier holds zero bytes, at which a plain
  // literal would end. It is required even when no records were made.
  Check(stream.compare(0, 10, std::string_view("\xFF\x06\x00\x00S2sTwO", 10)) == 0, "stream identifier");
  size_t at = 10;
  std::string joined, block;
  while (at < stream.size()) {
    Check(at + 8 <= stream.size(), "chunk header");
    const auto type = static_cast<uint8_t>(stream[at]);
    const size_t len = static_cast<uint8_t>(stream[at + 1]) | static_cast<size_t>(static_cast<uint8_t>(stream[at + 2])) << 8 |
                       static_cast<size_t>(static_cast<uint8_t>(stream[at + 3])) << 16;
    // The lower bound must hold before the checksum's four bytes are subtracted below, or the
    // unsigned body length would wrap around.
    Check(len >= 4 && at + 4 + len <= stream.size(), "chunk length");
    uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc |= uint32_t{static_cast<uint8_t>(stream[at + 4 + i])} << (8 * i);
    const char* body = stream.data() + at + 8;
    const size_t body_len = len - 4;
    block.clear();
    if (type == 0x00) {
      Check(snappy::Uncompress(body, body_len, &block), "snappy body");
    } else {
      Check(type == 0x01, "chunk type");
      block.assign(body, body_len);
    }
    Check(block.size() <= quorb::libs::compress::kS2BlockSize, "block size");
    // The checksum covers the uncompressed bytes, so it is compared after decoding, in its masked
    // form.
    Check(crc == quorb::libs::compress::MaskCrc(quorb::libs::compress::Crc32c(block)), "chunk CRC");
    joined += block;
    at += 4 + len;
  }
  Check(joined == in, "S2 round trip");
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the largest window size, 15, makes zlib accept only a gzip wrapper.
  Check(inflateInit2(&zs, 15 + 16) == Z_OK, "inflate init");
  std::string out;
  char buf[1 << 15];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // A truncated stream ends the loop too: with no input left and no progress, inflate returns
    // Z_BUF_ERROR, which fails the stream end check.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  Check(rc == Z_STREAM_END, "gzip stream end");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  std::vector<QueryData> records;
  for (size_t n = p.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) records.push_back(Record(p));

  auto block = quorb::querydata::native::GetBytesFromRows(records);
  Check(block.has_value(), "native encode");
  std::string s2;
  quorb::libs::compress::S2Encode(*block, s2);
  CheckS2(*block, s2);

  static const auto writer = *quorb::querydata::NewQueryDataWriter();
  std::string file;
  Check(!writer->Write(file, records), "parquet write");
  // Encoder and writer are kept from input to input, so state left over from one would show in the
  // next.
  static quorb::libs::compress::GzipEncoder gzip;
  std::string gz;
  Check(!gzip.Compress(file, gz) && Gunzip(gz) == file, "gzip round trip");

  const auto& columns = writer->Schema().Columns();
  const auto batches = quorb::querydata::internal::Values(records);
  Check(batches.size() == columns.size(), "column count");
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& b = batches[c];
    // A column with no definition levels above 0 needs one value per record. Otherwise only
    // entries at the maximum level carry a value: with a maximum of 1, levels 1, 0, 1 call for two
    // values.
    size_t full = records.size();
    if (columns[c].max_def > 0) {
      full = 0;
      for (int16_t d : b.def) full += d == columns[c].max_def;
    }
    const size_t values = b.i64.size() + b.i32.size() + b.f64.size() + b.flags.size() + b.texts.size();
    Check(values == full, "values at the maximum definition level");
  }
  return 0;
}
