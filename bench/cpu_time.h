// CPU time and context switches, for per-request figures of benchmarks
// that run many threads on a shared machine: wall time there depends on
// what else runs, CPU time per request and waits per request do not.
#ifndef QUORB_BENCH_CPU_TIME_H_
#define QUORB_BENCH_CPU_TIME_H_

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// CPU time, in microseconds, of this process's threads named `name` (all
// post-processing workers, for example: "quorb-postproc"); read from
// /proc/self/task/*/schedstat. Threads that ended are not counted.
inline double NamedThreadsCpuMicros(const char* name) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char comm[64] = {};
    if (FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
      std::fclose(f);
    }
    comm[std::strcspn(comm, "\n")] = 0;
    if (std::strcmp(comm, name) != 0) continue;
    if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e3;
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_CPU_TIME_H_
