// Text primitives of the library's JSON writer: strings and numbers.
//
// Every JSON string the library writes goes through `AppendJsonString`, and
// every JSON number through `AppendJsonFloat`, so that all output shares one
// form: HTML-safe string escapes and the shortest number text that reads
// back to the same 64-bit value.
//
// All functions here are stateless and may be called from any thread.
#ifndef QUORB_LIBS_BASE_JSON_TEXT_H_
#define QUORB_LIBS_BASE_JSON_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::base {

// Appends `s` to `out` as a quoted JSON string.
//
// '"' and '\\' are escaped; \n \r \t \b \f use their two-character escapes;
// other control characters are written as \u00XX (lower-case hex); "<", ">"
// and "&" become \u003c \u003e \u0026 so that the text is safe inside HTML;
// U+2028 and U+2029 become \u2028 \u2029 (JavaScript line terminators).
// Bytes that are not part of valid UTF-8 are each replaced by \ufffd.
//
// With HtmlEscape::kNo, "<", ">", "&", U+2028 and U+2029 stay as they are
// (the form of GraphQL error objects spliced into response bodies); the
// text is the same JSON string either way.
enum class HtmlEscape : bool { kNo = false, kYes = true };
void AppendJsonString(std::string& out, std::string_view s, HtmlEscape html = HtmlEscape::kYes);

// Appends the JSON number text of `v` to `out`: the fewest digits that read
// back to the same double, in plain decimal when 1e-6 <= |v| < 1e21 (and for
// zero), otherwise in exponent form with the exponent written without
// leading zeros ("1e+21", "1e-7"). NaN and the infinities cannot be written:
// the result is the error "json: unsupported value: NaN" (or "+Inf",
// "-Inf") and `out` is left unchanged.
Error AppendJsonFloat(std::string& out, double v);

// The shortest text of `v` in general form: the fewest digits that read
// back to the same double, in plain decimal when the decimal exponent lies
// between -4 and 5, otherwise as mantissa, 'e', sign and an exponent of at
// least two digits (1000000 gives "1e+06", 0.00001 gives "1e-05").
// NaN gives "NaN", the infinities "+Inf" and "-Inf". Used for the text form
// of numbers in headers and token claims.
std::string FormatFloatG(double v);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_JSON_TEXT_H_
