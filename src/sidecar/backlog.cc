#include "sidecar/backlog.h"

#include <malloc.h>

#include <chrono>

#include "libs/log/log.h"
#include "pkg/pool/object_pool.h"

namespace quorb::sidecar {

namespace {

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void ReleaseAfterBacklog() {
  const auto start = std::chrono::steady_clock::now();
  const size_t shed = pkg::pool::ShedIdle(BacklogWatch::kKeepIdle);
  const int64_t shed_micros = MicrosSince(start);
  const auto trim_start = std::chrono::steady_clock::now();
#ifdef __GLIBC__
  // Free pages inside the allocator's arenas go back to the system; the
  // records of the backlog are spread over the arenas of the host threads
  // that made them, so no automatic trimming at the top of an arena
  // reaches them.
  malloc_trim(0);
#endif
  libs::log::Info()
      .Uint("idle_objects_freed", shed)
      .Int("shed_micros", shed_micros)
      .Int("trim_micros", MicrosSince(trim_start))
      .Msg("post-processing backlog drained: memory released");
}

}  // namespace quorb::sidecar
