/*
 * Parses access texts into one document by recursive descent with one token of lookahead. Each
 * source is copied into the result's arena and read by its own parser into a temporary document,
 * and the temporary documents are then merged in source order. The first error is sticky: once it
 * is recorded, the token operations consume nothing more and the loops end, so parsing steps can
 * run on without checking after each call. A failing source ends the whole parse, and no partial
 * document is returned.
 */
#include "gql/access/access_parser/access_parser.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "gql/access/access_lexer/access_lexer.h"
#include "libs/base/json_writer.h"
#include "libs/log/log.h"

namespace quorb::gql::access::access_parser {

namespace log = libs::log;
using access_ast::Arena;
using access_ast::Field;
using access_ast::FieldMapPair;
using access_ast::InputDefinition;
using access_ast::InputMapPair;
using access_ast::OperationDefinition;
using access_ast::OperationMapPair;
using access_ast::TypeDefinition;
using access_ast::TypeMapPair;
using access_lexer::Lexer;
using access_lexer::Token;
using access_lexer::TokenType;

// Reads an optional sign and decimal digits. Text of another shape gives 0, so "-3" is -3 while
// "+", "3.5" and the empty text are 0. Values out of range stop at the nearest limit.
int64_t ParseDepth(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // The whole text is checked first, because the loop below can return a limit early and would
  // then miss a bad character further on.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate towards the sign so that the minimum is reachable.
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // The test runs before the multiplication, which would otherwise overflow. With v at
      // -922337203685477580, a digit 8 passes and gives exactly the minimum, while a digit 9 makes
      // the bound -922337203685477579 and returns the minimum early.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    }
  }
  return v;
}

namespace {

// Reads one source. The source, arena and output are held by pointer or reference and must outlive
// the parser. Except for parseField on a wildcard, the parse methods return a record even after an
// error, so callers read its fields without a null test.
class Parser {
 public:
  Parser(const Source* source, Arena& arena, const ErrorOutput& output)
      : source_(source), lexer_(source), arena_(arena), output_(output) {}

  // Fills `doc` (whose records go to the parser's arena); the first error.
  Error ParseDocument(AccessDocument& doc) {
    // Pairs are gathered here and stored in `doc` after the last token, so a failed parse leaves
    // `doc` untouched.
    std::vector<OperationMapPair> ops;
    std::vector<TypeMapPair> types;
    std::vector<InputMapPair> inputs;
    while (peek().Kind != TokenType::kEOF) {
      if (auto e = log::Debug(); e.Enabled()) e.Str("token", peek().String()).Msg("parseDocument");
      if (err_) return err_;
      const Token& t = peek();
      if (t.Kind != TokenType::kName) {
        unexpectedError();
        break;
      }
      if (t.Value == "type") {
        const TypeDefinition* b = parseBlock<TypeDefinition>("parseType");
        types.push_back({b->Name, b});
      } else if (t.Value == "input") {
        const InputDefinition* b = parseBlock<InputDefinition>("parseInput");
        inputs.push_back({b->Name, b});
      } else if (t.Value == "query" || t.Value == "mutation" || t.Value == "subscription") {
        const OperationDefinition* b = parseOperation();
        ops.push_back({b->Operation, b});
      } else {
        unexpectedError();
        return err_;
      }
    }
    // After an error peek() returns the last token consumed. If that was EOF, as in a text that
    // ends at an argument's value, the loop ends without reaching its own check.
    if (err_) return err_;
    doc.Operations = access_ast::MakeMap(arena_, ops);
    // Types and Inputs keep their defaults when the text has no such block, while Operations is
    // assigned even if empty.
    if (!types.empty()) doc.Types = access_ast::MakeMap(arena_, types);
    if (!inputs.empty()) doc.Inputs = access_ast::MakeMap(arena_, inputs);
    doc.HasFullSelection = wildcard_;
    return {};
  }

 private:
  // Token operations. Once an error is recorded they return the last token
  // consumed and consume nothing.
  const Token& peek() {
    if (err_) return last_;
    if (!peeked_) {
      auto [t, e] = lexer_.ReadToken();
      peek_ = t;
      peek_err_ = std::move(e);
      peeked_ = true;
    }
    return peek_;
  }

