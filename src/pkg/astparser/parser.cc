/*
 * Turns a document's input into tokens and drives the top-level parse loop over them. A fixed
 * buffer holds two chunks of tokens. The reader walks one half and, on taking its last token, has
 * the other half lexed, so tokens just handed out stay readable. The parse loop peeks at one
 * token, picks the production for the definition that starts there, and stops at the end of the
 * input or after the first error. The error functions share one flag, so the first problem is
 * reported and later ones are dropped. The document, report and tap must be bound before the first
 * chunk is lexed.
 */
#include "pkg/astparser/parser.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <type_traits>

#include "libs/pkgerrors/stack.h"

namespace quorb::pkg::astparser {

namespace keyword = lexer::keyword;
namespace identkeyword = lexer::identkeyword;

namespace {

// K is named by the caller and picks the name table at compile time. Entries are parted by one
// space inside brackets, and an empty list gives "[]".
template <class K, class List>
std::string ListText(const List& list) {
  std::string out = "[";
  bool first = true;
  for (K k : list) {
    if (!first) out.push_back(' ');
    first = false;
    if constexpr (std::is_same_v<K, Keyword>) {
      out += keyword::String(k);
    } else {
      out += identkeyword::String(k);
    }
  }
  out.push_back(']');
  return out;
}

// Every origin opens with its own line break, so an empty list adds nothing to the message.
std::string OriginsText(const std::vector<origin>& origins) {
  std::string out;
  for (const origin& o : origins) fmt::format_to(std::back_inserter(out), "\n\t\t{}:{}\n\t\t{}", o.file, o.line, o.funcName);
  return out;
}

// Tokens of a NUL byte: an EOF token that covers one byte.
bool IsNulToken(const Token& t) { return t.Keyword == keyword::EOF_ && t.Literal.End > t.Literal.Start; }

}  // namespace

// ---- Tokenizer ----------------------------------------------------------------

Tokenizer::Tokenizer() {
  // Each half has one slot more than a chunk, for the closing EOF token: 2 * 257 = 514 tokens,
  // with the second half starting at index 257. Lexing never resizes the vector, which is what
  // lets next_ and last_ be plain pointers into it.
  tokens_.resize(2 * (kChunkTokens + 1));
  // With next_ equal to last_ and final_ still true, a Read before any Tokenize returns this EOF
  // token and stays on it.
  tokens_[0].Keyword = keyword::EOF_;
  next_ = last_ = tokens_.data();
}

// Gives this tokenizer's pointers the same indexes in its own buffer that the other's have in
// theirs. tokens_ must be copied first, or the offsets would be applied to the wrong storage.
void Tokenizer::rebase(const Tokenizer& other) {
  next_ = tokens_.data() + (other.next_ - other.tokens_.data());
  last_ = tokens_.data() + (other.last_ - other.tokens_.data());
}

// The tap is not carried over: a tokenizer made by copying has none until SetTap.
Tokenizer::Tokenizer(const Tokenizer& other)
    : lexer_(other.lexer_),
      tokens_(other.tokens_),
      half_(other.half_),
      final_(other.final_),
      skipComments_(other.skipComments_) {
  rebase(other);
}

Tokenizer& Tokenizer::operator=(const Tokenizer& other) {
  // The temporary rebases its pointers to its own buffer, and the move then takes over that buffer
  // together with the pointers, so no second rebase is needed.
  if (this != &other) *this = Tokenizer(other);
  return *this;
}

Tokenizer::Tokenizer(Tokenizer&& other) noexcept
    : lexer_(other.lexer_),
      tokens_(std::move(other.tokens_)),  // the storage moves with its tokens
      next_(other.next_),
      last_(other.last_),
      half_(other.half_),
      final_(other.final_),
      skipComments_(other.skipComments_) {
  other.next_ = other.last_ = nullptr;
}

Tokenizer& Tokenizer::operator=(Tokenizer&& other) noexcept {
  if (this != &other) {
    lexer_ = other.lexer_;
    tokens_ = std::move(other.tokens_);
    next_ = other.next_;
    last_ = other.last_;
    half_ = other.half_;
    final_ = other.final_;
    skipComments_ = other.skipComments_;
    other.next_ = other.last_ = nullptr;
  }
  return *this;
}

Tokenizer NewTokenizer() { return Tokenizer(); }

void Tokenizer::Tokenize(ast::Input* input) {
  lexer_.SetInput(input);
  // Every input starts in half 0, whichever half the previous one ended in; fill sets all the
  // reading state anew.
  fill(0);
}

const Token& Tokenizer::readLastOfChunk() {
  // Keep the pointer before filling, because fill moves last_ and next_ into the other half.
  const Token* t = last_;
  // The XOR swaps 0 and 1. In the final chunk nothing is lexed and next_ stays put, so further
  // reads give the same EOF token.
  if (!final_) fill(half_ ^ 1);  // the other half: `t` stays as it is
  return *t;
}

// Lexes straight into the given half, then shrinks the chunk in place: first the closing EOF token
// goes, then the comments. It needs at least one token from each ReadTokens call, since it looks
// at the last one.
void Tokenizer::fill(size_t h) {
  Token* const base = half(h);
  size_t n;
  for (;;) {
    const lexer::Lexer::TokenCount count = lexer_.ReadTokens(base, kChunkTokens);
    n = count.tokens;
    // The tap comes before any shrinking, so it still sees the comments and the EOF token.
    if (tap_ != nullptr) [[unlikely]] tap_->Lexed(std::span<const Token>(base, n));
    // Must be settled while the EOF token is still counted in n.
    final_ = base[n - 1].Keyword == keyword::EOF_;
    // The end of the input is not kept; an EOF token that stands for a NUL
    // byte is, so that the parser refuses it.
    if (final_ && !IsNulToken(base[n - 1])) --n;
    if (skipComments_ && count.comments > 0) {
      // The lexer joins consecutive comment lines, so a comment never
      // follows another: at most every second token is one, and at least
      // half a chunk is kept.
      size_t kept = 0;
      // `kept` never runs ahead of `i`, so no token is overwritten before it has been looked at.
      for (size_t i = 0; i < n; ++i) {
        if (base[i].Keyword != keyword::COMMENT) base[kept++] = base[i];
      }
      n = kept;
    }
    // A chunk left empty before the end of the input is lexed over in the same half, because next_
    // has to point at a real token.
    if (final_ || n > 0) break;
  }
  half_ = h;
  next_ = base;
  if (final_) {
    // Clears what an earlier chunk left in this slot, so that the EOF token has zero range and
    // position. Even n = 256 fits, thanks to the extra slot.
    base[n] = Token{};
    base[n].Keyword = keyword::EOF_;
    // For a final chunk of 3 tokens last_ is base + 3: all three are read by the quick path, and
    // the fourth read gives the EOF token.
    last_ = base + n;
  } else {
    // Here last_ is a real token, and reading it is what brings in the next chunk.
    last_ = base + n - 1;
  }
}

// ---- Internal error records ------------------------------------------------------

std::string ErrUnexpectedToken::Text() const {
  return fmt::format("unexpected token - keyword: '{}' literal: '{}' - expected: '{}' position: '{}'{}",
                     keyword::String(keyword), literal, ListText<Keyword>(expected), position.String(),
                     OriginsText(origins));
}

std::string ErrUnexpectedIdentKey::Text() const {
  return fmt::format("unexpected ident - keyword: '{}' literal: '{}' - expected: '{}' position: '{}'{}",
                     identkeyword::String(keyword), literal, ListText<IdentKeyword>(expected), position.String(),
                     OriginsText(origins));
}

// ---- Parser frame -----------------------------------------------------------------

Parser::Parser() = default;

Parser NewParser() { return Parser(); }

std::pair<ast::Document, operationreport::Report> ParseGraphqlDocumentBytes(std::string_view bytes) {
  std::pair<ast::Document, operationreport::Report> out;
  // Both names refer into `out`, so what the parse writes is already in the returned pair.
  auto& [doc, report] = out;
  if (Error err = doc.Input.ResetInputBytes(bytes)) {
    report.AddExternalError(operationreport::ExternalError{err.Text(), {}, {}});
    return out;
  }
  Parser parser;
  parser.Parse(doc, report);
  return out;
}

void Parser::Parse(ast::Document& document, operationreport::Report& report) {
  prepare(document, report, tokenTap);
  // The document's arrays grow to about what the whole text needs, rather
  // than to the next power of two past it.
  const ast::ReadingText reading(&document.Input.InputPosition, document.Input.Length);
  parse();
}

void Parser::PrepareImport(ast::Document& document, operationreport::Report& report) {
  // The null tap also drops one set by an earlier Parse on this parser.
  prepare(document, report, nullptr);
}

void Parser::prepare(ast::Document& document, operationreport::Report& report, TokenTap* tap) {
  document_ = &document;
  report_ = &report;
  // Starts from the caller's report, since the list loops test the flag and not the report.
  failed_ = report.HasErrors();
  depth_ = 0;
  // The tap has to be set first: Tokenize lexes the first chunk at once.
  tokenizer_.SetTap(tap);
  tokenizer_.Tokenize(&document.Input);
}

// The definition's first token is only peeked at, so the chosen production reads it itself. A
// production must therefore consume something or report an error, or the loop would see the same
// token again.
void Parser::parse() {
  for (;;) {
    const Token& next = peek();
    switch (next.Keyword) {
      case keyword::IDENT: {
        const IdentKeyword key = identKeywordToken(next);
        switch (key) {
          case identkeyword::QUERY:
          case identkeyword::MUTATION:
          case identkeyword::SUBSCRIPTION:
            parseOperationDefinition();
            break;
          case identkeyword::FRAGMENT:
            parseFragmentDefinition();
            break;
          case identkeyword::SCHEMA:
            parseSchemaDefinition();
            break;
          case identkeyword::SCALAR:
            // Null because no description came before the keyword; a leading string goes to
            // parseRootDescription instead.
            parseScalarTypeDefinition(nullptr);
            break;
          case identkeyword::TYPE:
            parseObjectTypeDefinition(nullptr);
            break;
          case identkeyword::INTERFACE:
            parseInterfaceTypeDefinition(nullptr);
            break;
          case identkeyword::UNION:
            parseUnionTypeDefinition(nullptr);
            break;
          case identkeyword::ENUM:
            parseEnumTypeDefinition(nullptr);
            break;
          case identkeyword::INPUT:
            parseInputObjectTypeDefinition(nullptr);
            break;
          case identkeyword::DIRECTIVE:
            parseDirectiveDefinition(nullptr);
            break;
          case identkeyword::EXTEND:
            parseExtension();
            break;
          default:
            // `next` may still be used after this read: if it was the chunk's last token, the
            // refill goes into the other half.
            read();
            errUnexpectedIdentKey(next, key,
                                  {identkeyword::ENUM, identkeyword::TYPE, identkeyword::UNION, identkeyword::QUERY,
                                   identkeyword::INPUT, identkeyword::EXTEND, identkeyword::SCHEMA,
                                   identkeyword::SCALAR, identkeyword::FRAGMENT, identkeyword::INTERFACE,
                                   identkeyword::DIRECTIVE});
            break;
        }
        break;
      }
      case keyword::STRING:
      case keyword::BLOCKSTRING:
        parseRootDescription();
        break;
      // A bare selection set such as `{a}` is an operation without a keyword.
      case keyword::LBRACE:
        parseOperationDefinition();
        break;
      // An empty text arrives here on the first peek and ends without a definition or an error.
      case keyword::EOF_:
        read();  // a NUL byte is reported here
        return;
      default:
        read();
        errUnexpectedToken(next, {keyword::EOF_, keyword::LBRACE, keyword::COMMENT, keyword::STRING,
                                  keyword::BLOCKSTRING, keyword::IDENT});
        break;
    }
    if (hasErrors()) return;
  }
}

// ---- Token helpers ------------------------------------------------------------------

void Parser::reportNulByte(const Token& t) {
  // read() calls this before mustRead compares kinds, so for a NUL byte this error comes first and
  // the "unexpected token" one is dropped.
  if (hasErrors()) return;
  addExternalError(
      operationreport::ExternalError{"unexpected NUL byte", {}, {{t.TextPosition.LineStart, t.TextPosition.CharStart}}});
}

void Parser::refuseUnterminated(const Token& t) {
  const std::string_view raw = document_->Input.RawBytes();
  // The literal ends where the string's content ends. For `"abc"` that is offset 4 of 5 bytes, so
  // a closing quote follows; for `"abc` it is 4 of 4, so the input ended the string.
  uint32_t end = t.Literal.End;
  // After a single-line string's content stands its closing quote or line
  // break; after a block string's, blanks and the closing quotes.
  if (t.Keyword == keyword::BLOCKSTRING) {
    while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t' || raw[end] == '\n' || raw[end] == '\r')) ++end;
  }
  if (end < raw.size() || hasErrors()) return;
  addExternalError(operationreport::ExternalError{
      "unterminated string", {}, {{t.TextPosition.LineEnd, t.TextPosition.CharEnd}}});
}

std::pair<Keyword, ast::ByteSliceReference> Parser::peekLiteral() const {
  const Token t = peek();
  // A NUL byte's token covers one byte, so its range is replaced by an empty one here.
  if (t.Keyword == keyword::EOF_) return {t.Keyword, ast::ByteSliceReference{}};
  return {t.Keyword, t.Literal};
}

IdentKeyword Parser::identKeywordToken(const Token& t) const { return identKeywordSliceRef(t.Literal); }

IdentKeyword Parser::identKeywordSliceRef(ast::ByteSliceReference ref) const {
  return identkeyword::KeywordFromLiteral(bytes(ref));
}

bool Parser::peekEqualsIdentKey(IdentKeyword k) const {
  const Token& t = peek();
  // The kind is tested as well as the text, because the string `"type"` has the same literal bytes
  // as the word `type`.
  return t.Keyword == keyword::IDENT && identKeywordToken(t) == k;
}

// Returns the token even when it does not match, so callers learn of a mismatch from hasErrors().
// For a token that is no name both checks may fail, but the first error alone is kept.
const Token& Parser::mustReadIdentKey(IdentKeyword k) {
  const Token& t = read();
  if (t.Keyword != keyword::IDENT) errUnexpectedToken(t, {keyword::IDENT});
  const IdentKeyword found = identKeywordToken(t);
  if (found != k) errUnexpectedIdentKey(t, found, {k});
  return t;
}

const Token& Parser::mustReadExceptIdentKey(IdentKeyword k) {
  const Token& t = read();
  if (t.Keyword != keyword::IDENT) errUnexpectedToken(t, {keyword::IDENT});
  const IdentKeyword found = identKeywordToken(t);
  if (found == k) errUnexpectedIdentKey(t, found, {k});
  return t;
}

std::pair<Token, IdentKeyword> Parser::mustReadOneOf(std::initializer_list<IdentKeyword> keys) {
  // A copy, so the result does not depend on how long the chunk lives.
  const Token t = read();
  const IdentKeyword found = identKeywordToken(t);
  for (IdentKeyword k : keys) {
    if (k == found) return {t, found};
  }
  // The accepted words are not passed on, so the message ends in "want one of: []".
  errUnexpectedToken(t, {});
  return {t, found};
}

void Parser::errUnexpectedToken(const Token& t, std::initializer_list<Keyword> expected) {
  // Checked before any text is formatted, so follow-up errors cost next to nothing.
  if (hasErrors()) return;
  addExternalError(operationreport::ExternalError{
      fmt::format("unexpected token - got: {} want one of: {}", keyword::String(t.Keyword), ListText<Keyword>(expected)),
      {},
      {{t.TextPosition.LineStart, t.TextPosition.CharStart}}});
  // Belongs to the error just added, which has already set the flag; a second hasErrors() test
  // here would suppress it.
  if (reportInternalErrors) {
    auto err = std::make_shared<ErrUnexpectedToken>();
    err->keyword = t.Keyword;
    err->expected.assign(expected.begin(), expected.end());
    err->position = t.TextPosition;
    // An owned copy of the text, so the record can outlive the document's input.
    err->literal = std::string(bytes(t.Literal));
    // Call callerOrigins directly from here: it skips a fixed number of frames, and a helper in
    // between would shift the origins by one.
    err->origins = callerOrigins();
    addInternalError(Error(std::move(err)));
  }
}

void Parser::errUnexpectedIdentKey(const Token& t, IdentKeyword found, std::initializer_list<IdentKeyword> expected) {
  if (hasErrors()) return;
  addExternalError(operationreport::ExternalError{
      fmt::format("unexpected literal - got: {} want one of: {}", identkeyword::String(found),
                  ListText<IdentKeyword>(expected)),
      {},
      {{t.TextPosition.LineStart, t.TextPosition.CharStart}}});
  if (reportInternalErrors) {
    auto err = std::make_shared<ErrUnexpectedIdentKey>();
    err->keyword = found;
    err->expected.assign(expected.begin(), expected.end());
    err->position = t.TextPosition;
    err->literal = std::string(bytes(t.Literal));
    err->origins = callerOrigins();
    addInternalError(Error(std::move(err)));
  }
}

// The function that called the error function and the two above it. Frames
// read "file:line:function".
std::vector<origin> Parser::callerOrigins() const {
  uintptr_t frames[8];
  // Skip callerOrigins itself and the error function.
  const int n = libs::pkgerrors::CaptureCallers(2, frames, 4);
  std::vector<origin> out;
  for (int i = 0; i < n && i < 3; ++i) {
    const std::string text = libs::pkgerrors::FrameText(frames[i]);
    origin o;
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    // With fewer than two colons the whole text becomes the function name and the line stays 0.
    if (second == std::string::npos) {
      o.funcName = text;
    } else {
      o.file = text.substr(0, first);
      // strtoll stops at the second colon, so the number need not be cut out first.
      o.line = std::strtoll(text.c_str() + first + 1, nullptr, 10);
      o.funcName = text.substr(second + 1);
    }
    out.push_back(std::move(o));
  }
  return out;
}

void Parser::indexNode(ast::ByteSliceReference name, ast::Node node) {
  // Turns off only the lookup by name; addNamedRootNode still lists the node among the root nodes.
  if (!shouldIndex) return;
  document_->Index.AddNodeBytes(bytes(name), node);
}

void Parser::addRootNode(ast::NodeKind kind, int32_t ref) { document_->RootNodes.push_back(ast::Node{kind, ref}); }


// Returns false so that enterNesting can hand the result straight on. The level is not counted
// then, so the caller must not call leaveNesting. With a limit of 128, the 128th open level is
// accepted and the 129th ends up here.
bool Parser::tooDeep(const Token& at) {
  if (!hasErrors()) {
    addExternalError(operationreport::ExternalError{fmt::format("nesting deeper than {} levels", kMaxNestingDepth),
                                                    {},
                                                    {{at.TextPosition.LineStart, at.TextPosition.CharStart}}});
  }
  return false;
}

operationreport::ExternalError ErrTooManySelections(size_t max_selections, uint32_t line, uint32_t column) {
  return operationreport::ExternalError{fmt::format("more than {} selections", max_selections), {}, {{line, column}}};
}

// Takes its wording from ErrTooManySelections, so an error built outside the parser for the same
// limit reads alike: a limit of 2 gives "more than 2 selections".
void Parser::tooManySelections(const ast::Position& at) {
  if (hasErrors()) return;
  addExternalError(ErrTooManySelections(maxSelections, at.LineStart, at.CharStart));
}

}  // namespace quorb::pkg::astparser
