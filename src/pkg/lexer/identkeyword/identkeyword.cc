/*
 * Names a reserved word through a switch generated from the header's keyword list, so a word added
 * there is covered here; other values print their number.
 */
#include "pkg/lexer/identkeyword/identkeyword.h"

#include <fmt/format.h>

namespace quorb::pkg::lexer::identkeyword {

std::string String(IdentKeyword k) {
  switch (k) {
#define QUORB_LEXER_IDENT_KEYWORD_CASE(member, value, word, text) \
  case member:                                                    \
    return text;
    QUORB_LEXER_IDENT_KEYWORDS(QUORB_LEXER_IDENT_KEYWORD_CASE)
#undef QUORB_LEXER_IDENT_KEYWORD_CASE
  }
  return fmt::format("IdentKeyword({})", static_cast<int32_t>(k));
}

}  // namespace quorb::pkg::lexer::identkeyword
