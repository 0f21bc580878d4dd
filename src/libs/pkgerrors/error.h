// Error values of the library.
//
// An `Error` is a cheap, copyable handle to an immutable error object, or
// empty when there is no error. Every kind of error derives from
// `ErrorImpl`; a kind that wraps another error exposes it through `Unwrap`,
// so that `Is` and `As` see through any chain of wrappers.
//
// Operations that can fail return `Expected<T>` (tl::expected<T, Error>) or
// a bare `Error` that is empty when all went well. Both are [[nodiscard]]:
// a result dropped is a compile warning; a deliberate drop is a `(void)`
// cast with a comment that says why.
//
// Thread safety: an `Error` and the object it refers to are immutable once
// made and may be read from any thread. (Errors with call stacks share one
// capture list along a chain; see with_stack.h for its rule.)
#ifndef QUORB_LIBS_PKGERRORS_ERROR_H_
#define QUORB_LIBS_PKGERRORS_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace quorb::libs::pkgerrors {

class Error;

// The interface of every error kind.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;

  // The error's text.
  virtual std::string Text() const = 0;

  // The error this one wraps, or an empty error.
  virtual Error Unwrap() const;

  // The text written when the error is placed into a formatted text. The
  // default is `Text()`; wrappers with their own layout override it.
  virtual std::string Formatted() const { return Text(); }
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The error's text; empty for no error.
  std::string Text() const { return impl_ ? impl_->Text() : std::string(); }

  // The formatted form (see ErrorImpl::Formatted); empty for no error.
  std::string Formatted() const { return impl_ ? impl_->Formatted() : std::string(); }

  // The wrapped error, or an empty error.
  Error Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

  // True when this error or any error it wraps is the very same error
  // object as `target` (identity of sentinel values, not equality of text).
  bool Is(const Error& target) const {
    if (!target.impl_) return !impl_;
    for (Error e = *this; e; e = e.Unwrap()) {
      if (e.impl_ == target.impl_) return true;
    }
    return false;
  }

  // The first error of the chain (this one included) whose kind is T, or
  // null. The pointer lives as long as this error.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* p = dynamic_cast<const T*>(e.impl_.get())) return p;
    }
    return nullptr;
  }

  // The error object itself, or null.
  const ErrorImpl* Get() const noexcept { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& Shared() const noexcept { return impl_; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

inline Error ErrorImpl::Unwrap() const { return Error(); }

// A plain error holding only a text.
class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A new plain error with the given text. Each call makes a distinct error
// object, so a sentinel made once compares equal (`Is`) only to itself.
inline Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

// A new plain error whose text is the format filled with the arguments.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// An error made from a cause: its text was formatted with the cause's text
// in it (say "failed to write query: " followed by the cause), and `Unwrap`
// gives the cause, so `Is` and `As` see through it. It records no stack.
class CausedError final : public ErrorImpl {
 public:
  CausedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// A new error whose text is the format filled with the arguments and whose
// cause is `cause`; the arguments normally include `cause` itself.
template <class... Args>
Error Errorw(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(std::make_shared<CausedError>(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

}  // namespace quorb::libs::pkgerrors

namespace quorb {
using Error = libs::pkgerrors::Error;
// tl::expected<T, Error> that must be looked at. It adds nothing else:
// every constructor and assignment of tl::expected applies.
template <class T>
class [[nodiscard]] Expected : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}  // NOLINT(google-explicit-constructor)
  Expected(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};
// Makes the error side of an Expected: `return Unexpected(err);`
inline tl::unexpected<Error> Unexpected(Error e) { return tl::unexpected<Error>(std::move(e)); }
}  // namespace quorb

// Errors placed into formatted texts print their formatted form.
template <>
struct fmt::formatter<quorb::libs::pkgerrors::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorb::libs::pkgerrors::Error& e, FormatContext& ctx) const {
    std::string s = e.Formatted();
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};

#endif  // QUORB_LIBS_PKGERRORS_ERROR_H_
