// libFuzzer target for the GraphQL lexer and parser on arbitrary bytes.
// Besides memory errors and undefined behaviour it checks that the lexer
// always makes progress and keeps every token range inside the input, that
// positions never run backwards, that a parse either reports an error or
// leaves a document whose root nodes and selection refs are valid, and that
// the printer's text of an accepted document, in each of its modes, parses
// to the same document (printing that again gives the same text).
// Seeds: src/pkg/astparser/testdata/corpus and fuzz/corpus/parser (run on a
// copy); both replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/lexer/lexer.h"

namespace {

using namespace quorb::pkg;  // NOLINT

using quorb::fuzz::Check;

// Lexes the whole text with the checks above.
void LexAll(std::string_view text) {
  ast::Input input;
  if (input.ResetInputBytes(text)) return;
  lexer::Lexer lex;
  lex.SetInput(&input);
  uint32_t last_line = 1;
  for (;;) {
    const int64_t before = input.InputPosition;
    const lexer::token::Token t = lex.Read();
    Check(t.Literal.Start <= t.Literal.End);
    Check(t.Literal.End <= text.size());
    Check(t.TextPosition.LineStart >= last_line);
    Check(t.TextPosition.LineEnd >= t.TextPosition.LineStart);
    last_line = t.TextPosition.LineStart;
    if (t.Keyword == lexer::keyword::EOF_ && t.Literal.Start == t.Literal.End) break;
    Check(input.InputPosition > before);
  }
}

void CheckDocument(const ast::Document& doc) {
  for (const ast::Node& node : doc.RootNodes) {
    Check(node.Ref >= 0);
    if (node.Kind == ast::NodeKindOperationDefinition) {
      const ast::OperationDefinition& op = doc.OperationDefinitions.at(static_cast<size_t>(node.Ref));
      if (op.HasSelections) {
        for (int32_t sel : doc.Refs.View(doc.SelectionSets.at(static_cast<size_t>(op.SelectionSet)).SelectionRefs)) {
          const ast::Selection& s = doc.Selections.at(static_cast<size_t>(sel));
          if (s.Kind == ast::SelectionKindField) Check(static_cast<size_t>(s.Ref) < doc.Fields.size());
        }
      }
    }
  }
}

// Prints the document, parses the text and prints that document again:
// the two texts must be equal.
void CheckPrintReadsBack(const ast::Document& doc) {
  for (int mode = 0; mode < 3; ++mode) {
    const auto print = [mode](const ast::Document& d) {
      return mode == 0   ? astprinter::PrintString(&d, nullptr)
             : mode == 1 ? astprinter::PrintString(&d, nullptr, {astprinter::WithSpace})
                         : astprinter::PrintString(&d, nullptr, {astprinter::WithIndent("  ")});
    };
    const auto [printed, err] = print(doc);
    Check(!err);
    auto [again, report] = astparser::ParseGraphqlDocumentBytes(printed);
    Check(!report.HasErrors());
    Check(again.RootNodes.size() == doc.RootNodes.size());
    const auto [reprinted, err_again] = print(again);
    Check(!err_again);
    Check(reprinted == printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  LexAll(text);

  auto [doc, report] = astparser::ParseGraphqlDocumentBytes(text);
  if (!report.HasErrors()) {
    CheckDocument(doc);
    CheckPrintReadsBack(doc);
  } else {
    Check(report.ExternalErrors.size() <= 2);  // the first error, and an invalid directive location
  }

  // A reused parser and document give the same verdict.
  static astparser::Parser* parser = new astparser::Parser();
  static ast::Document* reused = new ast::Document();
  static operationreport::Report* reused_report = new operationreport::Report();
  reused->Reset();
  reused_report->Reset();
  if (!reused->Input.ResetInputBytes(text)) {
    parser->Parse(*reused, *reused_report);
    Check(reused_report->HasErrors() == report.HasErrors());
  }
  return 0;
}
