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

IdentKeyword KeywordFromLiteral(std::string_view literal) {
  // Dispatch on the length first so that most names are refused after one
  // comparison.
  switch (literal.size()) {
    case 2:
      if (literal == "on") return ON;
      break;
    case 4:
      if (literal == "true") return TRUE;
      if (literal == "null") return NULL_;
      if (literal == "type") return TYPE;
      if (literal == "enum") return ENUM;
      break;
    case 5:
      if (literal == "false") return FALSE;
      if (literal == "query") return QUERY;
      if (literal == "union") return UNION;
      if (literal == "input") return INPUT;
      break;
    case 6:
      if (literal == "schema") return SCHEMA;
      if (literal == "scalar") return SCALAR;
      if (literal == "extend") return EXTEND;
      break;
    case 8:
      if (literal == "mutation") return MUTATION;
      if (literal == "fragment") return FRAGMENT;
      break;
    case 9:
      if (literal == "interface") return INTERFACE;
      if (literal == "directive") return DIRECTIVE;
      break;
    case 10:
      if (literal == "implements") return IMPLEMENTS;
      if (literal == "repeatable") return REPEATABLE;
      break;
    case 12:
      if (literal == "subscription") return SUBSCRIPTION;
      break;
    default:
      break;
  }
  return UNDEFINED;
}

}  // namespace quorb::pkg::lexer::identkeyword
