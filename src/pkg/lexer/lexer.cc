#include "pkg/lexer/lexer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorb::pkg::lexer {
namespace {

using keyword::Keyword;
using token::Token;

enum CharClass : uint8_t {
  kOther = 0,   // starts a name
  kBlank = 1,   // tab, line feed, carriage return, space, comma
  kSingle = 2,  // a one-byte token
  kQuote = 3,
  kHash = 4,
  kDot = 5,
  kDigit = 6,
  kEnd = 7,  // NUL
};

struct Tables {
  std::array<uint8_t, 256> cls{};
  std::array<Keyword, 256> single{};
  std::array<bool, 256> ident{};
};

constexpr Tables MakeTables() {
  Tables t{};
  for (int c : {'\t', '\n', '\r', ' ', ','}) t.cls[c] = kBlank;
  const std::pair<char, Keyword> singles[] = {
      {'!', keyword::BANG},   {'$', keyword::DOLLAR}, {'&', keyword::AND},    {'(', keyword::LPAREN},
      {')', keyword::RPAREN}, {'-', keyword::SUB},    {':', keyword::COLON},  {'=', keyword::EQUALS},
      {'@', keyword::AT},     {'[', keyword::LBRACK}, {']', keyword::RBRACK}, {'{', keyword::LBRACE},
      {'|', keyword::PIPE},   {'}', keyword::RBRACE},
  };
  for (const auto& [c, k] : singles) {
    t.cls[static_cast<uint8_t>(c)] = kSingle;
    t.single[static_cast<uint8_t>(c)] = k;
  }
  t.cls['"'] = kQuote;
  t.cls['#'] = kHash;
  t.cls['.'] = kDot;
  for (int c = '0'; c <= '9'; ++c) t.cls[c] = kDigit;
  t.cls[0] = kEnd;
  for (int c = 'a'; c <= 'z'; ++c) t.ident[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t.ident[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.ident[c] = true;
  t.ident['_'] = true;
  t.ident['-'] = true;
  return t;
}

constexpr Tables kTables = MakeTables();

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The input's cursor, held in locals while one token is read and written
// back once.
struct Cursor {
  const uint8_t* data;
  uint32_t len;
  uint32_t pos;
  uint32_t line;
  uint32_t col;

  bool AtEnd() const { return pos >= len; }
  uint8_t Peek() const { return pos < len ? data[pos] : 0; }
  uint8_t PeekAt(uint32_t ahead) const { return len - pos > ahead ? data[pos + ahead] : 0; }

  // The next byte, advancing the position; 0 without moving at the end. A
  // NUL byte inside the input also reads as 0 but is passed.
  uint8_t ReadRune() {
    if (pos >= len) return 0;
    const uint8_t c = data[pos++];
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
    return c;
  }

  // Passes bytes that are neither a line feed nor the end.
  void Advance(uint32_t n) {
    pos += n;
    col += n;
  }

  void ReadDigits() {
    uint32_t p = pos;
    while (p < len && IsDigit(data[p])) ++p;
    Advance(p - pos);
  }

  void SetStart(Token& tok) const {
    tok.Literal.Start = pos;
    tok.TextPosition.LineStart = line;
    tok.TextPosition.CharStart = col;
  }
  void SetEnd(Token& tok) const {
    tok.Literal.End = pos;
    tok.TextPosition.LineEnd = line;
    tok.TextPosition.CharEnd = col;
  }
};

bool IsCommentBlank(uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }

void ReadComment(Cursor& c, Token& tok) {
  tok.Keyword = keyword::COMMENT;
  c.SetEnd(tok);
  for (;;) {
    if (c.AtEnd()) return;
    const uint8_t ch = c.ReadRune();
    if (ch == 0) return;
    if (ch != '\n' && ch != '\r') {
      c.SetEnd(tok);
      continue;
    }
    // A comment that follows after blanks and line breaks joins this one.
    uint32_t ahead = 0;
    while (c.len - c.pos > ahead && IsCommentBlank(c.data[c.pos + ahead])) ++ahead;
    if (c.PeekAt(ahead) != '#') return;
  }
}

void ReadNumber(Cursor& c, Token& tok) {
  c.ReadDigits();
  const uint8_t next = c.Peek();
  if (next != '.' && next != 'e' && next != 'E') {
    tok.Keyword = keyword::INTEGER;
    c.SetEnd(tok);
    return;
  }
  tok.Keyword = keyword::FLOAT;
  c.Advance(1);
  if (next == '.') {
    c.ReadDigits();
    const uint8_t e = c.Peek();
    if (e == 'e' || e == 'E') c.Advance(1);
  }
  const uint8_t sign = c.Peek();
  if (sign == '+' || sign == '-') c.Advance(1);
  c.ReadDigits();
  c.SetEnd(tok);
}

// After the opening quote: the content runs to the next unescaped quote or
// line break, which is consumed and not part of it.
void ReadSingleLineString(Cursor& c, Token& tok) {
  tok.Keyword = keyword::STRING;
  const uint32_t content_start = c.pos;
  uint32_t content_end;
  bool escaped = false;
  for (;;) {
    const uint32_t at = c.pos;
    if (c.AtEnd()) {
      content_end = at;
      break;
    }
    const uint8_t ch = c.ReadRune();
    if (ch == 0) {
      content_end = c.pos;
      break;
    }
    if (ch == '\n' || ch == '\r' || ch == '"') {
      if (escaped) {
        escaped = false;
        continue;
      }
      content_end = at;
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
  tok.TextPosition.CharEnd = c.col;
}

// After the three opening quotes: the content runs to the next three
// unescaped quotes, trimmed of leading and trailing blanks and line breaks.
void ReadBlockString(Cursor& c, Token& tok) {
  tok.Keyword = keyword::BLOCKSTRING;
  const uint32_t content_start = c.pos;
  uint32_t content_end;
  bool escaped = false;
  uint32_t run = 0;  // blanks since the last backslash or ordinary byte
  uint32_t leading = 0;
  bool leading_set = false;
  uint32_t quotes = 0;  // consecutive unescaped quotes
  // The trimming state before the first of the current unescaped quotes:
  // a quote is content, unless it turns out to open the closing three.
  uint32_t run_before_quotes = 0;
  bool leading_set_before_quotes = false;
  for (;;) {
    const uint32_t at = c.pos;
    if (c.AtEnd()) {
      content_end = at;
      break;
    }
    const uint8_t ch = c.ReadRune();
    if (ch == 0) {
      content_end = c.pos;
      break;
    }
    switch (ch) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++run;
        quotes = 0;
        continue;
      case '"':
        if (escaped) {
          escaped = false;
        } else if (quotes == 2) {
          content_end = at - 2;
          run = run_before_quotes;
          leading_set = leading_set_before_quotes;
          goto done;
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
        continue;
      case '\\':
        escaped = !escaped;
        quotes = 0;
        run = 0;
        continue;
      default:
        if (!leading_set) {
          leading = run;
          leading_set = true;
        }
        quotes = 0;
        escaped = false;
        run = 0;
        continue;
    }
  }
done:
  tok.Literal.Start = content_start + (leading_set ? leading : 0);
  tok.Literal.End = std::max(content_end - run, tok.Literal.Start);
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = c.col;
}

// Reads one token at the cursor into `tok` (which starts zeroed).
inline void ReadToken(Cursor& c, Token& tok) {
  // Blanks, passed without recording a start each time.
  while (c.pos < c.len) {
    const uint8_t b = c.data[c.pos];
    if (b == '\n') {
      ++c.pos;
      ++c.line;
      c.col = 1;
    } else if (kTables.cls[b] == kBlank) {
      c.Advance(1);
    } else {
      break;
    }
  }
  c.SetStart(tok);
  const uint8_t ch = c.ReadRune();
  switch (kTables.cls[ch]) {
    case kEnd:
      tok.Keyword = keyword::EOF_;
      c.SetEnd(tok);
      break;
    case kSingle:
      tok.Keyword = kTables.single[ch];
      c.SetEnd(tok);
      break;
    case kQuote:
      if (c.Peek() == '"' && c.PeekAt(1) == '"') {
        c.Advance(2);
        ReadBlockString(c, tok);
      } else {
        ReadSingleLineString(c, tok);
      }
      break;
    case kHash:
      ReadComment(c, tok);
      break;
    case kDot:
      if (c.Peek() == '.' && c.PeekAt(1) == '.') {
        c.Advance(2);
        tok.Keyword = keyword::SPREAD;
      } else {
        tok.Keyword = keyword::DOT;
      }
      c.SetEnd(tok);
      break;
    case kDigit:
      ReadNumber(c, tok);
      break;
    default: {
      tok.Keyword = keyword::IDENT;
      uint32_t p = c.pos;
      while (p < c.len && kTables.ident[c.data[p]]) ++p;
      c.Advance(p - c.pos);
      c.SetEnd(tok);
      break;
    }
  }
}

// The input's cursor, clamped to the bytes present and to Length.
Cursor Load(const ast::Input* input) {
  const std::string_view raw = input->RawBytes();
  const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(input->Length, 0));
  const uint64_t limit = std::min<uint64_t>(raw.size(), length);
  const uint64_t offset = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(input->InputPosition, 0)), limit);
  return Cursor{reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(limit),
                static_cast<uint32_t>(offset), input->TextPosition.LineStart, input->TextPosition.CharStart};
}

void Store(const Cursor& c, ast::Input* input) {
  input->InputPosition = c.pos;
  input->TextPosition.LineStart = c.line;
  input->TextPosition.CharStart = c.col;
}

}  // namespace

token::Token Lexer::Read() {
  Cursor c = Load(input_);
  Token tok;
  ReadToken(c, tok);
  Store(c, input_);
  return tok;
}

void Lexer::ReadUntilEOF(std::vector<token::Token>& out) {
  Cursor c = Load(input_);
  for (;;) {
    Token& tok = out.emplace_back();
    ReadToken(c, tok);
    if (tok.Keyword == keyword::EOF_) break;
  }
  Store(c, input_);
}

}  // namespace quorb::pkg::lexer
