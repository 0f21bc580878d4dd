#include "pkg/ast/input.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::pkg::ast {

std::string ByteSlice::MarshalJSON() const {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  out.append(bytes);
  out.push_back('"');
  return out;
}

namespace {

bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view kTripleQuote = "\"\"\"";

}  // namespace

BlockStringFrame Input::BlockStringFrameOf(ByteSliceReference content) const {
  BlockStringFrame f;
  const std::string_view raw = RawBytes();
  if (content.Start > content.End || content.End > raw.size()) return f;
  size_t open = content.Start;
  while (open > 0 && IsBlankOrBreak(raw[open - 1])) --open;
  if (open >= 3 && raw.substr(open - 3, 3) == kTripleQuote) {
    f.opened = true;
    f.lead = raw.substr(open, content.Start - open);
  }
  size_t close = content.End;
  while (close < raw.size() && IsBlankOrBreak(raw[close])) ++close;
  if (raw.substr(close, 3) == kTripleQuote) {
    f.closed = true;
    f.trail = raw.substr(content.End, close - content.End);
  }
  // An odd run of backslashes directly before the closing quotes would
  // escape the first of them.
  size_t backslashes = 0;
  if (f.trail.empty()) {
    while (backslashes < content.Length() && raw[content.End - 1 - backslashes] == '\\') ++backslashes;
  }
  if (f.opened && f.closed && backslashes % 2 == 0) f.source = raw.substr(open - 3, close + 3 - (open - 3));
  return f;
}

std::string BlockStringValue(std::string_view raw) {
  std::string unescaped;
  unescaped.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 4, "\\\"\"\"") == 0) {
      unescaped += kTripleQuote;
      i += 4;
    } else {
      unescaped += raw[i++];
    }
  }
  return gqltext::BlockStringValue(unescaped, gqltext::kQueryBlock);
}

std::string Input::BlockStringValueOf(ByteSliceReference content) const {
  const BlockStringFrame frame = BlockStringFrameOf(content);
  const std::string_view bytes = ByteSlice(content);
  if (!frame.opened && !frame.closed) return std::string(bytes);
  std::string raw;
  raw.reserve(frame.lead.size() + bytes.size() + frame.trail.size());
  raw.append(frame.lead).append(bytes).append(frame.trail);
  return BlockStringValue(raw);
}

void Input::Reset() {
  retired_.clear();
  shared_.reset();
  data_ = buf_.get();
  len_ = 0;
  Variables.clear();
  InputPosition = 0;
  TextPosition.Reset();
}

void Input::Grow(size_t n) {
  const bool own = data_ == buf_.get();
  if (n <= cap_) {
    if (own) return;
    // The text is shared; the own buffer, which nothing views since the
    // reset, takes it. The shared text stays held for its views.
    if (len_ > 0) std::memcpy(buf_.get(), data_, len_);
    data_ = buf_.get();
    return;
  }
  size_t cap = std::max<size_t>({n, cap_ * 2, 256});
  auto fresh = std::make_unique_for_overwrite<char[]>(cap);
  if (len_ > 0) std::memcpy(fresh.get(), data_, len_);
  // Views of the old buffer stay valid until the next reset (an own buffer
  // that a shared text stood in for holds nothing viewed).
  if (buf_ && own) retired_.push_back(std::move(buf_));
  buf_ = std::move(fresh);
  data_ = buf_.get();
  cap_ = cap;
}

size_t Input::RetainedBytes() const {
  size_t bytes = cap_ + retired_.capacity() * sizeof(retired_[0]);
  // Each retired buffer is at most half the next, so together they hold
  // less than the current one.
  bytes += retired_.empty() ? 0 : cap_;
  if (shared_) bytes += sizeof(std::string) + shared_->capacity();
  if (Variables.capacity() > std::string().capacity()) bytes += Variables.capacity() + 1;
  return bytes;
}

Error Input::ResetInputBytes(std::string_view bytes) {
  if (bytes.size() > kMaxInputLength) {
    Reset();
    Length = 0;
    return libs::pkgerrors::Errorf("input of {} bytes exceeds the document limit of {} bytes", bytes.size(),
                             kMaxInputLength);
  }
  // The bytes may view this input (its current or a retired buffer): copy
  // them before anything is released.
  len_ = 0;
  Grow(bytes.size());
  if (!bytes.empty()) std::memmove(buf_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
  retired_.clear();
  shared_.reset();
  Variables.clear();
  InputPosition = 0;
  TextPosition.Reset();
  Length = static_cast<int64_t>(len_);
  return Error();
}

void Input::CopyFrom(const Input& source) {
  if (&source == this) return;
  retired_.clear();
  if (source.len_ > cap_) {
    cap_ = std::max<size_t>(source.len_, 256);
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
  if (source.len_ > 0) std::memcpy(buf_.get(), source.data_, source.len_);
  shared_.reset();
  data_ = buf_.get();
  len_ = source.len_;
  Length = source.Length;
  InputPosition = source.InputPosition;
  TextPosition = source.TextPosition;
  Variables = source.Variables;
}

Error Input::ResetInputShared(std::shared_ptr<const std::string> text) {
  if (text == nullptr) return ResetInputBytes({});
  if (text->size() > kMaxInputLength) return ResetInputBytes(*text);
  retired_.clear();
  len_ = text->size();
  data_ = text->data();
  shared_ = std::move(text);
  Variables.clear();
  InputPosition = 0;
  TextPosition.Reset();
  Length = static_cast<int64_t>(len_);
  return Error();
}

ByteSliceReference Input::AppendInputBytes(std::string_view bytes) {
  const size_t start = len_;
  if (bytes.size() > kMaxInputLength - start) {
    throw std::length_error("document input would exceed 4294967295 bytes");
  }
  if (!bytes.empty()) {
    // `bytes` may view this buffer; Grow keeps the old buffer alive, so the
    // view stays readable while the bytes are copied.
    Grow(start + bytes.size());
    std::memcpy(buf_.get() + start, bytes.data(), bytes.size());
    len_ = start + bytes.size();
  }
  Length = static_cast<int64_t>(len_);
  return ByteSliceReference{static_cast<uint32_t>(start), static_cast<uint32_t>(len_)};
}

}  // namespace quorb::pkg::ast
