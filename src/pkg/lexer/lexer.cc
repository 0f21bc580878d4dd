#include "pkg/lexer/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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
  kNul,       // NUL, and the end of the input
  kBlankByte,
};

struct Tables {
  std::array<uint8_t, 256> start{};
  // The kind of the token that a name byte or a one-byte token's byte
  // starts: IDENT or the one-byte kind.
  std::array<Keyword, 256> kind{};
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
    t.kind[static_cast<uint8_t>(c)] = k;
  }
  t.start['"'] = kQuote;
  t.start['#'] = kHash;
  t.start['.'] = kDot;
  for (int c = '0'; c <= '9'; ++c) t.start[c] = kDigit;
  t.start[0] = kNul;
  for (int c : {'\t', '\n', '\r', ' ', ','}) t.start[c] = kBlankByte;
  for (int c = 0; c < 256; ++c) {
    if (t.start[c] == kName) t.kind[c] = keyword::IDENT;
  }
  return t;
}

constexpr Tables kTables = MakeTables();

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
  size_t comments;  // COMMENT tokens read

  uint32_t Col(uint32_t at) const { return at - line_start + 1; }
  uint8_t At(uint32_t at) const { return at < len ? data[at] : 0; }
  // Sets the token's end to `at` on the current line.
  void SetEnd(Token& tok, uint32_t at) const {
    tok.Literal.End = at;
    tok.TextPosition.LineEnd = line;
    tok.TextPosition.CharEnd = Col(at);
  }
};

// After `#` (p is the byte after it): the comment runs to the end of the
// line, every other byte (NUL included) being part of it; a comment that
// follows after blanks and line breaks joins it. The token ends after its
// last byte that is no line break.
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
inline uint32_t ReadNumber(const uint8_t* data, uint32_t len, uint32_t p, Keyword& kind) {
  const auto digits_end = [&](uint32_t at) {
    while (at < len && IsDigit(data[at])) ++at;
    return at;
  };
  const auto byte_at = [&](uint32_t at) -> uint8_t { return at < len ? data[at] : 0; };
  p = digits_end(p);
  const uint8_t next = byte_at(p);
  if (next != '.' && next != 'e' && next != 'E') {
    kind = keyword::INTEGER;
    return p;
  }
  kind = keyword::FLOAT;
  ++p;
  if (next == '.') {
    p = digits_end(p);
    const uint8_t e = byte_at(p);
    if (e == 'e' || e == 'E') ++p;
  }
  const uint8_t sign = byte_at(p);
  if (sign == '+' || sign == '-') ++p;
  return digits_end(p);
}

// After the opening quote: the content runs to the next unescaped quote or
// line break, which is consumed and not part of it, or to the end of the
// input. A NUL byte is content. A backslash escapes the next byte other than
// a space or tab.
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
// except the closing three. A backslash escapes the quote that directly
// follows it (a second backslash cancels it); after any other byte, a blank
// or a line break it escapes nothing, so content that ends in a backslash
// before a line break and the closing quotes still ends there.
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
    // A run of ordinary bytes (NUL among them) acts as one.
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
      // Content like any other byte: the blanks before it are the leading
      // ones to trim, and the backslash itself stays.
      if (!leading_set) {
        leading = run;
        leading_set = true;
      }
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
      escaped = false;  // a backslash escapes only a quote right after it
    }
  }
  tok.Literal.Start = content_start + (leading_set ? leading : 0);
  tok.Literal.End = std::max(content_end - run, tok.Literal.Start);
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = c.Col(p);
  return p;
}

// Where a token read on a copy of the cursor left it.
struct After {
  uint32_t pos;
  uint32_t line;
  uint32_t line_start;
};

// Runs `read` (one of the readers above) on a copy of the cursor at `p`,
// out of line: long tokens are rare next to names and punctuation.
template <uint32_t (*read)(Cursor&, uint32_t, Token&)>
[[gnu::noinline]] After ReadOnCopy(const uint8_t* data, uint32_t len, uint32_t p, uint32_t line, uint32_t line_start,
                                   Token& tok) {
  Cursor c{data, len, p, line, line_start, 0};
  const uint32_t end = read(c, p, tok);
  return After{end, c.line, c.line_start};
}

