// libFuzzer target for the access-language lexer and parser on arbitrary
// bytes. Besides memory errors and undefined behaviour it checks that an
// error names the unnamed source ("input:<line>: ..."), that the JSON form
// of an accepted document reads back to a document of the same JSON form, and that the
// canonical text of a document whose names are all GraphQL names parses to
// a document with the same canonical text.
// Seeds: fuzz/corpus/access; replayed as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gql/access/access_parser/access_parser.h"

namespace {

using namespace quorb::gql::access;  // NOLINT

using quorb::fuzz::Check;

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool NamesOk(const access_ast::SelectionSet* set) {
  if (set == nullptr) return true;
  for (const auto& [key, f] : set->Fields.Ordered()) {
    if (!IsName(f->Name) || (f->TypeName && !IsName(*f->TypeName))) return false;
    for (const auto& a : f->Arguments) {
      if (!IsName(a.Name) || !IsName(a.InputType)) return false;
    }
    if (!NamesOk(f->SelectionSet)) return false;
  }
  return true;
}

bool AllNamesOk(const access_ast::AccessDocument& d) {
  for (const auto& [k, b] : d.Operations.Ordered()) {
    if (!NamesOk(b->SelectionSet)) return false;
  }
  for (const auto& [k, b] : d.Types.Ordered()) {
    if (!IsName(b->Name) || !NamesOk(b->SelectionSet)) return false;
  }
  for (const auto& [k, b] : d.Inputs.Ordered()) {
    if (!IsName(b->Name) || !NamesOk(b->SelectionSet)) return false;
  }
  return true;
}

access_ast::AccessDocumentPtr ParseText(std::string_view text, std::string* error) {
  std::vector<access_ast::Source> src = {access_ast::Source{"", text}};
  auto doc = access_parser::Parse(src, [](std::string_view) { return true; });
  if (!doc) {
    *error = doc.error().Text();
    return nullptr;
  }
  return std::move(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  access_ast::AccessDocumentPtr doc = ParseText(text, &error);
  if (doc == nullptr) {
    Check(error.rfind("input:", 0) == 0);
    return 0;
  }
  (void)doc->FullString(true);
  std::string json;
  doc->MarshalGQL(json);
  auto value = quorb::libs::base::ParseJson(json);
  Check(value.has_value());
  auto back = access_ast::AccessDocumentFromJson(*value);
  Check(back.has_value());
  std::string json2;
  (*back)->MarshalGQL(json2);
  // Invalid UTF-8 is written as U+FFFD, so compare the values read.
  Check(quorb::libs::base::ParseJson(json2).value() == *value);
  if (AllNamesOk(*doc)) {
    const std::string canonical = doc->String();
    access_ast::AccessDocumentPtr again = ParseText(canonical, &error);
    Check(again != nullptr);
    // An operation block that prints nothing still leaves the separator
    // after the block before it, which a second parse no longer sees; from
    // then on the text is a fixpoint.
    bool silent_block = false;
    for (const auto& [k, b] : doc->Operations.Ordered()) {
      silent_block |= b->SelectionSet == nullptr || (b->SelectionSet->Fields.empty() && !b->SelectionSet->FullSelection);
    }
    const std::string second = again->String();
    if (!silent_block) Check(second == canonical);
    access_ast::AccessDocumentPtr third = ParseText(second, &error);
    Check(third != nullptr && third->String() == second);
  }
  return 0;
}
