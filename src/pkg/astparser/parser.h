// The GraphQL parser: GraphQL text into a document of the document model.
//
// Design. A recursive descent fills the caller's `ast::Document` from tokens
// that the `Tokenizer` lexes on demand, a chunk at a time, into storage it
// reuses (the grammar looks one token ahead): every production appends its
// record to the document's array of that kind and links children by ref;
// names and literals stay byte ranges of the input. One grammar serves
// executable documents (operations and fragments) and type-system documents
// (schemas); a document may mix both.
//
// Memory. Lexing goes only as far as the parse has come, so a parse that
// stops at an early error touches only the start of its input. A parser's
// token storage is fixed (two chunks, about 14 KB, made once). What a parse
// adds is the records of what it has parsed, in the document: commonly 10 to
// 100 bytes per input byte, at most about 160 (a text of `{a}` operations,
// each three bytes long, is the densest); the document's large arrays grow
// in place (ast::RecordArray), so that no more is held while they grow. The
// document's input (a copy of the text) comes on top.
//
// Errors. Problems of the text go into the caller's `operationreport::Report`
// as external errors with one location (line and column of the offending
// token, counted in bytes from 1; a token read past the end of the input has
// line 0 and column 0). Only the first error of a parse is reported: the
// productions go on after reporting, every list stops once the report holds
// an error, and the definition loop then stops. A document whose report
// holds errors must not be used.
//
// Limits. Selection sets, list and object values and list types together
// nest at most `kMaxNestingDepth` levels; deeper input gets the positioned
// error "nesting deeper than <n> levels" at the opening bracket, so that the
// parse needs a bounded stack (it fits a thread with a 256 KiB stack). A NUL
// byte outside a string or comment gets "unexpected NUL byte" at its
// position; a string that the end of the input closes gets "unterminated
// string" at the end of the input, and a selection set that selects nothing
// is an unexpected `}`, as the reference implementation has them. Inputs whose length does not fit the document's 32-bit offsets
// are refused by the document's input (ast::Input::ResetInputBytes).
//
// Thread safety. A parser, its tokenizer and the document and report bound
// to a call serve one thread at a time; concurrent callers keep a parser
// each.
#ifndef QUORB_PKG_ASTPARSER_PARSER_H_
#define QUORB_PKG_ASTPARSER_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/lexer/identkeyword/identkeyword.h"
#include "pkg/lexer/keyword/keyword.h"
#include "pkg/lexer/lexer.h"
#include "pkg/lexer/token/token.h"
#include "pkg/operationreport/report.h"

namespace quorb::pkg::astparser {

using lexer::identkeyword::IdentKeyword;
using lexer::keyword::Keyword;
using lexer::token::Token;

// The deepest nesting of selection sets, list values, object values and list
// types that a parse accepts.
inline constexpr int kMaxNestingDepth = 128;

// The error of a parse refused at its selection past `max_selections`
// (Parser::maxSelections), which starts at `line` and `column`.
operationreport::ExternalError ErrTooManySelections(size_t max_selections, uint32_t line, uint32_t column);

// Sees the tokens of a parse as they are lexed, for a reader that works
// something out from the same tokens instead of lexing the input again.
// Each lexed chunk is handed over once, in input order and before the
// parser reads it, comments included; the last chunk of the input ends
// with its EOF token (an EOF token of one byte stands for a NUL byte, after
// which nothing is lexed). A parse that stops at an error stops handing
// over tokens there. Token ranges are offsets into the input's RawBytes.
class TokenTap {
 public:
  virtual ~TokenTap() = default;
  virtual void Lexed(std::span<const Token> tokens) = 0;
};

// Tokens of a document's input, lexed on demand a chunk at a time into
// storage that is kept from call to call.
//
// The storage holds two chunks of kChunkTokens tokens. When the reader has
// taken the last token of one chunk, the next chunk is lexed into the other
// half, so a token handed out by Read or Peek stays valid for at least the
// next kChunkTokens / 2 reads (comments stepped over can take up to half a
// chunk), whatever the input holds; a caller that keeps a token longer keeps
// a copy. Lexing goes only as far as the reader has
// come: a parse that stops at an early error never lexes the rest.
class Tokenizer {
 public:
  // Tokens per chunk.
  static constexpr size_t kChunkTokens = 256;

