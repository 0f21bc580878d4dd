/*
 * Splits text into positioned tokens for two dialects: with graphql_ set it knows GraphQL's extra
 * punctuators and stricter numbers and escapes, otherwise a smaller language with `.` and `*`.
 * ReadToken skips ignorable characters, marks the start of the token and picks a reader by the
 * first byte; the readers end in Make on success and Fail on error. The cursor is kept twice, in
 * bytes (end_) to slice text_ and in runes (end_runes_) for positions, and the two must always
 * move together. Strings with escapes and block strings are built in the shared buf_, which the
 * next string overwrites.
 */
#include "gql/access/access_lexer/access_lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "libs/base/utf8.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::gql::access::access_lexer {

namespace {

// Indexed by the numeric value of TokenType, so the order must follow the enum. Its 24 entries run
// parallel to those of kTypeStrings, and a new token kind needs one in both.
constexpr std::string_view kTypeNames[] = {
    "Invalid",    "EOF",    "ParenOpen",  "ParenClose", "Colon",         "Dot",     "SquareBracketOpen",
    "SquareBracketClose", "CurlyBracketOpen", "CurlyBracketClose", "Name", "Int", "Float", "String",
    "BlockString", "Comment", "Wildcard", "Bang", "Dollar", "Amp", "Equals", "At", "Pipe", "Spread"};
// Punctuators stand here as they are spelled in the text, while kinds with varying text keep their
// name.
constexpr std::string_view kTypeStrings[] = {"<Invalid>", "<EOF>", "(",      ")",     ":",     ".",
                                             "[",         "]",     "{",      "}",     "Name",  "Int",
                                             "Float",     "String", "BlockString", "Comment", "*",
                                             "!",         "$",     "&",      "=",     "@",     "|",
                                             "..."};

// Plain ranges do not depend on the locale, and bytes from 0x80 up match none of them, whether
// char is signed or not.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool IsNameContinue(char c) { return IsNameStart(c) || IsDigit(c); }

// IsNameContinue by byte, read once per character of a name.
constexpr std::array<bool, 256> kNameContinue = [] {
  // Has to be indexed through unsigned char: where char is signed, a byte above 0x7F would
  // otherwise become a negative index.
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[static_cast<size_t>(b)] = IsNameContinue(static_cast<char>(b));
  return table;
}();
using pkg::gqltext::HexValue;

}  // namespace

// A value outside the table is still printable: 40 gives "Unknown 40".
std::string TokenTypeName(TokenType t) {
  const int i = static_cast<int>(t);
  if (i >= 0 && i < static_cast<int>(std::size(kTypeNames))) return std::string(kTypeNames[i]);
  return fmt::format("Unknown {}", i);
}

std::string TokenTypeString(TokenType t) {
  const int i = static_cast<int>(t);
  if (i >= 0 && i < static_cast<int>(std::size(kTypeStrings))) return std::string(kTypeStrings[i]);
  return fmt::format("Unknown {}", i);
}

// A name token reads `Name(user)`. Tokens with an empty value show the kind alone, and that
// includes an empty string literal.
std::string Token::String() const {
  if (Value.empty()) return TokenTypeName(Kind);
  return fmt::format("{}({})", TokenTypeName(Kind), Value);
}

// Gives the line but not the column, as in `role:3: message`; "input" stands in for an empty file
// name.
std::string PositionedError::Text() const {
  return fmt::format("{}:{}: {}", file_.empty() ? std::string_view("input") : std::string_view(file_), line_,
                     message_);
}

// The file name is copied, so the error does not depend on the storage behind the view.
Error NewPositionedError(std::string message, int64_t line, int64_t column, std::string_view file) {
  return Error(std::make_shared<PositionedError>(std::move(message), line, column, std::string(file)));
}

// Decodes the character at byte i, which must lie inside text_. A malformed byte comes back as
// U+FFFD with size 1; a real U+FFFD takes three bytes, so callers can tell the two apart by the
// size.
Lexer::Rune Lexer::At(size_t i) const {
  const auto b = static_cast<unsigned char>(text_[i]);
  if (b < 0x80) return {b, 1};
  const size_t n = libs::base::internal::Utf8SequenceLength(text_, i);
  if (n == 0) return {0xFFFD, 1};
  // The mask strips the length bits of the lead byte, then each further byte adds six bits. For C3
  // A9, n is 2 and the mask 0x1F: 3 shifted by six, plus 0x29, gives 0xE9.
  uint32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text_[i + k]) & 0x3F);
  return {cp, n};
}

