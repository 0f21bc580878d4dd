#include "libs/threads/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

namespace quorb::libs::threads {
namespace {

struct Task {
  std::function<void()> body;
  std::shared_ptr<Running> running;
};

// Never destroyed: parked threads wait on it while the process exits.
struct Pool {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Task> tasks;
  size_t idle = 0;
  size_t threads = 0;
};

// The current pool. A forked child gets a fresh one: the parent's threads
// are not in it, and its lock may have been held at the fork.
std::atomic<Pool*> current{nullptr};

Pool& ThePool() {
  static const bool registered = [] {
    current.store(new Pool());
    pthread_atfork(nullptr, nullptr, [] { current.store(new Pool()); });
    return true;
  }();
  (void)registered;
  return *current.load();
}

void Park(Pool& pool) {
  std::unique_lock lk(pool.mu);
  ++pool.idle;
  for (;;) {
    pool.work.wait(lk, [&] { return !pool.tasks.empty(); });
    --pool.idle;
    Task task = std::move(pool.tasks.front());
    pool.tasks.pop_front();
    lk.unlock();
    task.running->Started();
    try {
      task.body();
    } catch (...) {
      // The body's own failure; the thread serves the next one.
    }
    task.body = nullptr;  // its captures go before anyone is told it ended
    lk.lock();
    // Idle again before anyone learns that the body ended, so that a body
    // handed over right after finds this thread.
    ++pool.idle;
    task.running->Finished();
    task.running.reset();
  }
}

}  // namespace

bool Running::Wait() {
  std::unique_lock lk(mu_);
  if (!done_ && runner_ == std::this_thread::get_id()) return false;
  cv_.wait(lk, [&] { return done_; });
  return true;
}

bool Running::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void Running::Started() {
  std::lock_guard lk(mu_);
  runner_ = std::this_thread::get_id();
}

void Running::Finished() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
    runner_ = std::thread::id();
  }
  cv_.notify_all();
}

std::shared_ptr<Running> RunParked(std::function<void()> body) {
  auto running = std::make_shared<Running>();
  Pool& pool = ThePool();
  bool spawn;
  {
    std::lock_guard lk(pool.mu);
    pool.tasks.push_back(Task{std::move(body), running});
    // Idle threads may all be spoken for by tasks queued before this one.
    spawn = pool.idle < pool.tasks.size();
    if (spawn) ++pool.threads;
  }
  if (!spawn) {
    pool.work.notify_one();
    return running;
  }
  try {
    Pool* p = &pool;
    std::thread([p] { Park(*p); }).detach();  // parked for the life of the process
  } catch (...) {
    std::lock_guard lk(pool.mu);
    --pool.threads;
    auto it = std::find_if(pool.tasks.begin(), pool.tasks.end(),
                           [&](const Task& t) { return t.running == running; });
    if (it == pool.tasks.end()) return running;  // an idle thread took it meanwhile
    pool.tasks.erase(it);
    throw;
  }
  return running;
}

size_t ThreadCount() {
  Pool& pool = ThePool();
  std::lock_guard lk(pool.mu);
  return pool.threads;
}

}  // namespace quorb::libs::threads
