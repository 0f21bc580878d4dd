// The resident memory of the benchmark program, for memory figures.
#ifndef QUORB_BENCH_RESIDENT_H_
#define QUORB_BENCH_RESIDENT_H_

#include <unistd.h>

#include <cstdio>

namespace quorb::bench {

// Resident memory in KiB, from /proc/self/statm; 0 when it cannot be read.
inline long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory in MiB; 0 when it cannot be read.
inline double ResidentMiB() { return static_cast<double>(ResidentKiB()) / 1024; }

}  // namespace quorb::bench

#endif  // QUORB_BENCH_RESIDENT_H_
