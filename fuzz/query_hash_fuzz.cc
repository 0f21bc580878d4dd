// libFuzzer target for the allow-list hash on arbitrary bytes: a text gets
// either a hash of 32 lower-case hexadecimal digits or an error from the
// strict reader ("input:<line>: ...") or from a fragment ("unknown type: ...");
// the hash worked out from the tokens of the request path's parse of the
// text, where it is given, is that hash; and a hash given is the one of the
// access text that the strict reader's document maps to (the one-pass
// reader answers most texts without that document).
// Seeds: src/gql/access/query_hash/testdata; replayed as a CTest test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gql/access/access_ast/access_ast.h"
#include "gql/access/query_hash/query_hash.h"
#include "gql/access/query_parser/query_parser.h"
#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/operationreport/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hash = quorb::gql::access::query_hash::HashQueryString(text);
  quorb::gql::access::query_hash::LexedHash lexed(text);
  quorb::pkg::ast::Document doc;
  quorb::pkg::operationreport::Report report;
  if (!doc.Input.ResetInputBytes(text)) {
    quorb::pkg::astparser::Parser parser;
    parser.tokenTap = &lexed;
    parser.Parse(doc, report);
    if (const auto given = lexed.Hash(); given && (!hash || *given != *hash)) std::abort();
  }
  if (hash) {
    quorb::gql::access::access_ast::Arena arena;
    quorb::gql::access::query_parser::QueryDocument strict;
    if (quorb::gql::access::query_parser::Parse(text, arena, strict)) std::abort();
    const auto mapped = quorb::gql::access::query_hash::HashQuery(&strict);
    if (!mapped || *mapped != *hash) std::abort();
    if (hash->size() != 32) std::abort();
    for (char c : *hash) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    return 0;
  }
  const std::string err = hash.error().Text();
  if (err.rfind("input:", 0) != 0 && err.rfind("unknown type: ", 0) != 0) std::abort();
  return 0;
}