  // Same as NewTokenizer(): storage for two chunks, comments skipped.
  Tokenizer();
  // Copies and moves keep the position in the tokens. Lexing of later
  // chunks goes on from the bound input's cursor, so of a tokenizer and its
  // copy only one may go on reading. A tokenizer moved from must tokenize
  // again before it is read.
  Tokenizer(const Tokenizer& other);
  Tokenizer& operator=(const Tokenizer& other);
  Tokenizer(Tokenizer&& other) noexcept;
  Tokenizer& operator=(Tokenizer&& other) noexcept;

  // Binds the lexer to the input and lexes the first chunk from the input's
  // current offset (the input is not reset first); later chunks follow as
  // they are read, up to the first EOF token. An EOF token that stands for
  // a NUL byte is kept as the last token, so that the parser sees it and
  // refuses it.
  void Tokenize(ast::Input* input);

  // The tap that the chunks lexed from the next Tokenize on are handed to;
  // none (the default) for none.
  void SetTap(TokenTap* tap) { tap_ = tap; }

  // The next token, moving past it; past the last token an EOF token with
  // zero range and position, without moving. With comments skipped COMMENT
  // tokens are stepped over (the lexer never yields two in a row).
  const Token& Read() {
    const Token* t = next_;
    if (t != last_) [[likely]] {
      next_ = t + 1;
      return *t;
    }
    return readLastOfChunk();
  }
  // As Read, without moving.
  const Token& Peek() const { return *next_; }

 private:
  // Read at the chunk's last token: at the end of the input the EOF token
  // after the list, without moving; otherwise that token, with the next
  // chunk lexed into the other half.
  const Token& readLastOfChunk();
  // Lexes the next non-empty chunk into `half` (0 or 1) and points the
  // reader at its first token.
  void fill(size_t half);
  Token* half(size_t h) { return tokens_.data() + h * (kChunkTokens + 1); }
  void rebase(const Tokenizer& other);

  lexer::Lexer lexer_;
  // Two halves of kChunkTokens + 1 tokens: a chunk's tokens and, after the
  // chunk that ends the input, an EOF token with zero range and position
  // (what a read past the end gives). The comments that Read would step
  // over are left out when a chunk is lexed, so that reading is a pointer
  // step.
  std::vector<Token> tokens_;
  const Token* next_ = nullptr;  // the token after the one read last
  // The chunk's last token to read; in the chunk that ends the input, the
  // EOF token after the list.
  const Token* last_ = nullptr;
  size_t half_ = 0;          // the half being read
  bool final_ = true;        // whether the chunk being read ends the input
  bool skipComments_ = true;
  TokenTap* tap_ = nullptr;
};

Tokenizer NewTokenizer();

// Where an internal syntax error record was raised.
struct origin {
  std::string file;
  int64_t line = 0;
  std::string funcName;
};

// The internal error record of an unexpected token.
class ErrUnexpectedToken : public libs::pkgerrors::ErrorImpl {
 public:
  Keyword keyword = lexer::keyword::UNDEFINED;
  std::vector<Keyword> expected;
  lexer::position::Position position;
  std::string literal;
  std::vector<origin> origins;

  // "unexpected token - keyword: '<kind>' literal: '<text>' - expected:
  // '[<kinds>]' position: '<position>'" and per origin
  // "\n\t\t<file>:<line>\n\t\t<function>".
  std::string Text() const override;
};

// The internal error record of an unexpected reserved word or name.
class ErrUnexpectedIdentKey : public libs::pkgerrors::ErrorImpl {
 public:
  IdentKeyword keyword = lexer::identkeyword::UNDEFINED;
  std::vector<IdentKeyword> expected;
  lexer::position::Position position;
  std::string literal;
  std::vector<origin> origins;

  // As ErrUnexpectedToken, starting "unexpected ident - ".
  std::string Text() const override;
};

class Parser {
 public:
  // Same as NewParser(): a new tokenizer, indexing on, internal error
  // records off.
  Parser();

  // Parses the document's input from its current offset into the document;
  // errors go into the report. The report should be empty: over a report
  // that holds an error already, at most one definition is parsed and
  // nothing is reported.
  void Parse(ast::Document& document, operationreport::Report& report);

