// CPU time and context switches, for per-request figures of benchmarks
// that run many threads on a shared machine: wall time there depends on
// what else runs, CPU time per request and waits per request do not.
#ifndef QUORB_BENCH_CPU_TIME_H_
#define QUORB_BENCH_CPU_TIME_H_

#include <sys/resource.h>
#include <time.h>

namespace quorb::bench {

// CPU time of `clock` (CLOCK_THREAD_CPUTIME_ID: the calling thread;
// CLOCK_PROCESS_CPUTIME_ID: every thread of the process), in microseconds.
inline double CpuMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Context switches of the calling thread: those it made by waiting (a lock,
// a full queue, a system call that blocks) and those the scheduler forced
// on it.
struct Switches {
  double waited = 0;
  double preempted = 0;
};
inline Switches ThreadSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {static_cast<double>(usage.ru_nvcsw), static_cast<double>(usage.ru_nivcsw)};
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_CPU_TIME_H_
