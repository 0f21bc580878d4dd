// The library's JSON writer.
//
// Output follows one form everywhere: no white space, strings escaped by
// `AppendJsonString` ("<", ">", "&" as \u003c \u003e \u0026), numbers in
// their shortest form (`AppendJsonFloat`), object members of maps in
// sorted key order. Records whose member order is fixed by the code write
// their members in that order through `JsonWriter`; maps use
// `JsonWriter::SortedMembers` or a `JsonValue` (whose objects are sorted).
//
// Everything here is stateless or owned by its caller; a `JsonWriter`
// belongs to one thread.
#ifndef QUORB_LIBS_BASE_JSON_WRITER_H_
#define QUORB_LIBS_BASE_JSON_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/json_text.h"
#include "libs/base/json_value.h"
#include "libs/pkgerrors/error.h"

namespace quorb::libs::base {

// Streams one JSON text into a std::string that the caller owns. Commas
// and colons are placed by the writer; the caller opens and closes
// containers and gives each object member's key before its value.
//
// Failures (a NaN or infinite number, a raw value that is not valid JSON)
// do not stop the calls: the first one is kept and returned by `Err()`,
// and the output is then not to be used.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already encoded JSON value. It is validated and written compact,
  // its strings re-escaped in the writer's form. Empty text writes null.
  JsonWriter& Raw(std::string_view json);
  JsonWriter& Value(const JsonValue& v);

  // Writes an object from a map-like container (`first` a text key,
  // `second` the value), members sorted by key whatever the container's
  // order; `write_value(JsonWriter&, const V&)` writes each value.
  template <class Map, class WriteValue>
  JsonWriter& SortedMembers(const Map& map, WriteValue&& write_value) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    BeginObject();
    for (const auto* e : entries) {
      Key(e->first);
      write_value(*this, e->second);
    }
    return EndObject();
  }

  // The first failure, or no error.
  const Error& Err() const { return err_; }

 private:
  // Writes the comma that separates this value from the previous one.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (need_comma_) {
      out_ += ',';
    }
  }
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  Error err_;
};

// The compact JSON text of a value, object keys sorted. Fails only on a
// NaN or infinite number.
Expected<std::string> MarshalJson(const JsonValue& v);

// Re-writes a JSON text with one member or element per line, each level
// indented by `indent` more, a blank after each colon; empty objects and
// arrays stay "{}" and "[]". Fails with the reader's message when the text
// is not valid JSON.
Expected<std::string> IndentJson(std::string_view json, std::string_view indent);

// Raised by `PrefixPrettyWriter`; callers turn it into their fault
// handling.
class PrettyWriteFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes, as one write, `prefix` followed by ": " (nothing when the prefix
// is empty), the JSON text pretty-printed with two blanks of indent, and a
// line break. Invalid JSON or a failed write raises PrettyWriteFault.
// The sink returns false when it could not write.
void PrefixPrettyWriter(const std::function<bool(std::string_view)>& sink, std::string_view prefix,
                        std::string_view json);
void PrefixPrettyWriter(std::FILE* out, std::string_view prefix, std::string_view json);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_JSON_WRITER_H_