  // Binds the document and report and tokenizes the input, without parsing;
  // then ParseValue and ParseType read single values and type references.
  void PrepareImport(ast::Document& document, operationreport::Report& report);

  // A value read at the current token (an empty value of kind 0 after an
  // error).
  ast::Value ParseValue();
  // A type reference read at the current token; its ref into Types.
  int32_t ParseType();

  // When set (the default), named type-system definitions and extensions
  // are filed in the document's name index and the root operation type names
  // are recorded there.
  bool shouldIndex = true;
  // When set, every syntax error also adds an internal error record naming
  // up to three calling functions. Off by default.
  bool reportInternalErrors = false;
  // The most selections (fields, fragment spreads and inline fragments) the
  // document may hold: the selection that passes it gets the positioned
  // error "more than <n> selections", so that a caller that cannot use a
  // larger document stops reading it there. No limit by default.
  size_t maxSelections = SIZE_MAX;

  // When set, sees the tokens of each Parse (not of PrepareImport) as they
  // are lexed (TokenTap). None by default.
  TokenTap* tokenTap = nullptr;

 private:
  // ---- Frame ----
  void parse();
  // Binds the document and report, and the tokenizer to the input and `tap`.
  void prepare(ast::Document& document, operationreport::Report& report, TokenTap* tap);
  // read and mustRead are inlined into every production: as calls, the
  // call, the spills around it and the return took about a tenth of a
  // client query's parse.
  [[gnu::always_inline]] const Token& read() {
    const Token& t = tokenizer_.Read();
    if (t.Keyword == lexer::keyword::EOF_ && t.Literal.End > t.Literal.Start) [[unlikely]] reportNulByte(t);
    return t;
  }
  // A NUL byte outside strings and comments lexes as an EOF token of one byte.
  void reportNulByte(const Token& t);
  // Reports "unterminated string" at the end of the input when the input's
  // end closed the string token `t` (a single-line string may end at a line
  // break; no string runs to the end of the input).
  void refuseUnterminated(const Token& t);
  const Token& peek() const { return tokenizer_.Peek(); }
  bool peekEquals(Keyword k) const { return tokenizer_.Peek().Keyword == k; }
  Keyword peekKeyword() const { return tokenizer_.Peek().Keyword; }
  std::pair<Keyword, ast::ByteSliceReference> peekLiteral() const;
  IdentKeyword identKeywordToken(const Token& t) const;
  IdentKeyword identKeywordSliceRef(ast::ByteSliceReference ref) const;
  bool peekEqualsIdentKey(IdentKeyword k) const;
  [[gnu::always_inline]] const Token& mustRead(Keyword k) {
    const Token& t = read();
    if (t.Keyword != k) [[unlikely]] errUnexpectedToken(t, {k});
    return t;
  }
  const Token& mustReadIdentKey(IdentKeyword k);
  const Token& mustReadExceptIdentKey(IdentKeyword k);
  std::pair<Token, IdentKeyword> mustReadOneOf(std::initializer_list<IdentKeyword> keys);
  void errUnexpectedToken(const Token& t, std::initializer_list<Keyword> expected);
  void errUnexpectedIdentKey(const Token& t, IdentKeyword found, std::initializer_list<IdentKeyword> expected);
  void indexNode(ast::ByteSliceReference name, ast::Node node);
  void addRootNode(ast::NodeKind kind, int32_t ref);
  // Appends a named type-system record to its array, files it in the name
  // index under `name` and lists it among the root nodes.
  template <class Record>
  void addNamedRootNode(ast::RecordArray<Record>& records, const Record& record, ast::NodeKind kind,
                        ast::ByteSliceReference name) {
    records.push_back(record);
    const ast::Node node{kind, static_cast<int32_t>(records.size() - 1)};
    indexNode(name, node);
    document_->RootNodes.push_back(node);
  }
  // Reads a directive list when one follows; whether it holds a directive
  // (the record's HasDirectives).
  bool parseDirectivesIfAny(ast::DirectiveList& list) {
    if (!peekEquals(lexer::keyword::AT)) return false;
    parseDirectiveList(list);
    return !list.Refs.empty();
  }
  // Appends a ref to a record's list, taking a pooled list for its first
  // entry.
  void addRef(ast::RefList& list, int32_t ref) {
    if (list.cap == 0) list = document_->NewEmptyRefs();
    document_->Refs.Append(list, ref);
  }
  // Copy a value or a child list field by field. The productions store a
  // value's fields one by one, and appends store a list's length on its
  // own; a copy of the whole record made right after would wait for those
  // stores to complete (processors forward no narrow store to a wider
  // load). The package is built without SLP vectorization, so that the
  // copies stay field by field.
  static void copyValue(ast::Value& to, const ast::Value& from) {
    to.Kind = from.Kind;
    to.Ref = from.Ref;
    to.Start = from.Start;
  }
  static void copyRefs(ast::RefList& to, const ast::RefList& from) {
    to.chunk = from.chunk;
    to.offset = from.offset;
    to.len = from.len;
    to.cap = from.cap;
  }
  // Counts one more level of nesting opened at `at`; false (with the error
  // reported) when that is too deep. Every successful call is paired with
  // leaveNesting.
  bool enterNesting(const Token& at) {
    if (depth_ >= kMaxNestingDepth) [[unlikely]] return tooDeep(at);
    ++depth_;
    return true;
  }
  // Reports nesting too deep at `at`; false.
  bool tooDeep(const Token& at);
  // Reports the selection at `at` past maxSelections.
  void tooManySelections(const ast::Position& at);
  void leaveNesting() { --depth_; }
  // Pairs a successful enterNesting with leaveNesting.
  struct NestingScope {
    Parser* parser;
    ~NestingScope() { parser->leaveNesting(); }
  };

