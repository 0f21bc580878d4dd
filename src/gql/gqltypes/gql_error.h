// GraphQL errors: the error value, its two text forms, and its lists.
//
// An `Error` has a multi-line text form for logs and messages (`Text`) and
// a JSON form for response bodies (`Serialize`) that holds only "message"
// and, when there is one, "path": locations, extensions (and with them the
// reason) and the private code never reach a response.
//
// Errors are held by reference: `ErrorRef` while one is being built, and
// `ConstErrorRef` (a pointer to const) once it is recorded. A request's
// error list holds ConstErrorRef, so the fixed errors of the engine's
// catalogue, built once and shared by every request, can be recorded but
// never changed. An error being built belongs to one thread.
//
// An `Error` is also an error value of the library (it derives from
// `ErrorImpl`), and so is `GqlErrors`, a list of them.
#ifndef QUORB_GQL_GQLTYPES_ERROR_H_
#define QUORB_GQL_GQLTYPES_ERROR_H_

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/gqltypes/path.h"
#include "libs/base/json_value.h"
#include "libs/base/small_vector.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::gqltypes {

// A position in a query or schema text.
struct Location {
  int64_t Line = 0;
  int64_t Column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

class Error final : public libs::pkgerrors::ErrorImpl {
 public:
  using Object = libs::base::JsonValue::Object;

  Error() = default;
  explicit Error(std::string message, gqltypes::Path path = {}, std::string code = {})
      : Message(std::move(message)), Path(std::move(path)), code_(std::move(code)) {}

  std::string Message;                  // "message"
  gqltypes::Path Path;                  // "path"
  std::vector<Location> Locations;      // "locations"
  std::optional<Object> Extensions;     // "extensions"; absent until first set

  // The multi-line text form:
  //   the message and a line feed;
  //   "\tsubgraph:  <subgraph>\n" when the "subgraph" extension is a non-empty text;
  //   "\tlocation:  <file>:<line>:<column>\n" for the first location, when
  //     there is one; <file> is the "file" extension when it is a text
  //     ("input" when empty) and nothing when it is absent or not a text;
  //   "\tattribute: <attribute>\n" when "attribute" is a non-empty text;
  //   the path's String() and one blank, when the path is not empty.
  std::string Text() const override;

  // {"message":...} with ,"path":[...] when the path is not empty: names as
  // JSON strings, indexes as bare numbers. Strings escape the double quote,
  // the backslash and control characters; all other bytes stay as they are.
  std::string Serialize() const;
  // The same bytes appended to `out`.
  void SerializeTo(std::string& out) const;
  // The same bytes; written wherever the library writes an error as JSON.
  std::string MarshalJSON() const { return Serialize(); }

  // Sets the "reason" extension (creating the extensions).
  void SetReason(std::string_view reason);
  // The "reason" extension when it is a text, else "". Logs "no reasons
  // provided" (extensions without "reason") or "reasons is not a string
  // type" at error level; logs nothing when there are no extensions.
  std::string GetReason() const;
  // The same reason (and the same log lines) without a copy: valid while
  // the error is and its extensions are not changed.
  std::string_view ReasonView() const;
  // The private code ("invalid access" for the engine's access errors).
  const std::string& GetCode() const { return code_; }

 private:
  std::string code_;
};

using ErrorRef = std::shared_ptr<Error>;
using ConstErrorRef = std::shared_ptr<const Error>;

// A shared new error.
inline ErrorRef NewError(std::string message, Path path = {}, std::string code = {}) {
  return std::make_shared<Error>(std::move(message), std::move(path), std::move(code));
}

// The text form of a possibly absent error ("" for none).
inline std::string ErrorText(const ConstErrorRef& e) { return e ? e->Text() : std::string(); }

// A GraphQL error as an error value of the library.
inline quorb::Error AsError(ConstErrorRef e) { return quorb::Error(std::move(e)); }

// A request's error list: {"errors":[...]}. The list holds its first four
// errors inline: a request answered with errors usually has one to three
// (the fields its access rules deny, then why it is answered), and
// recording them then allocates nothing.
struct Errors {
  using List = libs::base::SmallVector<ConstErrorRef, 4>;
  List errors;  // "errors"

