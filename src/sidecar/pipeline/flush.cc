// One batch to one object in cloud storage.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "sidecar/pipeline/pipeline.h"
#include "sidecar/pipeline/pipeline_internal.h"

namespace quorb::sidecar::pipeline {

namespace {

// Gives the upload limiter back the batch length when the flush ends, on
// every path: return, skip, failure or exception.
class DecrementGuard {
 public:
  DecrementGuard(const UploadDecrement& decr, int64_t n, std::atomic<int64_t>& done)
      : decr_(n > 0 && decr ? &decr : nullptr), n_(n), done_(done) {}
  DecrementGuard(const DecrementGuard&) = delete;
  DecrementGuard& operator=(const DecrementGuard&) = delete;
  ~DecrementGuard() {
    if (!decr_) return;
    try {
      (*decr_)(n_);
      done_.fetch_add(n_, std::memory_order_relaxed);
    } catch (...) {
      log::Error().Int("inputs_len", n_).Msg("upload decrement raised an exception");
    }
  }

 private:
  const UploadDecrement* decr_;
  int64_t n_;
  std::atomic<int64_t>& done_;
};

}  // namespace


Error Pipeline::flushToStorage(const Context& ctx, Batch& batch, bool give_back_encoded) {
  const int64_t n = static_cast<int64_t>(batch.size());
  DecrementGuard decrement(uploadDecrement, n, counters_->recordsDecremented);

  if (n == 0 || !pw || !storageClient) {
    log::Debug()
        .Int("inputs_len", n)
        .Bool("is_parquet_writer_provided", pw != nullptr)
        .Bool("is_http_client_provided", storageClient != nullptr)
        .Msg("skip flush to storage");
    if (n > 0) {
      counters_->batchesSkipped.fetch_add(1, std::memory_order_relaxed);
      counters_->recordsSkipped.fetch_add(n, std::memory_order_relaxed);
    }
    return {};
  }

  storage_service::client::QueryDataStat stat;
  stat.Count = n;
  stat.QueryDataSchemaHash = schemaHash;
  stat.Type = nativeFormat ? "native" : "parquet";
  stat.Compression = nativeFormat ? "s2" : "gzip";

  if (log::Enabled(log::Level::kDebug)) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const QueryData& r : batch) ids.push_back(r.TraceID);
    log::Debug().Strs("traces_transformed", ids).Send();
  }

  const int64_t instance_id = InstanceID();
  auto signed_url = storageClient->QueryDataURL(ctx, instance_id, stat);
  if (signed_url.Err) return Fail(FlushStep::kURL, n, std::move(signed_url.Err));
  if (!signed_url.Response || !signed_url.Response->QueryData) {
    return Fail(FlushStep::kURL, n, libs::pkgerrors::New("query data URL: the storage service sent no signed URL"));
  }
  const storage_service::client::QueryDataURLQueryData& target = *signed_url.Response->QueryData;
  log::Debug().Str("URL", libs::httplib::RedactURL(target.Url)).Send();

  // The buffers go back to the pool on every path, an exception included.
  pkg::pool::Lease<Scratch> lease(*scratch_);
  Scratch& s = *lease;
  s.TrimAfter();

  if (nativeFormat) {
    // Native blocks are compressed stream block by stream block as the
    // encoder writes them.
    if (Error err = s.native.EncodeS2(batch, s.compressed)) return Fail(FlushStep::kEncode, n, std::move(err));
  } else {
    s.encoded.clear();
    if (Error err = pw->Write(s.encoded, batch)) return Fail(FlushStep::kEncode, n, std::move(err));
    if (Error err = s.gzip.Compress(s.encoded, s.compressed)) return Fail(FlushStep::kCompress, n, std::move(err));
  }
  // The object holds all the upload needs. The records were just read
  // for it: weighing and moving their storage now reads them from this
  // core's cache, where after the upload's wait they would come from
  // memory.
  if (give_back_encoded) GiveBack(batch);

  Error err = env == "mini" ? uploader->UploadFakeGCS(ctx, s.compressed, target.Url, stat)
                            : uploader->Upload(ctx, s.compressed, target.Url, stat);
  if (err) return Fail(FlushStep::kUpload, n, std::move(err));

  counters_->batchesUploaded.fetch_add(1, std::memory_order_relaxed);
  counters_->recordsUploaded.fetch_add(n, std::memory_order_relaxed);
  log::Debug().Str("name", target.Label).Msg("query data flushed");
  return {};
}

}  // namespace quorb::sidecar::pipeline
