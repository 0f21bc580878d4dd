#include "sidecar/output.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorb::sidecar {

namespace {

// The storage of the thread's unreturned answers, emptied after each.
thread_local std::string t_unreturned;

}  // namespace

UnreturnedOutput::UnreturnedOutput() : data_(t_unreturned) { data_.clear(); }

UnreturnedOutput::~UnreturnedOutput() {
  constexpr size_t kMaxKeptBytes = 64 * 1024;
  data_.clear();
  if (data_.capacity() > kMaxKeptBytes) std::string().swap(data_);
}

char* UnreturnedOutput::Reserve(size_t size) {
  written_ = true;
  data_.resize(size);
  return data_.data();
}

char* UnreturnedOutput::Resize(size_t size) {
  data_.resize(size);
  return data_.data();
}

bool Answer::Holds(std::string_view bytes) const {
  if (data_ == nullptr || bytes.data() == nullptr) return false;
  const std::less_equal<const char*> le;
  return le(data_, bytes.data()) && le(bytes.data() + bytes.size(), data_ + size_);
}

bool Answer::Lose() {
  lost_ = true;
  data_ = nullptr;
  size_ = 0;
  reserved_ = 0;
  return false;
}

bool Answer::ResizeTo(size_t size) {
  char* data = held_ ? out_.Resize(size) : out_.Reserve(size);
  held_ = true;
  if (data == nullptr) return Lose();
  data_ = data;
  reserved_ = size;
  return true;
}

bool Answer::Fit() {
  if (lost_ || !held_ || reserved_ == size_) return !lost_;
  return ResizeTo(size_);
}

bool Answer::Append(std::string_view bytes, size_t first_room) {
  if (lost_) return false;
  const size_t need = size_ + bytes.size();
  if (need > reserved_ || !held_) {
    const size_t room = held_ ? reserved_ + reserved_ / 2 : first_room;
    if (!ResizeTo(std::max(need, room))) return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
  return true;
}

bool Answer::Write(std::span<const std::string_view> pieces) {
  if (lost_) return false;
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Where the text lay when the pieces were made: the buffer may move.
  const auto base = reinterpret_cast<uintptr_t>(data_);
  const size_t length = size_;
  auto offset = [&](std::string_view p) -> std::optional<size_t> {
    const auto at = reinterpret_cast<uintptr_t>(p.data());
    if (p.empty() || base == 0 || at < base || at + p.size() > base + length) return std::nullopt;
    return at - base;
  };
  // Pieces of the text move within the buffer: all towards its end, from
  // the last one, or all towards its start, from the first one, so that no
  // piece is overwritten before it moved.
  bool later = false;
  bool earlier = false;
  size_t to = 0;
  for (std::string_view p : pieces) {
    if (std::optional<size_t> from = offset(p)) {
      later = later || to > *from;
      earlier = earlier || to < *from;
    }
    to += p.size();
  }
  if (later && earlier) {
    // No step of the engine makes such pieces; written through a copy.
    std::string whole;
    whole.reserve(total);
    for (std::string_view p : pieces) whole.append(p);
    Clear();
    return Write(whole);
  }
  // A text that grows gets its room first; one that shrinks gives it back
  // after the move. The pieces of the text lie before `total` either way.
  if ((total > reserved_ || !held_) && !ResizeTo(total)) return false;
  auto source = [&](std::string_view p) {
    const std::optional<size_t> from = offset(p);
    return from ? data_ + *from : p.data();
  };
  if (later) {
    size_t end = total;
    for (size_t i = pieces.size(); i-- > 0;) {
      end -= pieces[i].size();
      if (!pieces[i].empty()) std::memmove(data_ + end, source(pieces[i]), pieces[i].size());
    }
  } else {
    size_t dst = 0;
    for (std::string_view p : pieces) {
      if (!p.empty()) std::memmove(data_ + dst, source(p), p.size());
      dst += p.size();
    }
  }
  size_ = total;
  return Fit();
}

}  // namespace quorb::sidecar