  const Token& next() {
    if (err_) return last_;
    if (!peeked_) peek();
    peeked_ = false;
    last_ = peek_;
    // A decoded value lives in the lexer's buffer only until the next read;
    // the last token outlives it, so it keeps its own copy.
    if (!inSource(last_.Value)) {
      last_value_.assign(last_.Value);
      last_.Value = last_value_;
    }
    // A lexical error found by peek() becomes the parse error when its token is consumed. Until
    // then err_ is empty and peek() shows a token of kind Invalid.
    if (peek_err_) err_ = std::move(peek_err_);
    return last_;
  }

  // On a mismatch nothing is consumed, the error is recorded and the token found is returned.
  Token expect(TokenType kind) {
    const Token t = peek();
    if (t.Kind == kind) return next();
    error(t, fmt::format("Expected {}, found {}", access_lexer::TokenTypeString(kind),
                         access_lexer::TokenTypeString(t.Kind)));
    return t;
  }

  bool skip(TokenType kind) {
    if (err_ || peek().Kind != kind) return false;
    next();
    return true;
  }

  // Reads nothing if `open` is absent. `step` must consume a token or record an error, or the loop
  // would not end; at the end of the text the steps passed here fail by expecting a name.
  template <class Step>
  void many(TokenType open, TokenType close, Step&& step) {
    if (!skip(open)) return;
    while (!err_ && peek().Kind != close) step();
    next();
  }

  // Records the first error and reports it on the error output.
  void error(const Token& t, std::string message) {
    if (err_) return;
    const int64_t line = t.Position.Line;
    const int64_t column = t.Position.Column;
    std::string json;
    libs::base::JsonWriter w(json);
    w.BeginObject();
    w.Key("message").String(message);
    w.Key("locations").BeginArray().BeginObject().Key("line").Int(line).Key("column").Int(column).EndObject().EndArray();
    if (!source_->Name.empty()) w.Key("extensions").BeginObject().Key("file").String(source_->Name).EndObject();
    w.EndObject();
    // The message is moved away here, so the JSON has to be built first. Setting err_ before the
    // write keeps the error even if the output fails.
    err_ = access_lexer::NewPositionedError(std::move(message), line, column, source_->Name);
    try {
      libs::base::PrefixPrettyWriter(output_, "error", json);
    } catch (const libs::base::PrettyWriteFault&) {
      // The report is a courtesy; the parse result carries the error.
    }
  }

  void unexpectedError() {
    log::Debug().Msg("unexpectedError");
    const Token t = peek();
    error(t, fmt::format("Unexpected {}", t.String()));
  }

  // A token value kept by the document: slices of the source text are
  // already the document's; decoded values are copied.
  std::string_view keep(std::string_view v) { return inSource(v) ? v : arena_.Str(v); }

  // An empty view counts as inside whatever its pointer, so it is never copied.
  bool inSource(std::string_view v) const {
    const std::string_view text = source_->Content;
    return v.empty() || (v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size());
  }

  // With tracing on, this may read a token early; it stays buffered in peek_, so the parse result
  // does not change.
  void traceToken(std::string_view what) {
    if (auto e = log::Trace(); e.Enabled()) e.Str("token", peek().String()).Msg(what);
  }

  // After the keyword just a selection set is read. In "query foo { a }" the set is therefore
  // empty, and the document loop then fails with "Unexpected Name(foo)".
  const OperationDefinition* parseOperation() {
    traceToken("parseOperation");
    OperationDefinition op;
    op.Operation = keep(peek().Value);
    next();
    op.SelectionSet = parseSelectionSet();
    return arena_.New<OperationDefinition>(op);
  }

  template <class Block>
  const Block* parseBlock(std::string_view what) {
    next();
    traceToken(what);
    Block b;
    b.Name = keep(next().Value);
    b.SelectionSet = parseSelectionSet();
    return arena_.New<Block>(b);
  }

  // Without an opening brace the result is an empty set, not null, so "query" and "query {}" give
  // the same record.
  const SelectionSet* parseSelectionSet() {
    traceToken("parseSelectionSet");
    SelectionSet set;
    std::vector<FieldMapPair> fields;
    if (!err_ && peek().Kind == TokenType::kCurlyBracketOpen) {
      // parseField and this method call each other, so the limit bounds the call stack. Once err_
      // is set, many() below returns at once and the depth count still balances.
      if (depth_ >= access_ast::kMaxNestingDepth) {
        const Token& t = peek();
        err_ = access_lexer::NewPositionedError(
            fmt::format("nesting deeper than {} levels", access_ast::kMaxNestingDepth), t.Position.Line,
            t.Position.Column, source_->Name);
      }
      ++depth_;
      many(TokenType::kCurlyBracketOpen, TokenType::kCurlyBracketClose, [&] {
        std::optional<int64_t> wildcard;
        const Field* f = parseField(wildcard);
        if (f != nullptr) {
          fields.push_back({f->Name, f});
        } else if (wildcard) {
          // A later wildcard in the same set replaces the depth of an earlier one.
          set.FullSelection = wildcard;
          wildcard_ = true;
        }
      });
      --depth_;
    }
    set.Fields = access_ast::MakeMap(arena_, fields);
    return arena_.New<SelectionSet>(set);
  }

