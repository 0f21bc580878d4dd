/*
 * Puts messages and call stacks on errors. Wrap has CaptureWrapSite record return addresses, then
 * Attach picks the StackList that takes them and builds the WithStack around the error. Text and
 * Formatted recurse through the wrapped errors, while StackTrace turns addresses into text only on
 * request.
 */
#include "libs/pkgerrors/with_stack.h"

namespace quorb::libs::pkgerrors {

void StackList::Append(const Stack& stack) {
  std::lock_guard<std::mutex> lock(mu_);
  stacks_.push_back(stack);
}

std::vector<Stack> StackList::Snapshot() const {
  // The copy lets StackTrace resolve frames after the mutex is released.
  std::lock_guard<std::mutex> lock(mu_);
  return stacks_;
}

std::string WithStack::Text() const {
  if (!wrapped_) return message_;
  return message_ + ": " + wrapped_.Text();
}

std::string WithStack::Formatted() const { return wrapped_.Formatted() + "\n" + message_; }

std::vector<std::vector<std::string>> WithStack::StackTrace() const {
  std::vector<std::vector<std::string>> out;
  for (const Stack& stack : stacks_->Snapshot()) {
    std::vector<std::string>& frames = out.emplace_back();
    frames.reserve(static_cast<size_t>(stack.size));
    for (int i = 0; i < stack.size; ++i) frames.push_back(FrameText(stack.pcs[static_cast<size_t>(i)]));
  }
  return out;
}

namespace internal {

// Called from Wrap or Wrapf: skip those, so that the innermost address lies
// in their caller.
[[gnu::noinline]] Stack CaptureWrapSite() {
  Stack stack;
  stack.size = CaptureCallers(/*skip=*/2, stack.pcs.data(), kMaxCapture);
  return stack;
}

Error Attach(Error err, std::string message, const Stack& stack) {
  std::shared_ptr<StackList> stacks;
  // Only the outermost error is tested: a WithStack buried under another error type does not share
  // its list.
  if (const auto* inner = dynamic_cast<const WithStack*>(err.Get())) {
    stacks = inner->Stacks();
  } else {
    stacks = std::make_shared<StackList>();
  }
  stacks->Append(stack);
  return Error(std::make_shared<WithStack>(std::move(err), std::move(message), std::move(stacks)));
}

}  // namespace internal

[[gnu::noinline]] Error Wrap(Error err, std::string_view message) {
  if (!err) return Error();
  // Must be called directly from here: the fixed skip counts this frame.
  Stack stack = internal::CaptureWrapSite();
  return internal::Attach(std::move(err), std::string(message), stack);
}

}  // namespace quorb::libs::pkgerrors
