/*
 * Decodes a whole Snappy block or gzip/zlib stream into a caller's buffer, succeeding only if the
 * decoded length equals the stated one. Snappy declares its length up front, so a mismatch is
 * refused before any write; inflate finds it only while decoding, so `out` may be partly written
 * on failure.
 */
#include "libs/compress/decode.h"

#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace quorb::libs::compress {

Error SnappyDecode(std::string_view in, char* out, size_t size) {
  size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return pkgerrors::New("snappy: invalid block");
  // RawUncompress takes no output size, so this check keeps its writes within `out`.
  if (n != size) return pkgerrors::Errorf("snappy: block holds {} bytes, expected {}", n, size);
  if (!snappy::IsValidCompressedBuffer(in.data(), in.size()) || !snappy::RawUncompress(in.data(), in.size(), out)) {
    return pkgerrors::New("snappy: invalid block");
  }
  return Error();
}

Error GunzipDecode(std::string_view in, char* out, size_t size) {
  z_stream zs{};
  // 15 allows windows up to 32 KiB; adding 32 makes zlib detect a gzip or zlib header itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return pkgerrors::New("gzip: cannot start inflate");
  const auto* next_in = reinterpret_cast<const Bytef*>(in.data());
  size_t in_left = in.size();
  size_t done = 0;
  char spare;
  int rc = Z_OK;
  while (true) {
    if (zs.avail_in == 0 && in_left > 0) {
      zs.next_in = const_cast<Bytef*>(next_in);
      // avail_in is a uInt, so longer input is fed in pieces.
      zs.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      next_in += zs.avail_in;
      in_left -= zs.avail_in;
    }
    // Past the stated size, inflate into one spare byte to detect longer data.
    const bool over = done == size;
    zs.next_out = reinterpret_cast<Bytef*>(over ? &spare : out + done);
    zs.avail_out = over ? 1 : static_cast<uInt>(std::min<size_t>(size - done, UINT_MAX));
    const uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = before - zs.avail_out;
    if (over && produced > 0) {
      inflateEnd(&zs);
      return pkgerrors::Errorf("gzip: data longer than {} bytes", size);
    }
    done += produced;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible; with all input consumed, the stream is
    // truncated.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) {
      inflateEnd(&zs);
      return pkgerrors::New("gzip: unexpected end of data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const std::string why = zs.msg ? zs.msg : "invalid data";
      inflateEnd(&zs);
      return pkgerrors::Errorf("gzip: {}", why);
    }
  }
  inflateEnd(&zs);
  // Longer data has already returned, so `done` can only fall short here.
  if (done != size) return pkgerrors::Errorf("gzip: data of {} bytes, expected {}", done, size);
  return Error();
}

}  // namespace quorb::libs::compress
