// libFuzzer target for the introspection JSON reader and converter. Besides
// memory errors and undefined behaviour it checks that data read from the
// input writes back to JSON that reads to the same data, and that a
// conversion that succeeds gives a document whose printed schema text
// parses again when every name in the data is a GraphQL name and every
// directive has a known location (names are copied unchecked and unknown
// locations dropped, so other data may well give text that does not parse). Seeds: fuzz/corpus/introspection (deep reference chains,
// odd texts); they replay as a CTest test in test builds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "pkg/ast/document.h"
#include "pkg/astparser/parser.h"
#include "pkg/astprinter/printer.h"
#include "pkg/introspection/converter.h"
#include "pkg/introspection/data.h"

namespace {

using quorb::fuzz::Check;

using namespace quorb::pkg::introspection;  // NOLINT

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool RefNames(const TypeRef& ref) {
  for (const TypeRef* r = &ref; r != nullptr; r = r->OfType.get()) {
    if (r->Name && !IsName(*r->Name)) return false;
  }
  return true;
}

bool InputNames(const std::optional<std::vector<InputValue>>& list) {
  if (!list) return true;
  for (const InputValue& v : *list) {
    if (!IsName(v.Name) || !RefNames(v.Type)) return false;
  }
  return true;
}

bool AllNames(const Data& d) {
  const Schema& s = d.Schema;
  for (const auto* root : {&s.QueryType, &s.MutationType, &s.SubscriptionType}) {
    if (*root && !(*root)->Name.empty() && !IsName((*root)->Name)) return false;
  }
  if (s.Types) {
    for (const FullType& t : *s.Types) {
      if (!IsName(t.Name) || !InputNames(t.InputFields)) return false;
      if (t.Fields) {
        for (const Field& f : *t.Fields) {
          if (!IsName(f.Name) || !RefNames(f.Type) || !InputNames(f.Args)) return false;
        }
      }
      if (t.EnumValues) {
        for (const EnumValue& v : *t.EnumValues) {
          if (!IsName(v.Name)) return false;
        }
      }
      for (const auto* refs : {&t.Interfaces, &t.PossibleTypes}) {
        if (!*refs) continue;
        for (const TypeRef& r : **refs) {
          if (!RefNames(r)) return false;
        }
      }
    }
  }
  if (s.Directives) {
    for (const Directive& dir : *s.Directives) {
      if (!IsName(dir.Name) || !InputNames(dir.Args)) return false;
      // A definition needs a location; unknown location texts are dropped.
      bool located = false;
      if (dir.Locations) {
        for (const std::string& l : *dir.Locations) {
          located = located || !quorb::pkg::ast::DirectiveLocations().SetFromRaw(l);
        }
      }
      if (!located) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorb::pkg;  // NOLINT
  namespace introspection = quorb::pkg::introspection;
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
  Check(!report.HasErrors() || !AllNames(*read));
  return 0;
}
