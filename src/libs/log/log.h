// The process-wide structured logger.
//
// Every module writes events through the functions of this header:
//
//   log::Info().Str("profile", name).Int("limit", limit).Msg("rate limit updated");
//   log::Error().Err(err).Msg("schema fetch failed");
//
// An event has a level, typed fields in the order they were added, and a
// message. The logger is set up once per process from `Config`, filled by
// the configuration loader from its declared defaults and the environment
// variables LOG_LEVEL, LOG_TYPE and LOG_NOCOLOR (an unusable environment
// value falls back to the defaults). Set-up runs when the library is loaded
// (`SetUp`) or, at the latest, on first use.
//
// Output: with LogType "json", one JSON object per line on standard error:
//   {"level":"info",<fields>,"time":"2024-05-01T10:00:00+02:00",
//    "caller":"src/sidecar/sidecar.cc:120","_msg":"..."}
// ("_msg" is left out when the message is empty); otherwise a console line
// on standard output, coloured when standard output is a terminal (at
// set-up) and LogNoColor is false:
//   2024-05-01T10:00:00+02:00 INF src/sidecar/sidecar.cc:120 > message key=value
// An error's stack is written in JSON as the list MarshalStack describes; on
// the console, while debug events are written, on lines of its own after
// the event's line (one frame a line), otherwise as one short field: the
// innermost frame and how many more there are ("stack=\"file:line:F +12\"").
// Each event is written whole and in the order events were finished. The
// thread that finishes an event does not write it: a thread of the logger
// writes the events of all threads, several in one write call of at most
// PIPE_BUF bytes (an event longer than that alone), within a few
// milliseconds. What waits is written when the process ends normally (exit
// or the end of main); an event finished after that, in a child process
// after fork, or while a megabyte of events waits, and an event longer
// than 64 KiB, is written by the thread that finishes it. `WriteAll` to standard output or error writes after
// the events that wait. Events that wait when the process is killed or ends with _exit are lost.
//
// Cost: an event below the active level is one relaxed atomic load and a
// branch; its fields are neither formatted nor stored and nothing is
// allocated or locked. Keep expensive arguments behind `Enabled` when they
// must be computed before the call.
//
// "fatal" and "panic" events are written like the others and the call
// returns: the logger never ends or aborts the host process.
//
// Thread safety: all functions may be called from any thread. An `Event`
// belongs to the thread that builds it.
#ifndef QUORB_LIBS_LOG_LOG_H_
#define QUORB_LIBS_LOG_LOG_H_

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/kelvo.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::log {

// Levels in rising order; kDisabled writes nothing.
enum class Level : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

// The logger's settings, filled at set-up.
struct Config {
  std::string LogLevel;    // name of the minimum level
  std::string LogType;     // "json" for JSON events, anything else for console text
  bool LogNoColor = false;  // console text without colours
};
void DescribeConfig(kelvo::Fields<Config>& f);

// The level named `name`: "trace", "debug", "info", "warn", "error",
// "fatal", "panic", "disabled" and "off" (= disabled), matched exactly;
// any other name gives kInfo.
Level ParseLevel(std::string_view name);

// The name of a level ("trace" ... "disabled").
std::string_view LevelName(Level level);

// Fills a Config from the declared defaults and the environment under
// "LOG"; when the environment holds a value that does not parse, the result
// is the defaults and `fault` (when given) receives the loader's message.
Config LoadConfig(std::string* fault = nullptr);

// Sets the logger up, once per process; later calls return at once. Called
// when the library is loaded; first use of the logger calls it too.
void SetUp();

// The settings the logger was set up with.
const Config& GetConfig();

// The name of the active level.
std::string_view GetLevel();

// The caller position written under "caller": path:line, the path cut
// after "quorb/" when it holds that text exactly once.
std::string CallerText(std::string_view file, unsigned line);

// The value written under "stack" for a logged error, as JSON text: for an
// error with stacks (the error itself, not one that wraps it) its stack
// trace, a list of lists of "file:line:function" texts; for any other error
// the frames of the caller's current stack, a flat list. Nothing when no
// frame can be captured.
std::optional<std::string> MarshalStack(const quorb::Error& err);

// Where the logger's code position comes from: filled at the call site by
// the default argument, like std::source_location.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
};