// Reads one token at the cursor into `tok`, writing every field; false for
// the EOF token. The cursor's address is never handed out, so that it can
// live in registers: the long tokens are read on a copy.
[[gnu::always_inline]] inline bool ReadToken(Cursor& c, Token& tok) {
  uint32_t p = c.pos;
  uint8_t ch = c.At(p);
  uint8_t start_kind = kTables.start[ch];
  if (start_kind == kBlankByte) {
    // Mostly one space, or a line feed and the next line's indentation.
    if (ch == '\n') {
      ++c.line;
      c.line_start = p + 1;
    }
    ++p;
    ch = c.At(p);
    start_kind = kTables.start[ch];
    if (start_kind == kBlankByte) {
      p = scan::BlankEnd(c.data, p, c.len, c.line, c.line_start);
      ch = c.At(p);
      start_kind = kTables.start[ch];
    }
  }
  const uint32_t start = p;
  const uint32_t col = c.Col(p);
  tok.Literal.Start = start;
  tok.TextPosition.LineStart = c.line;
  tok.TextPosition.CharStart = col;
  bool more = true;
  // Names and punctuation, most tokens, without the jump table.
  if (start_kind == kName) {
    tok.Keyword = keyword::IDENT;
    p = scan::IdentEnd(c.data, p + 1, c.len);
  } else if (start_kind == kSingle) {
    tok.Keyword = kTables.kind[ch];
    ++p;
  } else {
    switch (start_kind) {
      case kNul:
        // The end of the input, or a NUL byte, which is passed.
        tok.Keyword = keyword::EOF_;
        if (p < c.len) ++p;
        more = false;
        break;
      case kQuote: {
        const After after = c.At(p + 1) == '"' && c.At(p + 2) == '"'
                                ? ReadOnCopy<ReadBlockString>(c.data, c.len, p + 3, c.line, c.line_start, tok)
                                : ReadOnCopy<ReadSingleLineString>(c.data, c.len, p + 1, c.line, c.line_start, tok);
        c.pos = after.pos;
        c.line = after.line;
        c.line_start = after.line_start;
        return true;
      }
      case kHash: {
        const After after = ReadOnCopy<ReadComment>(c.data, c.len, p + 1, c.line, c.line_start, tok);
        ++c.comments;
        c.pos = after.pos;
        c.line = after.line;
        c.line_start = after.line_start;
        return true;
      }
      case kDot:
        if (c.At(p + 1) == '.' && c.At(p + 2) == '.') {
          p += 3;
          tok.Keyword = keyword::SPREAD;
        } else {
          ++p;
          tok.Keyword = keyword::DOT;
        }
        break;
      default:  // kDigit
        p = ReadNumber(c.data, c.len, p + 1, tok.Keyword);
        break;
    }
  }
  // Tokens that end on the line they start on.
  tok.Literal.End = p;
  tok.TextPosition.LineEnd = c.line;
  tok.TextPosition.CharEnd = col + (p - start);
  c.pos = p;
  return more;
}

// LineLanes stores a range as two lanes and a position as four.
static_assert(offsetof(ast::ByteSliceReference, End) == offsetof(ast::ByteSliceReference, Start) + 4);
static_assert(offsetof(position::Position, LineEnd) == 4 && offsetof(position::Position, CharStart) == 8 &&
              offsetof(position::Position, CharEnd) == 12 && sizeof(position::Position) == 16);

// What the tokens of one line share, ready to be added to a token's range:
// the line twice and, for the columns, 1 - line_start twice (32-bit lanes,
// so that columns wrap as Cursor::Col does). Made again at each line feed.
struct LineLanes {
#if defined(__SSE2__)
  __m128i lanes;
  LineLanes(uint32_t line, uint32_t line_start) {
    const int32_t offset = static_cast<int32_t>(1 - line_start);
    lanes = _mm_set_epi32(offset, offset, static_cast<int32_t>(line), static_cast<int32_t>(line));
  }
  // Writes the range and position of a token from `start` to `end` on
  // this line.
  [[gnu::always_inline]] void Write(Token& tok, uint32_t start, uint32_t end) const {
    const __m128i range = _mm_cvtsi64_si128(static_cast<int64_t>(start | (uint64_t{end} << 32)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&tok.Literal), range);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&tok.TextPosition), _mm_add_epi32(lanes, _mm_slli_si128(range, 8)));
  }
#else
  uint32_t line;
  uint32_t offset;
  LineLanes(uint32_t l, uint32_t line_start) : line(l), offset(1 - line_start) {}
  [[gnu::always_inline]] void Write(Token& tok, uint32_t start, uint32_t end) const {
    tok.Literal.Start = start;
    tok.Literal.End = end;
    tok.TextPosition.LineStart = line;
    tok.TextPosition.LineEnd = line;
    tok.TextPosition.CharStart = start + offset;
    tok.TextPosition.CharEnd = end + offset;
  }
#endif
};

