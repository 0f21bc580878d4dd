/*
 * Flattens a report's two error lists into one text, internal errors first, and wraps that text as
 * an error value on request. The Err functions fill in a message and leave path and locations
 * empty.
 */
#include "pkg/operationreport/report.h"

#include <fmt/format.h>

namespace quorb::pkg::operationreport {
namespace {

std::string LocationsText(const std::vector<Location>& locations) {
  std::string out = "[";
  for (size_t i = 0; i < locations.size(); ++i) {
    if (i > 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{{Line:{} Column:{}}}", locations[i].Line, locations[i].Column);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string Report::Error() const {
  std::string out;
  for (size_t i = 0; i < InternalErrors.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append("internal: ");
    out.append(InternalErrors[i].Text());
  }
  // Each loop puts line feeds only between its own entries, so the one joining the two lists is
  // added here, and only when both hold something; otherwise the text would begin or end with a
  // stray line feed.
  if (!InternalErrors.empty() && !ExternalErrors.empty()) out.push_back('\n');
  for (size_t i = 0; i < ExternalErrors.size(); ++i) {
    if (i > 0) out.push_back('\n');
    const ExternalError& e = ExternalErrors[i];
    fmt::format_to(std::back_inserter(out), "external: {}, locations: {}, path: {}", e.Message,
                   LocationsText(e.Locations), e.Path.String());
  }
  return out;
}

quorb::Error Report::AsError() const {
  // Tested first so that an empty report gives an empty error, not one made from an empty text.
  if (!HasErrors()) return quorb::Error();
  return libs::pkgerrors::New(Error());
}

ExternalError ErrFieldUndefinedOnType(std::string_view field_name, std::string_view type_name) {
  return ExternalError{fmt::format("field: {} not defined on type: {}", field_name, type_name), {}, {}};
}

ExternalError ErrTypeUndefined(std::string_view type_name) {
  return ExternalError{fmt::format("Unknown type \"{}\".", type_name), {}, {}};
}

ExternalError ErrFragmentUndefined(std::string_view fragment_name) {
  return ExternalError{fmt::format("fragment: {} undefined", fragment_name), {}, {}};
}

}  // namespace quorb::pkg::operationreport
