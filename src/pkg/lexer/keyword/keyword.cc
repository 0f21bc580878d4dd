/*
 * Names a token kind through a switch generated from the header's list, so new kinds need no edit
 * here; unlisted values print their number.
 */
#include "pkg/lexer/keyword/keyword.h"

#include <fmt/format.h>

#include <string_view>

namespace quorb::pkg::lexer::keyword {

std::string String(Keyword k) {
  switch (k) {
#define QUORB_LEXER_KEYWORD_CASE(member, value, text) \
  case member:                                        \
    return text;
    QUORB_LEXER_KEYWORDS(QUORB_LEXER_KEYWORD_CASE)
#undef QUORB_LEXER_KEYWORD_CASE
  }
  return fmt::format("Keyword({})", static_cast<int32_t>(k));
}

}  // namespace quorb::pkg::lexer::keyword