// Marks an event that a caller's request can cause, so that a caller who
// sends the same faulty request again and again cannot make the process
// write a line for each one: such events of one place (file and line) are
// written at most once per second; the next one written carries
// "suppressed", the number of that place's events left out since the last
// one written (no field when none was). The decision is taken before the
// event's fields are added: an event left out costs a few atomic
// operations, takes no lock and captures no stack. Pass it as the first
// argument: `log::Error(log::kLimited).Err(err).Msg("...")`.
enum class Limited { kOncePerSecond };
inline constexpr Limited kLimited = Limited::kOncePerSecond;

namespace internal {

// The active level; below kTrace until set-up ran, so that the first event
// takes the slow path, which sets the logger up.
inline std::atomic<int> active_level{-1};

struct EventBuffer;

}  // namespace internal

// A text value whose written forms are worked out once, for a text logged
// again and again (the query text of a line written for every request
// that sends it): `Str` with it writes exactly the bytes `Str` with the
// text writes, in either format, without escaping the text each time.
class PreparedText {
 public:
  PreparedText() : PreparedText(std::string_view()) {}
  explicit PreparedText(std::string_view text);

 private:
  friend class Event;
  std::string quoted_;  // the JSON string
  std::string bare_;    // the console form when it is left unquoted
  bool bare_on_console_ = false;
};

// One log event being built. Field methods return the event for chaining;
// `Msg`, `Msgf` or `Send` writes it. An event that is dropped without them
// writes nothing. A disabled event ignores everything at no cost.
class Event {
 public:
  Event() noexcept = default;
  Event(Event&& other) noexcept : buf_(std::exchange(other.buf_, nullptr)) {}
  Event& operator=(Event&&) = delete;
  ~Event() {
    if (buf_) Discard();
  }

  // True when the event will be written.
  bool Enabled() const noexcept { return buf_ != nullptr; }

  Event& Str(std::string_view key, std::string_view value) {
    if (buf_) AddStr(key, value);
    return *this;
  }
  Event& Str(std::string_view key, const PreparedText& value) {
    if (buf_) AddPrepared(key, value);
    return *this;
  }
  Event& Strs(std::string_view key, const std::vector<std::string>& values) {
    if (buf_) AddStrs(key, values);
    return *this;
  }
  Event& Int(std::string_view key, int64_t value) {
    if (buf_) AddInt(key, value);
    return *this;
  }
  Event& Uint(std::string_view key, uint64_t value) {
    if (buf_) AddUint(key, value);
    return *this;
  }
  Event& Bool(std::string_view key, bool value) {
    if (buf_) AddBool(key, value);
    return *this;
  }
  Event& Float(std::string_view key, double value) {
    if (buf_) AddFloat(key, value);
    return *this;
  }
  // A time span, written as a number of milliseconds (with a fraction when
  // it is not whole: 1.5 s gives 1500, 250 µs gives 0.25).
  Event& Dur(std::string_view key, std::chrono::nanoseconds value) {
    if (buf_) AddFloat(key, static_cast<double>(value.count()) / 1e6);
    return *this;
  }
  // Writes "stack" (see MarshalStack) and then "error" (the error's text);
  // nothing for an empty error. Out of line, so that the captured stack
  // starts exactly at the caller.
  Event& Err(const quorb::Error& err);
  // As Err(err), with the error's text prepared beforehand (`text` holds
  // err.Text()): for an error that is logged again and again.
  Event& Err(const quorb::Error& err, const PreparedText& text);
  // A value that is already encoded JSON, written as it is.
  Event& RawJson(std::string_view key, std::string_view json) {
    if (buf_) AddRawJson(key, json);
    return *this;
  }

