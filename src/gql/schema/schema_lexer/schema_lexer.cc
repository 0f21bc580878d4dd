/*
 * Cuts one schema source into tokens on demand. ReadToken skips blanks, line ends and comments,
 * chooses by the first byte, and leaves numbers and strings to their own readers. Byte offsets and
 * character counts advance side by side, because values are cut by bytes while lines and columns
 * are reported in characters. A token's value is a view, either of the source or of a buffer from
 * a small ring that is used again later, so a caller who keeps a value must copy it. A failure
 * returns an invalid token together with the error.
 */
#include "gql/schema/schema_lexer/schema_lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "libs/base/utf8.h"
#include "pkg/gqltext/gqltext.h"

namespace quorb::gql::schema::schema_lexer {

namespace {

using libs::base::internal::AppendUtf8;
using libs::base::internal::Utf8SequenceLength;

// Indexed by the number of the token type, so the order here and in kStrings must follow the enum.
constexpr std::string_view kNames[] = {
    "Invalid",           "EOF",          "ParenOpen",   "ParenClose", "Bang",      "Colon",
    "SquareBracketOpen", "SquareBracketClose", "CurlyBracketOpen", "CurlyBracketClose", "DollarSign", "Equal",
    "AtSign",            "VerticalBar",  "TripleDot",   "Ampersand",  "Int",       "Float",
    "String",            "BlockString",  "Literal",     "Comment"};
constexpr std::string_view kStrings[] = {"<Invalid>", "<EOF>", "(", ")", "!", ":", "[", "]", "{", "}", "$",
                                         "=",         "@",     "|", "...", "&", "Int", "Float", "String",
                                         "BlockString", "Literal", "Comment"};

// Byte classes, one table lookup per byte on the hot loops.
enum : uint8_t { kNameStart = 1, kNameChar = 2, kDigit = 4, kBlank = 8 };
// Filled at compile time. Bytes from 128 keep class 0, so a name is plain ASCII. Line ends are
// left out of the blanks because they must also move the line count.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameStart | kNameChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameStart | kNameChar;
  t['_'] = kNameStart | kNameChar;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameChar | kDigit;
  // GraphQL treats a comma as insignificant, like a space.
  t[' '] = t['\t'] = t[','] = kBlank;
  return t;
}();

bool IsNameStart(unsigned char c) { return kClass[c] & kNameStart; }
bool IsNameChar(unsigned char c) { return kClass[c] & kNameChar; }
bool IsDigit(unsigned char c) { return kClass[c] & kDigit; }

// A byte taken as a character code (bytes from 128 name the character of
// that code, not the sequence they start).
std::string ByteAsChar(unsigned char c) {
  // Byte 0xE9 gives the two-byte UTF-8 form of U+00E9.
  std::string s;
  AppendUtf8(s, c);
  return s;
}

// "\u%04d" of a control byte: its value in decimal, four digits.
std::string ControlText(unsigned char c) { return fmt::format("\"\\u{:04d}\"", static_cast<int>(c)); }


}  // namespace

std::string Name(TokenType t) {
  auto i = static_cast<int>(t);
  // A value outside the table is still printable: 99 gives "Unknown 99".
  if (i >= 0 && i < static_cast<int>(std::size(kNames))) return std::string(kNames[i]);
  return fmt::format("Unknown {}", i);
}

std::string String(TokenType t) {
  auto i = static_cast<int>(t);
  if (i >= 0 && i < static_cast<int>(std::size(kStrings))) return std::string(kStrings[i]);
  return fmt::format("Unknown {}", i);
}

std::string Token::String() const {
  // Punctuation has no value and prints its name alone, and so does an empty string token. A name
  // prints like Literal(type).
  if (Value.empty()) return Name(Kind);
  return fmt::format("{}({})", Name(Kind), Value);
}

