// Hooks for tests and benchmarks of code that logs: capture or discard the
// logger's output and run it with chosen settings. Not for production code.
#ifndef QUORB_LIBS_LOG_LOG_TEST_HOOKS_H_
#define QUORB_LIBS_LOG_LOG_TEST_HOOKS_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/log/log.h"

namespace quorb::libs::log::test_hooks {

// Keeps every event written, with its stream; stands for a terminal when
// `terminal` (console text is then coloured unless LogNoColor).
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(bool terminal = false) : terminal_(terminal) {}
  bool Terminal() const override { return terminal_; }
  void Write(Stream stream, std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(stream, std::string(line));
  }
  std::vector<std::pair<Stream, std::string>> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  const bool terminal_;
  mutable std::mutex mu_;
  std::vector<std::pair<Stream, std::string>> lines_;
};

// Drops every event; stands for a terminal when `terminal`.
class DiscardSink final : public Sink {
 public:
  explicit DiscardSink(bool terminal = false) : terminal_(terminal) {}
  bool Terminal() const override { return terminal_; }
  void Write(Stream, std::string_view) override {}

 private:
  const bool terminal_;
};

// Returns once every event handed to the process's own output so far is
// written to its descriptor.
void FlushOutput();

// While it lives, the logger runs with `config` (as set-up would apply it)
// and writes to `sink`; the previous settings and sink come back when it is
// destroyed. Events queued for the process's own output before it is made
// and while it lives are written by the time it is made and destroyed. Not
// safe against events being logged on other threads while it is made or
// destroyed.
class ScopedLogger {
 public:
  ScopedLogger(const Config& config, Sink* sink);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  Config previous_config_;
  Sink* previous_sink_;
};

// While it lives, the limit of events a caller's request can cause (see
// Limited) reads the time, in nanoseconds, from `now_ns` instead of the
// steady clock. Not safe against limited events on other threads while it
// is made or destroyed.
class ScopedLimitClock {
 public:
  explicit ScopedLimitClock(int64_t (*now_ns)());
  ~ScopedLimitClock();
  ScopedLimitClock(const ScopedLimitClock&) = delete;
  ScopedLimitClock& operator=(const ScopedLimitClock&) = delete;

 private:
  int64_t (*previous_)();
};

}  // namespace quorb::libs::log::test_hooks

#endif  // QUORB_LIBS_LOG_LOG_TEST_HOOKS_H_
