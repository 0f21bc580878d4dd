#include "sidecar/backlog.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "libs/log/log.h"
#include "pkg/pool/object_pool.h"

namespace quorb::sidecar {

namespace {

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Anonymous resident memory of the process in bytes (resident pages less
// those backed by files or shared), 0 when it cannot be read.
int64_t ResidentAnonBytes() {
  long resident = 0, shared = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const bool read = std::fscanf(f, "%*s %ld %ld", &resident, &shared) == 2;
  std::fclose(f);
  if (!read || resident < shared) return 0;
  return static_cast<int64_t>(resident - shared) * sysconf(_SC_PAGESIZE);
}

// One release at a time for the whole process: the allocator's pages are
// the process's, whichever instance's worker asks.
struct Releases {
  std::mutex mu;
  TrimGate gate;
};

Releases& TheReleases() {
  static auto* releases = new Releases();  // lives for the process, as the workers do
  return *releases;
}

}  // namespace

void ReleaseAfterBacklog() {
  Releases& releases = TheReleases();
  std::unique_lock<std::mutex> lock(releases.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto start = std::chrono::steady_clock::now();
  const size_t shed = pkg::pool::ShedIdle(BacklogWatch::kKeepIdle);
  const int64_t shed_micros = MicrosSince(start);
  const int64_t resident = ResidentAnonBytes();
  int64_t trim_micros = 0;
  int64_t trimmed_resident = resident;
  const bool trim = releases.gate.ShouldTrim(resident);
  if (trim) {
    const auto trim_start = std::chrono::steady_clock::now();
#ifdef __GLIBC__
    // Free pages inside the allocator's arenas go back to the system; the
    // records of the backlog are spread over the arenas of the host threads
    // that made them, so no automatic trimming at the top of an arena
    // reaches them.
    malloc_trim(0);
#endif
    trim_micros = MicrosSince(trim_start);
    trimmed_resident = ResidentAnonBytes();
    releases.gate.Trimmed(trimmed_resident);
  }
  libs::log::Info()
      .Uint("idle_objects_freed", shed)
      .Int("shed_micros", shed_micros)
      .Bool("trimmed", trim)
      .Int("trim_micros", trim_micros)
      .Int("resident_kib_before", resident >> 10)
      .Int("resident_kib_after", trimmed_resident >> 10)
      .Msg("post-processing backlog drained: memory released");
}

}  // namespace quorb::sidecar