schema_ast::Position Token::DocPosition() const {
  // File and service are copied into strings, so the document's position does not depend on the
  // source.
  return schema_ast::Position{Position.Line, Position.Column, std::string(Position.File),
                              std::string(Position.Service)};
}

// Only a pointer to the source is kept, so the source must outlive the lexer.
Lexer::Lexer(const schema_ast::Source& source) : source_(&source), content_(source.Content) {}

// Hands out the buffers in turn. A decoded value stays intact until as many further buffers have
// been asked for as the ring holds.
std::string& Lexer::buffer() {
  std::string& b = buffers_[next_buffer_];
  next_buffer_ = (next_buffer_ + 1) % buffers_.size();
  b.clear();
  return b;
}

Token Lexer::make(TokenType kind, std::string_view value) const {
  Token t;
  t.Kind = kind;
  t.Value = value;
  // The column is counted in characters from 1: a token at character 10 of a line that starts at
  // character 8 gets column 3. The line is the current one, so a reader that crosses lines must
  // put the first line back.
  t.Position = Position{startRunes_, endRunes_, line_, startRunes_ - lineStartRunes_ + 1,
                        source_->Name, source_->Service, start_, end_};
  return t;
}

Token Lexer::InvalidToken() const { return make(TokenType::kInvalid, {}); }

std::pair<Token, gqltypes::ErrorRef> Lexer::fail(std::string message) const {
  Token t = make(TokenType::kInvalid, {});
  // An error points to where reading stopped, not to where the token began. Callers therefore set
  // endRunes_ to the character at fault before they call this.
  t.Position.Column = endRunes_ - lineStartRunes_ + 1;
  // The message can quote source text, so it must not serve as the format itself.
  auto err = gqltypes::ErrorLocf(line_, t.Position.Column, source_->Name, source_->Service, "", "%s", message);
  return {t, std::move(err)};
}

std::string Lexer::describeNext() const {
  if (end_ >= content_.size()) return "<EOF>";
  std::string quoted = "\"";
  quoted += ByteAsChar(static_cast<unsigned char>(content_[end_]));
  quoted += '"';
  return quoted;
}

// Needs end_ to be inside the content. A byte that begins no valid UTF-8 sequence is taken as one
// character of one byte, so each call moves forward.
size_t Lexer::consumeChar() {
  auto c = static_cast<unsigned char>(content_[end_]);
  size_t n = 1;
  if (c >= 0x80) {
    n = Utf8SequenceLength(content_, end_);
    if (n == 0) n = 1;
  }
  end_ += n;
  ++endRunes_;
  return n;
}

void Lexer::skipWhitespace() {
  while (end_ < content_.size()) {
    auto c = static_cast<unsigned char>(content_[end_]);
    if (kClass[c] & kBlank) {
      // Blanks are one byte, one character each.
      size_t from = end_;
      do {
        ++end_;
      } while (end_ < content_.size() && (kClass[static_cast<unsigned char>(content_[end_])] & kBlank));
      endRunes_ += static_cast<int64_t>(end_ - from);
    } else if (c == '\n') {
      ++end_;
      ++endRunes_;
      ++line_;
      // Set after the line end has been counted, so that the next character gets column 1.
      lineStartRunes_ = endRunes_;
    } else if (c == '\r') {
      ++end_;
      ++endRunes_;
      // A carriage return and line feed are two characters but one line break.
      if (end_ < content_.size() && content_[end_] == '\n') {
        ++end_;
        ++endRunes_;
      }
      ++line_;
      lineStartRunes_ = endRunes_;
    } else if (c == 0xEF && content_.substr(end_, 3) == "\xEF\xBB\xBF") {
      // The byte order mark is three bytes and one character. It is skipped between any two
      // tokens, not just at the start.
      end_ += 3;
      ++endRunes_;
    } else {
      return;
    }
  }
}