  // ---- Executable definitions, values and types ----
  void parseOperationDefinition();
  void parseVariableDefinitionList(ast::VariableDefinitionList& list);
  int32_t parseVariableDefinition();
  ast::DefaultValue parseDefaultValue();
  std::pair<int32_t, bool> parseSelectionSet();
  [[gnu::always_inline]] inline int32_t parseSelection();
  // A field whose name `first` has been read, followed by `next`.
  int32_t parseField(const Token& first, Keyword next);
  // Appends a field of the name token alone; its ref into Fields.
  int32_t appendLeafField(const Token& name) {
    // Made in place: a record filled on the stack and then copied is read
    // back right after its narrow stores, which processors cannot forward
    // to wide loads.
    ast::Field& leaf = document_->Fields.emplace_back();
    leaf.Name = name.Literal;
    leaf.Start = name.Literal.Start;
    return static_cast<int32_t>(document_->Fields.size() - 1);
  }
  void parseArgumentList(ast::ArgumentList& list);
  void parseDirectiveList(ast::DirectiveList& list);
  int32_t parseFragmentSelection(const ast::Position& spread);
  int32_t parseFragmentSpread(const ast::Position& spread);
  int32_t parseInlineFragment(const ast::Position& spread);
  ast::TypeCondition parseTypeCondition();
  int32_t parseNamedType();
  // Appends a named type for the name token; its ref into Types.
  int32_t appendNamedType(const Token& name);
  void parseFragmentDefinition();
  ast::Value parseObjectValue();
  int32_t parseObjectField();
  ast::Value parseValueList();
  ast::Value parseNegativeNumberValue();
  [[gnu::always_inline]] inline ast::Value parseIntegerValue(const Token* negative_sign);
  [[gnu::always_inline]] inline ast::Value parseFloatValue(const Token* negative_sign);
  template <class Number>
  ast::Value appendNumberValue(ast::RecordArray<Number>& numbers, ast::ValueKind kind, const Token& number,
                               const Token* negative_sign);
  [[gnu::always_inline]] inline ast::Value parseVariableValue();
  [[gnu::always_inline]] inline ast::Value parseBooleanValue();
  [[gnu::always_inline]] inline ast::Value parseEnumValue();
  [[gnu::always_inline]] inline ast::Value parseStringValue();

