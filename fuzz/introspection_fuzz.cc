// libFuzzer target for the introspection JSON reader and converter. Besides
// memory errors and undefined behaviour it checks that data read from the
// input writes back to JSON that reads to the same data, and that a
// conversion that succeeds gives a document whose printed schema text
// parses again. Seeds: fuzz/corpus/introspection (deep reference chains,
// odd texts); they replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/converter.h"
#include "pkg/introspection/data.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorb::pkg;  // NOLINT
  if (size > 256 * 1024) return 0;
  auto read = introspection::UnmarshalData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = introspection::UnmarshalData(introspection::MarshalData(*read));
  Check(again.has_value());
  // Texts that are not valid UTF-8 are written with replacement characters,
  // so compare the second round only.
  Check(introspection::MarshalData(*again) == introspection::MarshalData(*read));
  introspection::JsonConverter converter;
  auto doc = converter.ParseSchema(*read);
  if (!doc) return 0;
  auto [text, err] = astprinter::PrintString(&*doc, nullptr);
  Check(!err);
  auto [reparsed, report] = astparser::ParseGraphqlDocumentString(text);
  Check(!report.HasErrors());
  return 0;
}
