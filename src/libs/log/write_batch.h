// Log lines of one thread gathered and written together.
#ifndef QUORB_LIBS_LOG_WRITE_BATCH_H_
#define QUORB_LIBS_LOG_WRITE_BATCH_H_

namespace quorb::libs::log {

// While a `WriteBatch` lives on a thread, the events that thread finishes
// are gathered in a buffer of the thread's own instead of being written one
// by one. The buffer is written, each event whole and several in one write
// call, when the next event would take it past PIPE_BUF bytes (so that a
// pipe still takes it whole), when an event goes to the other stream, and
// when the batch ends; a longer event is written on its own, after those
// gathered. A thread that logs a line per item of a loop (a
// post-processing worker: one line per record the upload limiter refuses)
// then makes one write call per batch instead of per line; its lines come
// out later by the time the batch takes. Only the process's own output is
// gathered: a sink installed for tests gets each event as it finishes. A
// batch inside another on the same thread does nothing. Not movable; ends
// on the thread that made it.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace quorb::libs::log

#endif  // QUORB_LIBS_LOG_WRITE_BATCH_H_
