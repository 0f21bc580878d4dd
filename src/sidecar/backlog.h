// Giving back the memory of a post-processing backlog.
//
// While post-processing falls behind, records wait on the queue by the
// thousand, each with its parsed document, request measures and texts.
// When they are done, their pooled parts go back to the pools and the rest
// to the allocator, which keeps the freed pages: without more, the process
// would stay as large as its longest backlog ever made it. So once the
// queue has held no backlog for a while (kQuiet), a worker frees every
// idle object the pools hold and asks the allocator to return its free
// pages to the system. While backlogs keep coming, nothing is
// released: the next one reuses what the last one left.
//
// Thread safety: every member may be called from any thread at once.
#ifndef QUORB_SIDECAR_BACKLOG_H_
#define QUORB_SIDECAR_BACKLOG_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libs/qov_time/clock.h"

namespace quorb::sidecar {

class BacklogWatch {
 public:
  using TimePoint = libs::qov_time::Clock::TimePoint;

  // Records waiting at once that make a backlog: about a megabyte of
  // records. A queue that holds fewer never triggers a release.
  static constexpr size_t kBacklogRecords = 128;
  // How long after the last backlog the memory is released.
  static constexpr std::chrono::seconds kQuiet{2};
  // A release waits at least this many times as long as the last one
  // took, so that releasing (whose cost is mostly the system's, per page
  // given back) takes at most about 1% of a worker's time; but never more
  // than kMaxSpacing, so that where giving pages back is slow the memory of
  // a backlog is still released within about half a minute.
  static constexpr int kSpacingFactor = 100;
  static constexpr std::chrono::seconds kMaxSpacing{30};
  // Idle objects each pool keeps after a release: enough for the records
  // of steady traffic.
  static constexpr size_t kKeepIdle = 0;

  // A worker took a record at `now` and `left` were still queued.
  void Taken(size_t left, TimePoint now) {
    if (left < kBacklogRecords) return;
    last_backlog_.store(Ticks(now), std::memory_order_relaxed);
    pending_.store(true, std::memory_order_release);
  }

  // When a release falls due (TimePoint::max() while none is pending): the
  // latest time a worker waiting for records should wake up.
  TimePoint Deadline() const {
    if (!pending_.load(std::memory_order_acquire)) return TimePoint::max();
    return std::max(At(last_backlog_.load(std::memory_order_relaxed)) + kQuiet,
                    At(next_allowed_.load(std::memory_order_relaxed)));
  }

  // True, for one caller only, when a release is due at `now` with `left`
  // records queued; that caller then runs ReleaseAfterBacklog and reports
  // with Released.
  bool Due(size_t left, TimePoint now) {
    return left == 0 && now >= Deadline() && pending_.exchange(false, std::memory_order_acq_rel);
  }

  // The release that ended at `now` took `took`.
  void Released(TimePoint::duration took, TimePoint now) {
    const TimePoint::duration spacing =
        std::min<TimePoint::duration>(took * kSpacingFactor, std::chrono::duration_cast<TimePoint::duration>(kMaxSpacing));
    next_allowed_.store(Ticks(now + spacing), std::memory_order_relaxed);
  }

 private:
  static int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }
  static TimePoint At(int64_t ticks) { return TimePoint(TimePoint::duration(ticks)); }

  std::atomic<bool> pending_{false};
  std::atomic<int64_t> last_backlog_{0};  // steady-clock ticks
  std::atomic<int64_t> next_allowed_{0};  // steady-clock ticks
};

// Whether a release also gives the allocator's free pages back to the
// system. That takes each allocator arena's lock in turn (host threads
// allocating in it wait) and costs the system per free page, also for
// pages given back before: it is worth it only when the process's
// anonymous resident memory has grown by kMinGain since the lowest it was
// after the last trim, which bounds what a trim can return. The first
// release always trims.
//
// Thread safety: none; the caller serializes.
class TrimGate {
 public:
  static constexpr int64_t kMinGain = int64_t{1} << 20;

  // A release finds `resident` bytes of anonymous memory resident (0 when
  // unknown, which always trims); true when it should trim.
  bool ShouldTrim(int64_t resident) {
    if (resident <= 0 || low_ < 0) return true;
    low_ = std::min(low_, resident);
    return resident - low_ >= kMinGain;
  }
  // A trim ended with `resident` bytes resident (0 when unknown).
  void Trimmed(int64_t resident) { low_ = resident > 0 ? resident : -1; }

 private:
  int64_t low_ = -1;  // since the last trim; -1 before the first
};

// Frees the pools' idle objects (beyond BacklogWatch::kKeepIdle each) and,
// when the process's TrimGate says so, returns the allocator's free pages
// to the system; logs what it did. Takes milliseconds and the allocator's
// locks: for the post-processing workers, never for a host thread's
// request. A release called while another is under way does nothing.
void ReleaseAfterBacklog();

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_BACKLOG_H_