  // The JSON objects of all errors joined by ","; no brackets; "" when empty.
  std::string Serialize() const;
  // The same bytes appended to `out`.
  void SerializeTo(std::string& out) const;

  // Writes {"errors":[...]} to `out`, after logging the list at trace level
  // ("MarshalGQL", field "GQLMetric").
  void MarshalGQL(std::string& out) const;

  // Appends the errors of a decoded {"errors":[...]} value: each object's
  // "message" (a text), "path" (a list of texts and numbers; optional) and
  // "extensions" (an object; optional). "locations" is not read. An absent
  // or null "errors" adds nothing. Any other shape is refused.
  quorb::Error UnmarshalGQL(const libs::base::JsonValue& value);
};

// A list of GraphQL errors that is one error value: its text is the texts
// of its errors joined by single line feeds.
class GqlErrors final : public libs::pkgerrors::ErrorImpl {
 public:
  GqlErrors() = default;
  explicit GqlErrors(std::vector<ConstErrorRef> errors) : errors_(std::move(errors)) {}
  explicit GqlErrors(const std::vector<ErrorRef>& errors) : errors_(errors.begin(), errors.end()) {}
  explicit GqlErrors(std::span<const ConstErrorRef> errors) : errors_(errors.begin(), errors.end()) {}
  std::string Text() const override;
  const std::vector<ConstErrorRef>& List() const { return errors_; }

 private:
  std::vector<ConstErrorRef> errors_;
};

// The list as an error value (empty list: still an error value).
inline quorb::Error AsError(GqlErrors list) { return quorb::Error(std::make_shared<GqlErrors>(std::move(list))); }

// An error from an external error of an operation report: `Path` is
// MakePath of `dotted_path` (so list indexes become texts), `Locations`
// copies `locations` (Line, Column) in order, `Extensions` holds only
// "reason". Callers pass the report path's dot-delimited text.
template <class Locations>
ErrorRef FromExternalError(std::string_view reason, std::string message, std::string_view dotted_path,
                           const Locations& locations) {
  auto e = NewError(std::move(message), MakePath(dotted_path));
  for (const auto& l : locations) {
    e->Locations.push_back(Location{static_cast<int64_t>(l.Line), static_cast<int64_t>(l.Column)});
  }
  e->SetReason(reason);
  return e;
}

namespace internal {
// Fills a printf-style format: %s, %d and %v take the next argument's text,
// %% is a percent sign; a verb without an argument writes "%!v(MISSING)".
std::string Sprintf(std::string_view format, const std::vector<std::string>& args);
template <class T>
std::string ArgText(const T& v) {
  return fmt::format("{}", v);
}
}  // namespace internal

// A positioned error for schema and source texts: the message is `format`
// (printf-style: %s, %d, %v) filled with `args`; one location; extensions
// "subgraph", "file" and "attribute", always all three.
template <class... Args>
ErrorRef ErrorLocf(int64_t line, int64_t column, std::string_view file, std::string_view service,
                   std::string_view attribute, std::string_view format, const Args&... args) {
  auto e = NewError(internal::Sprintf(format, {internal::ArgText(args)...}));
  e->Locations.push_back(Location{line, column});
  Error::Object ext;
  ext.emplace("subgraph", libs::base::JsonValue(service));
  ext.emplace("file", libs::base::JsonValue(file));
  ext.emplace("attribute", libs::base::JsonValue(attribute));
  e->Extensions = std::move(ext);
  return e;
}

}  // namespace quorb::gql::gqltypes

#endif  // QUORB_GQL_GQLTYPES_ERROR_H_
