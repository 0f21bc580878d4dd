/*
 * Checks a GraphQL executable document by recursive descent and records its operations, their
 * selection trees and its fragment names in the caller's document. Parse empties that document and
 * runs a Reader, whose grammar methods share a single token of lookahead. The first error stays in
 * err_; from then on peek gives an end-of-file token and the loops stop, so a method may go on
 * after a failed step. Selections of open sets share one scratch stack, and a finished set is
 * copied to the arena.
 */
#include "gql/access/query_parser/query_parser.h"

#include <fmt/format.h>

#include <vector>

#include "gql/access/access_lexer/access_lexer.h"

namespace quorb::gql::access::query_parser {

using access_lexer::Lexer;
using access_lexer::Token;
using access_lexer::TokenType;

namespace {

// Serves a single document, since err_ is never cleared once set.
class Reader {
 public:
  Reader(const access_ast::Source* source, access_ast::Arena& arena, QueryDocument& doc,
         std::vector<Selection>& scratch)
      : lexer_(source, /*graphql=*/true), arena_(arena), doc_(doc), scratch_(scratch) {}

  Error Document() {
    // An empty document is an error, though the loop below would accept it.
    if (peek().Kind == TokenType::kEOF) unexpected();
    while (!err_ && peek().Kind != TokenType::kEOF) {
      // Operations with their keyword and fragments may carry a description.
      const bool described = Description();
      const Token& t = peek();
      if (err_) break;
      if (described && t.Kind == TokenType::kCurlyBracketOpen) {
        fail(t, "Unexpected description, descriptions are not supported on shorthand queries");
        break;
      }
      if (t.Kind == TokenType::kCurlyBracketOpen) {
        // The shorthand form has no keyword or name, so it is recorded as an unnamed query. The
        // entry is added even when its selections fail to parse.
        doc_.Operations.push_back(Operation{"query", {}, SelectionSet()});
      } else if (t.Kind == TokenType::kName &&
                 (t.Value == "query" || t.Value == "mutation" || t.Value == "subscription")) {
        OperationDefinition();
      } else if (t.Kind == TokenType::kName && t.Value == "fragment") {
        FragmentDefinition();
      } else {
        unexpected();
      }
    }
    return err_;
  }

 private:
  // The token stays in peek_ until next or expect clears peeked_, so repeated calls do not advance
  // the lexer. The reference shows the following token once another is read, so callers that go on
  // reading take a copy.
  const Token& peek() {
    if (err_) return eof_;
    if (!peeked_) {
      auto [t, e] = lexer_.ReadToken();
      peek_ = t;
      peeked_ = true;
      if (e) {
        err_ = std::move(e);
        return eof_;
      }
    }
    return peek_;
  }

  // Returns a copy, because the following peek overwrites peek_. After an error it gives the
  // end-of-file token with an empty Value.
  Token next() {
    const Token t = peek();
    if (!err_) peeked_ = false;
    return t;
  }

  bool at(TokenType kind) { return !err_ && peek().Kind == kind; }

  // Skips a description (a string or block string); true when there was one.
  bool Description() { return skip(TokenType::kString) || skip(TokenType::kBlockString); }

  bool skip(TokenType kind) {
    if (!at(kind)) return false;
    next();
    return true;
  }

  // On a mismatch the token is left unread and returned as it is, so its Value counts only while
  // err_ is unset.
  Token expect(TokenType kind) {
    const Token& t = peek();
    if (err_) return t;
    if (t.Kind == kind) {
      peeked_ = false;
      return t;
    }
    expectFailed(t, kind);
    return t;
  }
  [[gnu::noinline, gnu::cold]] void expectFailed(const Token& t, TokenType kind) {
    fail(t, fmt::format("Expected {}, found {}", access_lexer::TokenTypeString(kind),
                        access_lexer::TokenTypeString(t.Kind)));
  }

  // Keeps the first error only; later ones may just follow from going on after it.
  void fail(const Token& t, std::string message) {
    if (err_) return;
    err_ = access_lexer::NewPositionedError(std::move(message), t.Position.Line, t.Position.Column, "");
  }

