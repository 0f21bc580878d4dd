// Growable text buffer with formatted appends.
//
// The control-plane client assembles request texts step by step:
//
//   Builder b;
//   b.Sprintf("query {}(", name);
//   b.Sprintf("id: {})", id);
//   std::string text = b.String();
//
// Formats use the {fmt} syntax ("{}", "{:08x}", ...) and are checked at
// compile time.
//
// Thread safety: a Builder belongs to one thread.
#ifndef QUORB_LIBS_QOV_STRINGS_BUILDER_H_
#define QUORB_LIBS_QOV_STRINGS_BUILDER_H_

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

namespace quorb::libs::qov_strings {

class Builder {
 public:
  // Appends `format` filled with `args`.
  template <class... Args>
  void Sprintf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
  }

  // A copy of the text built so far.
  std::string String() const { return text_; }

  // The length of the text in bytes.
  std::size_t Len() const { return text_.size(); }

  // Empties the builder; its capacity is kept for reuse.
  void Reset() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace quorb::libs::qov_strings

#endif  // QUORB_LIBS_QOV_STRINGS_BUILDER_H_