// Stops at the end of the text or at the first byte that can matter. Commas count as blanks;
// comments are left to ReadToken.
void Lexer::SkipIgnored() {
  while (end_ < text_.size()) {
    const char c = text_[end_];
    if (c == ' ' || c == '\t' || c == ',') {
      // A run of them at once (indentation, mostly).
      size_t e = end_ + 1;
      while (e < text_.size() && (text_[e] == ' ' || text_[e] == '\t' || text_[e] == ',')) ++e;
      // These characters are one byte each, so the byte count is also the rune count.
      end_runes_ += static_cast<int64_t>(e - end_);
      end_ = e;
    } else if (c == '\n') {
      ++end_;
      ++end_runes_;
      NewLine();
    } else if (c == '\r') {
      // A `\r\n` pair is two runes but one line break, so NewLine runs once for it.
      const size_t n = end_ + 1 < text_.size() && text_[end_ + 1] == '\n' ? 2 : 1;
      end_ += n;
      end_runes_ += static_cast<int64_t>(n);
      NewLine();
    } else if (c == '\xEF' && text_.substr(end_, 3) == "\xEF\xBB\xBF") {
      // A byte order mark is three bytes but one rune, and it is skipped between any two tokens,
      // not just at the start of the text.
      end_ += 3;
      ++end_runes_;
    } else {
      return;
    }
  }
}

// The cursor must already be past the token, since its end is taken from end_runes_. Columns count
// from 1: a token at rune 12 on a line that starts at rune 10 gets column 3.
Token Lexer::Make(TokenType kind, std::string_view value) const {
  Token t;
  t.Kind = kind;
  t.Value = value;
  t.Position = Position{start_runes_, end_runes_, line_, start_runes_ - line_start_runes_ + 1, source_};
  return t;
}

// Unlike Make, this reports the column of the cursor, not of the token's start, so callers leave
// the cursor on the offending character. It reads source_->Name, so source_ must not be null.
std::pair<Token, Error> Lexer::Fail(std::string message) const {
  const int64_t column = end_runes_ - line_start_runes_ + 1;
  Token t;
  t.Kind = TokenType::kInvalid;
  t.Position = Position{start_runes_, end_runes_, line_, column, source_};
  return {t, NewPositionedError(std::move(message), line_, column, source_->Name)};
}

// Puts the character under the cursor in quotes for a message. A malformed byte is written as an
// encoded U+FFFD, so the raw byte does not end up in the message.
std::string Lexer::CursorCharacter() const {
  if (end_ >= text_.size()) return "<EOF>";
  const Rune r = At(end_);
  std::string s = "\"";
  if (r.size == 1 && r.cp == 0xFFFD) {
    pkg::gqltext::AppendCodePoint(s, r.cp);
  } else {
    s.append(text_.substr(end_, r.size));
  }
  return s + "\"";
}

