#include "libs/compress/gzip.h"

#include <libdeflate.h>

namespace quorb::libs::compress {

// libdeflate compresses a whole buffer in one call, about three times as
// fast as a zlib stream at the same level, and its lengths are size_t: no
// input needs to be fed in pieces.
struct GzipEncoder::State {
  libdeflate_compressor* compressor = nullptr;
};

GzipEncoder::GzipEncoder() : state_(std::make_unique<State>()) {
  state_->compressor = libdeflate_alloc_compressor(kGzipLevel);
}

GzipEncoder::~GzipEncoder() { libdeflate_free_compressor(state_->compressor); }

Error GzipEncoder::Compress(std::string_view in, std::string& out) {
  if (state_->compressor == nullptr) {
    out.clear();
    return pkgerrors::New("gzip: no compressor (out of memory)");
  }
  const size_t bound = libdeflate_gzip_compress_bound(state_->compressor, in.size());
  // The size only grows: a reused buffer is filled only where it grows.
  if (out.size() < bound) out.resize(bound);
  const size_t n = libdeflate_gzip_compress(state_->compressor, in.data(), in.size(), out.data(), bound);
  if (n == 0) {
    out.clear();
    return pkgerrors::Errorf("gzip: {} bytes did not fit their bound of {}", in.size(), bound);
  }
  out.resize(n);
  return Error();
}

Expected<std::string> Gzip(std::string_view in) {
  GzipEncoder enc;
  std::string out;
  if (Error err = enc.Compress(in, out)) return Unexpected(std::move(err));
  return out;
}

}  // namespace quorb::libs::compress