  void Msg(std::string_view message) {
    if (buf_) Finish(message);
  }
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (buf_) Finish(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the event without a message.
  void Send() {
    if (buf_) Finish({});
  }

 private:
  friend Event Start(Level level, SourceLocation loc);
  friend Event Err(const quorb::Error& err, SourceLocation loc);
  friend Event Err(const quorb::Error& err, Limited, SourceLocation loc);
  friend Event StartLimited(Level level, SourceLocation loc);
  friend class Logger;
  friend class DebugEvents;
  explicit Event(internal::EventBuffer* buf) noexcept : buf_(buf) {}

  // Adds "stack" and "error" (`text` when given, else the error's text);
  // the captured stack leaves out `skip` frames (this function's own and
  // those of the logger above it).
  void AddErr(const quorb::Error& err, int skip, const PreparedText* text = nullptr);
  void AddConsoleStack(const quorb::Error& err, int skip);

  void AddStr(std::string_view key, std::string_view value);
  void AddPrepared(std::string_view key, const PreparedText& value);
  void AddStrs(std::string_view key, const std::vector<std::string>& values);
  void AddInt(std::string_view key, int64_t value);
  void AddUint(std::string_view key, uint64_t value);
  void AddBool(std::string_view key, bool value);
  void AddFloat(std::string_view key, double value);
  void AddRawJson(std::string_view key, std::string_view json);
  void Finish(std::string_view message);
  void Discard() noexcept;

  internal::EventBuffer* buf_ = nullptr;
};

// Debug and trace events kept to be written again. Work whose outcome is
// kept and used again (the query cache's products) records the events it
// writes below info level while it runs; a later use of the outcome writes
// them again in its place, so the output reads as if the work ran again
// (each event stamped with the time of the new writing). Events at info
// level and above are not kept: they are the caller's to write again.
class DebugEvents {
 public:
  // Writes the kept events again, in order, each that is written at the
  // level in force now.
  void Replay() const;
  // Whether Replay writes exactly what the work would write now: always
  // while debug events are not written; otherwise when the events were kept
  // while every level written now was written too, in the format in use
  // now, and none came from a limited place (whose events are written at
  // most once a second).
  bool Replayable() const;
  // Heap bytes the kept events hold, roughly.
  size_t Bytes() const;
  bool Empty() const { return events_.empty(); }

 private:
  friend class RecordDebugEvents;
  friend class Event;
  struct Kept {
    Level level;
    SourceLocation loc;
    std::string text, trailer, message;
  };
  std::vector<Kept> events_;
  int recorded_level_ = -1;  // the active level while recording; -1: not recorded
  bool json_ = false;
  bool color_ = false;
  bool complete_ = true;
};

// While it lives, the calling thread's events below info level are also
// kept in `into` (which it empties first). Nothing is kept while debug
// events are not written. Recordings nest: the inner one keeps the events.
class RecordDebugEvents {
 public:
  explicit RecordDebugEvents(DebugEvents& into);
  ~RecordDebugEvents();
  RecordDebugEvents(const RecordDebugEvents&) = delete;
  RecordDebugEvents& operator=(const RecordDebugEvents&) = delete;