void Lexer::readComment() {
  while (end_ < content_.size()) {
    auto c = static_cast<unsigned char>(content_[end_]);
    // Stops in front of the line end, so that skipWhitespace counts the line. Another control
    // character also stops the comment and is then reported by ReadToken.
    if (c < 32 && c != '\t') return;
    consumeChar();
  }
}

std::pair<Token, gqltypes::ErrorRef> Lexer::ReadToken() {
  for (;;) {
    skipWhitespace();
    // The start is marked only after skipping, so blanks never belong to a token. The loop comes
    // round again only after a comment.
    start_ = end_;
    startRunes_ = endRunes_;
    if (end_ >= content_.size()) return {make(TokenType::kEOF, {}), nullptr};
    auto c = static_cast<unsigned char>(content_[end_]);
    // Steps over the first byte at once, which completes the one-character tokens. The number
    // reader and the error path below step back again.
    ++end_;
    ++endRunes_;
    switch (c) {
      case '!': return {make(TokenType::kBang, {}), nullptr};
      case '$': return {make(TokenType::kDollarSign, {}), nullptr};
      case '&': return {make(TokenType::kAmpersand, {}), nullptr};
      case '(': return {make(TokenType::kParenOpen, {}), nullptr};
      case ')': return {make(TokenType::kParenClose, {}), nullptr};
      case ':': return {make(TokenType::kColon, {}), nullptr};
      case '=': return {make(TokenType::kEqual, {}), nullptr};
      case '[': return {make(TokenType::kSquareBracketOpen, {}), nullptr};
      case ']': return {make(TokenType::kSquareBracketClose, {}), nullptr};
      case '{': return {make(TokenType::kCurlyBracketOpen, {}), nullptr};
      case '}': return {make(TokenType::kCurlyBracketClose, {}), nullptr};
      case '@': return {make(TokenType::kAtSign, {}), nullptr};
      case '|': return {make(TokenType::kVerticalBar, {}), nullptr};
      case '.':
        // One or two dots are no token and fall through to the error below.
        if (content_.substr(end_, 2) == "..") {
          end_ += 2;
          endRunes_ += 2;
          return {make(TokenType::kTripleDot, {}), nullptr};
        }
        break;
      case '#':
        readComment();
        // Continues the outer loop, not the switch.
        continue;
      case '"':
        // Three quotes open a block string. Two quotes followed by something else are an empty
        // string, which readString handles.
        if (content_.substr(end_, 2) == "\"\"") return readBlockString();
        return readString();
      default:
        if (IsNameStart(c)) {
          size_t from = end_;
          while (end_ < content_.size() && IsNameChar(static_cast<unsigned char>(content_[end_]))) ++end_;
          // Name characters are one byte each, so the byte count serves as the character count.
          endRunes_ += static_cast<int64_t>(end_ - from);
          return {make(TokenType::kLiteral, content_.substr(start_, end_ - start_)), nullptr};
        }
        if (c == '-' || IsDigit(c)) {
          --end_;
          --endRunes_;
          return readNumber();
        }
        break;
    }
    // Undoes the step over the first byte, so that the error's column is that of the offending
    // character.
    --end_;
    --endRunes_;
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
      return fail("Cannot contain the invalid character " + ControlText(c));
    }
    if (c == '\'') {
      return fail("Unexpected single quote character ('), did you mean to use a double quote (\")?");
    }
    return fail("Cannot parse the unexpected character \"" + ByteAsChar(c) + "\".");
  }
}

