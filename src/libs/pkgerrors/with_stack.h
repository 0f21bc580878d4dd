// Errors with call stacks.
//
// `Wrap` and `Wrapf` put a message in front of an error and record the
// call stack where they were called. All wrappers of one chain share one
// list of captures: wrapping a `WithStack` again appends a capture to the
// list that the inner wrapper sees too, so the outermost and innermost
// wrappers report the same stacks. Wrapping any other error starts a new
// list.
//
// A capture stores return addresses only (at most 23: at most 24 are
// captured and the outermost is left out); `StackTrace` resolves them into
// "file:line:function" texts when asked (see stack.h for the text form).
//
// Thread safety: a `WithStack` is immutable except for its shared capture
// list, which is guarded, so wrapping and reading stacks may happen on any
// threads. A chain is normally wrapped by the one thread that carries it.
#ifndef QUORB_LIBS_PKGERRORS_WITH_STACK_H_
#define QUORB_LIBS_PKGERRORS_WITH_STACK_H_

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "libs/pkgerrors/stack.h"

namespace quorb::libs::pkgerrors {

// At most this many return addresses are captured per wrap; the outermost
// of them is left out.
inline constexpr int kMaxCapture = 24;

// One capture: return addresses, innermost first.
struct Stack {
  std::array<uintptr_t, kMaxCapture - 1> pcs{};
  int size = 0;
};

// The captures of one chain of wrappers, oldest first.
class StackList {
 public:
  void Append(const Stack& stack);
  std::vector<Stack> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<Stack> stacks_;
};

class WithStack final : public ErrorImpl {
 public:
  WithStack(Error wrapped, std::string message, std::shared_ptr<StackList> stacks)
      : wrapped_(std::move(wrapped)), message_(std::move(message)), stacks_(std::move(stacks)) {}

  // The message, then ": " and the wrapped error's text when there is one.
  std::string Text() const override;

  // The wrapped error's formatted form, a line break, then the message; a
  // chain prints the innermost text and then each message from the inside
  // out, one per line.
  std::string Formatted() const override;

  // The wrapped error.
  Error Unwrap() const override { return wrapped_; }
  Error Cause() const { return wrapped_; }

  const std::string& Message() const { return message_; }

  // One list per capture, oldest first; in each, one frame text per
  // address, innermost first.
  std::vector<std::vector<std::string>> StackTrace() const;

  // The shared list of captures (for wrapping).
  const std::shared_ptr<StackList>& Stacks() const { return stacks_; }

 private:
  Error wrapped_;
  std::string message_;
  std::shared_ptr<StackList> stacks_;
};

namespace internal {
// Captures the stack of the caller of the function that calls this one.
Stack CaptureWrapSite();
Error Attach(Error err, std::string message, const Stack& stack);
}  // namespace internal

// `err` with `message` in front and the caller's stack recorded; an empty
// error when `err` is empty.
Error Wrap(Error err, std::string_view message);

// As Wrap, with the message made from a format and its arguments.
template <class... Args>
[[gnu::noinline]] Error Wrapf(Error err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err) return Error();
  Stack stack = internal::CaptureWrapSite();
  return internal::Attach(std::move(err), fmt::format(format, std::forward<Args>(args)...), stack);
}

}  // namespace quorb::libs::pkgerrors

#endif  // QUORB_LIBS_PKGERRORS_WITH_STACK_H_
