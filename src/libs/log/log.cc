#include "libs/log/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "libs/base/brief_lock.h"
#include "libs/base/json_text.h"
#include "libs/base/mapped_allocator.h"
#include "libs/log/log_test_hooks.h"
#include "libs/log/thread_signals.h"
#include "libs/log/write_batch.h"
#include "libs/pkgerrors/stack.h"
#include "libs/pkgerrors/with_stack.h"

namespace quorb::libs::log {

namespace internal {

struct EventBuffer {
  std::string text;  // JSON: the object so far; console: the fields so far
  std::string line;  // the console line being composed
  Level level = Level::kInfo;
  SourceLocation loc;
  bool json = false;
  bool color = false;
  uint64_t suppressed = 0;  // events of a limited place left out before this one
  bool limited = false;     // an event of a limited place
  std::string trailer;      // console: lines written after the event's line (a stack)
};

}  // namespace internal

namespace {

using internal::EventBuffer;

constexpr int kMaxStackCapture = 32;

// Settings in force. Never destroyed: background threads may log while the
// process exits.
struct State {
  Config config;
  std::atomic<bool> json{false};
  std::atomic<bool> color{true};
};
State& GetState() {
  static State* const state = new State();
  return *state;
}

// Blocks SIGPIPE for the calling thread while it lives, so that a write to
// a closed pipe or socket fails with EPIPE instead of ending the host
// process; a SIGPIPE that such a write raised meanwhile is consumed before
// the mask is restored, so that it is never delivered.
//
// A thread that blocked the signal for good (BlockPipeSignalForThread)
// leaves its mask alone and only consumes what its write raised.
thread_local bool pipe_blocked_for_thread = false;

class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    if (pipe_blocked_for_thread) {
      kept_ = true;
      return;
    }
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  ~PipeSignalBlock() {
    if (broken_pipe_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    if (!kept_) pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }

  void BrokenPipe() { broken_pipe_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_set_;
  bool was_pending_ = false;
  bool broken_pipe_ = false;
  bool kept_ = false;  // the thread blocks the signal for good
};

// Writes from the front of `data`, dropping what was written, until all of
// it is written (true) or a write fails (false); with `once`, stops after
// the first write call that wrote anything. Interrupted calls are retried.
// With a `deadline`, no call is made that could wait past it: each waits
// (poll) until the descriptor takes data and writes at most PIPE_BUF bytes,
// which a pipe that polls writable takes without waiting; at the deadline
// the rest is given up (false).
bool WriteFrom(int fd, std::string_view& data, PipeSignalBlock& block, bool once,
               const std::chrono::steady_clock::time_point* deadline = nullptr) {
  while (!data.empty()) {
    size_t size = data.size();
    if (deadline != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{fd, POLLOUT, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      size = std::min<size_t>(size, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, data.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) block.BrokenPipe();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (once) break;
  }
  return true;
}

int StreamFd(Stream stream) { return stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO; }

// The process's own output. Host threads never make a system call for an
// event: they append it to a queue, and a thread of the logger's own writes
// the queue out, several events per write call. Order is kept: events are
// queued in the order their threads finished them, and every write to the
// descriptors (the thread's, or a caller's that writes itself) is made
// under `write_mu_` after what was queued before it.
//
// Write calls are cut at event ends and hold at most PIPE_BUF bytes (an
// event longer than that is written alone, with the calls it takes), so a
// pipe takes each call whole and the host's own lines on the same pipe
// never land inside one of ours.
//
// The queue's text lives in blocks of kBlockBytes, each a mapping of its
// own (see libs/base/mapped_allocator.h: freeing large blocks of malloc's
// would raise its mmap threshold for the whole host process). An event is
// copied into the last block, or into a fresh one when it does not fit, so
// the queue never moves what it holds, and a thread that queues an event
// makes no system call and touches no new page while blocks written out
// earlier are at hand: written blocks are kept for reuse (up to the
// queue's bound), and those beyond kKeepBlocks are given back once the
// queue has emptied.
//
// The queue's lock is held only to reserve an event's room: the event is
// copied in after the lock is released, so many threads logging on every
// request copy their events side by side and one that is preempted while
// it copies holds up no other. Each reservation is counted under the
// parity of the queue's generation (the number of times the queue was
// taken for writing), and the taker of a generation waits until its
// count is back to zero, that is until every event reserved in it is
// copied in, before it writes any of it.
//
// The queue holds at most kMaxQueued bytes: an event that would take it
// past that, or one longer than a block, is written by its own thread,
// after the queue (nothing is dropped; the thread waits as a direct write
// would have). The thread looks at the queue every kPoll, or at once when
// kWakeBytes wait, and sleeps when it found nothing. When the process ends
// normally (exit or the end of main), what waits is written, and events
// finished after that are written by their own threads, as they are in a
// child process after fork and when the thread could not be started. The
// object lives for the process: host threads may log while the process
// exits.
class FdSink final : public Sink {
 public:
  static FdSink& ProcessSink();

  void Write(Stream stream, std::string_view line) override { Write(stream, line, {}); }

  // Writes the event `first` followed by `second` as Write writes the two
  // joined, without joining them when the event is queued.
  void Write(Stream stream, std::string_view first, std::string_view second) {
    std::call_once(started_, [this] { Start(); });
    const size_t size = first.size() + second.size();
    bool queued = false;
    bool wake = false;
    char* surplus = nullptr;
    char* room = nullptr;
    std::atomic<uint32_t>* copying = nullptr;
    {
      std::unique_lock<std::mutex> lock = base::UniqueLockBriefly(mu_);
      while (handing_off_ && size <= kBlockBytes && queued_bytes_ + size <= kMaxQueued) {
        const QueueResult result = Queue(stream, size, room);
        if (result == QueueResult::kQueued) {
          copying = &copying_[generation_ & 1].events;
          copying->fetch_add(1, std::memory_order_relaxed);
          queued = true;
          break;
        }
        if (result == QueueResult::kFailed) break;
        // No block at hand: one is mapped without the lock, then the queue
        // is looked at again (other threads may have queued, or mapped
        // blocks, meanwhile).
        lock.unlock();
        char* block = MapBlock();
        lock = base::UniqueLockBriefly(mu_);
        if (block == nullptr) break;
        if (queued_.size() + writing_blocks_ + spare_.size() < kMaxBlocks) {
          spare_.push_back(block);  // room reserved: never allocates
        } else if (surplus == nullptr) {
          surplus = block;
        } else {
          UnmapBlocks(&block, 1);
        }
      }
      if (queued && (asleep_ || (queued_bytes_ >= kWakeBytes && queued_bytes_ - size < kWakeBytes))) {
        asleep_ = false;
        wake = true;
      }
    }
    if (queued) {
      if (!first.empty()) std::memcpy(room, first.data(), first.size());
      if (!second.empty()) std::memcpy(room + first.size(), second.data(), second.size());
      copying->fetch_sub(1, std::memory_order_release);
    }
    if (surplus != nullptr) UnmapBlocks(&surplus, 1);
    if (wake) wake_.notify_one();
    if (queued) return;
    std::string joined;  // an event is written with one write call
    if (!second.empty()) {
      joined.reserve(size);
      joined.append(first).append(second);
      first = joined;
    }
    std::lock_guard writing(*write_mu_);
    WriteQueued();
    PipeSignalBlock block;
    WriteFrom(StreamFd(stream), first, block, /*once=*/false);  // nowhere to report a failed log write
  }

  // Writes every event queued so far before it returns.
  void Flush() {
    std::lock_guard writing(*write_mu_);
    WriteQueued();
  }

  // From here on each thread writes its own events; what waits is written
  // first, within kExitWait: a pipe nobody reads (the logger's thread stuck
  // in a write, or the pipe filling while what waits is written) must not
  // hold up the exit.
  void StopHandingOff() {
    {
      std::lock_guard lock(mu_);
      handing_off_ = false;
    }
    const auto give_up = std::chrono::steady_clock::now() + kExitWait;
    while (!write_mu_->try_lock()) {
      if (std::chrono::steady_clock::now() >= give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard writing(*write_mu_, std::adopt_lock);
    WriteQueued(&give_up);
  }

 private:
  static constexpr size_t kMaxQueued = 1 << 20;
  static constexpr size_t kBlockBytes = 64 * 1024;
  // Blocks in use or kept, at most: a full queue of events that each
  // leave most of a block unused (longer than half a block) needs twice
  // kMaxQueued / kBlockBytes of them.
  static constexpr size_t kMaxBlocks = 2 * kMaxQueued / kBlockBytes + 2;
  // Written blocks kept for reuse once the queue has emptied (the room of
  // ordinary traffic); a burst's blocks above that are given back.
  static constexpr size_t kKeepBlocks = 4;
  static constexpr size_t kWakeBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kPoll{5};
  static constexpr std::chrono::seconds kExitWait{2};

  // A run of queued events for one stream, written with one write call;
  // it lies within one block.
  struct Chunk {
    const char* start;
    size_t size;
    Stream stream;
  };
  // A block of the queue's text and how much of it is used.
  struct Block {
    char* bytes;
    size_t used;
  };
  using Chunks = std::vector<Chunk, base::MappedAllocator<Chunk>>;
  using Blocks = std::vector<Block>;
  using Spare = std::vector<char*>;

  // A block of kBlockBytes mapped for the queue, or null when the system
  // has none.
  static char* MapBlock() {
    void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  static void UnmapBlocks(const char* const* blocks, size_t n) {
    for (size_t i = 0; i < n; ++i) munmap(const_cast<char*>(blocks[i]), kBlockBytes);
  }

  enum class QueueResult { kQueued, kNeedBlock, kFailed };

  // Appends room for an event of `size` bytes (at most kBlockBytes) to the
  // queue (under mu_) and points `room` at it; the caller copies the event
  // in. kNeedBlock: it fits no block at hand, and a spare one is wanted;
  // kFailed: it cannot be queued (no memory for the run list, or every
  // block is in use). Unless kQueued, the queue is as it was.
  QueueResult Queue(Stream stream, size_t size, char*& room) {
    if (queued_.empty() || kBlockBytes - queued_.back().used < size) {
      if (spare_.empty()) return queued_.size() + writing_blocks_ < kMaxBlocks ? QueueResult::kNeedBlock
                                                                                : QueueResult::kFailed;
      queued_.push_back(Block{spare_.back(), 0});  // room reserved: never allocates
      spare_.pop_back();
    }
    Block& block = queued_.back();
    char* at = block.bytes + block.used;
    const bool join = !chunks_.empty() && chunks_.back().stream == stream &&
                      chunks_.back().start + chunks_.back().size == at && chunks_.back().size + size <= PIPE_BUF;
    if (!join) {
      try {
        chunks_.push_back(Chunk{at, 0, stream});
      } catch (...) {
        return QueueResult::kFailed;
      }
    }
    room = at;
    block.used += size;
    chunks_.back().size += size;
    queued_bytes_ += size;
    return QueueResult::kQueued;
  }

  // Takes the queue and writes it (under write_mu_); with a `deadline`,
  // what is not written by then is given up. The written blocks are kept
  // for the queue.
  void WriteQueued(const std::chrono::steady_clock::time_point* deadline = nullptr) {
    std::atomic<uint32_t>* copying = nullptr;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) return;
      writing_.swap(queued_);
      writing_chunks_.swap(chunks_);
      queued_bytes_ = 0;
      writing_blocks_ = writing_.size();
      copying = &copying_[generation_++ & 1].events;
    }
    if (!AwaitCopies(*copying, deadline)) {
      // Events of the taken queue are still being copied in: the process is
      // exiting and what waits is given up. Its blocks are left alone, as
      // a late copy may still land in them.
      writing_chunks_.clear();
      std::lock_guard lock(mu_);
      writing_.clear();
      writing_blocks_ = 0;
      return;
    }
    PipeSignalBlock block;
    for (const Chunk& chunk : writing_chunks_) {
      std::string_view part(chunk.start, chunk.size);
      // nowhere to report a failed log write
      if (!WriteFrom(StreamFd(chunk.stream), part, block, /*once=*/false, deadline) && deadline != nullptr &&
          std::chrono::steady_clock::now() >= *deadline) {
        break;
      }
    }
    writing_chunks_.clear();
    std::lock_guard lock(mu_);
    for (const Block& b : writing_) spare_.push_back(b.bytes);  // room reserved: never allocates
    writing_.clear();
    writing_blocks_ = 0;
  }

  // Waits until every event reserved in a generation whose count is
  // `copying` has been copied in (true), or until `deadline` (false).
  static bool AwaitCopies(const std::atomic<uint32_t>& copying,
                          const std::chrono::steady_clock::time_point* deadline) {
    for (int tries = 0; copying.load(std::memory_order_acquire) != 0; ++tries) {
      if (tries < 64) {
        base::CpuRelax();
      } else if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) {
        return false;
      } else if (tries < 128) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    return true;
  }

  // Gives back the kept blocks beyond kKeepBlocks while nothing is queued
  // (`lock` holds mu_; released for the system calls).
  void GiveBackRoom(std::unique_lock<std::mutex>& lock) {
    if (spare_.size() <= kKeepBlocks) return;
    char* freed[kMaxBlocks];
    size_t n = 0;
    while (spare_.size() > kKeepBlocks) {
      freed[n++] = spare_.back();
      spare_.pop_back();
    }
    lock.unlock();
    UnmapBlocks(freed, n);
    lock.lock();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "quorb-log");
    pipe_blocked_for_thread = true;  // the thread started with every signal blocked
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kPoll, [this] { return queued_bytes_ >= kWakeBytes; });
      if (queued_.empty()) {
        GiveBackRoom(lock);
        if (queued_.empty()) {
          asleep_ = true;
          wake_.wait(lock, [this] { return !queued_.empty(); });
          asleep_ = false;
        }
      }
      lock.unlock();
      Flush();
      lock.lock();
    }
  }

  // Starts the thread with every signal blocked, so that none of the
  // host's handlers ever runs on it; without a thread, callers write.
  void Start() {
    try {
      // Room for every block there may be: moving blocks between the lists
      // never allocates. Made under the queue's lock: a flush (text written
      // straight to standard output) may look at the lists before the
      // first event has started the thread.
      std::lock_guard lock(mu_);
      queued_.reserve(kMaxBlocks);
      writing_.reserve(kMaxBlocks);
      spare_.reserve(kMaxBlocks);
    } catch (...) {
      return;  // every event is written by its own thread
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread([this] { Run(); }).detach();
      std::lock_guard lock(mu_);
      handing_off_ = true;
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::atexit([] { ProcessSink().StopHandingOff(); });
    // A child of fork has no writer thread: it writes its own events and
    // leaves the parent's queue to the parent.
    pthread_atfork([] { ProcessSink().BeforeFork(); }, [] { ProcessSink().AfterForkInParent(); },
                   [] { ProcessSink().AfterForkInChild(); });
  }

  // Only the queue's lock is taken around fork, which it guards for
  // moments. The writing lock may be held for as long as a pipe stays full,
  // and a host thread's fork must not wait for that: the child takes a
  // writing lock of its own instead (it never writes the parent's events, so
  // a write of the parent's that was under way is none of its business).
  void BeforeFork() { mu_.lock(); }
  void AfterForkInParent() { mu_.unlock(); }
  void AfterForkInChild() {
    write_mu_ = new std::mutex();  // the parent's may be held by a thread the child does not have
    handing_off_ = false;
    // The child's copies of the parent's queued and written blocks are
    // its own spare room.
    for (const Block& b : queued_) spare_.push_back(b.bytes);
    for (const Block& b : writing_) spare_.push_back(b.bytes);
    queued_.clear();
    writing_.clear();
    writing_blocks_ = 0;
    queued_bytes_ = 0;
    chunks_.clear();
    writing_chunks_.clear();
    // Copies under way belong to the parent's threads.
    for (Copying& c : copying_) c.events.store(0, std::memory_order_relaxed);
    mu_.unlock();
  }

  std::once_flag started_;
  // Held by whoever writes to the descriptors; replaced only in a child of
  // fork, before it has a second thread.
  std::mutex* write_mu_ = new std::mutex();
  Chunks writing_chunks_;  // the runs being written (under write_mu_)
  std::mutex mu_;          // guards the members below
  std::condition_variable wake_;
  Blocks queued_;   // the queue's blocks, in order
  Chunks chunks_;   // the queue's runs, in order
  size_t queued_bytes_ = 0;
  Blocks writing_;  // the blocks being written (their text read under write_mu_ only)
  size_t writing_blocks_ = 0;
  Spare spare_;     // written blocks kept for reuse
  bool handing_off_ = false;  // the thread runs and the process is not exiting
  bool asleep_ = false;       // the thread waits until an event is queued
  uint64_t generation_ = 0;   // times the queue was taken for writing
  // Events reserved and not yet copied in, by the parity of the generation
  // they were reserved in; each count on a cache line of its own.
  struct alignas(64) Copying {
    std::atomic<uint32_t> events{0};
  };
  Copying copying_[2];
};

FdSink& FdSink::ProcessSink() {
  static FdSink* const sink = new FdSink();
  return *sink;
}

std::atomic<Sink*> sink_override{nullptr};

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  // After the events queued before it, as a log line would be.
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) FdSink::ProcessSink().Flush();
  PipeSignalBlock block;
  return WriteFrom(fd, data, block, /*once=*/false);
}

void BlockPipeSignalForThread() {
  if (pipe_blocked_for_thread) return;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  pipe_blocked_for_thread = true;
}

namespace {

Sink& CurrentSink() {
  Sink* sink = sink_override.load(std::memory_order_acquire);
  return sink ? *sink : FdSink::ProcessSink();
}

void Apply(const Config& config) {
  State& state = GetState();
  state.config = config;
  state.json.store(config.LogType == "json", std::memory_order_relaxed);
  // Colour codes are for a person at a terminal; a file or a pipe gets
  // plain text.
  Sink* sink = sink_override.load(std::memory_order_acquire);
  const bool terminal = sink != nullptr ? sink->Terminal() : isatty(STDOUT_FILENO) == 1;
  state.color.store(!config.LogNoColor && terminal, std::memory_order_relaxed);
  internal::active_level.store(static_cast<int>(ParseLevel(config.LogLevel)), std::memory_order_release);
}

// The part of a line that the event's fields leave alone: on the console
// everything before the fields (time, level, caller and message), in JSON
// everything after them. It is the same for every event of one place,
// level and message within one second, so a thread keeps the last few it
// made, by place: a place that logs on every request writes it again
// instead of putting it together.
struct FixedPart {
  static constexpr size_t kMaxKept = 256;  // longest file name and message kept
  time_t second = -1;                      // -1: nothing kept
  Level level = Level::kInfo;
  bool json = false;
  bool color = false;
  unsigned line = 0;
  std::string file;  // the caller's file as the event names it
  std::string message;
  std::string text;
};

// Event buffers are reused per thread; events nest (a field's value may be
// computed by code that logs), so a thread may hold several at once. The
// pool is reached through a plain pointer so that events logged while the
// thread (or the process) ends, after the pool was destroyed, still work:
// they allocate and free their buffer.
struct BufferPool {
  FixedPart fixed[4];
  std::vector<std::unique_ptr<EventBuffer>> free;
  // The last stack captured for an error on this thread and its JSON: a
  // place that logs an error on every request writes the same frames each
  // time.
  uintptr_t stack_pcs[kMaxStackCapture] = {};
  int stack_count = 0;
  std::string stack_json;
  // Events gathered while a WriteBatch lives on the thread.
  bool batching = false;
  Stream batch_stream = Stream::kStdout;
  std::string batch;
};
thread_local BufferPool* pool = nullptr;
thread_local bool pool_gone = false;
struct PoolOwner {
  ~PoolOwner() {
    delete pool;
    pool = nullptr;
    pool_gone = true;
  }
};
thread_local PoolOwner pool_owner;

BufferPool* ThreadPool() {
  if (pool == nullptr && !pool_gone) {
    (void)&pool_owner;  // makes sure the owner is constructed and destroyed with the thread
    pool = new BufferPool();
  }
  return pool;
}

EventBuffer* Acquire() {
  BufferPool* p = ThreadPool();
  if (p == nullptr || p->free.empty()) return new EventBuffer();
  EventBuffer* buf = p->free.back().release();
  p->free.pop_back();
  return buf;
}

void Release(EventBuffer* buf) noexcept {
  constexpr size_t kKeepCapacity = 64 * 1024;
  constexpr size_t kKeepBuffers = 8;
  BufferPool* p = pool;
  if (p == nullptr || buf->text.capacity() > kKeepCapacity || buf->line.capacity() > kKeepCapacity ||
      p->free.size() >= kKeepBuffers) {
    delete buf;
    return;
  }
  buf->text.clear();
  buf->line.clear();
  buf->trailer.clear();
  try {
    p->free.emplace_back(buf);
  } catch (...) {
    delete buf;
  }
}

void FlushBatch(BufferPool& p) {
  if (p.batch.empty()) return;
  CurrentSink().Write(p.batch_stream, p.batch);
  p.batch.clear();
}

// Hands a finished event, `first` followed by `second`, to the sink, or
// gathers it while the thread has a batch open and the process's own output
// is in use. The process's own output takes the two parts as they are; a
// sink installed for tests gets them joined in `scratch` (which may hold
// `first` already).
void Emit(Stream stream, std::string_view first, std::string_view second, std::string& scratch) {
  if (Sink* sink = sink_override.load(std::memory_order_acquire)) {
    if (!second.empty()) {
      if (first.data() != scratch.data()) scratch.assign(first);
      scratch.append(second);
      first = scratch;
    }
    sink->Write(stream, first);
    return;
  }
  const size_t size = first.size() + second.size();
  BufferPool* p = pool;
  if (p != nullptr && p->batching) {
    if (p->batch_stream != stream || p->batch.size() + size > PIPE_BUF) FlushBatch(*p);
    if (size <= PIPE_BUF) {
      if (p->batch.capacity() < PIPE_BUF) p->batch.reserve(PIPE_BUF);
      p->batch_stream = stream;
      p->batch.append(first);
      p->batch.append(second);
      return;
    }
  }
  FdSink::ProcessSink().Write(stream, first, second);
}

// The current second and its text.
struct TimeText {
  time_t second;
  std::string_view text;
};

// RFC 3339 local time with seconds and zone offset ("Z" for UTC), cached
// per thread for the current second.
TimeText CurrentTime() {
  thread_local time_t cached_second = -1;
  thread_local char cached[40];
  thread_local size_t cached_size = 0;
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    struct tm local {};
    localtime_r(&now, &local);
    size_t n = std::strftime(cached, sizeof(cached), "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff;
    if (offset == 0) {
      cached[n++] = 'Z';
    } else {
      char sign = offset < 0 ? '-' : '+';
      if (offset < 0) offset = -offset;
      auto r = fmt::format_to_n(cached + n, sizeof(cached) - n, "{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
      n += r.size;
    }
    cached_size = n;
    cached_second = now;
  }
  return TimeText{now, std::string_view(cached, cached_size)};
}

std::string_view ConsoleLevel(Level level) {
  static constexpr std::string_view kNames[] = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "PNC", "???"};
  return kNames[static_cast<int>(level)];
}

std::string_view LevelColor(Level level) {
  switch (level) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[31m";
    default: return "\x1b[1m\x1b[31m";
  }
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGray = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

// A JSON key that is written between quotes as it is: printable ASCII that
// the JSON string writer leaves alone.
bool PlainJsonKey(std::string_view key) {
  for (unsigned char c : key) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The key written in red on the console.
inline bool IsErrorKey(std::string_view key) {
  return key.size() == 5 && std::memcmp(key.data(), "error", 5) == 0;
}

// Texts of the same bytes; cheaper than == for the short texts compared
// here.
inline bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Starts a field: `,"key":` in JSON, ` key=` on the console. A short key's
// text is put together on the stack and appended at once.
void AppendKey(EventBuffer& buf, std::string_view key) {
  constexpr size_t kShortKey = 64;
  const bool is_error = IsErrorKey(key);
  if (key.size() > kShortKey || (buf.json && !PlainJsonKey(key))) {
    if (buf.json) {
      buf.text += ',';
      base::AppendJsonString(buf.text, key);
      buf.text += ':';
      return;
    }
    buf.text += ' ';
    if (buf.color) buf.text += is_error ? kRed : kCyan;
    buf.text += key;
    buf.text += '=';
    if (buf.color && !is_error) buf.text += kReset;
    return;
  }
  char piece[kShortKey + 16];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(piece + n, s.data(), s.size());
    n += s.size();
  };
  if (buf.json) {
    piece[n++] = ',';
    piece[n++] = '"';
    put(key);
    piece[n++] = '"';
    piece[n++] = ':';
  } else {
    piece[n++] = ' ';
    if (buf.color) put(is_error ? kRed : kCyan);
    put(key);
    piece[n++] = '=';
    if (buf.color && !is_error) put(kReset);
  }
  buf.text.append(piece, n);
}

inline void EndValue(EventBuffer& buf, std::string_view key) {
  if (!buf.json && buf.color && IsErrorKey(key)) buf.text += kReset;
}

// Console text is left bare when it reads back unambiguously.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

void AppendTextValue(EventBuffer& buf, std::string_view value) {
  if (buf.json || NeedsQuotes(value)) {
    base::AppendJsonString(buf.text, value);
  } else {
    buf.text += value;
  }
}

// The error itself as an error with stacks, or null. (The kind is final:
// comparing types is all a cast needs to do.)
const pkgerrors::WithStack* StackOf(const quorb::Error& err) {
  static_assert(std::is_final_v<pkgerrors::WithStack>);
  const pkgerrors::ErrorImpl* impl = err.Get();
  if (impl == nullptr || typeid(*impl) != typeid(pkgerrors::WithStack)) return nullptr;
  return static_cast<const pkgerrors::WithStack*>(impl);
}

std::string StackTraceJson(const pkgerrors::WithStack& ws) {
  std::string out = "[";
  bool first_stack = true;
  for (const auto& stack : ws.StackTrace()) {
    if (!first_stack) out += ',';
    first_stack = false;
    out += '[';
    for (size_t i = 0; i < stack.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJsonString(out, stack[i]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

std::optional<std::string> FramesJson(const uintptr_t* pcs, int count) {
  if (count <= 0) return std::nullopt;
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    for (const std::string& frame : pkgerrors::FrameTexts(pcs[i])) {
      if (out.size() > 1) out += ',';
      base::AppendJsonString(out, frame);
    }
  }
  out += ']';
  return out;
}

// FramesJson of captured frames, reusing the thread's last text when the
// frames are the same. `own` holds the text when the thread keeps none.
std::string_view CapturedStackJson(const uintptr_t* pcs, int count, std::optional<std::string>& own) {
  BufferPool* p = ThreadPool();
  if (p == nullptr) {
    own = FramesJson(pcs, count);
    return own ? std::string_view(*own) : std::string_view();
  }
  if (p->stack_count == count && std::equal(pcs, pcs + count, p->stack_pcs)) return p->stack_json;
  own = FramesJson(pcs, count);
  if (!own) return {};
  p->stack_json = *own;
  std::copy(pcs, pcs + count, p->stack_pcs);
  p->stack_count = count;
  return p->stack_json;
}

}  // namespace

void DescribeConfig(kelvo::Fields<Config>& f) {
  using C = Config;
  f("LogLevel", &C::LogLevel, R"(env:"LEVEL" default:"info" yaml:"LogLevel")");
  f("LogType", &C::LogType, R"(env:"TYPE" default:"console" yaml:"LogType")");
  f("LogNoColor", &C::LogNoColor, R"(env:"NOCOLOR" default:"false" yaml:"LogNoColor")");
}

namespace {

std::optional<Level> FindLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"off", Level::kDisabled},
  };
  for (const auto& [level_name, level] : kLevels) {
    if (level_name == name) return level;
  }
  return std::nullopt;
}

}  // namespace

Level ParseLevel(std::string_view name) { return FindLevel(name).value_or(Level::kInfo); }

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info",  "warn",
                                                "error", "fatal", "panic", "disabled"};
  return kNames[static_cast<int>(level)];
}

Config LoadConfig(std::string* fault) {
  Config config;
  try {
    kelvo::LoadSources(&config, {kelvo::DefaultSource(), kelvo::EnvSource("LOG")});
    return config;
  } catch (const std::exception& e) {
    if (fault) *fault = e.what();
  }
  Config defaults;
  kelvo::LoadSources(&defaults, {kelvo::DefaultSource()});
  return defaults;
}

void SetUp() {
  static std::once_flag once;
  std::string fault;
  std::optional<std::string> unknown_level;
  std::call_once(once, [&fault, &unknown_level] {
    const Config config = LoadConfig(&fault);
    if (!FindLevel(config.LogLevel)) unknown_level = config.LogLevel;
    Apply(config);
  });
  // Only the thread that ran the set-up sees a fault, once per process.
  if (!fault.empty()) {
    Warn().Str("error", fault).Msg("log settings from the environment refused; defaults in use");
  }
  if (unknown_level) {
    Warn()
        .Str("LOG_LEVEL", *unknown_level)
        .Msg(
            "LOG_LEVEL is not a level name (trace, debug, info, warn, error, fatal, panic, disabled or off); "
            "info is in use");
  }
}

const Config& GetConfig() {
  SetUp();
  return GetState().config;
}

std::string_view GetLevel() {
  SetUp();
  return LevelName(static_cast<Level>(internal::active_level.load(std::memory_order_acquire)));
}

std::string CallerText(std::string_view file, unsigned line) {
  return fmt::format("{}:{}", pkgerrors::TrimSourcePath(file), line);
}

[[gnu::noinline]] std::optional<std::string> MarshalStack(const quorb::Error& err) {
  if (const pkgerrors::WithStack* ws = StackOf(err)) return StackTraceJson(*ws);
  uintptr_t pcs[kMaxStackCapture];
  const int count = pkgerrors::CaptureCallers(/*skip=*/1, pcs, kMaxStackCapture);
  return FramesJson(pcs, count);
}

Event Start(Level level, SourceLocation loc) {
  SetUp();
  if (level == Level::kDisabled ||
      static_cast<int>(level) < internal::active_level.load(std::memory_order_relaxed)) {
    return Event();
  }
  const State& state = GetState();
  EventBuffer* buf = Acquire();
  buf->level = level;
  buf->loc = loc;
  buf->json = state.json.load(std::memory_order_relaxed);
  buf->color = state.color.load(std::memory_order_relaxed);
  buf->suppressed = 0;
  buf->limited = false;
  if (buf->json) {
    buf->text += R"({"level":")";
    buf->text += LevelName(level);
    buf->text += '"';
  }
  return Event(buf);
}

