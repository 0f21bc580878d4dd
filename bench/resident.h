// The resident memory of the benchmark program, for memory figures.
#ifndef QUORB_BENCH_RESIDENT_H_
#define QUORB_BENCH_RESIDENT_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One line of /proc/self/status in KiB ("RssAnon", "RssFile"), 0 when it
// cannot be read. Anonymous memory (heap, thread stacks) is what grows
// with use; file-backed pages are the code and data of the program and
// its libraries as far as they were touched.
inline long StatusKiB(const char* field) {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
        kib = std::strtol(line + n + 1, nullptr, 10);
        break;
      }
    }
    std::fclose(f);
  }
  return kib;
}

}  // namespace quorb::bench

#endif  // QUORB_BENCH_RESIDENT_H_
