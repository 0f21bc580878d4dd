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
#include <cstring>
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

// Writes a short JSON text straight into the spare room of a string, for
// texts whose parts are known in advance: the caller gives an estimate of
// the bytes it will write, the writer makes that room once (and more if the
// estimate falls short), and the string is cut to what was written when
// the writer goes. Between the two, only the writer may touch the string.
class InPlaceJsonWriter {
 public:
  InPlaceJsonWriter(std::string& out, size_t bound) : out_(out) {
    const size_t start = out.size();
    out.resize(start + bound);
    p_ = out.data() + start;
    end_ = out.data() + out.size();
  }
  ~InPlaceJsonWriter() { out_.resize(static_cast<size_t>(p_ - out_.data())); }
  InPlaceJsonWriter(const InPlaceJsonWriter&) = delete;
  InPlaceJsonWriter& operator=(const InPlaceJsonWriter&) = delete;

  // The most bytes String writes for a text of `size` bytes.
  static constexpr size_t StringBound(size_t size) { return 6 * size + 2; }
  // The most bytes Int writes.
  static constexpr size_t kIntBound = 20;

  // Bytes as they are.
  void Raw(std::string_view bytes) {
    Room(bytes.size());
    if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  void Raw(char c) {
    Room(1);
    *p_++ = c;
  }
  // A quoted string, as AppendJsonString writes it.
  void String(std::string_view s);
  // A decimal integer.
  void Int(int64_t v);

 private:
  // Makes room for `n` more bytes.
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
  }
  void Grow(size_t n);

  std::string& out_;
  char* p_;
  char* end_;
};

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
