// The GraphQL request body as the engine decodes and re-encodes it.
//
// A request body is a JSON object with the members "operationName",
// "variables" and "query"; other members are ignored. A `Request` is a
// plain value: copies are independent, and one value is not synchronised.
#ifndef QUORB_GQL_GQLTYPES_REQUEST_H_
#define QUORB_GQL_GQLTYPES_REQUEST_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::gql::gqltypes {

// The query text of a request: a text of its own, or a view of text that
// whoever set the view keeps alive and unchanged for as long as the view
// is read (the engine reads a body's query in place, for the call that
// decoded it). A copy or a move always holds a text of its own, so a view
// never leaves the value that took it. Setting a text (or clearing it)
// ends the view; the own text's storage is kept for the next one.
//
// A shared text is a view whose bytes the value holds itself, with others
// that read the same bytes (a document parsed from them): the text is
// never written, and lasts until the last of them lets go of it.
class QueryText {
 public:
  QueryText() = default;
  QueryText(const char* text) : own_(text) {}              // NOLINT(google-explicit-constructor)
  QueryText(std::string_view text) : own_(text) {}         // NOLINT(google-explicit-constructor)
  QueryText(std::string&& text) : own_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  QueryText(const std::string& text) : own_(text) {}        // NOLINT(google-explicit-constructor)
  QueryText(const QueryText& other) : own_(other.view()) {}
  QueryText(QueryText&& other) noexcept : own_(std::move(other.own_)) {
    if (other.viewing_) own_.assign(other.view_);
    other.Clear();
  }
  QueryText& operator=(const QueryText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  QueryText& operator=(QueryText&& other) noexcept {
    if (this == &other) return *this;
    if (other.viewing_) {
      assign(other.view_);
    } else {
      *this = std::move(other.own_);
    }
    other.Clear();
    return *this;
  }
  QueryText& operator=(std::string&& text) {
    own_ = std::move(text);
    viewing_ = false;
    view_ = {};
    shared_.reset();
    return *this;
  }
  QueryText& operator=(const std::string& text) { return assign(text); }
  QueryText& operator=(std::string_view text) { return assign(text); }
  QueryText& operator=(const char* text) { return assign(text); }
  ~QueryText() = default;

  // Copies `text` into the own storage (which may hold the viewed text's
  // bytes: a view of the own text is no use, so `text` never is one).
  QueryText& assign(std::string_view text) {
    own_.assign(text);
    viewing_ = false;
    view_ = {};
    shared_.reset();
    return *this;
  }
  // Views `text`, which the caller keeps alive and unchanged while this
  // value (not a copy of it) is read or until the next text is set.
  void View(std::string_view text) {
    shared_.reset();
    view_ = text;
    viewing_ = true;
  }
  // Views `text` and holds it (see the class comment); null sets an empty
  // view.
  void Share(std::shared_ptr<const std::string> text) {
    view_ = text ? std::string_view(*text) : std::string_view();
    shared_ = std::move(text);
    viewing_ = true;
  }
  // Whether the text is a view (see View and Share).
  bool Viewing() const { return viewing_; }
  // The held text of a shared view; null for any other text.
  const std::shared_ptr<const std::string>& Shared() const { return shared_; }
  void clear() { Clear(); }
  // Frees the own storage too.
  void Release() {
    std::string().swap(own_);
    Clear();
  }

  std::string_view view() const { return viewing_ ? view_ : std::string_view(own_); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  // The room of the own storage.
  size_t capacity() const { return own_.capacity(); }

  friend bool operator==(const QueryText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const QueryText& q);

 private:
  void Clear() {
    own_.clear();
    view_ = {};
    viewing_ = false;
    shared_.reset();
  }

  std::string own_;
  std::string_view view_;
  bool viewing_ = false;
  std::shared_ptr<const std::string> shared_;
};

struct Request {
  // "operationName"; empty when the body has none.
  std::string OperationName;
  // "variables": an object, or none when the body has none or null.
  std::optional<libs::base::JsonValue> Variables;
  // "query"; empty when the body has none.
  QueryText Query;

  // The JSON body: "operationName" (always, "" when empty), "variables"
  // (the object with its keys sorted, or null) and "query" (left out when
  // empty), in that order, compact, without a final line feed. Fails only
  // when the variables hold a number that JSON cannot write (NaN,
  // infinities).
  Expected<std::string> MarshalJSON() const;
  // The same bytes appended to `out`; on failure `out` holds part of them.
  quorb::Error MarshalJSONTo(std::string& out) const;

  friend bool operator==(const Request&, const Request&) = default;
};

// Decodes a JSON request body. Member names match exactly or, failing
// that, without regard to ASCII letter case. A null member leaves its
// field empty. Numbers inside "variables" are 64-bit floating point (a
// name repeated inside them keeps its last value). Fails with the reader's
// message on text that is not one JSON value; when the body is not an
// object; when one of the members "operationName", "variables", "query"
// and "extensions" is given more than once, under names that match it
// either way ("request body repeats member \"query\"", the first repeat
// in document order: a server that reads the other one would run what was
// never judged); and when a member has the wrong kind ("operationName" and
// "query" must be strings, "variables" an object), e.g. "json: cannot
// unmarshal array into request member \"variables\" of type object".
Expected<Request> UnmarshalRequest(std::string_view json);

}  // namespace quorb::gql::gqltypes

#endif  // QUORB_GQL_GQLTYPES_REQUEST_H_