namespace {

// The places of limited events (see Limited): a fixed table of slots,
// claimed by a place's first event and never given back, found by a hash
// of the place. Every operation on a slot is a single atomic one, so
// threads deciding for one place at once each see a consistent slot: one
// of them wins the next second, the others count as left out.
class PlaceLimiter {
 public:
  static constexpr int64_t kSecond = 1'000'000'000;

  // Whether an event of `loc` is written at `now_ns`; when it is,
  // `suppressed` receives the count of the place's events left out since
  // its last one written.
  bool Admit(const SourceLocation& loc, int64_t now_ns, uint64_t& suppressed) {
    Slot* slot = Find(Key(loc));
    if (slot == nullptr) {
      suppressed = 0;
      return true;  // more places than slots: not limited
    }
    int64_t next = slot->next_ns.load(std::memory_order_relaxed);
    if (now_ns < next ||
        !slot->next_ns.compare_exchange_strong(next, now_ns + kSecond, std::memory_order_relaxed)) {
      slot->suppressed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    suppressed = slot->suppressed.exchange(0, std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr size_t kSlots = 1024;  // far more than the places that log per request
  static constexpr size_t kProbes = 32;

  struct alignas(64) Slot {
    std::atomic<uint64_t> key{0};  // 0: free
    std::atomic<int64_t> next_ns{INT64_MIN};
    std::atomic<uint64_t> suppressed{0};
  };

  // A place's file text is a literal with a fixed address: with the line it
  // names the place (lines past 65535 may share a key with another line of
  // the file, and then its limit).
  static uint64_t Key(const SourceLocation& loc) {
    const uint64_t key = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(loc.file)) << 16) ^ loc.line;
    return key == 0 ? 1 : key;
  }

  Slot* Find(uint64_t key) {
    size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15u) >> 54);  // the top 10 bits
    for (size_t probe = 0; probe < kProbes; ++probe, i = (i + 1) % kSlots) {
      Slot& slot = slots_[i];
      uint64_t seen = slot.key.load(std::memory_order_acquire);
      if (seen == key) return &slot;
      if (seen == 0) {
        if (slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) return &slot;
        if (seen == key) return &slot;  // another thread claimed it for the same place
      }
    }
    return nullptr;
  }

