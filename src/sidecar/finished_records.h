// Records the post-processing workers are done with, left for host
// threads to free.
//
// While the post-processing queue holds a backlog, the worker bounds the
// rate of requests on many host threads, and freeing a finished record is a
// good part of its work on each: the document goes back to its pool (weighed
// first), the measures and the step timers are freed, the kept body and a
// dropped row's texts are given back, all of it memory that host threads
// allocated on other cores. The worker then parks its finished records here
// (Park; ParkOrRetire parks only while a backlog waits, kParkFromWaiting)
// and host threads free a few each time they queue a record
// (FreeSome): the freeing is spread over the threads that wait for the
// worker anyway. A worker that finds the queue empty frees its records
// itself and what is parked (FreeAll), so that nothing stays parked once
// traffic stops. At most kMaxParked records are parked; Park leaves those
// beyond for the worker to free.
//
// Freeing a record (Retire, or RetireAll for several) is the same wherever
// it runs: the kept body's buffer goes back (GiveBackBodyBuffer), a dropped
// row's texts go back (querydata::GiveBackRecord), and the record is
// released.
//
// Threads: any thread may call any member; a parked record belongs to
// nobody until a call takes it out under the lock.
#ifndef QUORB_SIDECAR_FINISHED_RECORDS_H_
#define QUORB_SIDECAR_FINISHED_RECORDS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"
#include "querydata/spare_records.h"
#include "sidecar/backlog.h"
#include "sidecar/request_data.h"

namespace quorb::sidecar {

// A record a worker has finished with.
struct FinishedRecord {
  std::shared_ptr<RequestData> rd;
  // Whether its analytics row was dropped (counted "SKIPPED"): its texts
  // then go back for a new row.
  bool dropped = false;
};

// Gives back what the record kept for reuse and releases it; the record is
// left empty. Never throws: storage that cannot be kept is freed with the
// record.
inline void Retire(FinishedRecord& finished) noexcept {
  if (finished.rd != nullptr) {
    RequestData& rd = *finished.rd;
    rd.retired = true;
    try {
      if (rd.originalResponseBody) {
        GiveBackBodyBuffer(std::move(*rd.originalResponseBody));
        rd.originalResponseBody.reset();
      }
      if (finished.dropped) querydata::GiveBackRecord(rd.QueryData);
    } catch (...) {
    }
  }
  finished.rd.reset();
  finished.dropped = false;
}

// Retire for each of `records`, with the stores' locks taken once for all
// of them rather than once per record: the bodies' buffers go back under
// one lock, the dropped rows' texts under another. The worker retires a
// batch at a time and host threads a few parked records, all into the same
// two stores.
inline void RetireAll(std::span<FinishedRecord> records) noexcept {
  constexpr size_t kChunk = 16;
  for (size_t start = 0; start < records.size(); start += kChunk) {
    const std::span<FinishedRecord> chunk = records.subspan(start, std::min(kChunk, records.size() - start));
    std::string* bodies[kChunk];
    querydata::QueryData* rows[kChunk];
    size_t body_count = 0;
    size_t row_count = 0;
    for (FinishedRecord& finished : chunk) {
      if (finished.rd == nullptr) continue;
      RequestData& rd = *finished.rd;
      rd.retired = true;
      if (rd.originalResponseBody) bodies[body_count++] = &*rd.originalResponseBody;
      if (finished.dropped) rows[row_count++] = &rd.QueryData;
    }
    try {
      GiveBackBodyBuffers(std::span<std::string* const>(bodies, body_count));
      querydata::GiveBackRecords(std::span<querydata::QueryData* const>(rows, row_count));
    } catch (...) {
      // no room to keep them: freed with the records
    }
    for (FinishedRecord& finished : chunk) {
      if (finished.rd != nullptr) finished.rd->originalResponseBody.reset();
      finished.rd.reset();
      finished.dropped = false;
    }
  }
}

class FinishedRecords {
 public:
  static constexpr size_t kMaxParked = 256;

  // The room for what may be parked is taken here, once: parking runs on
  // a worker outside any guard and must not fail for want of memory.
  FinishedRecords() { parked_.reserve(kMaxParked); }
  FinishedRecords(const FinishedRecords&) = delete;
  FinishedRecords& operator=(const FinishedRecords&) = delete;
  ~FinishedRecords() { FreeAll(); }

  // Moves the records of `records` here while fewer than kMaxParked are
  // parked; those that did not fit are left at the start of `records`.
  // Allocates nothing, so never throws.
  void Park(std::vector<FinishedRecord>& records) {
    if (records.empty()) return;
    std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu_);
    const size_t n = std::min(records.size(), kMaxParked - std::min(kMaxParked, parked_.size()));
    if (n == 0) return;
    const auto first_moved = records.end() - static_cast<std::ptrdiff_t>(n);
    parked_.insert(parked_.end(), std::make_move_iterator(first_moved), std::make_move_iterator(records.end()));
    count_.store(parked_.size(), std::memory_order_relaxed);
    lock.unlock();
    records.erase(first_moved, records.end());
  }

  // The records still queued, once a worker took its batch, from which it
  // parks what it finished: a backlog (BacklogWatch). With fewer waiting
  // the worker is not what holds the host threads up, and it frees its
  // records itself while their lines are still in its cache; a host thread
  // freeing one would first fetch each of those lines from the worker's
  // core, more work in all than the worker's.
  static constexpr size_t kParkFromWaiting = BacklogWatch::kBacklogRecords;

  // What a worker does with `records`, finished while `waiting` records
  // were still queued: parks them during a backlog (as far as Park has
  // room) and retires the rest (RetireAll). `records` is left empty. Never
  // throws.
  void ParkOrRetire(std::vector<FinishedRecord>& records, size_t waiting) noexcept {
    if (waiting >= kParkFromWaiting) Park(records);
    RetireAll(records);
    records.clear();
  }

  // Frees up to kMaxFreedAtOnce parked records, outside the lock; returns
  // how many.
  static constexpr size_t kMaxFreedAtOnce = 16;
  size_t FreeSome(size_t n) {
    // A look without the lock: nothing parked is the common case.
    if (count_.load(std::memory_order_relaxed) == 0) return 0;
    FinishedRecord taken[kMaxFreedAtOnce];
    size_t k = 0;
    {
      std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu_);
      k = std::min({n, kMaxFreedAtOnce, parked_.size()});
      for (size_t i = 0; i < k; ++i) {
        taken[i] = std::move(parked_.back());
        parked_.pop_back();
      }
      count_.store(parked_.size(), std::memory_order_relaxed);
    }
    RetireAll(std::span<FinishedRecord>(taken, k));
    return k;
  }

  // Frees every record parked when it is called, outside the lock, a few
  // at a time: the room for parking stays where it is.
  void FreeAll() {
    for (size_t left = count_.load(std::memory_order_relaxed); left > 0;) {
      const size_t freed = FreeSome(std::min(left, kMaxFreedAtOnce));
      if (freed == 0) break;
      left -= freed;
    }
  }

  // The number of parked records (for tests).
  size_t Parked() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::vector<FinishedRecord> parked_;
  // parked_.size(), written under mu_, read without it.
  std::atomic<size_t> count_{0};
};

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_FINISHED_RECORDS_H_
