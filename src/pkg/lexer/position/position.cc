/*
 * Renders a position as text, pairing each line with its character, unlike the field order.
 */
#include "pkg/lexer/position/position.h"

#include <fmt/format.h>

namespace quorb::pkg::lexer::position {

std::string Position::String() const {
  return fmt::format("{}:{}-{}:{}", LineStart, CharStart, LineEnd, CharEnd);
}

}  // namespace quorb::pkg::lexer::position
