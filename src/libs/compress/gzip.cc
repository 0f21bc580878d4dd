#include "libs/compress/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace quorb::libs::compress {

struct GzipEncoder::State {
  z_stream zs{};
  int init = Z_STREAM_ERROR;
};

GzipEncoder::GzipEncoder(size_t max_piece) : state_(std::make_unique<State>()), max_piece_(max_piece ? max_piece : 1) {
  max_piece_ = std::min<size_t>(max_piece_, 1u << 30);
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  state_->init = deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

GzipEncoder::~GzipEncoder() {
  if (state_->init == Z_OK) deflateEnd(&state_->zs);
}

Error GzipEncoder::Compress(std::string_view in, std::string& out) {
  out.clear();
  if (state_->init != Z_OK) return pkgerrors::Errorf("gzip: deflate init failed ({})", state_->init);
  z_stream& zs = state_->zs;
  if (int rc = deflateReset(&zs); rc != Z_OK) return pkgerrors::Errorf("gzip: deflate reset failed ({})", rc);
  // deflateBound takes a 32-bit count: bound each piece and add them up.
  size_t bound = 64;
  for (size_t at = 0; at < in.size(); at += max_piece_) {
    bound += deflateBound(&zs, static_cast<uLong>(std::min(max_piece_, in.size() - at)));
  }
  out.resize(bound);
  size_t in_at = 0;
  size_t out_at = 0;
  for (;;) {
    const size_t in_piece = std::min(max_piece_, in.size() - in_at);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_at));
    zs.avail_in = static_cast<uInt>(in_piece);
    const bool last = in_at + in_piece == in.size();
    int rc;
    do {
      if (out_at == out.size()) out.resize(out.size() * 2);
      const size_t out_piece = std::min(max_piece_, out.size() - out_at);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
      zs.avail_out = static_cast<uInt>(out_piece);
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out_at += out_piece - zs.avail_out;
      if (rc == Z_STREAM_ERROR) {
        out.clear();
        return pkgerrors::Errorf("gzip: deflate failed ({})", rc);
      }
    } while (zs.avail_in > 0 || (last && rc != Z_STREAM_END));
    in_at += in_piece;
    if (last) break;
  }
  out.resize(out_at);
  return Error();
}

Expected<std::string> Gzip(std::string_view in) {
  GzipEncoder enc;
  std::string out;
  if (Error err = enc.Compress(in, out)) return Unexpected(std::move(err));
  return out;
}

}  // namespace quorb::libs::compress