// Reads an optional minus, the whole part, then an optional fraction and exponent. Either of the
// last two makes the token a Float: -12 is an Int, 1.5 and 1e5 are Floats. The value keeps the
// text as written, sign included.
std::pair<Token, gqltypes::ErrorRef> Lexer::readNumber() {
  // The end of input is -1, which keeps it apart from a zero byte in the source.
  auto peek = [&]() -> int { return end_ < content_.size() ? static_cast<unsigned char>(content_[end_]) : -1; };
  auto accept = [&]() {
    ++end_;
    ++endRunes_;
  };
  auto digits = [&]() {
    size_t n = 0;
    while (IsDigit(static_cast<unsigned char>(peek() < 0 ? 0 : peek()))) {
      accept();
      ++n;
    }
    return n;
  };
  bool is_float = false;
  if (peek() == '-') accept();
  if (peek() == '0') {
    accept();
    size_t at = end_;
    int64_t at_runes = endRunes_;
    if (digits() > 0) {
      // The digits were read only to find out that there are some. Going back makes the error name
      // the first of them: "012" reports "1" at column 2.
      end_ = at;
      endRunes_ = at_runes;
      return fail("Invalid number, unexpected digit after 0: " + describeNext() + ".");
    }
  } else if (digits() == 0) {
    return fail("Invalid number, expected digit but got: " + describeNext() + ".");
  }
  if (peek() == '.') {
    accept();
    is_float = true;
    if (digits() == 0) return fail("Invalid number, expected digit but got: " + describeNext() + ".");
  }
  if (peek() == 'e' || peek() == 'E') {
    accept();
    is_float = true;
    if (peek() == '+' || peek() == '-') accept();
    if (digits() == 0) return fail("Invalid number, expected digit but got: " + describeNext() + ".");
  }
  return {make(is_float ? TokenType::kFloat : TokenType::kInt, content_.substr(start_, end_ - start_)), nullptr};
}

