/*
 * Answers whether a call should stop by walking from a context up its parent links. Nothing is
 * pushed down to children: a cancellation or a passed deadline is seen by a descendant the next
 * time it asks. The makers only link a new node to its parent, and the flag and the deadline stay
 * on the node they were given to.
 */
#include "libs/context/context.h"

#include <utility>

namespace quorb::libs::context {

const Error& Canceled() {
  // Never destroyed: background tasks still end while the process exits.
  static const Error& err = *new Error(pkgerrors::New("context canceled"));
  return err;
}

const Error& DeadlineExceeded() {
  static const Error& err = *new Error(pkgerrors::New("context deadline exceeded"));
  return err;
}

Error Context::Err() const {
  // Read at most once, and only if some node has a deadline, so the whole chain is judged against
  // one instant.
  std::optional<Clock::time_point> now;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Within one node cancellation comes before a passed deadline; between nodes the nearest
    // decides, so an expired child of a cancelled parent gives `DeadlineExceeded()`.
    if (c->canceled_.load(std::memory_order_acquire)) return Canceled();
    if (c->deadline_) {
      if (!now) now = Clock::now();
      if (*now >= *c->deadline_) return DeadlineExceeded();
    }
  }
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_ && (!earliest || *c->deadline_ < *earliest)) earliest = c->deadline_;
  }
  return earliest;
}

namespace {

// The background context ignores Cancel: it is shared by everyone.
class BackgroundHolder {
 public:
  BackgroundHolder() : ctx_(std::make_shared<Context>(nullptr, std::nullopt)) {}
  // A fresh child per call: `Cancel` on it marks that child alone, and later callers get an
  // unmarked one.
  ContextPtr Get() const { return std::make_shared<Context>(ctx_, std::nullopt); }

 private:
  ContextPtr ctx_;
};

}  // namespace

ContextPtr Background() {
  // Never destroyed: background tasks make contexts while the process exits.
  static const BackgroundHolder& holder = *new BackgroundHolder();
  return holder.Get();
}

ContextPtr WithCancel(ContextPtr parent) { return std::make_shared<Context>(std::move(parent), std::nullopt); }

ContextPtr WithDeadline(ContextPtr parent, Clock::time_point deadline) {
  return std::make_shared<Context>(std::move(parent), deadline);
}

ContextPtr WithTimeout(ContextPtr parent, Clock::duration timeout) {
  return WithDeadline(std::move(parent), Clock::now() + timeout);
}

}  // namespace quorb::libs::context
