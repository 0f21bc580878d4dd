// gzip over zlib at the default compression level.
//
// A `GzipEncoder` keeps one deflate stream and resets it for each call, so
// repeated compression allocates nothing once `out` has grown. Inputs and
// outputs larger than zlib's 32-bit counts are fed in pieces.
// Format notes: docs/formats/s2-gzip.md.
//
// Thread safety: one encoder serves one thread at a time.
#ifndef QUORB_LIBS_COMPRESS_GZIP_H_
#define QUORB_LIBS_COMPRESS_GZIP_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::compress {

class GzipEncoder {
 public:
  // `max_piece` bounds the bytes handed to zlib per call (tests use small
  // pieces; the default stays below zlib's 32-bit limit).
  explicit GzipEncoder(size_t max_piece = size_t{1} << 30);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Replaces `out`'s content with one gzip member holding `in` (gzip header
  // with modification time 0, deflate data, CRC-32 and length trailer). On
  // error `out` is empty and the error names zlib's failure.
  Error Compress(std::string_view in, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
  size_t max_piece_;
};

// One-off form of GzipEncoder::Compress.
Expected<std::string> Gzip(std::string_view in);

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_GZIP_H_
