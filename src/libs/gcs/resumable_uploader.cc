/*
 * Sends one object to cloud storage over a session. `Upload` opens it with a POST and takes the
 * upload URL from the answer, then runs two nested loops: the outer one cuts the next chunk from
 * the caller's buffer, the inner one resends that chunk until the server names a new offset or
 * confirms the object. `StoredEnd` turns a 308's range into that offset. The failure count lives
 * outside both loops and, like the rest of an upload's state, in locals; the members are only
 * read. `UploadFakeGCS` replaces all of this with a single PUT.
 */
#include "libs/gcs/resumable_uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/header.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"
#include "libs/uuid/uuid.h"

namespace quorb::libs::gcs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Answer bodies are logged up to this many bytes.
constexpr size_t kMaxLoggedBody = 64 * 1024;

std::string_view LoggedBody(std::string_view body) { return body.substr(0, std::min(body.size(), kMaxLoggedBody)); }

// Keeps the name as spelled, without canonicalising it, so "x-goog-meta-count" goes out in lower
// case. Values already under that name are replaced.
void SetHeader(httplib::Header& h, std::string name, std::string value) {
  h[std::move(name)] = {std::move(value)};
}

// A request of an upload: its connection stays open for the next one.
httplib::Request UploadRequest(std::string method, std::string url) {
  httplib::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.keep_connection = true;
  return r;
}

// The start answer's headers that may be logged, as a JSON object of value
// lists; "Location" without its query (the session).
std::string LoggableHeaders(const httplib::Header& header) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  for (const char* name : {"Content-Length", "Content-Type", "Date", "Location"}) {
    auto values = base::HeaderValues(header, name);
    // An absent header gets no key, so an answer with none of these names gives an empty object.
    if (values.empty()) continue;
    w.Key(name).BeginArray();
    for (const std::string& v : values) w.String(std::string_view(name) == "Location" ? httplib::RedactURL(v) : v);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

bool IsSuccess(int status) { return status == 200 || status == 201; }

std::vector<std::string> SplitDash(std::string_view s) {
  std::vector<std::string> parts;
  while (true) {
    const size_t dash = s.find('-');
    // For the last piece `dash` is npos and `substr` takes the rest, so the result has at least
    // one entry and empty pieces are kept: "0-" gives "0" and "".
    parts.emplace_back(s.substr(0, dash));
    if (dash == std::string_view::npos) return parts;
    s.remove_prefix(dash + 1);
  }
}

// The offset after the last stored byte named by a 308's "Range" value
// ("bytes=a-b" gives b + 1), or why it cannot be used.
Expected<int64_t> StoredEnd(std::string_view range, int64_t total) {
  const size_t eq = range.find('=');
  if (eq == std::string_view::npos) return Unexpected(pkgerrors::New("range has no \"=\""));
  const std::string_view bounds = range.substr(eq + 1);
  const size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return Unexpected(pkgerrors::New("range has no \"-\""));
  const std::string_view lower = bounds.substr(0, dash);
  const std::string_view upper = bounds.substr(dash + 1);
  // Only the upper bound's value is used; the lower one need just be present.
  if (lower.empty() || upper.empty()) return Unexpected(pkgerrors::New("range has an empty bound"));
  int64_t last = 0;
  const auto [ptr, ec] = std::from_chars(upper.data(), upper.data() + upper.size(), last);
  // `from_chars` accepts a leading minus, so "0--5" would read as -5; the sign check refuses it.
  // The pointer check refuses trailing characters, as in "5x", and `ec` a number too large for
  // int64_t.
  if (ec != std::errc() || ptr != upper.data() + upper.size() || upper.front() == '-' || upper.front() == '+') {
    return Unexpected(pkgerrors::Errorf("upper bound \"{}\" is not a decimal number", upper));
  }
  // Offsets count from 0, so for 4 bytes the largest valid value is 3. The check also keeps `last
  // + 1` from overflowing and the result within 1 to `total`.
  if (last >= total) {
    return Unexpected(pkgerrors::Errorf("upper bound {} is beyond the object's {} bytes", last, total));
  }
  return last + 1;
}

}  // namespace

const Error& ErrInitiateUpload() {
  // Built on the first call and never destroyed, so the reference stays usable while other static
  // objects are torn down.
  static const Error* e = new Error(pkgerrors::New("initiate query data upload failed"));
  return *e;
}
const Error& ErrMissingSession() {
  static const Error* e = new Error(pkgerrors::New("initiate query data session not found"));
  return *e;
}
const Error& ErrTriedMaxTimes() {
  static const Error* e = new Error(pkgerrors::New("upload query data attempted max tries"));
  return *e;
}