// The kind of the token that a byte starts when the token is read from a
// block's masks: IDENT for names that begin with a letter or `_`, the kind
// of a one-byte token other than `-`, and UNDEFINED for every other byte
// (numbers, strings, comments, dots, `-`, names that begin with another
// byte, NUL), whose token ReadToken reads unless it is an integer that ends
// inside the block (IntegerEnd).
constexpr std::array<Keyword, 256> MakeBlockKinds() {
  std::array<Keyword, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = keyword::UNDEFINED;
    if (kTables.start[c] == kSingle && c != '-') t[c] = kTables.kind[c];
    if (kTables.start[c] == kName && (scan::kFlags[c] & scan::kIdent) != 0) t[c] = keyword::IDENT;
  }
  return t;
}

constexpr std::array<Keyword, 256> kBlockKinds = MakeBlockKinds();

// Where the integer that starts at `p` ends when its token is the run of
// bytes up to `end`, the first byte after `p` that continues no name (in
// the block): digits alone, and no `.` at `end` (ReadNumber reads no
// further then); 0 for any other token at `p`, which ReadToken reads.
[[gnu::always_inline]] inline uint32_t IntegerEnd(const uint8_t* data, uint32_t p, uint32_t end) {
  if (!IsDigit(data[p]) || data[end] == '.') return 0;
  for (uint32_t q = p + 1; q != end; ++q) {
    if (!IsDigit(data[q])) return 0;
  }
  return end;
}

// Reads tokens as ReadToken does into next[0], next[1], ... before `limit`
// while a block of 64 bytes remains at the cursor. The block's bytes are
// classified once (scan::ClassifyBlock), and the bytes where tokens start
// are found for the whole block at once: a byte that is no blank and does
// not continue a name (a name byte after a name byte). Names, punctuation,
// integers and the line feeds before them are then read from the masks,
// one start after the other, so that one token's end is not needed to find
// the next one's start; a name, a punctuation mark or an integer ends at
// the first byte after its first that does not continue a name (for an
// integer, the first that is no digit, and no `.`). Other tokens go through
// ReadToken, after which the starts are found again from where it stopped.
// Stops after the token that fills the array, after the EOF token (`more`
// false) or when fewer than 64 bytes remain; returns the position after the
// last token written.
//
// A block gives at most 64 tokens (each starts at one of its bytes), so a
// block read while more than 64 tokens of room are left cannot fill the
// array: ReadBlock then leaves out the test after each token.
template <scan::BlockMasks (*classify)(const uint8_t*), bool kRoomForBlock>
[[gnu::always_inline]] inline bool ReadBlock(Cursor& c, Token*& next, Token* const limit, bool& more) {
  {
    const uint32_t base = c.pos;
    const scan::BlockMasks m = classify(c.data + base);
    // The block starts at a token boundary, so its first byte never
    // continues a name.
    const uint64_t continues = m.ident & (m.ident << 1);
    const uint64_t candidates = ~m.blank & ~continues;
    uint64_t starts = candidates;
    uint64_t feeds = m.feed;  // the line feeds not yet counted
    // The first of them (64 for none): a start after it has passed it. No
    // start is a line feed.
    auto first_feed = static_cast<uint32_t>(std::countr_zero(feeds));
    LineLanes lanes(c.line, c.line_start);
    while (starts != 0) {
      const uint32_t r = static_cast<uint32_t>(std::countr_zero(starts));
      if (r > first_feed) {
        // The bits up to and including the next start's.
        const uint64_t upto = starts ^ (starts - 1);
        const uint64_t passed = feeds & upto;
        for (uint64_t f = passed; f != 0; f &= f - 1) ++c.line;
        c.line_start = base + 64 - static_cast<uint32_t>(std::countl_zero(passed));
        feeds &= ~upto;
        first_feed = static_cast<uint32_t>(std::countr_zero(feeds));
        lanes = LineLanes(c.line, c.line_start);
      }
      const uint32_t p = base + r;
      const Keyword kind = kBlockKinds[c.data[p]];
      Token& tok = *next++;
      if (kind != keyword::UNDEFINED) [[likely]] {
        // When the rest of the block continues a name, the scan goes on
        // past the block.
        const uint64_t stops = (~continues >> r) >> 1;
        const uint32_t end = stops != 0               ? p + 1 + static_cast<uint32_t>(std::countr_zero(stops))
                             : kind == keyword::IDENT ? scan::IdentEnd(c.data, base + scan::kBlockBytes, c.len)
                                                      : p + 1;
        tok.Keyword = kind;
        lanes.Write(tok, p, end);
        c.pos = end;
        starts &= starts - 1;
      } else if (const uint64_t stops = (~continues >> r) >> 1;
                 stops != 0 && IntegerEnd(c.data, p, p + 1 + static_cast<uint32_t>(std::countr_zero(stops))) != 0) {
        const uint32_t end = p + 1 + static_cast<uint32_t>(std::countr_zero(stops));
        tok.Keyword = keyword::INTEGER;
        lanes.Write(tok, p, end);
        c.pos = end;
        starts &= starts - 1;
      } else {
        c.pos = p;
        if (!ReadToken(c, tok)) {
          more = false;
          return false;
        }
        if (next == limit) return false;
        // The token may have passed line feeds (its own and, for a
        // comment, the blank lines after it) and name bytes: the starts
        // after it, the byte where it stopped being one unless blank.
        const uint32_t at = c.pos - base;
        if (at >= scan::kBlockBytes) break;
        const uint64_t from = ~uint64_t{0} << at;
        starts = (candidates & from) | (~m.blank & (uint64_t{1} << at));
        feeds = m.feed & from;
        first_feed = static_cast<uint32_t>(std::countr_zero(feeds));
        lanes = LineLanes(c.line, c.line_start);
        continue;
      }
      if (!kRoomForBlock && next == limit) return false;
    }
    if (c.pos - base < scan::kBlockBytes) {
      // Blanks to the block's end, with the line feeds among them.
      if (feeds != 0) {
        for (uint64_t f = feeds; f != 0; f &= f - 1) ++c.line;
        c.line_start = base + 64 - static_cast<uint32_t>(std::countl_zero(feeds));
      }
      c.pos = base + scan::kBlockBytes;
    }
  }
  return true;
}