  void unexpected() {
    const Token t = peek();
    fail(t, fmt::format("Unexpected {}", t.String()));
  }

  // Counts one more level of nesting; false (with the error) when too deep.
  bool enter() {
    // One counter covers selection sets, list and object values and list types together, so a list
    // value inside three nested sets is at level four. A successful call is paired with one
    // --depth_ in the caller.
    if (depth_ >= access_ast::kMaxNestingDepth) {
      fail(peek(), fmt::format("nesting deeper than {} levels", access_ast::kMaxNestingDepth));
      return false;
    }
    ++depth_;
    return true;
  }

  void OperationDefinition() {
    Operation op;
    op.Type = next().Value;
    if (at(TokenType::kName)) op.Name = next().Value;
    if (at(TokenType::kParenOpen)) VariableDefinitions();
    Directives(false);
    op.SelectionSet = SelectionSet();
    doc_.Operations.push_back(op);
  }

  void FragmentDefinition() {
    next();
    const Token name = expect(TokenType::kName);
    // A spread of a fragment named "on" could not be told from a type condition, as "...on" starts
    // an inline fragment.
    if (!err_ && name.Value == "on") {
      fail(name, fmt::format("Unexpected {}", name.String()));
      return;
    }
    TypeCondition();
    Directives(false);
    // The body is only checked: its selections are dropped and just the name is kept.
    SelectionSet();
    doc_.Fragments.push_back(name.Value);
  }

  // "on" and a type name.
  std::string_view TypeCondition() {
    const Token on = peek();
    if (err_) return {};
    if (on.Kind != TokenType::kName || on.Value != "on") {
      fail(on, fmt::format("Expected \"on\", found {}", on.String()));
      return {};
    }
    next();
    return expect(TokenType::kName).Value;
  }

  void VariableDefinitions() {
    expect(TokenType::kParenOpen);
    // At least one definition must follow, so "()" fails where "$" is expected. Commas carry no
    // meaning in GraphQL, so no separator is read.
    do {
      Description();
      expect(TokenType::kDollar);
      expect(TokenType::kName);
      expect(TokenType::kColon);
      Type();
      // Defaults and directives of a definition must be constant: "$a: Int = $b" fails at the
      // second "$".
      if (skip(TokenType::kEquals)) Value(true);
      Directives(true);
    } while (!err_ && !at(TokenType::kParenClose));
    expect(TokenType::kParenClose);
  }

  // For "[Int!]!" the inner call reads "Int" and its "!", the outer one closes the bracket, and
  // the last "!" is left to the skip at the end.
  void Type() {
    if (at(TokenType::kSquareBracketOpen)) {
      if (!enter()) return;
      next();
      Type();
      expect(TokenType::kSquareBracketClose);
      --depth_;
    } else {
      expect(TokenType::kName);
    }
    skip(TokenType::kBang);
  }

  void Directives(bool is_const) {
    while (skip(TokenType::kAt)) {
      expect(TokenType::kName);
      if (at(TokenType::kParenOpen)) Arguments(is_const);
    }
  }

  void Arguments(bool is_const) {
    expect(TokenType::kParenOpen);
    do {
      expect(TokenType::kName);
      expect(TokenType::kColon);
      Value(is_const);
    } while (!err_ && !at(TokenType::kParenClose));
    expect(TokenType::kParenClose);
  }

  void Value(bool is_const) {
    const Token t = peek();
    if (err_) return;
    switch (t.Kind) {
      case TokenType::kDollar:
        if (is_const) {
          unexpected();
          return;
        }
        next();
        expect(TokenType::kName);
        return;
      // Unlike argument lists, "[]" and "{}" are accepted, hence loops that test before the first
      // item.
      case TokenType::kSquareBracketOpen:
        if (!enter()) return;
        next();
        while (!err_ && !at(TokenType::kSquareBracketClose)) Value(is_const);
        expect(TokenType::kSquareBracketClose);
        --depth_;
        return;
      case TokenType::kCurlyBracketOpen:
        if (!enter()) return;
        next();
        while (!err_ && !at(TokenType::kCurlyBracketClose)) {
          expect(TokenType::kName);
          expect(TokenType::kColon);
          Value(is_const);
        }
        expect(TokenType::kCurlyBracketClose);
        --depth_;
        return;
      case TokenType::kInt:
      case TokenType::kFloat:
      case TokenType::kString:
      case TokenType::kBlockString:
      // By the GraphQL grammar true, false, null and enum values are spelled as names.
      case TokenType::kName:
        next();
        return;
      default:
        unexpected();
    }
  }