  Slot slots_[kSlots];
};
static_assert(PlaceLimiter::kSecond == std::chrono::nanoseconds(std::chrono::seconds(1)).count());

PlaceLimiter& Limiter() {
  static PlaceLimiter* const limiter = new PlaceLimiter();  // never destroyed: threads may log during exit
  return *limiter;
}

std::atomic<int64_t (*)()> limit_clock{nullptr};

int64_t LimitNow() {
  if (int64_t(*fake)() = limit_clock.load(std::memory_order_relaxed)) return fake();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Event StartLimited(Level level, SourceLocation loc) {
  if (!Enabled(level)) return Event();
  uint64_t suppressed = 0;
  if (!Limiter().Admit(loc, LimitNow(), suppressed)) return Event();
  Event event = Start(level, loc);
  if (event.buf_) {
    event.buf_->suppressed = suppressed;
    event.buf_->limited = true;
  }
  return event;
}

[[gnu::noinline]] Event Err(const quorb::Error& err, Limited, SourceLocation loc) {
  Event event = StartLimited(err ? Level::kError : Level::kInfo, loc);
  if (event.buf_ && err) event.AddErr(err, /*skip=*/2);
  return event;
}

void Event::AddStr(std::string_view key, std::string_view value) {
  AppendKey(*buf_, key);
  AppendTextValue(*buf_, value);
  EndValue(*buf_, key);
}

PreparedText::PreparedText(std::string_view text) : bare_on_console_(!NeedsQuotes(text)) {
  base::AppendJsonString(quoted_, text);
  if (bare_on_console_) bare_.assign(text);
}

void Event::AddPrepared(std::string_view key, const PreparedText& value) {
  AppendKey(*buf_, key);
  buf_->text += buf_->json || !value.bare_on_console_ ? value.quoted_ : value.bare_;
  EndValue(*buf_, key);
}

void Event::AddStrs(std::string_view key, const std::vector<std::string>& values) {
  AppendKey(*buf_, key);
  buf_->text += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf_->text += ',';
    base::AppendJsonString(buf_->text, values[i]);
  }
  buf_->text += ']';
  EndValue(*buf_, key);
}