void SleepFor(const context::Context& ctx, std::chrono::nanoseconds d) {
  const auto until = context::Clock::now() + d;
  while (!ctx.Done()) {
    const auto now = context::Clock::now();
    if (now >= until) return;
    // Sleeps in slices of at most 20 ms because nothing in a context wakes a sleeper: a
    // cancellation is noticed at the next `Done()`. A span of 50 ms takes slices of about 20, 20
    // and 10; a zero or negative one returns at once.
    std::this_thread::sleep_for(std::min<context::Clock::duration>(until - now, milliseconds(20)));
  }
}

// A negative `max_tries` becomes 1, but 0 stays 0 and ends the upload of a non-empty object before
// its first PUT. An empty `sleeper` falls back to `SleepFor`.
ResumableUploader::ResumableUploader(std::shared_ptr<const httplib::Doer> client, int64_t chunk_size,
                                     int64_t max_tries, Sleeper sleeper)
    : client(std::move(client)),
      chunkSize(chunk_size),
      maxTries(max_tries < 0 ? 1 : max_tries),
      sleep_(sleeper ? std::move(sleeper) : Sleeper(SleepFor)) {}

Expected<std::shared_ptr<ResumableUploader>> NewResumableUploader(std::shared_ptr<const httplib::Doer> client,
                                                                  int64_t chunk_size, int64_t max_tries,
                                                                  Sleeper sleeper) {
  if (!client) return Unexpected(pkgerrors::New("upload client is missing"));
  if (chunk_size < 1) return Unexpected(pkgerrors::Errorf("upload chunk size must be at least 1, got {}", chunk_size));
  return std::make_shared<ResumableUploader>(std::move(client), chunk_size, max_tries, std::move(sleeper));
}

