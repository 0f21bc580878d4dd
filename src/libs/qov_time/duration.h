// Duration text: the written form of time spans in settings documents,
// configuration defaults and environment variables.
//
// Reading accepts an optional sign ("+" or "-"), then either "0" alone or one
// or more groups of a decimal number with an optional fraction ("2", "1.5",
// ".5") followed by a unit: "ns", "us" (also "µs" with the micro sign U+00B5
// or "μs" with the Greek mu U+03BC), "ms", "s", "m", "h". Groups add up:
// "1h30m" is 5400 s. Writing gives the shortest such text: "0s", "1.5µs",
// "250ms", "2.5s", "1m30s", "1h0m0s", with a leading "-" when negative.
//
// Both functions are pure and may be called from any thread.
#ifndef QUORB_LIBS_QOV_TIME_DURATION_H_
#define QUORB_LIBS_QOV_TIME_DURATION_H_

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::qov_time {

// Reads a duration text. Errors quote the text as it was given:
//   time: invalid duration "abc"                (malformed, empty, or beyond
//                                                the signed 64-bit range of
//                                                nanoseconds)
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Expected<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a time span as duration text (see above); the result reads back to
// the same span.
std::string FormatDuration(std::chrono::nanoseconds span);

// The room FormatDurationInto needs (the longest text has 25 bytes).
inline constexpr size_t kDurationTextRoom = 32;
// The same text written at the end of `room`, without an allocation: a view
// of it, valid while `room` is.
std::string_view FormatDurationInto(std::chrono::nanoseconds span, std::span<char, kDurationTextRoom> room);

// Quotes a text in double quotes the way duration errors show it: `"` and
// `\` are escaped, control bytes and invalid UTF-8 bytes are written as
// escapes (\n, \t, \x01, ...), valid UTF-8 is kept.
std::string QuoteText(std::string_view text);

}  // namespace quorb::libs::qov_time

#endif  // QUORB_LIBS_QOV_TIME_DURATION_H_
