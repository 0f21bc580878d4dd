// Internal to the base package: UTF-8 helpers shared by the JSON reader
// and writer.
#ifndef QUORB_LIBS_BASE_UTF8_H_
#define QUORB_LIBS_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorb::libs::base::internal {

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when the byte there does not start one. Overlong forms, surrogates and
// code points above U+10FFFF are invalid. Requires i < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace quorb::libs::base::internal

#endif  // QUORB_LIBS_BASE_UTF8_H_
