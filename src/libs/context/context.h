// Contexts: cancellation and deadlines carried by a call.
//
// A `Context` says whether the work done on its behalf should stop: it is
// done when it was cancelled, when its deadline passed, or when its parent
// is done. Long operations (network exchanges, waits) check it and give up
// with its error. Contexts form a tree through shared ownership: a child
// keeps its parent alive.
//
//   auto ctx = context::WithTimeout(context::Background(), 5s);
//   auto result = client.Do(*ctx, request);
//
// Thread safety: every member may be called from any thread; `Cancel` may
// race with readers.
#ifndef QUORB_LIBS_CONTEXT_CONTEXT_H_
#define QUORB_LIBS_CONTEXT_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::context {

using Clock = std::chrono::steady_clock;

// The error of a cancelled context: "context canceled". One value for the
// process, so callers may compare with `Error::Is`.
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

class Context {
 public:
  // Use Background, WithCancel, WithDeadline or WithTimeout.
  Context(std::shared_ptr<const Context> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  // Why the context is done: `Canceled()`, `DeadlineExceeded()`, or no
  // error while it is not done. A cancelled parent or an earlier deadline
  // up the chain counts.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Marks this context (and so its descendants) cancelled. Idempotent.
  void Cancel() const { canceled_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<const Context> parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::atomic<bool> canceled_{false};
};

using ContextPtr = std::shared_ptr<const Context>;

// The root context: never done, no deadline. Shared; cancelling it is
// ignored.
ContextPtr Background();

// A child that is done when cancelled or when `parent` is done.
ContextPtr WithCancel(ContextPtr parent);

// A child that is also done at `deadline`.
ContextPtr WithDeadline(ContextPtr parent, Clock::time_point deadline);

// A child that is also done `timeout` from now.
ContextPtr WithTimeout(ContextPtr parent, Clock::duration timeout);

}  // namespace quorb::libs::context

#endif  // QUORB_LIBS_CONTEXT_CONTEXT_H_