 private:
  DebugEvents* previous_;
};

// Starts an enabled event (the slow path of the level functions).
Event Start(Level level, SourceLocation loc);

// True when events of `level` are written.
inline bool Enabled(Level level) {
  int active = internal::active_level.load(std::memory_order_relaxed);
  if (active < 0) {
    SetUp();
    active = internal::active_level.load(std::memory_order_relaxed);
  }
  return static_cast<int>(level) >= active && level != Level::kDisabled;
}

inline Event NewEvent(Level level, SourceLocation loc) {
  if (static_cast<int>(level) < internal::active_level.load(std::memory_order_relaxed)) return Event();
  return Start(level, loc);
}

// Starts an event of a limited place (see Limited), or a disabled event
// when the place wrote one in the last second or `level` is not written.
Event StartLimited(Level level, SourceLocation loc);

inline Event Trace(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kTrace, loc); }
inline Event Debug(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kDebug, loc); }
inline Event Info(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kInfo, loc); }
inline Event Warn(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kWarn, loc); }
inline Event Error(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kError, loc); }
// Written like any event; the process goes on.
inline Event Fatal(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kFatal, loc); }
// Written like any event; nothing is raised.
inline Event Panic(SourceLocation loc = SourceLocation::Current()) { return NewEvent(Level::kPanic, loc); }

// The same, for events a caller's request can cause (see Limited).
inline Event Info(Limited, SourceLocation loc = SourceLocation::Current()) {
  return StartLimited(Level::kInfo, loc);
}
inline Event Warn(Limited, SourceLocation loc = SourceLocation::Current()) {
  return StartLimited(Level::kWarn, loc);
}
inline Event Error(Limited, SourceLocation loc = SourceLocation::Current()) {
  return StartLimited(Level::kError, loc);
}

// Starts an event that carries `err` as `Event::Err` does: at error level,
// or at info level (without "stack" and "error") when `err` is empty.
//   log::Err(err).Str("profile", name).Msg("profile lookup");
Event Err(const quorb::Error& err, SourceLocation loc = SourceLocation::Current());
// As Err(err), for an error a caller's request can cause (see Limited).
Event Err(const quorb::Error& err, Limited, SourceLocation loc = SourceLocation::Current());

// A derived logger: adds fixed fields to each of its events, right after
// "level" and before the event's own fields.
//
//   log::Logger request_log;
//   request_log.Str("trace_id", trace_id.substr(0, 8));
//   request_log.Info().Int("status", 200).Msg("forwarded");
//
// A Logger is a plain value; once its fields are set it may start events on
// any number of threads at once.
class Logger {
 public:
  // Add a fixed field; return the logger for chaining.
  Logger& Str(std::string_view key, std::string_view value);
  Logger& Int(std::string_view key, int64_t value);
  Logger& Bool(std::string_view key, bool value);

  Event Trace(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kTrace, loc); }
  Event Debug(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kDebug, loc); }
  Event Info(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kInfo, loc); }
  Event Warn(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kWarn, loc); }
  Event Error(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kError, loc); }
  Event Fatal(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kFatal, loc); }
  Event Panic(SourceLocation loc = SourceLocation::Current()) const { return Begin(Level::kPanic, loc); }
  // As the free function `Err`, with the fixed fields.
  Event Err(const quorb::Error& err, SourceLocation loc = SourceLocation::Current()) const;

 private:
  Event Begin(Level level, SourceLocation loc) const;

  struct Field {
    std::string key;
    std::variant<std::string, int64_t, bool> value;
  };
  std::vector<Field> fields_;
};

// Where finished events go.
enum class Stream { kStdout, kStderr };

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one whole event (ending with a line feed). Called from any
  // thread.
  virtual void Write(Stream stream, std::string_view line) = 0;
  // Whether console text written here is read on a terminal (it is then
  // coloured unless LogNoColor).
  virtual bool Terminal() const { return false; }
};

// Writes all of `data` to the file descriptor, continuing short writes and
// retrying interrupted ones. A closed pipe or socket is reported as false
// and never raises SIGPIPE in the host process: the signal is blocked for
// the calling thread during the write and a SIGPIPE that the write caused
// is consumed. To standard output or error, it writes after the log events
// that wait to be written. Safe from any thread; writes from several
// threads may interleave unless the caller serialises them.
bool WriteAll(int fd, std::string_view data);

}  // namespace quorb::libs::log

namespace quorb {
namespace log = libs::log;
}  // namespace quorb

#endif  // QUORB_LIBS_LOG_LOG_H_