// Each pass returns a token or an error, except after a comment, which sends the loop round again.
// At the end of the text the cursor no longer moves, so further calls keep returning kEOF.
std::pair<Token, Error> Lexer::ReadToken() {
  for (;;) {
    SkipIgnored();
    start_ = end_;
    start_runes_ = end_runes_;
    if (end_ >= text_.size()) return {Make(TokenType::kEOF, {}), {}};
    const char c = text_[end_];
    TokenType punct = TokenType::kInvalid;
    switch (c) {
      case '(':
        punct = TokenType::kParenOpen;
        break;
      case ')':
        punct = TokenType::kParenClose;
        break;
      case ':':
        punct = TokenType::kColon;
        break;
      case '.':
        // In GraphQL a dot counts only as part of `...`; a lone one leaves punct at kInvalid and
        // ends in the error at the bottom.
        if (!graphql_) {
          punct = TokenType::kDot;
        } else if (text_.substr(end_, 3) == "...") {
          end_ += 3;
          end_runes_ += 3;
          return {Make(TokenType::kSpread, {}), {}};
        }
        break;
      case '[':
        punct = TokenType::kSquareBracketOpen;
        break;
      case ']':
        punct = TokenType::kSquareBracketClose;
        break;
      case '{':
        punct = TokenType::kCurlyBracketOpen;
        break;
      case '}':
        punct = TokenType::kCurlyBracketClose;
        break;
      case '!':
      case '$':
      case '&':
      case '=':
      case '@':
      case '|':
        if (graphql_) {
          punct = c == '!'   ? TokenType::kBang
                  : c == '$' ? TokenType::kDollar
                  : c == '&' ? TokenType::kAmp
                  : c == '=' ? TokenType::kEquals
                  : c == '@' ? TokenType::kAt
                             : TokenType::kPipe;
        }
        break;
      case '*':
        // `*` is an error in GraphQL. In the other dialect it carries its own text as value, while
        // the other punctuators have an empty one.
        if (graphql_) break;
        ++end_;
        ++end_runes_;
        return {Make(TokenType::kWildcard, text_.substr(start_, 1)), {}};
      case '#': {
        // A comment runs up to the first control character but tab.
        while (end_ < text_.size()) {
          const Rune r = At(end_);
          // The line break is not consumed, so SkipIgnored counts the line on the next pass. Any
          // other control character that ends the comment is then reported as invalid.
          if (r.cp < 0x20 && r.cp != '\t') break;
          Advance(r);
        }
        continue;
      }
      case '"':
        // Has to be tested first, or `"""` would read as an empty string followed by a stray
        // quote.
        if (text_.substr(end_, 3) == "\"\"\"") return ReadBlockString();
        return ReadString();
      default:
        break;
    }
    if (punct != TokenType::kInvalid) {
      ++end_;
      ++end_runes_;
      return {Make(punct, {}), {}};
    }
    if (c == '-' || IsDigit(c)) return ReadNumber();
    if (IsNameStart(c)) {
      size_t e = end_ + 1;
      while (e < text_.size() && kNameContinue[static_cast<unsigned char>(text_[e])]) ++e;
      // Names are ASCII, so bytes and runes advance by the same amount.
      end_runes_ += static_cast<int64_t>(e - end_);
      end_ = e;
      return {Make(TokenType::kName, text_.substr(start_, end_ - start_)), {}};
    }
    const Rune r = At(end_);
    if (r.cp < 0x20) return Fail(fmt::format("Cannot contain the invalid character \"\\u{:04X}\"", r.cp));
    if (c == '\'') return Fail("Unexpected single quote character ('), did you mean to use a double quote (\")?");
    return Fail(fmt::format("Cannot parse the unexpected character {}.", CursorCharacter()));
  }
}

