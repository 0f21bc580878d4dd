// The allow-list hash of a query: the MD5 digest, as 32 lower-case
// hexadecimal digits, of the compact canonical access text of the query's
// shape (operation types, field names and their nesting). Operation names,
// variables, arguments, aliases, directives, fragment definitions, field
// order, repeated selections, white space and comments do not change it; a
// query that uses a fragment spread or an inline fragment has no hash.
//
// Both functions may run on any number of threads; HashQueryString reads
// the query into storage its thread keeps for the next call (a few hundred
// KiB at most: what a larger query grows is freed after it), nothing else
// is kept.
#ifndef QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_
#define QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gql/access/query_parser/query_parser.h"
#include "libs/pkgerrors/error.h"
#include "pkg/astparser/parser.h"
#include "pkg/lexer/token/token.h"

namespace quorb::gql::access::query_hash {

// Parses the query strictly (GraphQL's published grammar) and hashes it. A
// syntax error is returned with the reader's text unchanged
// ("input:<line>: <message>").
Expected<std::string> HashQueryString(std::string_view query);

// The hash of a parsed query; the empty hash for no document.
Expected<std::string> HashQuery(const query_parser::QueryDocument* query);

// Whether an operation of `query` (not a fragment definition) holds a
// fragment spread or an inline fragment, found by reading its tokens only:
// strings, block strings and comments are skipped, braces and parentheses
// counted, and a definition's first name or brace tells an operation from a
// fragment definition. When it does, HashQueryString(query) is an error
// (the reader's, or the fragment's when the text is well formed), so a
// request path can refuse the text as unlisted without reading it again;
// on a well-formed text the answer is exact.
bool OperationsUseFragments(std::string_view query);

namespace internal {
struct LexedStream;
}  // namespace internal

// HashQueryString(query) worked out from the tokens that a parse of `query`
// by the request path's parser lexes (pkg/astparser), instead of reading
// the text again: hand it to the parser as its tap (Parser::tokenTap),
// then ask Hash. The lenient lexer's tokens are held to the strict lexer's:
// a number or string is taken only where the strict lexer reads the same
// token from the same bytes, a comment only where it passes over the same
// bytes, a minus only right before its number, and a name only where the
// grammar of HashInOnePass, which reads the tokens, finds it a strict name
// (a field's name when its node in the shape is made: a field found later
// has the same bytes). So where a hash is given, it is HashQueryString's;
// where none is (what HashInOnePass leaves to the strict reader, any token
// the two lexers read otherwise, a parse that stopped early), the caller
// asks HashQueryString.
//
// `query` must be the bytes of the parse's input (the token ranges are
// offsets into them) and outlive the object. The tokens are kept in
// storage of the thread (about 16 K tokens are kept for its next text), so
// a thread uses one at a time.
class LexedHash final : public pkg::astparser::TokenTap {
 public:
  explicit LexedHash(std::string_view query);
  ~LexedHash() override;
  LexedHash(const LexedHash&) = delete;
  LexedHash& operator=(const LexedHash&) = delete;

  void Lexed(std::span<const pkg::lexer::token::Token> tokens) override;

  // After the parse: the hash, or none where HashQueryString must answer.
  std::optional<std::string> Hash() const;

 private:
  std::string_view text_;
  internal::LexedStream& stream_;
};

namespace internal {

// HashQueryString(query) worked out in one pass over the text, with the
// shape merged as it is read (no document, no token records); none where
// the text holds anything the pass leaves to the full reader: a syntax
// error, a fragment definition or spread, a block string, a \u escape, a
// byte-order mark, nesting at the bound. Where it gives a hash, it is
// HashQueryString's. HashQueryString tries it first.
std::optional<std::string> HashInOnePass(std::string_view query);

}  // namespace internal

}  // namespace quorb::gql::access::query_hash

#endif  // QUORB_GQL_ACCESS_QUERY_HASH_QUERY_HASH_H_