template <scan::BlockMasks (*classify)(const uint8_t*)>
[[gnu::always_inline]] inline Token* ReadInBlocks(Cursor& c, Token* next, Token* const limit, bool& more) {
  while (c.len - c.pos >= scan::kBlockBytes) {
    const bool go_on = limit - next > static_cast<std::ptrdiff_t>(scan::kBlockBytes)
                           ? ReadBlock<classify, true>(c, next, limit, more)
                           : ReadBlock<classify, false>(c, next, limit, more);
    if (!go_on) return next;
  }
  return next;
}

// The input's cursor, clamped to the bytes present and to Length.
Cursor Load(const ast::Input* input) {
  const std::string_view raw = input->RawBytes();
  const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(input->Length, 0));
  const uint64_t limit = std::min<uint64_t>(raw.size(), length);
  const uint32_t offset = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(input->InputPosition, 0)), limit));
  return Cursor{reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(limit), offset,
                input->TextPosition.LineStart, offset + 1 - input->TextPosition.CharStart, 0};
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

namespace {

// ReadTokens with the blocks classified by `classify`.
template <scan::BlockMasks (*classify)(const uint8_t*)>
[[gnu::always_inline]] inline Lexer::TokenCount ReadTokensWith(ast::Input* input, Token* out, size_t max) {
  if (max == 0) return Lexer::TokenCount{};
  Cursor c = Load(input);
  Token* const limit = out + max;
  bool more = true;
  Token* next = ReadInBlocks<classify>(c, out, limit, more);
  while (more && next != limit) more = ReadToken(c, *next++);
  Store(c, input);
  return Lexer::TokenCount{static_cast<size_t>(next - out), c.comments};
}

#if defined(__x86_64__)
// Compiled for processors with AVX2 and the bit instructions that come with
// them (BMI1, BMI2): blocks classified 32 bytes at a time, and the bit
// arithmetic of the token starts in fewer instructions.
__attribute__((target("avx2,bmi,bmi2"))) Lexer::TokenCount ReadTokensAvx2(ast::Input* input, Token* out,
                                                                          size_t max) {
  return ReadTokensWith<scan::ClassifyBlockAvx2>(input, out, max);
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
const bool kHasAvx2 = HasAvx2();
#endif

}  // namespace

Lexer::TokenCount Lexer::ReadTokens(token::Token* out, size_t max) {
#if defined(__x86_64__)
  if (kHasAvx2) return ReadTokensAvx2(input_, out, max);
#endif
  return ReadTokensWith<scan::ClassifyBlock>(input_, out, max);
}

Lexer::TokenCount Lexer::ReadTokensPortable(token::Token* out, size_t max) {
  return ReadTokensWith<scan::ClassifyBlock>(input_, out, max);
}

Lexer::TokenCount Lexer::ReadTokens(std::vector<token::Token>& out) {
  if (out.empty()) out.resize(64);
  TokenCount total;
  for (;;) {
    const TokenCount chunk = ReadTokens(out.data() + total.tokens, out.size() - total.tokens);
    total.tokens += chunk.tokens;
    total.comments += chunk.comments;
    if (out[total.tokens - 1].Keyword == keyword::EOF_) return total;
    out.resize(out.size() * 2);
  }
}

}  // namespace quorb::pkg::lexer