Error ResumableUploader::Upload(const context::Context& ctx, std::string_view object, std::string_view url,
                                const QueryDataStat& stat) const {
  // The constructor takes any chunk size, so it is checked here before a session is opened; a size
  // of 0 would cut chunks without bytes.
  if (chunkSize < 1) return pkgerrors::Errorf("upload chunk size must be at least 1, got {}", chunkSize);

  httplib::Request start = UploadRequest("POST", std::string(url));
  SetHeader(start.header, "X-Goog-Resumable", "start");
  SetHeader(start.header, "Content-Length", "0");
  SetHeader(start.header, "x-goog-meta-count", std::to_string(stat.Count));
  // Sent with an empty value when there is no hash, whereas type and compression are left out when
  // unset.
  SetHeader(start.header, "x-goog-meta-schema-hash", stat.QueryDataSchemaHash.value_or(""));
  if (stat.Type) SetHeader(start.header, "X-Goog-Meta-Type", *stat.Type);
  if (stat.Compression) SetHeader(start.header, "X-Goog-Meta-Compression", *stat.Compression);

  auto started = client->Do(ctx, std::move(start));
  if (!started) {
    // A request that could not be made (URL, scheme, header) is returned
    // as it is; a failed exchange is logged.
    if (httplib::KindOf(started.error()) != httplib::FailureKind::kInvalidRequest) {
      log::Error()
          .Str("signed_url", httplib::RedactURL(url))
          .Err(started.error())
          .Msg("failed to execute initiate upload request");
    }
    return started.error();
  }
  if (!IsSuccess(started->status)) {
    log::Error()
        .Str("signed_url", httplib::RedactURL(url))
        .Int("status_code", started->status)
        .Str("body", LoggedBody(started->body))
        .Msg("failed to initiate upload");
    // The caller gets a fixed error; the status and the body are only in the log line above.
    return ErrInitiateUpload();
  }
  // Asked first so that the JSON text is not built when info lines are off.
  if (log::Enabled(log::Level::kInfo)) log::Info().RawJson("headers", LoggableHeaders(started->header)).Send();
  // A missing and an empty "Location" both end up as an empty string here.
  const std::string upload_url(base::HeaderGet(started->header, "Location"));
  if (upload_url.empty()) return ErrMissingSession();

  const int64_t total = static_cast<int64_t>(object.size());
  log::Logger upload_log;
  upload_log.Str("upload_id", uuid::NewFast().String()).Int("total_size", total);
  // Seeded from the wall clock and local to the call, so concurrent uploads share no generator and
  // need no lock.
  std::mt19937_64 jitter(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  std::uniform_int_distribution<int> jitter_ms(0, 999);
  int64_t from = 0;
  // Progress does not reset this: with `maxTries` 2, one failure on the first chunk and one on the
  // second end the upload.
  int64_t failed = 0;

  while (from != total) {
    // The last chunk is what is left: 10 bytes in chunks of 6 give 6 and 4.
    const int64_t size = std::min(chunkSize, total - from);
    upload_log.Info().Int("current_size", size).Send();
    // A copy for each chunk, so the fields of one chunk do not pile up on the next. The logged
    // "to" is exclusive, unlike the last byte in "Content-Range".
    log::Logger chunk_log = upload_log;
    chunk_log.Int("from", from).Int("to", from + size);
    const std::string content_length = std::to_string(size);
    // The header names the last byte itself, hence the -1: from 6 with size 4 and total 10 gives
    // "bytes 6-9/10".
    const std::string content_range = fmt::format("bytes {}-{}/{}", from, from + size - 1, total);

    int64_t next = from;  // where the next chunk starts
    while (true) {
      // Equality is enough: `failed` rises by at most one between two checks and `maxTries` is not
      // negative.
      if (failed == maxTries) {
        chunk_log.Error().Int("try", failed).Msg("all attempts failed");
        return ErrTriedMaxTimes();
      }
      chunk_log.Info().Int("try", failed).Msg("started uploading chunk");
      // Built anew for each attempt because `Do` is given the request by move.
      httplib::Request put = UploadRequest("PUT", upload_url);
      put.body = object.substr(static_cast<size_t>(from), static_cast<size_t>(size));
      SetHeader(put.header, "Content-Length", content_length);
      SetHeader(put.header, "Content-Range", content_range);
      // Once anything has failed, the first send of a later chunk waits too. With `failed` at 2
      // and a draw of 350 the wait is 2.35 s.
      if (failed > 0) sleep_(ctx, seconds(failed) + milliseconds(jitter_ms(jitter)));

      auto reply = client->Do(ctx, std::move(put));
      if (!reply) {
        // Each attempt is built from the same URL, headers and bytes, so a request that cannot be
        // made ends the upload at once instead of using up tries.
        if (httplib::KindOf(reply.error()) == httplib::FailureKind::kInvalidRequest) {
          chunk_log.Error().Int("try", failed).Err(reply.error()).Msg("failed to create upload chunk request");
          return reply.error();
        }
        chunk_log.Error().Int("try", failed).Err(reply.error()).Msg("upload attempt failed");
        ++failed;
        continue;
      }
      const auto ranges = base::HeaderValues(reply->header, "Range");
      const std::string_view range = ranges.empty() ? std::string_view() : std::string_view(ranges.front());
      chunk_log.Info()
          .Int("status", reply->status)
          .Int("try", failed)
          .Str("range_header", range)
          .Str("body", LoggedBody(reply->body))
          .Msg("chunk upload response");

      if (IsSuccess(reply->status)) return Error();
      // A failure leaves the chunk's bounds alone, so the next turn sends the same range again.
      if (reply->status != 308) {
        ++failed;
        continue;
      }
      int64_t stored_end = 0;  // no "Range": nothing stored
      if (!ranges.empty()) {
        auto end = StoredEnd(range, total);
        if (!end) {
          log::Event event = chunk_log.Error();
          event.Int("try", failed);
          // The pieces are logged only if there is a "=" to cut after: "bytes=0-x" gives "0" and
          // "x".
          if (const size_t eq = range.find('='); eq != std::string_view::npos) {
            event.Strs("boundaries", SplitDash(range.substr(eq + 1)));
          }
          event.Err(end.error()).Msg("parse upper boundary failed. trying again");
          ++failed;
          continue;
        }
        stored_end = *end;
      }
      // A 308 that stores nothing past the chunk's start made no progress;
      // the upload goes on from where the server says. One that names the
      // whole object stored has still not confirmed it (only a 200 or 201
      // does): the chunk goes again.
      if (stored_end <= from || stored_end == total) ++failed;
      // `next` must not become `total` here: the outer loop would end and report success without a
      // 200 or 201.
      if (stored_end == total) continue;
      // May lie behind `from`: if the chunk at 8 is answered with "bytes=0-1", the next one is cut
      // at 2.
      next = stored_end;
      break;
    }
    from = next;
  }
  return Error();
}

// Makes one attempt, with no retry, wait or log line of its own, and hands a failure straight to
// the caller. The count and hash headers have capitalised names here, unlike in `Upload`.
Error ResumableUploader::UploadFakeGCS(const context::Context& ctx, std::string_view object, std::string_view url,
                                       const QueryDataStat& stat) const {
  httplib::Request put = UploadRequest("PUT", std::string(url));
  put.body = object;
  SetHeader(put.header, "Content-Type", "application/octet-stream");
  SetHeader(put.header, "X-Goog-Meta-Count", std::to_string(stat.Count));
  SetHeader(put.header, "X-Goog-Meta-Schema-Hash", stat.QueryDataSchemaHash.value_or(""));
  if (stat.Type) SetHeader(put.header, "X-Goog-Meta-Type", *stat.Type);
  if (stat.Compression) SetHeader(put.header, "X-Goog-Meta-Compression", *stat.Compression);
  auto reply = client->Do(ctx, std::move(put));
  if (!reply) return reply.error();
  if (reply->status != 200) return pkgerrors::Errorf("status is: {}", reply->status);
  return Error();
}

}  // namespace quorb::libs::gcs
