// A fixed pool of workers fed by a dispatcher.
//
// A `Dispatcher<T>` takes items from an input channel and hands each to an
// idle worker; each worker handles one item at a time with the pool's
// `Resolver`. Idle workers queue up in `workersPool` and are served in the
// order in which they became idle. Items are not queued inside the pool:
// the dispatch loop holds at most one item while every worker is busy, and
// the sender on the input channel waits beyond that.
//
//   auto work = std::make_shared<Chan<Batch>>(0);
//   Dispatcher<Batch> d(work, 10);
//   d.Start(ctx, [](const context::Context& c, Batch b) { Flush(c, b); });
//
// Workers and the dispatch loop run on threads of their own until the
// context given to `Start` is done; a worker notices it between items. The
// pool locks nothing: channels alone carry items and idle workers.
//
// Log lines: "Dispatcher created", "Dispatcher started", "Dispatcher
// stopped"; per worker, each with its "uuid": "Worker started", "Worker
// stopped" (info) and "Worker received batch" / "Worker finished batch"
// (debug) around each handler run.
#ifndef QUORB_LIBS_WORKERSPOOL_WORKERSPOOL_H_
#define QUORB_LIBS_WORKERSPOOL_WORKERSPOOL_H_

#include <pthread.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/context/context.h"
#include "libs/log/log.h"
#include "libs/uuid/uuid.h"
#include "libs/workerspool/chan.h"

namespace quorb::libs::workerspool {

// The item handler. It deals with its own failures; an exception that
// escapes it is logged and the worker goes on.
template <class T>
using Resolver = std::function<void(const context::Context&, T)>;

template <class T>
class Worker {
 public:
  using WorkerChan = Chan<T>;
  using Pool = Chan<std::shared_ptr<WorkerChan>>;

  Worker(std::shared_ptr<Pool> workers_pool, context::ContextPtr ctx, Resolver<T> fn)
      : uuid(uuid::NewFast().String()),
        work(std::make_shared<WorkerChan>(0)),
        workersPool(std::move(workers_pool)),
        ctx(std::move(ctx)),
        fn(std::move(fn)) {}

  // The worker loop; returns when the context is done.
  void Start() {
    log::Info().Str("uuid", uuid).Msg("Worker started");
    while (true) {
      // The pool has room for every worker, and a worker is in it at most
      // once, so this does not wait.
      if (!workersPool->Send(*ctx, work)) break;
      std::optional<T> item = work->Recv(*ctx);
      if (!item) break;
      log::Debug().Str("uuid", uuid).Msg("Worker received batch");
      try {
        fn(*ctx, std::move(*item));
      } catch (const std::exception& e) {
        log::Error().Str("uuid", uuid).Str("error", e.what()).Msg("Worker handler raised an exception");
      } catch (...) {
        log::Error().Str("uuid", uuid).Msg("Worker handler raised an exception");
      }
      log::Debug().Str("uuid", uuid).Msg("Worker finished batch");
    }
    log::Info().Str("uuid", uuid).Msg("Worker stopped");
  }

  const std::string uuid;
  const std::shared_ptr<WorkerChan> work;
  const std::shared_ptr<Pool> workersPool;
  const context::ContextPtr ctx;
  const Resolver<T> fn;
};

template <class T>
class Dispatcher {
 public:
  using Pool = typename Worker<T>::Pool;

  // NewDispatcher: a dispatcher over `work` with `workers_num` workers.
  // Starts nothing. `thread_name`, when not empty, names the pool's threads
  // (the workers and the dispatch loop) for profilers and tools, as the
  // system lists them (at most 15 bytes; a longer name is not set).
  Dispatcher(std::shared_ptr<Chan<T>> work, int workers_num, std::string thread_name = {})
      : workersNum(workers_num),
        workersPool(std::make_shared<Pool>(workers_num > 0 ? static_cast<size_t>(workers_num) : 1)),
        work_(std::move(work)),
        thread_name_(std::move(thread_name)) {
    log::Info().Msg("Dispatcher created");
  }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Waits for every thread; end the context first.
  ~Dispatcher() { Join(); }

  // Starts the workers and the dispatch loop, each on a thread of its own,
  // and returns. Call once.
  void Start(context::ContextPtr ctx, Resolver<T> fn) {
    ctx_ = std::move(ctx);
    for (int i = 0; i < workersNum; ++i) {
      auto worker = std::make_shared<Worker<T>>(workersPool, ctx_, fn);
      threads_.emplace_back([this, worker] {
        NameThread();
        worker->Start();
      });
    }
    threads_.emplace_back([this] {
      NameThread();
      dispatch();
    });
    log::Info().Msg("Dispatcher started");
  }

  // Waits until the workers and the dispatch loop have stopped, which they
  // do once the context given to `Start` is done.
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  const int workersNum;

 private:
  void dispatch() {
    while (true) {
      std::optional<T> item = work_->Recv(*ctx_);
      if (!item) break;
      std::optional<std::shared_ptr<typename Worker<T>::WorkerChan>> idle = workersPool->Recv(*ctx_);
      if (!idle) break;
      if (!(*idle)->Send(*ctx_, std::move(*item))) break;
    }
    log::Info().Msg("Dispatcher stopped");
  }

  void NameThread() const {
    if (!thread_name_.empty()) pthread_setname_np(pthread_self(), thread_name_.c_str());
  }

  const std::shared_ptr<Pool> workersPool;
  const std::shared_ptr<Chan<T>> work_;
  const std::string thread_name_;
  context::ContextPtr ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace quorb::libs::workerspool

#endif  // QUORB_LIBS_WORKERSPOOL_WORKERSPOOL_H_
