#include "pkg/lexer/lexer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "pkg/lexer/scan.h"

namespace quorb::pkg::lexer {
namespace {

using keyword::Keyword;
using token::Token;

// What the first byte of a token starts.
enum Start : uint8_t {
  kName = 0,  // any byte that starts nothing else
  kSingle,    // a one-byte token
  kQuote,
  kHash,
  kDot,
  kDigit,
  kNul,
};

struct Tables {
  std::array<uint8_t, 256> start{};
  std::array<Keyword, 256> single{};
};

constexpr Tables MakeTables() {
  Tables t{};
  const std::pair<char, Keyword> singles[] = {
      {'!', keyword::BANG},   {'$', keyword::DOLLAR}, {'&', keyword::AND},    {'(', keyword::LPAREN},
      {')', keyword::RPAREN}, {'-', keyword::SUB},    {':', keyword::COLON},  {'=', keyword::EQUALS},
      {'@', keyword::AT},     {'[', keyword::LBRACK}, {']', keyword::RBRACK}, {'{', keyword::LBRACE},
      {'|', keyword::PIPE},   {'}', keyword::RBRACE},
  };
  for (const auto& [c, k] : singles) {
    t.start[static_cast<uint8_t>(c)] = kSingle;
    t.single[static_cast<uint8_t>(c)] = k;
  }
  t.start['"'] = kQuote;
  t.start['#'] = kHash;
  t.start['.'] = kDot;
  for (int c = '0'; c <= '9'; ++c) t.start[c] = kDigit;
  t.start[0] = kNul;
  return t;
}

constexpr Tables kTables = MakeTables();

bool IsBlank(uint8_t c) { return (scan::kFlags[c] & scan::kBlank) != 0; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The input's cursor held in locals while tokens are read. The column is
// not counted byte by byte: it is the distance from the start of the current
// line (`line_start`, the offset after the last line feed; all arithmetic
// modulo 2^32, so a cursor placed at any column works).
struct Cursor {
  const uint8_t* data;
  uint32_t len;
  uint32_t pos;
  uint32_t line;
  uint32_t line_start;

  uint32_t Col(uint32_t at) const { return at - line_start + 1; }
  uint8_t At(uint32_t at) const { return at < len ? data[at] : 0; }
  uint32_t DigitsEnd(uint32_t p) const {
    while (p < len && IsDigit(data[p])) ++p;
    return p;
  }
  // Sets the token's end to `at` on the current line.
  void SetEnd(Token& tok, uint32_t at) const {
    tok.Literal.End = at;
    tok.TextPosition.LineEnd = line;
    tok.TextPosition.CharEnd = Col(at);
  }
};

// After `#` (p is the byte after it): the comment runs to the end of the
// line; a comment that follows after blanks and line breaks joins it. The
// token ends after its last byte that is no line break.
uint32_t ReadComment(Cursor& c, uint32_t p, Token& tok) {
  tok.Keyword = keyword::COMMENT;
  c.SetEnd(tok, p);
  for (;;) {
    const uint32_t stop = scan::CommentStop(c.data, p, c.len);
    if (stop != p) {
      p = stop;
      c.SetEnd(tok, p);
    }
    if (p >= c.len) return p;
    const uint8_t ch = c.data[p++];
    if (ch == 0) return p;
    if (ch == '\n') {
      ++c.line;
      c.line_start = p;
    }
    uint32_t line = c.line;
    uint32_t line_start = c.line_start;
    const uint32_t next = scan::BlankEnd(c.data, p, c.len, line, line_start);
    if (c.At(next) != '#') return p;
    p = next;
    c.line = line;
    c.line_start = line_start;
  }
}

// After the first digit: digits, then `.`, `e` or `E` makes a FLOAT that
// takes digits, an exponent letter (after `.`), a sign and digits.
uint32_t ReadNumber(const Cursor& c, uint32_t p, Token& tok) {
  p = c.DigitsEnd(p);
  const uint8_t next = c.At(p);
  if (next != '.' && next != 'e' && next != 'E') {
    tok.Keyword = keyword::INTEGER;
    return p;
  }
  tok.Keyword = keyword::FLOAT;
  ++p;
  if (next == '.') {
    p = c.DigitsEnd(p);
    const uint8_t e = c.At(p);
    if (e == 'e' || e == 'E') ++p;
  }
  const uint8_t sign = c.At(p);
  if (sign == '+' || sign == '-') ++p;
  return c.DigitsEnd(p);
}

// After the opening quote: the content runs to the next unescaped quote or
// line break, which is consumed and not part of it, or to a NUL byte, which
// is. A backslash escapes the next byte other than a space or tab.
uint32_t ReadSingleLineString(Cursor& c, uint32_t p, Token& tok) {
  tok.Keyword = keyword::STRING;
  const uint32_t content_start = p;
  uint32_t content_end;
  bool escaped = false;
  for (;;) {
    if (!escaped) p = scan::StringStop(c.data, p, c.len);
    if (p >= c.len) {
      content_end = p;
      break;
    }
    const uint8_t ch = c.data[p++];
    if (ch == 0) {
      content_end = p;
      break;
    }
    if (ch == '\n' || ch == '\r' || ch == '"') {
      if (ch == '\n') {
        ++c.line;
        c.line_start = p;
      }
      if (escaped) {
        escaped = false;
        continue;
      }
      content_end = p - 1;
      break;
    }
    if (ch == '\\') {
      escaped = !escaped;
    } else if (ch != ' ' && ch != '\t') {
      escaped = false;
    }
  }
  tok.Literal.Start = content_start;
  tok.Literal.End = content_end;
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = c.Col(p);
  return p;
}

// After the three opening quotes: the content runs to the next three
// unescaped quotes, trimmed of leading and trailing blanks and line breaks.
// Every byte other than a blank or line break is content, quotes included,
// except the closing three.
uint32_t ReadBlockString(Cursor& c, uint32_t p, Token& tok) {
  tok.Keyword = keyword::BLOCKSTRING;
  const uint32_t content_start = p;
  uint32_t content_end;
  bool escaped = false;
  uint32_t run = 0;  // blanks since the last content byte or backslash
  uint32_t leading = 0;
  bool leading_set = false;
  uint32_t quotes = 0;  // consecutive unescaped quotes
  // The trimming state before the first of the current unescaped quotes:
  // a quote is content, unless it turns out to open the closing three.
  uint32_t run_before_quotes = 0;
  bool leading_set_before_quotes = false;
  for (;;) {
    // A run of ordinary bytes acts as one.
    const uint32_t stop = scan::BlockStop(c.data, p, c.len);
    if (stop != p) {
      p = stop;
      if (!leading_set) {
        leading = run;
        leading_set = true;
      }
      quotes = 0;
      escaped = false;
      run = 0;
    }
    if (p >= c.len) {
      content_end = p;
      break;
    }
    const uint8_t ch = c.data[p++];
    if (ch == 0) {
      content_end = p;
      break;
    }
    if (ch == '"') {
      if (escaped) {
        escaped = false;
      } else if (quotes == 2) {
        content_end = p - 3;
        run = run_before_quotes;
        leading_set = leading_set_before_quotes;
        break;
      } else {
        if (quotes == 0) {
          run_before_quotes = run;
          leading_set_before_quotes = leading_set;
        }
        ++quotes;
        if (!leading_set) {
          leading = run;
          leading_set = true;
        }
        run = 0;
      }
    } else if (ch == '\\') {
      escaped = !escaped;
      quotes = 0;
      run = 0;
    } else {  // space, tab, line feed, carriage return
      if (ch == '\n') {
        ++c.line;
        c.line_start = p;
      }
      ++run;
      quotes = 0;
    }
  }
  tok.Literal.Start = content_start + (leading_set ? leading : 0);
  tok.Literal.End = std::max(content_end - run, tok.Literal.Start);
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = c.Col(p);
  return p;
}

// Reads one token at the cursor into `tok`, writing every field.
inline void ReadToken(Cursor& c, Token& tok) {
  uint32_t p = c.pos;
  // Blanks: one byte is checked here, longer runs are scanned.
  if (p < c.len && IsBlank(c.data[p])) {
    if (c.data[p] == '\n') {
      ++c.line;
      c.line_start = p + 1;
    }
    ++p;
    if (p < c.len && IsBlank(c.data[p])) p = scan::BlankEnd(c.data, p, c.len, c.line, c.line_start);
  }
  const uint32_t start = p;
  const uint32_t col = c.Col(p);
  tok.Literal.Start = start;
  tok.TextPosition.LineStart = c.line;
  tok.TextPosition.CharStart = col;
  if (p >= c.len) {
    tok.Keyword = keyword::EOF_;
    c.SetEnd(tok, p);
    c.pos = p;
    return;
  }
  const uint8_t ch = c.data[p++];
  switch (kTables.start[ch]) {
    case kSingle:
      tok.Keyword = kTables.single[ch];
      break;
    case kNul:
      tok.Keyword = keyword::EOF_;
      break;
    case kQuote:
      if (c.At(p) == '"' && c.At(p + 1) == '"') {
        c.pos = ReadBlockString(c, p + 2, tok);
      } else {
        c.pos = ReadSingleLineString(c, p, tok);
      }
      return;
    case kHash:
      c.pos = ReadComment(c, p, tok);
      return;
    case kDot:
      if (c.At(p) == '.' && c.At(p + 1) == '.') {
        p += 2;
        tok.Keyword = keyword::SPREAD;
      } else {
        tok.Keyword = keyword::DOT;
      }
      break;
    case kDigit:
      p = ReadNumber(c, p, tok);
      break;
    default:
      tok.Keyword = keyword::IDENT;
      p = scan::IdentEnd(c.data, p, c.len);
      break;
  }
  // Tokens that end on the line they start on.
  tok.Literal.End = p;
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = col + (p - start);
  c.pos = p;
}

// The input's cursor, clamped to the bytes present and to Length.
Cursor Load(const ast::Input* input) {
  const std::string_view raw = input->RawBytes();
  const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(input->Length, 0));
  const uint64_t limit = std::min<uint64_t>(raw.size(), length);
  const uint32_t offset = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(input->InputPosition, 0)), limit));
  return Cursor{reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(limit), offset,
                input->TextPosition.LineStart, offset + 1 - input->TextPosition.CharStart};
}

void Store(const Cursor& c, ast::Input* input) {
  input->InputPosition = c.pos;
  input->TextPosition.LineStart = c.line;
  input->TextPosition.CharStart = c.Col(c.pos);
}

}  // namespace

token::Token Lexer::Read() {
  Cursor c = Load(input_);
  Token tok;
  ReadToken(c, tok);
  Store(c, input_);
  return tok;
}

Lexer::TokenCount Lexer::ReadTokens(std::vector<token::Token>& out) {
  Cursor c = Load(input_);
  Token* storage = out.data();
  size_t room = out.size();
  size_t n = 0;
  size_t comments = 0;
  for (;;) {
    if (n == room) {
      out.resize(std::max<size_t>(room * 2, 64));
      storage = out.data();
      room = out.size();
    }
    Token& tok = storage[n++];
    ReadToken(c, tok);
    if (tok.Keyword == keyword::EOF_) break;
    if (tok.Keyword == keyword::COMMENT) ++comments;
  }
  Store(c, input_);
  return TokenCount{n, comments};
}

}  // namespace quorb::pkg::lexer