  std::span<const Selection> SelectionSet() {
    if (at(TokenType::kCurlyBracketOpen) && !enter()) return {};
    // scratch_ works as a stack, with mark as the base of this set. For "{ a b { c } }", a sits at
    // index 0, the inner set starts at mark 1, pushes c, copies it out and cuts back to 1; then b
    // goes to index 1 and the outer set copies both.
    const size_t mark = scratch_.size();
    expect(TokenType::kCurlyBracketOpen);
    // Without an opening brace enter was not called, so this return must come before --depth_.
    if (err_) return {};
    do {
      Selection s = OneSelection();
      scratch_.push_back(s);
    } while (!err_ && !at(TokenType::kCurlyBracketClose));
    expect(TokenType::kCurlyBracketClose);
    --depth_;
    auto items = arena_.Copy(std::span<const Selection>(scratch_.data() + mark, scratch_.size() - mark));
    scratch_.resize(mark);
    return items;
  }

  // The position is that of the first token: the alias if there is one, or the "..." of a
  // fragment.
  Selection OneSelection() {
    Selection s;
    const Token t = peek();
    s.Line = t.Position.Line;
    s.Column = t.Position.Column;
    if (err_) return s;
    if (t.Kind == TokenType::kSpread) {
      next();
      const Token n = peek();
      // "...F" is a spread, "...on T {" an inline fragment with a condition, and "... {" or "...
      // @d {" one without.
      if (!err_ && n.Kind == TokenType::kName && n.Value != "on") {
        s.Kind = SelectionKind::kFragmentSpread;
        s.Name = next().Value;
        Directives(false);
        return s;
      }
      s.Kind = SelectionKind::kInlineFragment;
      if (!err_ && n.Kind == TokenType::kName) s.TypeCondition = TypeCondition();
      Directives(false);
      s.SelectionSet = SelectionSet();
      return s;
    }
    s.Name = expect(TokenType::kName).Value;
    if (skip(TokenType::kColon)) {
      // In "u: user" the first name turns out to be the alias once the colon is seen.
      s.Alias = s.Name;
      s.Name = expect(TokenType::kName).Value;
    }
    if (at(TokenType::kParenOpen)) Arguments(false);
    Directives(false);
    if (at(TokenType::kCurlyBracketOpen)) s.SelectionSet = SelectionSet();
    return s;
  }

  Lexer lexer_;
  access_ast::Arena& arena_;
  QueryDocument& doc_;
  Error err_;
  bool peeked_ = false;
  Token peek_;
  Token eof_{TokenType::kEOF, {}, {}};
  int depth_ = 0;
  // The selections of the sets being read, innermost last.
  std::vector<Selection>& scratch_;
};

}  // namespace

// On an error doc may hold the part read so far, so callers must check the result before using it.
Error Parse(std::string_view text, access_ast::Arena& arena, QueryDocument& doc) {
  doc.Operations.clear();
  doc.Fragments.clear();
  const access_ast::Source source{"", text};
  // Kept by the thread for its next query unless a large one grew it.
  constexpr size_t kKeptSelections = 1024;
  thread_local std::vector<Selection> scratch;
  scratch.clear();
  Error err = Reader(&source, arena, doc, scratch).Document();
  // clear keeps the capacity, so a large buffer is freed by swapping with an empty vector. The
  // finished sets are already in the arena, so doc is unaffected.
  if (scratch.capacity() > kKeptSelections) std::vector<Selection>().swap(scratch);
  return err;
}

}  // namespace quorb::gql::access::query_parser
