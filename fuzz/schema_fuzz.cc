// libFuzzer target for the schema lexer, the schema parser and the schema
// builder up to the canonical text and its GraphQL document. Besides memory
// errors and undefined behaviour it checks that the lexer always makes
// progress with token ranges inside the input and positions that never run
// backwards, and that a build that succeeds prints the same bytes again and
// hashes to the MD5 of its canonical text.
// Seeds: src/gql/schema/schema_builder/testdata/corpus (run on a copy).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gql/schema/schema_ast/schema_ast.h"
#include "gql/schema/schema_builder/schema_builder.h"
#include "gql/schema/schema_hash/schema_hash.h"
#include "gql/schema/schema_lexer/schema_lexer.h"
#include "gql/schema/schema_parser/schema_parser.h"
#include "gql/schema/schema_printer/schema_printer.h"

namespace {

using namespace quorb::gql::schema;  // NOLINT

using quorb::fuzz::Check;

void LexAll(const schema_ast::Source& src) {
  schema_lexer::Lexer lx(src);
  int64_t last_line = 1;
  size_t last_end = 0;
  for (;;) {
    auto [tok, err] = lx.ReadToken();
    Check(tok.Position.StartByte <= tok.Position.EndByte);
    Check(tok.Position.EndByte <= src.Content.size());
    Check(tok.Position.Start <= tok.Position.End);
    Check(tok.Position.Line >= last_line);
    last_line = tok.Position.Line;
    if (err || tok.Kind == schema_lexer::TokenType::kEOF) break;
    Check(tok.Position.EndByte > last_end);
    last_end = tok.Position.EndByte;
  }
}

void CheckBuild(const quorb::Expected<schema_builder::SchemaPtr>& r) {
  if (!r) return;
  const schema_builder::Schema& s = **r;
  Check(schema_printer::PrintString(*s.Doc) == s.Str);
  Check(s.Hash == schema_hash::Md5Hex(s.Str));
  Check(s.Def != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  schema_ast::Source src{"fuzz", "", std::string(reinterpret_cast<const char*>(data), size)};
  LexAll(src);
  auto doc = schema_parser::Parse(src);
  Check(doc.has_value() != !doc);
  CheckBuild(schema_builder::BuildSchemaFromSources({src}));
  CheckBuild(schema_builder::BuildSchemaFromSDL(src.Content));
  return 0;
}