  // ---- Type-system definitions and extensions ----
  void parseRootDescription();
  ast::Description parseDescription();
  // The description that a field, argument, input field or enum value
  // definition may open with; false (with the error reported) when neither a
  // description nor a name stands there.
  bool parseLeadingDescription(ast::Description& description);
  // A leading description, then the name, which must be a name token; false
  // (with the error reported) otherwise.
  bool parseDescriptionAndName(ast::Description& description, ast::ByteSliceReference& name);
  void parseSchemaDefinition();
  ast::SchemaDefinition readSchemaDefinition();
  void parseRootOperationTypeDefinitionList(ast::RootOperationTypeDefinitionList& list);
  void parseObjectTypeDefinition(const ast::Description* description);
  ast::ObjectTypeDefinition readObjectTypeDefinition(const ast::Description* description);
  void parseInterfaceTypeDefinition(const ast::Description* description);
  ast::InterfaceTypeDefinition readInterfaceTypeDefinition(const ast::Description* description);
  // What object and interface types read after their reserved word: the
  // name, the interfaces implemented, directives and field definitions.
  template <class Definition>
  void readImplementingTypeBody(Definition& def);
  void parseImplementsInterfaces(ast::TypeList& list);
  // A braced list of field or enum value definitions, one entry read by
  // `ParseEntry` (its ref, or -1 after an error).
  template <int32_t (Parser::*ParseEntry)(), class List>
  void parseBracedDefinitionList(List& list);
  int32_t parseFieldDefinition();
  void parseInputValueDefinitionList(ast::InputValueDefinitionList& list, Keyword closing);
  int32_t parseInputValueDefinition();
  void parseUnionTypeDefinition(const ast::Description* description);
  ast::UnionTypeDefinition readUnionTypeDefinition(const ast::Description* description);
  void parseUnionMemberTypes(ast::TypeList& list);
  void parseEnumTypeDefinition(const ast::Description* description);
  ast::EnumTypeDefinition readEnumTypeDefinition(const ast::Description* description);
  int32_t parseEnumValueDefinition();
  void parseInputObjectTypeDefinition(const ast::Description* description);
  ast::InputObjectTypeDefinition readInputObjectTypeDefinition(const ast::Description* description);
  void parseScalarTypeDefinition(const ast::Description* description);
  ast::ScalarTypeDefinition readScalarTypeDefinition(const ast::Description* description);
  void parseDirectiveDefinition(const ast::Description* description);
  void parseDirectiveLocations(ast::DirectiveLocations& locations);
  void parseExtension();
  void parseSchemaExtension(const ast::Position& extend);
  void parseObjectTypeExtension(const ast::Position& extend);
  void parseInterfaceTypeExtension(const ast::Position& extend);
  void parseScalarTypeExtension(const ast::Position& extend);
  void parseUnionTypeExtension(const ast::Position& extend);
  void parseEnumTypeExtension(const ast::Position& extend);
  void parseInputObjectTypeExtension(const ast::Position& extend);

  // Whether the report holds an error: kept in step by every entry point
  // and every error the parser adds, so that the list loops test a flag.
  bool hasErrors() const { return failed_; }
  void addExternalError(operationreport::ExternalError err) {
    report_->AddExternalError(std::move(err));
    failed_ = true;
  }
  void addInternalError(Error err) {
    report_->AddInternalError(std::move(err));
    failed_ = true;
  }
  // ParseValue and ParseType without refreshing the error flag.
  ast::Value parseValue();
  int32_t parseType();
  std::string_view bytes(ast::ByteSliceReference ref) const { return document_->Input.ByteSlice(ref); }
  std::vector<origin> callerOrigins() const;

  ast::Document* document_ = nullptr;
  operationreport::Report* report_ = nullptr;
  Tokenizer tokenizer_;
  int depth_ = 0;
  bool failed_ = false;
};

Parser NewParser();

// Parses a GraphQL text into a new document: the document's input is a copy
// of the bytes. A text too long for the document's 32-bit offsets gives the
// input's refusal as an external error without location and an empty
// document.
std::pair<ast::Document, operationreport::Report> ParseGraphqlDocumentBytes(std::string_view bytes);
inline std::pair<ast::Document, operationreport::Report> ParseGraphqlDocumentString(std::string_view text) {
  return ParseGraphqlDocumentBytes(text);
}

}  // namespace quorb::pkg::astparser

#endif  // QUORB_PKG_ASTPARSER_PARSER_H_