void Event::AddInt(std::string_view key, int64_t value) {
  AppendKey(*buf_, key);
  const fmt::format_int digits(value);
  buf_->text.append(digits.data(), digits.size());
  EndValue(*buf_, key);
}

void Event::AddUint(std::string_view key, uint64_t value) {
  AppendKey(*buf_, key);
  const fmt::format_int digits(value);
  buf_->text.append(digits.data(), digits.size());
  EndValue(*buf_, key);
}

void Event::AddBool(std::string_view key, bool value) {
  AppendKey(*buf_, key);
  buf_->text += value ? "true" : "false";
  EndValue(*buf_, key);
}

void Event::AddFloat(std::string_view key, double value) {
  AppendKey(*buf_, key);
  // JSON has no NaN or infinities: those are written as strings.
  if (base::AppendJsonFloat(buf_->text, value)) {
    base::AppendJsonString(buf_->text, value != value ? "NaN" : value > 0 ? "+Inf" : "-Inf");
  }
  EndValue(*buf_, key);
}

// The functions that capture a stack are not inlined, so that the frames
// they leave out are exactly the logger's own and the stack starts at the
// caller.
[[gnu::noinline]] void Event::AddErr(const quorb::Error& err, int skip, const PreparedText* text) {
  std::optional<std::string> stack;
  if (!buf_->json) {
    AddConsoleStack(err, skip + 1);
  } else if (const pkgerrors::WithStack* ws = StackOf(err)) {
    stack = StackTraceJson(*ws);
    if (stack) AddRawJson("stack", *stack);
  } else {
    uintptr_t pcs[kMaxStackCapture];
    const int count = pkgerrors::CaptureCallers(skip, pcs, kMaxStackCapture);
    if (count > 0) AddRawJson("stack", CapturedStackJson(pcs, count, stack));
  }
  if (text != nullptr) {
    AddPrepared("error", *text);
  } else {
    AddStr("error", err.Text());
  }
}

