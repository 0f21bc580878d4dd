// The operation report: what went wrong while a GraphQL document was parsed,
// walked, normalized, validated or turned into introspection data.
//
// Internal errors are faults of the processing itself; external errors are
// problems of the document that a client may be shown. A report belongs to
// one thread at a time.
#ifndef QUORB_PKG_OPERATIONREPORT_REPORT_H_
#define QUORB_PKG_OPERATIONREPORT_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/ast/path.h"

namespace quorb::pkg::operationreport {

// A position in GraphQL text, counting from 1.
struct Location {
  uint32_t Line = 0;
  uint32_t Column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

struct ExternalError {
  std::string Message;
  // Where in the operation the error arose; empty when it has no place. Its
  // field names view the document's input (see ast::PathItem).
  ast::Path Path;
  std::vector<Location> Locations;
};

class Report {
 public:
  std::vector<quorb::Error> InternalErrors;
  std::vector<ExternalError> ExternalErrors;

  void AddInternalError(quorb::Error err) { InternalErrors.push_back(std::move(err)); }
  void AddExternalError(ExternalError err) { ExternalErrors.push_back(std::move(err)); }
  bool HasErrors() const { return !InternalErrors.empty() || !ExternalErrors.empty(); }
  // Empties both lists, keeping their storage.
  void Reset() {
    InternalErrors.clear();
    ExternalErrors.clear();
  }

  // The report's text: a line "internal: <text>" per internal error, then a
  // line "external: <message>, locations: [{Line:1 Column:2}], path: [a,b]"
  // per external error, joined by line feeds; empty without errors.
  std::string Error() const;

  // The report as an error value whose text is Error(); an empty error when
  // the report holds none.
  quorb::Error AsError() const;
};

// External errors made the same way wherever they arise; no path, no
// locations (the reporter adds its path).
ExternalError ErrFieldUndefinedOnType(std::string_view field_name, std::string_view type_name);
ExternalError ErrTypeUndefined(std::string_view type_name);
ExternalError ErrFragmentUndefined(std::string_view fragment_name);

}  // namespace quorb::pkg::operationreport

#endif  // QUORB_PKG_OPERATIONREPORT_REPORT_H_