  // A field rule, or null with `wildcard` set to the wildcard's depth.
  const Field* parseField(std::optional<int64_t>& wildcard) {
    traceToken("parseField");
    if (peek().Kind == TokenType::kWildcard) {
      int64_t depth = access_ast::kDefaultDepth;
      next();
      many(TokenType::kParenOpen, TokenType::kParenClose, [&] {
        auto [name, value] = parseVariable();
        // Other argument names are ignored and the last depth wins. A value that is not a whole
        // number gives 0, not the default.
        if (name == "depth") depth = ParseDepth(value);
        next();
      });
      wildcard = depth;
      return nullptr;
    }
    Field f;
    f.Name = keep(expect(TokenType::kName).Value);
    // A field takes a type or arguments, not both: after "a: B" an opening parenthesis is read as
    // the next field and fails with "Expected Name, found (".
    if (!err_ && peek().Kind == TokenType::kColon) {
      next();
      f.TypeName = keep(expect(TokenType::kName).Value);
    } else if (!err_ && peek().Kind == TokenType::kParenOpen) {
      std::vector<access_ast::ArgumentDefinition> args;
      many(TokenType::kParenOpen, TokenType::kParenClose, [&] {
        auto [name, value] = parseVariable();
        args.push_back({name, value, {}});
        // Consumes the value that parseVariable left; otherwise the loop would take it for the
        // next argument's name.
        next();
      });
      // "a()" names no argument: the rule is that of "a".
      if (!args.empty()) {
        f.Arguments = access_ast::List<access_ast::ArgumentDefinition>(
            arena_.Copy(std::span<const access_ast::ArgumentDefinition>(args)));
      }
    }
    // Without braces the selection set stays null, which keeps "a" distinct from "a {}".
    if (!err_ && peek().Kind == TokenType::kCurlyBracketOpen) f.SelectionSet = parseSelectionSet();
    return arena_.New<Field>(f);
  }

  // A "name: value" pair; the value token is left for the caller.
  std::pair<std::string_view, std::string_view> parseVariable() {
    std::string_view name = keep(expect(TokenType::kName).Value);
    expect(TokenType::kColon);
    return {name, keep(peek().Value)};
  }

  const Source* source_;
  Lexer lexer_;
  Arena& arena_;
  const ErrorOutput& output_;
  Error err_;
  bool peeked_ = false;
  Token peek_;
  Error peek_err_;
  Token last_;
  std::string last_value_;  // the last token's decoded value
  bool wildcard_ = false;
  int depth_ = 0;
};

// The flush makes a failed write show in the result instead of staying in the stdio buffer.
bool WriteStdout(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

// No sources give a null pointer rather than an empty document, so callers must test the result.
Expected<AccessDocumentPtr> Parse(std::span<const Source> sources, const ErrorOutput& output) {
  if (sources.empty()) return AccessDocumentPtr();
  AccessDocumentPtr result = access_ast::NewAccessDocument();
  Arena& arena = result->arena();
  std::vector<AccessDocumentPtr> parsed;
  parsed.reserve(sources.size());
  for (const Source& s : sources) {
    // The document keeps its own copy of the text; names are slices of it.
    const Source* own = arena.New<Source>(Source{arena.Str(s.Name), arena.Str(s.Content)});
    AccessDocumentPtr doc = access_ast::NewAccessDocument();
    // The error can outlive the arena, since PositionedError holds the file name in a string of
    // its own.
    if (Error e = Parser(own, arena, output).ParseDocument(*doc)) return Unexpected(e);
    parsed.push_back(std::move(doc));
  }
  std::vector<const AccessDocument*> docs;
  docs.reserve(parsed.size());
  for (const AccessDocumentPtr& d : parsed) docs.push_back(d.get());
  MergeInto(*result, docs);
  return result;
}

Expected<AccessDocumentPtr> Parse(std::span<const Source> sources) { return Parse(sources, WriteStdout); }

}  // namespace quorb::gql::access::access_parser