// On the console: while debug events are written, every frame on a line of
// its own after the event's line; otherwise the innermost frame (for an
// error with stacks, of its first capture: where it was first wrapped) and
// the count of the others, as one field. Only the frames shown are
// resolved.
[[gnu::noinline]] void Event::AddConsoleStack(const quorb::Error& err, int skip) {
  const bool every_frame = log::Enabled(Level::kDebug);
  auto add_short = [this](uintptr_t innermost, size_t more) {
    std::string field = pkgerrors::FrameText(innermost);
    if (more > 0) field += fmt::format(" +{}", more);
    AddStr("stack", field);
  };
  std::vector<std::vector<std::string>> stacks;
  if (const pkgerrors::WithStack* ws = StackOf(err)) {
    if (!every_frame) {
      const std::vector<pkgerrors::Stack> captures = ws->Stacks()->Snapshot();
      if (captures.empty() || captures.front().size <= 0) return;
      add_short(captures.front().pcs[0], static_cast<size_t>(captures.front().size - 1));
      return;
    }
    stacks = ws->StackTrace();
  } else {
    uintptr_t pcs[kMaxStackCapture];
    const int count = pkgerrors::CaptureCallers(skip, pcs, kMaxStackCapture);
    if (count <= 0) return;
    if (!every_frame) {
      add_short(pcs[0], static_cast<size_t>(count - 1));
      return;
    }
    std::vector<std::string>& frames = stacks.emplace_back();
    for (int i = 0; i < count; ++i) pkgerrors::AppendFrameTexts(pcs[i], frames);
  }
  std::string& out = buf_->trailer;
  for (size_t i = 0; i < stacks.size(); ++i) {
    out += stacks.size() == 1 ? std::string("  stack:\n")
                              : fmt::format("  stack {} of {}:\n", i + 1, stacks.size());
    for (const std::string& frame : stacks[i]) {
      out += "    ";
      out += frame;
      out += '\n';
    }
  }
}

