// Event-driven reading of one JSON text, for decoders that fill their own
// records without building a generic value first.
//
// `ReadJsonEvents` checks and reads a text exactly as `ParseJson` does (the
// same accepted texts, the same string decoding, the same errors and the
// same nesting limit `kMaxJsonDepth`) and reports what it finds, in
// document order, to a handler. Keys given twice are reported twice. The
// reading keeps its open containers on the heap, never on the call stack.
//
// Events reach the handler only for a text that is complete and valid JSON,
// with one exception: text that the fast reader refuses (numbers beyond the
// 64-bit integer range, invalid UTF-8 inside strings) is read again by the
// exact scanner, which reports events as it goes and may then stop with a
// syntax error. A handler that keeps results must therefore let the error
// of `ReadJsonEvents` win over anything it concluded from the events.
//
// Thread safety: each thread reads with its own parser; a handler belongs
// to the thread that reads.
#ifndef QUORB_LIBS_BASE_JSON_EVENTS_H_
#define QUORB_LIBS_BASE_JSON_EVENTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::base {

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;

  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // An object member's key (unescaped); the view lives for the call only.
  virtual void Key(std::string_view key) = 0;
  // A string value (unescaped, invalid UTF-8 replaced by U+FFFD).
  virtual void String(std::string&& s) = 0;
  // A number: its 64-bit floating-point value and, for an integer literal
  // within the signed 64-bit range (no fraction, no exponent), that integer.
  virtual void Number(double value, std::optional<int64_t> exact) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
};

// Builds one generic value from events (as `ParseJson` does), keeping the
// open containers on its own stack. Feed it the events of one value, then
// `Take` the value; `Depth` tells how many containers are still open.
class JsonValueBuilder final : public JsonEvents {
 public:
  void BeginObject() override { open_.push_back(Place(JsonValue(JsonValue::Object{}))); }
  void BeginArray() override { open_.push_back(Place(JsonValue(JsonValue::Array{}))); }
  void EndObject() override { open_.pop_back(); }
  void EndArray() override { open_.pop_back(); }
  void Key(std::string_view key) override { key_.assign(key); }
  void Key(std::string&& key) { key_ = std::move(key); }
  void String(std::string&& s) override { Place(JsonValue(std::move(s))); }
  void Number(double value, std::optional<int64_t> exact) override { Place(JsonValue(JsonValue::Number{value, exact})); }
  void Number(std::string_view, double value, std::optional<int64_t> exact) { Number(value, exact); }
  void Bool(bool b) override { Place(JsonValue(b)); }
  void Null() override { Place(JsonValue()); }

  size_t Depth() const { return open_.size(); }
  JsonValue Take() { return std::move(root_); }

 private:
  // Stores `v` where the next value goes and returns its address. The
  // addresses of open containers stay valid: a container only grows while
  // it is the innermost open one.
  JsonValue* Place(JsonValue&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* top = open_.back();
    if (top->IsArray()) {
      auto& a = top->MutableArray();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto [it, inserted] = top->MutableObject().insert_or_assign(std::move(key_), std::move(v));
    return &it->second;
  }

  JsonValue root_;
  std::vector<JsonValue*> open_;
  std::string key_;
};

// Reads one JSON text (white space around it allowed, nothing else after
// it), reporting it to `handler`. Errors are those of `ParseJson`.
Error ReadJsonEvents(std::string_view text, JsonEvents& handler);

// As `JsonEvents`, with every string handed over as a view into the
// reader's own storage, valid for the call only: a handler that copies
// strings into storage it keeps allocates nothing per string. The reading
// itself allocates nothing for texts within the fast reader's limits and
// 16 levels of nesting.
class JsonViewEvents {
 public:
  virtual ~JsonViewEvents() = default;

  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view s) = 0;
  // A string the reader decoded into a text of its own (its escapes
  // undone), handed over instead of as a view: a handler that keeps the
  // string may take the text rather than copy it. By default, String.
  virtual void DecodedString(std::string&& s) { String(s); }
  virtual void Number(double value, std::optional<int64_t> exact) = 0;
  virtual void Bool(bool b) = 0;
  virtual void Null() = 0;
};

// As `ReadJsonEvents`, reporting to a view handler (the same texts, events,
// errors and caveat).
Error ReadJsonViews(std::string_view text, JsonViewEvents& handler);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_JSON_EVENTS_H_