std::pair<Token, gqltypes::ErrorRef> Lexer::readString() {
  // The opening quote has been read already. The token starts behind it, so the value has no
  // quotes, and the offsets are widened again at the closing quote.
  start_ = end_;
  startRunes_ = endRunes_;
  // Stays null until the first escape. Until then the value can be a view of the source, with no
  // copy.
  std::string* buf = nullptr;
  while (end_ < content_.size()) {
    auto c = static_cast<unsigned char>(content_[end_]);
    // A plain string may not cross a line end and is reported as unterminated.
    if (c == '\n' || c == '\r') break;
    if (c < 32 && c != '\t') return fail("Invalid character within String: " + ControlText(c) + ".");
    if (c == '"') {
      std::string_view value = buf ? std::string_view(*buf) : content_.substr(start_, end_ - start_);
      Token t = make(TokenType::kString, value);
      t.Position.Start = startRunes_ - 1;
      t.Position.End = endRunes_ + 1;
      t.Position.StartByte = start_ - 1;
      t.Position.EndByte = end_ + 1;
      ++end_;
      ++endRunes_;
      return {t, nullptr};
    }
    if (c == '\\') {
      if (end_ + 1 >= content_.size()) {
        ++end_;
        ++endRunes_;
        return fail("Invalid character escape sequence.");
      }
      if (!buf) {
        // The first escape moves to a buffer, beginning with the text read so far; from here on
        // each character must be appended.
        buf = &buffer();
        buf->assign(content_.substr(start_, end_ - start_));
      }
      auto n = static_cast<unsigned char>(content_[end_ + 1]);
      if (n == 'u') {
        // Counted from the letter u, this asks for the four digits and at least one byte more, so
        // an escape that ends the input fails here.
        if (content_.size() - (end_ + 1) < 6) {
          ++end_;
          ++endRunes_;
          return fail("Invalid character escape sequence: \\" + std::string(content_.substr(end_)) + ".");
        }
        uint32_t cp = 0;
        for (size_t i = 0; i < 4; ++i) {
          int h = pkg::gqltext::HexValue(content_[end_ + 2 + i]);
          if (h < 0) {
            // Steps over the backslash, so that the column and the quoted text begin at the letter
            // behind it.
            ++end_;
            ++endRunes_;
            return fail("Invalid character escape sequence: \\" + std::string(content_.substr(end_, 5)) + ".");
          }
          // Builds the code from four hexadecimal digits: 0041 gives 4 * 16 + 1 = 65, the letter
          // A.
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        // Surrogates have no UTF-8 form, so each half of a pair turns into its own replacement
        // character.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(*buf, cp);
        end_ += 6;
        endRunes_ += 6;
        continue;
      }
      char out = 0;
      switch (n) {
        case '"': out = '"'; break;
        case '/': out = '/'; break;
        case '\\': out = '\\'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        default:
          ++end_;
          ++endRunes_;
          return fail("Invalid character escape sequence: \\" + ByteAsChar(n) + ".");
      }
      buf->push_back(out);
      end_ += 2;
      endRunes_ += 2;
      continue;
    }
    // Fast path for plain ASCII while nothing has to be copied.
    if (c >= 32 && c < 0x80 && !buf) {
      ++end_;
      ++endRunes_;
      continue;
    }
    // The offset is saved because consumeChar moves end_ past the character.
    size_t at = end_;
    size_t len = consumeChar();
    if (buf) {
      if (c >= 0x80 && Utf8SequenceLength(content_, at) == 0) {
        AppendUtf8(*buf, 0xFFFD);
      } else {
        buf->append(content_.substr(at, len));
      }
    }
  }
  return fail("Unterminated string.");
}

std::pair<Token, gqltypes::ErrorRef> Lexer::readBlockString() {
  end_ += 2;
  endRunes_ += 2;
  start_ = end_;
  startRunes_ = endRunes_;
  // Kept because line_ moves on with each line break in the text, while the token is reported at
  // the line where its text begins.
  const int64_t first_line = line_;
  const int64_t first_column = startRunes_ - lineStartRunes_ + 1;
  std::string& raw = scratch_;
  raw.clear();
  while (end_ < content_.size()) {
    auto c = static_cast<unsigned char>(content_[end_]);
    if (c == '"' && content_.substr(end_, 3) == "\"\"\"") {
      std::string& value = buffer();
      // The raw text is collected first and turned into the value in one step at the end, since
      // BlockStringValue takes it as a whole.
      value = pkg::gqltext::BlockStringValue(raw, pkg::gqltext::kSchemaBlock);
      Token t = make(TokenType::kBlockString, value);
      t.Position.Start = startRunes_ - 3;
      t.Position.End = endRunes_ + 3;
      t.Position.StartByte = start_ - 3;
      t.Position.EndByte = end_ + 3;
      t.Position.Line = first_line;
      t.Position.Column = first_column;
      end_ += 3;
      endRunes_ += 3;
      return {t, nullptr};
    }
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
      return fail("Invalid character within String: " + ControlText(c) + ".");
    }
    if (c == '\\' && content_.substr(end_ + 1, 3) == "\"\"\"") {
      // An escaped triple quote adds just the three quotes; the backslash is dropped, and the
      // string goes on.
      raw += "\"\"\"";
      end_ += 4;
      endRunes_ += 4;
      continue;
    }
    if (c == '\r') {
      ++end_;
      ++endRunes_;
      if (end_ < content_.size() && content_[end_] == '\n') {
        ++end_;
        ++endRunes_;
      }
      // Both forms of line break with a carriage return enter the raw text as a single line feed.
      raw += '\n';
      ++line_;
      lineStartRunes_ = endRunes_;
      continue;
    }
    size_t at = end_;
    size_t len = consumeChar();
    if (c >= 0x80 && Utf8SequenceLength(content_, at) == 0) {
      AppendUtf8(raw, 0xFFFD);
    } else {
      raw.append(content_.substr(at, len));
    }
    // A line feed has been appended like other text above and only needs its line counted.
    if (c == '\n') {
      ++line_;
      lineStartRunes_ = endRunes_;
    }
  }
  // Reached at the end of input, so the error gives the last line read, not the one where the
  // string opened.
  return fail("Unterminated string.");
}

}  // namespace quorb::gql::schema::schema_lexer