[[gnu::noinline]] Event& Event::Err(const quorb::Error& err) {
  if (buf_ && err) AddErr(err, /*skip=*/2);
  return *this;
}

[[gnu::noinline]] Event& Event::Err(const quorb::Error& err, const PreparedText& text) {
  if (buf_ && err) AddErr(err, /*skip=*/2, &text);
  return *this;
}

[[gnu::noinline]] Event Err(const quorb::Error& err, SourceLocation loc) {
  Event event = NewEvent(err ? Level::kError : Level::kInfo, loc);
  if (event.buf_ && err) event.AddErr(err, /*skip=*/2);
  return event;
}

Logger& Logger::Str(std::string_view key, std::string_view value) {
  fields_.push_back(Field{std::string(key), std::string(value)});
  return *this;
}

Logger& Logger::Int(std::string_view key, int64_t value) {
  fields_.push_back(Field{std::string(key), value});
  return *this;
}

Logger& Logger::Bool(std::string_view key, bool value) {
  fields_.push_back(Field{std::string(key), value});
  return *this;
}

Event Logger::Begin(Level level, SourceLocation loc) const {
  Event event = NewEvent(level, loc);
  if (!event.buf_) return event;
  for (const Field& f : fields_) {
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      event.AddStr(f.key, *text);
    } else if (const auto* number = std::get_if<int64_t>(&f.value)) {
      event.AddInt(f.key, *number);
    } else {
      event.AddBool(f.key, std::get<bool>(f.value));
    }
  }
  return event;
}

