// The introspection converter: introspection data back to a schema document.
//
// The document receives one schema definition (root operation types for the
// roots the data names), one definition per convertible type and one
// directive definition per directive, with fields, arguments, input fields,
// enum values, default values and deprecation directives, in the order of
// the data's lists. Everything else is dropped: LIST and NON_NULL entries of
// "types", the "interfaces" of interface types, "isRepeatable" (no
// definition is repeatable), unknown location texts. No built-in scalar or
// directive is added.
//
// Descriptions and deprecation reasons become GraphQL string content that
// reads back as the same text (quotes, backslashes and line breaks escaped
// as the string form needs), so printing the document gives valid schema
// text.
//
// Failures: a default value text that is not a GraphQL value, a named type
// reference without "name", a LIST or NON_NULL reference without "ofType",
// and a reference chain longer than kMaxTypeRefDepth. Each gives the error
// "failed to convert graphql schema: <cause>", which wraps the cause (the
// value parser's operation report for a default value).
//
// A converter serves one call at a time and may be reused; each call starts
// a new document, which belongs to the caller.
#ifndef QUORB_PKG_INTROSPECTION_CONVERTER_H_
#define QUORB_PKG_INTROSPECTION_CONVERTER_H_

#include <memory>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/document.h"
#include "pkg/introspection/data.h"

namespace quorb::pkg::astparser {
class Parser;
}

namespace quorb::pkg::introspection {

class JsonConverter {
 public:
  JsonConverter();
  ~JsonConverter();
  JsonConverter(const JsonConverter&) = delete;
  JsonConverter& operator=(const JsonConverter&) = delete;

  Expected<ast::Document> ParseSchema(const Data& data);

 private:
  class Run;
  // The value parser for default values and its scratch document, made on
  // first use and kept for later calls.
  std::unique_ptr<astparser::Parser> parser_;
  std::unique_ptr<ast::Document> scratch_;
};

}  // namespace quorb::pkg::introspection

#endif  // QUORB_PKG_INTROSPECTION_CONVERTER_H_
