// gzip at the default compression level (6), written by libdeflate.
//
// A `GzipEncoder` keeps one compressor for all its calls, so repeated
// compression allocates nothing once `out` has grown. The output is one
// standard gzip member (RFC 1952) that any gzip reader takes. Format notes:
// docs/formats/s2-gzip.md.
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

// The compression level of every gzip member written (zlib's default).
inline constexpr int kGzipLevel = 6;

class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Replaces `out`'s content with one gzip member holding `in` (gzip header
  // with modification time 0, deflate data, CRC-32 and length trailer). On
  // error `out` is empty and the error says what failed.
  Error Compress(std::string_view in, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-off form of GzipEncoder::Compress.
Expected<std::string> Gzip(std::string_view in);

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_GZIP_H_