[[gnu::noinline]] Event Logger::Err(const quorb::Error& err, SourceLocation loc) const {
  Event event = Begin(err ? Level::kError : Level::kInfo, loc);
  if (event.buf_ && err) event.AddErr(err, /*skip=*/2);
  return event;
}

void Event::AddRawJson(std::string_view key, std::string_view json) {
  AppendKey(*buf_, key);
  buf_->text += json;
  EndValue(*buf_, key);
}

namespace {

// Puts the fixed part of `buf`'s line (see FixedPart) into `out`.
void BuildFixed(std::string& out, const EventBuffer& buf, std::string_view time, std::string_view message) {
  const std::string_view path = pkgerrors::TrimSourcePath(buf.loc.file);
  const fmt::format_int line_digits(buf.loc.line);
  const std::string_view line_number(line_digits.data(), line_digits.size());
  if (buf.json) {
    out += R"(,"time":")";
    out += time;
    out += R"(","caller":)";
    base::AppendJsonString(out, path);
    out.pop_back();  // reopen the string for ":line"
    out += ':';
    out += line_number;
    out += '"';
    if (!message.empty()) {
      out += R"(,"_msg":)";
      base::AppendJsonString(out, message);
    }
    out += "}\n";
    return;
  }
  const bool color = buf.color;
  if (color) out += kGray;
  out += time;
  if (color) out += kReset;
  out += ' ';
  if (color) out += LevelColor(buf.level);
  out += ConsoleLevel(buf.level);
  if (color) out += kReset;
  out += ' ';
  if (color) out += kBold;
  out += path;
  out += ':';
  out += line_number;
  if (color) out += kReset;
  if (color) out += kCyan;
  out += " >";
  if (color) out += kReset;
  if (!message.empty()) {
    out += ' ';
    out += message;
  }
}

