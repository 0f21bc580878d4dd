// The pipeline's private parts shared by its two source files.
#ifndef QUORB_SIDECAR_PIPELINE_PIPELINE_INTERNAL_H_
#define QUORB_SIDECAR_PIPELINE_PIPELINE_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "libs/compress/gzip.h"
#include "pkg/pool/object_pool.h"
#include "querydata/native/native.h"
#include "sidecar/pipeline/pipeline.h"

namespace quorb::sidecar::pipeline {

struct Pipeline::AtomicCounters {
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> batchesSent{0};
  std::atomic<int64_t> recordsSent{0};
  std::atomic<int64_t> batchesUploaded{0};
  std::atomic<int64_t> recordsUploaded{0};
  std::atomic<int64_t> batchesSkipped{0};
  std::atomic<int64_t> recordsSkipped{0};
  std::atomic<int64_t> batchesFailed[kFlushSteps] = {};
  std::atomic<int64_t> recordsFailed[kFlushSteps] = {};
  std::atomic<int64_t> recordsDecremented{0};
};

// A worker's encoding buffers, borrowed for one flush and given back.
struct Pipeline::Scratch {
  // Buffers above this size are not kept for the next flush, so that one
  // unusually large batch does not hold its memory for good.
  static constexpr size_t kKeepBytes = size_t{64} << 20;

  std::string encoded;
  std::string compressed;
  querydata::native::Encoder native;
  libs::compress::GzipEncoder gzip;

  // Drops what an earlier flush grew beyond kKeepBytes.
  void TrimAfter() {
    if (encoded.capacity() > kKeepBytes) std::string().swap(encoded);
    if (compressed.capacity() > kKeepBytes) std::string().swap(compressed);
  }
};

}  // namespace quorb::sidecar::pipeline

#endif  // QUORB_SIDECAR_PIPELINE_PIPELINE_INTERNAL_H_
