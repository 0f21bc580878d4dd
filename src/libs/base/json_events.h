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

// Reads one JSON text (white space around it allowed, nothing else after
// it), reporting it to `handler`. Errors are those of `ParseJson`.
Error ReadJsonEvents(std::string_view text, JsonEvents& handler);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_JSON_EVENTS_H_