// The fixed part of `buf`'s line: the one the thread kept for the place
// when it still applies, else put together (and kept, or put in buf.line
// when too long to keep).
std::string_view Fixed(EventBuffer& buf, std::string_view message) {
  const TimeText now = CurrentTime();
  const std::string_view file(buf.loc.file);
  BufferPool* p = pool;
  if (p == nullptr || file.size() > FixedPart::kMaxKept || message.size() > FixedPart::kMaxKept) {
    BuildFixed(buf.line, buf, now.text, message);
    return buf.line;
  }
  FixedPart& kept = p->fixed[buf.loc.line % std::size(p->fixed)];
  if (kept.second == now.second && kept.line == buf.loc.line && kept.level == buf.level &&
      kept.json == buf.json && kept.color == buf.color && Same(kept.file, file) &&
      Same(kept.message, message)) {
    return kept.text;
  }
  kept.second = -1;
  kept.text.clear();
  BuildFixed(kept.text, buf, now.text, message);
  kept.file.assign(file);
  kept.message.assign(message);
  kept.level = buf.level;
  kept.json = buf.json;
  kept.color = buf.color;
  kept.line = buf.loc.line;
  kept.second = now.second;
  return kept.text;
}

}  // namespace

namespace {

// The recording the calling thread's events below info level go to.
thread_local DebugEvents* recording = nullptr;

}  // namespace

RecordDebugEvents::RecordDebugEvents(DebugEvents& into) : previous_(recording) {
  into.events_.clear();
  into.complete_ = true;
  into.recorded_level_ = -1;
  if (!Enabled(Level::kDebug)) {
    recording = nullptr;
    return;
  }
  const State& state = GetState();
  into.recorded_level_ = internal::active_level.load(std::memory_order_relaxed);
  into.json_ = state.json.load(std::memory_order_relaxed);
  into.color_ = state.color.load(std::memory_order_relaxed);
  recording = &into;
}

RecordDebugEvents::~RecordDebugEvents() { recording = previous_; }

bool DebugEvents::Replayable() const {
  if (!Enabled(Level::kDebug)) return true;
  const State& state = GetState();
  return recorded_level_ >= 0 && complete_ &&
         internal::active_level.load(std::memory_order_relaxed) >= recorded_level_ &&
         json_ == state.json.load(std::memory_order_relaxed) && color_ == state.color.load(std::memory_order_relaxed);
}

void DebugEvents::Replay() const {
  for (const Kept& kept : events_) {
    if (!Enabled(kept.level)) continue;
    EventBuffer* buf = Acquire();
    buf->level = kept.level;
    buf->loc = kept.loc;
    buf->json = json_;
    buf->color = color_;
    buf->suppressed = 0;
    buf->limited = false;
    buf->text = kept.text;
    buf->trailer = kept.trailer;
    Event(buf).Finish(kept.message);
  }
}

size_t DebugEvents::Bytes() const {
  size_t bytes = events_.capacity() * sizeof(Kept);
  for (const Kept& kept : events_) bytes += kept.text.capacity() + kept.trailer.capacity() + kept.message.capacity();
  return bytes;
}

void Event::Finish(std::string_view message) {
  if (DebugEvents* into = recording; into != nullptr && buf_->level < Level::kInfo) {
    if (buf_->limited) {
      into->complete_ = false;
    } else {
      into->events_.push_back(DebugEvents::Kept{buf_->level, buf_->loc, buf_->text, buf_->trailer, std::string(message)});
    }
  }
  if (buf_->suppressed > 0) AddUint("suppressed", buf_->suppressed);
  EventBuffer* buf = std::exchange(buf_, nullptr);
  struct Releaser {
    EventBuffer* buf;
    ~Releaser() { Release(buf); }
  } releaser{buf};

  const std::string_view fixed = Fixed(*buf, message);
  if (buf->json) {
    Emit(Stream::kStderr, buf->text, fixed, buf->text);
    return;
  }
  buf->text += '\n';
  buf->text += buf->trailer;
  Emit(Stream::kStdout, fixed, buf->text, buf->line);
}

WriteBatch::WriteBatch() {
  BufferPool* p = ThreadPool();
  if (p == nullptr || p->batching) return;
  p->batching = true;
  owner_ = true;
}

WriteBatch::~WriteBatch() {
  if (!owner_) return;
  BufferPool* p = pool;
  if (p == nullptr) return;
  p->batching = false;
  try {
    FlushBatch(*p);
  } catch (...) {
    p->batch.clear();  // nowhere to report a failed log write
  }
}

void Event::Discard() noexcept { Release(std::exchange(buf_, nullptr)); }

namespace test_hooks {

void FlushOutput() { FdSink::ProcessSink().Flush(); }

ScopedLimitClock::ScopedLimitClock(int64_t (*now_ns)()) : previous_(limit_clock.exchange(now_ns)) {}
ScopedLimitClock::~ScopedLimitClock() { limit_clock.store(previous_); }

ScopedLogger::ScopedLogger(const Config& config, Sink* sink) {
  SetUp();
  FlushOutput();
  previous_config_ = GetState().config;
  previous_sink_ = sink_override.exchange(sink, std::memory_order_acq_rel);
  Apply(config);
}

ScopedLogger::~ScopedLogger() {
  FlushOutput();
  sink_override.store(previous_sink_, std::memory_order_release);
  Apply(previous_config_);
}

}  // namespace test_hooks

}  // namespace quorb::libs::log
