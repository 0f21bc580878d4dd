// Internal to the base package: the direct reading of small, plain JSON
// texts, the view reader's first try.
//
// A plain text is at most `kMaxPlainJsonBytes` long, ASCII only, nested at
// most 16 levels deep, with at most `kMaxPlainJsonTokens` tokens, strings
// whose escapes are the two-character ones (\" \\ \/ \b \f \n \r \t) and
// numbers that are integers of at most 18 digits (not "-0"). Such a text is
// checked whole before anything is reported, then reported exactly as the
// general reader reports it; for any other text (invalid JSON included)
// nothing is reported and the general reader takes over. It allocates
// nothing but a per-thread buffer (a copy of the text and its unescaped
// strings: about twice `kMaxPlainJsonBytes` at most), and uses no
// recursion.
#ifndef QUORB_LIBS_BASE_JSON_PLAIN_H_
#define QUORB_LIBS_BASE_JSON_PLAIN_H_

#include <cstddef>
#include <string_view>

#include "libs/base/json_events.h"

namespace quorb::libs::base::internal {

inline constexpr size_t kMaxPlainJsonBytes = 16 * 1024;
inline constexpr size_t kMaxPlainJsonTokens = 128;

// Reports a plain text to `handler` and returns true; returns false, having
// reported nothing, for any other text.
bool ReadPlainJsonViews(std::string_view text, JsonViewEvents& handler);

// The same, reading strings sixteen bytes at a time whatever the processor
// offers (ReadPlainJsonViews reads thirty-two at a time where AVX2 is
// there): the same texts, the same events.
bool ReadPlainJsonViewsPortable(std::string_view text, JsonViewEvents& handler);

}  // namespace quorb::libs::base::internal

#endif  // QUORB_LIBS_BASE_JSON_PLAIN_H_
