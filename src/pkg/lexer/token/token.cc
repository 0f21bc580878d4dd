/*
 * Renders a token as text from its kind and position; its byte range is left out.
 */
#include "pkg/lexer/token/token.h"

#include <fmt/format.h>

namespace quorb::pkg::lexer::token {

std::string Token::String() const {
  return fmt::format("token:: Keyword: {}, Pos: {}", keyword::String(Keyword), TextPosition.String());
}

}  // namespace quorb::pkg::lexer::token