// Reads exactly four hex digits without moving the cursor. On failure cp may hold a partial value,
// which callers must discard.
bool Lexer::ReadHex4(size_t at, uint32_t& cp) const {
  if (at + 4 > text_.size()) return false;
  cp = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(text_[at + k]);
    if (h < 0) return false;
    cp = cp * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// GraphQL's escapes: \u{...} of any scalar value, or \uXXXX where a leading
// surrogate must be followed by an escaped trailing one. The cursor is on
// the u; on success it moves past the escape.
bool Lexer::ReadUnicodeEscape() {
  size_t at = end_ + 1;
  uint32_t cp = 0;
  if (at < text_.size() && text_[at] == '{') {
    ++at;
    size_t digits = 0;
    while (at < text_.size() && text_[at] != '}') {
      const int h = HexValue(text_[at]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
      // Checked after each digit, so cp cannot overflow however many digits follow; leading zeros
      // are harmless.
      if (cp > 0x10FFFF) return false;
      ++at;
      ++digits;
    }
    if (at >= text_.size() || digits == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    ++at;
  } else {
    if (!ReadHex4(at, cp)) return false;
    at += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (text_.substr(at, 2) != "\\u" || !ReadHex4(at + 2, low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      at += 6;
    }
  }
  // Nothing is appended or moved before this point, so on failure the cursor is still on the u and
  // the error points there.
  pkg::gqltext::AppendCodePoint(buf_, cp);
  end_runes_ += static_cast<int64_t>(at - end_);  // escapes are ASCII
  end_ = at;
  return true;
}

// Needs at least one digit; otherwise it returns false and leaves the cursor for the error
// message.
bool Lexer::ReadDigits() {
  if (end_ >= text_.size() || !IsDigit(text_[end_])) return false;
  while (end_ < text_.size() && IsDigit(text_[end_])) {
    ++end_;
    ++end_runes_;
  }
  return true;
}

// Takes an optional minus, an integer part, then an optional fraction and exponent. Either of the
// last two makes a Float, so `1e3` is one although it has no dot. The token's value is the source
// text, not a converted number.
std::pair<Token, Error> Lexer::ReadNumber() {
  bool is_float = false;
  auto take = [&] {
    ++end_;
    ++end_runes_;
  };
  auto peek = [&](char c) { return end_ < text_.size() && text_[end_] == c; };
  if (peek('-')) take();
  if (peek('0')) {
    take();
    // A leading zero must stand alone: `0` and `0.5` pass, `01` fails.
    if (end_ < text_.size() && IsDigit(text_[end_])) {
      return Fail(fmt::format("Invalid number, unexpected digit after 0: {}.", CursorCharacter()));
    }
  } else if (!ReadDigits()) {
    return Fail(fmt::format("Invalid number, expected digit but got: {}.", CursorCharacter()));
  }
  if (peek('.')) {
    take();
    is_float = true;
    if (!ReadDigits()) return Fail(fmt::format("Invalid number, expected digit but got: {}.", CursorCharacter()));
  }
  if (peek('e') || peek('E')) {
    take();
    is_float = true;
    if (peek('+') || peek('-')) take();
    if (!ReadDigits()) return Fail(fmt::format("Invalid number, expected digit but got: {}.", CursorCharacter()));
  }
  // GraphQL numbers end where no name can start.
  if (graphql_ && end_ < text_.size() && (text_[end_] == '.' || IsNameStart(text_[end_]))) {
    // GraphQL refuses `12abc` here; the other dialect goes on to return Int 12 and then Name abc.
    return Fail(fmt::format("Invalid number, expected digit but got: {}.", CursorCharacter()));
  }
  return {Make(is_float ? TokenType::kFloat : TokenType::kInt, text_.substr(start_, end_ - start_)), {}};
}

// Without escapes the value is a slice of text_. The first backslash copies what was read so far
// into buf_, and from then on each character is appended there.
std::pair<Token, Error> Lexer::ReadString() {
  ++end_;  // the opening quote
  ++end_runes_;
  const size_t content = end_;
  bool decoded = false;
  buf_.clear();
  while (end_ < text_.size()) {
    const Rune r = At(end_);
    // A string may not span lines; the cursor stays on the break, and the error is placed there.
    if (r.cp == '\n' || r.cp == '\r') break;
    if (r.cp < 0x20 && r.cp != '\t') {
      return Fail(fmt::format("Invalid character within String: \"\\u{:04X}\".", r.cp));
    }
    if (r.cp == '"') {
      // Taken before Advance, while end_ still marks the closing quote; afterwards the slice would
      // include it.
      std::string_view value = decoded ? std::string_view(buf_) : text_.substr(content, end_ - content);
      Advance(r);
      Token t = Make(TokenType::kString, value);
      // The column points at the first character inside the quotes, although the token's start is
      // still the quote itself: a quote in column 5 gives 6.
      t.Position.Column = start_runes_ + 1 - line_start_runes_ + 1;
      return {t, {}};
    }
    if (r.cp == '\\') {
      if (!decoded) {
        // A string that opens with an escape copies an empty prefix, so the flag, not an empty
        // buf_, has to tell the two modes apart.
        buf_.assign(text_.substr(content, end_ - content));
        decoded = true;
      }
      Advance(r);
      if (end_ >= text_.size()) return Fail("Invalid character escape sequence.");
      const Rune e = At(end_);
      switch (e.cp) {
        case '"':
        case '/':
        case '\\':
          buf_ += static_cast<char>(e.cp);
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          if (graphql_) {
            if (!ReadUnicodeEscape()) return Fail("Invalid Unicode escape sequence.");
            // ReadUnicodeEscape has already moved past the whole escape, so the shared Advance
            // below must be skipped.
            continue;
          }
          // Asks for the u, four digits and at least one more byte, which a closed string has in
          // its quote. Text that ends right after the digits is therefore reported as a bad
          // escape.
          if (end_ + 5 >= text_.size()) {
            return Fail(fmt::format("Invalid character escape sequence: \\{}.", text_.substr(end_)));
          }
          uint32_t cp = 0;
          for (size_t k = 1; k <= 4; ++k) {
            const int h = HexValue(text_[end_ + k]);
            if (h < 0) {
              // The five characters from the u on.
              size_t i = end_;
              // Steps by character, so the message never cuts a multi-byte sequence in half.
              for (int n = 0; n < 5 && i < text_.size(); ++n) i += At(i).size;
              return Fail(fmt::format("Invalid character escape sequence: \\{}.", text_.substr(end_, i - end_)));
            }
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          pkg::gqltext::AppendCodePoint(buf_, cp);
          // Only the four digits; the Advance after the switch steps over the u.
          end_ += 4;
          end_runes_ += 4;
          break;
        }
        default: {
          std::string ch;
          if (e.size == 1 && e.cp == 0xFFFD) {
            pkg::gqltext::AppendCodePoint(ch, e.cp);
          } else {
            ch.assign(text_.substr(end_, e.size));
          }
          return Fail(fmt::format("Invalid character escape sequence: \\{}.", ch));
        }
      }
      Advance(e);
      continue;
    }
    if (decoded) {
      if (r.size == 1 && r.cp == 0xFFFD) {
        pkg::gqltext::AppendCodePoint(buf_, r.cp);
      } else {
        buf_.append(text_.substr(end_, r.size));
      }
    }
    Advance(r);
  }
  return Fail("Unterminated string.");
}

// Collects the text with line breaks turned into `\n`, then hands it over whole to
// BlockStringValue. Apart from `\"""`, a backslash has no special meaning here.
std::pair<Token, Error> Lexer::ReadBlockString() {
  end_ += 3;
  end_runes_ += 3;
  // Line and column are saved now because NewLine changes the state they come from. The column is
  // that of the first character after the three quotes.
  const int64_t column = start_runes_ + 3 - line_start_runes_ + 1;
  const int64_t line = line_;
  std::string raw;
  while (end_ < text_.size()) {
    if (text_.substr(end_, 3) == "\"\"\"") {
      end_ += 3;
      end_runes_ += 3;
      buf_ = pkg::gqltext::BlockStringValue(raw, pkg::gqltext::kSchemaBlock);
      Token t = Make(TokenType::kBlockString, buf_);
      // Make filled in the line of the closing quotes, so the saved opening position replaces it.
      t.Position.Line = line;
      t.Position.Column = column;
      return {t, {}};
    }
    // Taken as a unit: if the backslash were copied on its own, the three quotes after it would
    // close the string.
    if (text_.substr(end_, 4) == "\\\"\"\"") {
      raw += "\"\"\"";
      end_ += 4;
      end_runes_ += 4;
      continue;
    }
    const Rune r = At(end_);
    if (r.cp == '\r' || r.cp == '\n') {
      raw += '\n';
      // The value gets a single `\n`, but the cursor moves by the real length, so later positions
      // still match the source.
      const size_t n = r.cp == '\r' && end_ + 1 < text_.size() && text_[end_ + 1] == '\n' ? 2 : 1;
      end_ += n;
      end_runes_ += static_cast<int64_t>(n);
      NewLine();
      continue;
    }
    if (r.cp < 0x20 && r.cp != '\t') {
      return Fail(fmt::format("Invalid character within String: \"\\u{:04X}\".", r.cp));
    }
    if (r.size == 1 && r.cp == 0xFFFD) {
      pkg::gqltext::AppendCodePoint(raw, r.cp);
    } else {
      raw.append(text_.substr(end_, r.size));
    }
    Advance(r);
  }
  // Only the end of the text leads here, so the error is placed there and not at the opening
  // quotes.
  return Fail("Unterminated string.");
}

}  // namespace quorb::gql::access::access_lexer
