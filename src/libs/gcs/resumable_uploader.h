// Uploads of query-data objects into cloud storage through signed URLs.
//
// `Upload` speaks the resumable protocol: a POST opens a session and its
// answer's "Location" names the upload URL; the object then goes in chunks
// of `chunkSize` bytes, each a PUT with "Content-Range: bytes a-b/total",
// and the server's 308 answers say, in "Range: bytes=0-n", how much it has
// stored. Only a 200 or 201 answer confirms the whole object. Chunks are
// sent from the caller's buffer in place.
//
// Failed attempts are counted once for the whole upload: a send that
// fails, an answer other than 200, 201 or 308, and a 308 that stores
// nothing beyond the chunk's start, names the whole object (a 308 never
// confirms) or whose "Range" cannot be read. The
// n-th retry waits n seconds plus up to 999 ms of jitter (one generator
// per upload); after `maxTries` failures the upload ends with
// `ErrTriedMaxTimes()`. After a 308 the upload goes on from the byte the
// server says comes next, also when that is behind the chunk's start.
//
// `UploadFakeGCS` puts the whole object with one PUT (a local storage
// emulator).
//
// Connections: every request keeps its connection open for the next one to
// the same host (`keep_connection`), so the requests of an upload, and the
// next uploads to the same storage host, need not connect again. A request
// carries only its own headers on a kept connection.
//
// Logs never carry the query of a signed or upload URL (it holds the
// signature or the session), and of the start answer's headers only
// "Location" (without query), "Content-Type", "Content-Length" and "Date";
// logged answer bodies stop after 64 KiB.
//
// Thread safety: an uploader is immutable; any number of uploads may run
// at once. Each keeps its state to itself.
#ifndef QUORB_LIBS_GCS_RESUMABLE_UPLOADER_H_
#define QUORB_LIBS_GCS_RESUMABLE_UPLOADER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "libs/context/context.h"
#include "libs/httplib/httplib.h"
#include "libs/pkgerrors/error.h"
#include "libs/gcs/query_data_stat.h"

namespace quorb::libs::gcs {

// "initiate query data upload failed": the start request was answered with
// a status other than 200 or 201.
const Error& ErrInitiateUpload();
// "initiate query data session not found": the start answer named no
// upload URL.
const Error& ErrMissingSession();
// "upload query data attempted max tries".
const Error& ErrTriedMaxTimes();

// Waits for a span of time; may return early when the context is done.
using Sleeper = std::function<void(const context::Context&, std::chrono::nanoseconds)>;

// The real wait: sleeps `d`, ending early once `ctx` is done.
void SleepFor(const context::Context& ctx, std::chrono::nanoseconds d);

class GCSResumableUploader {
 public:
  virtual ~GCSResumableUploader() = default;
  // Uploads `object` (the whole view) to the signed URL; no error means the
  // server confirmed it. The statistics become the object's metadata.
  virtual Error Upload(const context::Context& ctx, std::string_view object, std::string_view url,
                       const QueryDataStat& stat) const = 0;
  // One PUT of the whole object; only a 200 answer is success.
  virtual Error UploadFakeGCS(const context::Context& ctx, std::string_view object, std::string_view url,
                              const QueryDataStat& stat) const = 0;
};

class ResumableUploader final : public GCSResumableUploader {
 public:
  // Every request goes through `client`. A `max_tries` below 0 means 1.
  // `chunk_size` must be at least 1 (see `NewResumableUploader`).
  ResumableUploader(std::shared_ptr<const httplib::Doer> client, int64_t chunk_size, int64_t max_tries,
                    Sleeper sleeper = SleepFor);

  Error Upload(const context::Context& ctx, std::string_view object, std::string_view url,
               const QueryDataStat& stat) const override;
  Error UploadFakeGCS(const context::Context& ctx, std::string_view object, std::string_view url,
                      const QueryDataStat& stat) const override;

  int64_t ChunkSize() const { return chunkSize; }
  int64_t MaxTries() const { return maxTries; }

 private:
  std::shared_ptr<const httplib::Doer> client;
  int64_t chunkSize;
  int64_t maxTries;
  Sleeper sleep_;
};

// A ResumableUploader; fails when `chunk_size` is below 1 (a chunk must
// carry at least one byte) or `client` is null.
Expected<std::shared_ptr<ResumableUploader>> NewResumableUploader(std::shared_ptr<const httplib::Doer> client,
                                                                  int64_t chunk_size, int64_t max_tries,
                                                                  Sleeper sleeper = SleepFor);

}  // namespace quorb::libs::gcs

#endif  // QUORB_LIBS_GCS_RESUMABLE_UPLOADER_H_
