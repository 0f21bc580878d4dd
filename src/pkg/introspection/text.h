// GraphQL string content and the plain texts of introspection data.
//
// A document records a string value or description as it stood in the text:
// escapes unresolved, a block string's lines not yet dedented. Introspection
// data carries the texts themselves. These two functions cross between the
// forms, so that a description or reason holding quotes, backslashes or
// line breaks survives both ways.
#ifndef QUORB_PKG_INTROSPECTION_TEXT_H_
#define QUORB_PKG_INTROSPECTION_TEXT_H_

#include <string>
#include <string_view>

namespace quorb::pkg::introspection {

// The text of recorded string content. An ordinary string's escapes are
// resolved (\" \\ \/ \b \f \n \r \t, \uXXXX with surrogate pairs, \u{X..});
// an escape that is not one of these stays as written, and a lone surrogate
// becomes U+FFFD. A block string's \""" becomes """ and its lines lose
// their common indentation and the blank lines around them. `lead` is what
// stood in the source between the opening quotes of a block string and its
// recorded (trimmed) content, so that the first line's indentation counts.
std::string DecodeStringContent(std::string_view content, bool block, std::string_view lead = {});

// String content that reads back as `text`: the text itself as a block
// string when it holds line feeds, no backslash, no """ and no line that
// starts with a blank or tab, and reads back unchanged from that form;
// otherwise an ordinary string with '"', '\' and control characters
// escaped.
struct StringContent {
  std::string content;
  bool block = false;
};
StringContent EncodeStringContent(std::string_view text);

}  // namespace quorb::pkg::introspection

#endif  // QUORB_PKG_INTROSPECTION_TEXT_H_
