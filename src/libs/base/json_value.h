// The generic decoded JSON value of the library, and its reader.
//
// `ParseJson` reads any JSON text the way the common standard decoder does
// into an interface value: numbers become 64-bit floating point (so the
// integer 2^53 + 1 reads as 2^53), objects become maps sorted by key (a
// key given twice keeps its last value), invalid UTF-8 inside strings
// becomes U+FFFD. Nesting is limited to `kMaxJsonDepth` arrays and objects;
// deeper input is an error, never a stack overflow: reading, copying,
// comparing, writing and destroying a value use no recursion on its depth.
// Reading takes time and memory (beyond what it builds) linear in the
// text: texts over 1 MiB go to a scanner that keeps only its open
// containers and stops at the first fault, so that a text refused at its
// first bytes costs only those bytes.
//
// A `JsonValue` is a plain value type: copies are deep and independent.
// Distinct values may be used from different threads; one value is not
// synchronised.
#ifndef QUORB_LIBS_BASE_JSON_VALUE_H_
#define QUORB_LIBS_BASE_JSON_VALUE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::base {

// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxJsonDepth = 1000;

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The kind as JSON error texts name it: "null", "bool", "number", "string",
// "array", "object".
std::string_view JsonKindName(JsonKind kind);

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  // A number: its 64-bit floating-point value and, when it was read from
  // an integer literal that fits (or made from such an integer), that
  // integer exactly.
  struct Number {
    double value = 0;
    std::optional<int64_t> exact;
    friend bool operator==(const Number& a, const Number& b) { return a.value == b.value; }
  };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(double d) : v_(Number{d, std::nullopt}) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit JsonValue(T i) : v_(MakeInteger(i)) {}
  explicit JsonValue(Number n) : v_(n) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(std::string_view s) : v_(std::string(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  explicit JsonValue(Array a) : v_(std::move(a)) {}
  explicit JsonValue(Object o) : v_(Members(std::move(o))) {}

  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  ~JsonValue();

  JsonKind Kind() const { return static_cast<JsonKind>(v_.index()); }
  bool IsNull() const { return Kind() == JsonKind::kNull; }
  bool IsBool() const { return Kind() == JsonKind::kBool; }
  bool IsNumber() const { return Kind() == JsonKind::kNumber; }
  bool IsString() const { return Kind() == JsonKind::kString; }
  bool IsArray() const { return Kind() == JsonKind::kArray; }
  bool IsObject() const { return Kind() == JsonKind::kObject; }

  // Accessors; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<Number>(v_).value; }
  // The exact integer of a number read from an integer literal within the
  // signed 64-bit range; none for other numbers ("1.0", "1e3", 2^63).
  std::optional<int64_t> AsInt64() const { return std::get<Number>(v_).exact; }
  const Number& AsNumberRecord() const { return std::get<Number>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Members>(v_).Get(); }
  std::string& MutableString() { return std::get<std::string>(v_); }
  Array& MutableArray() { return std::get<Array>(v_); }
  Object& MutableObject() { return std::get<Members>(v_).Mutable(); }

  // An object whose members go into `members` (a map kept empty for
  // reuse; none: no map until a member is added).
  explicit JsonValue(std::unique_ptr<Object> members) : v_(Members(std::move(members))) {}
  // The map of an object, none when it has never held a member; the value
  // is then null. Null for other kinds.
  std::unique_ptr<Object> TakeMembers() {
    std::unique_ptr<Object> members = IsObject() ? std::get<Members>(v_).Take() : nullptr;
    v_ = nullptr;
    return members;
  }

  // The member `key` of an object; null when this is not an object or has
  // no such member.
  const JsonValue* Find(std::string_view key) const;

  // The member that a record field named `key` is filled from: the member
  // of exactly that name, else one whose name equals `key` without regard
  // to ASCII letter case; null when this is not an object or none matches.
  const JsonValue* FindFold(std::string_view key) const;

  // Deep equality; numbers compare by value.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  template <class T>
  static Number MakeInteger(T i) {
    if constexpr (std::is_signed_v<T>) {
      return Number{static_cast<double>(i), static_cast<int64_t>(i)};
    } else {
      Number n{static_cast<double>(i), std::nullopt};
      if (static_cast<uint64_t>(i) <= static_cast<uint64_t>(INT64_MAX)) n.exact = static_cast<int64_t>(i);
      return n;
    }
  }

  // An object's members, held through a pointer: a map is 48 bytes, twice
  // a value's other kinds but text, and every member of an object holds a
  // value, so a value is 40 bytes rather than 56. An empty object holds
  // no map until a member is added. Copies are deep.
  class Members {
   public:
    Members() = default;
    explicit Members(Object o) {
      if (!o.empty()) map_ = std::make_unique<Object>(std::move(o));
    }
    explicit Members(std::unique_ptr<Object> map) : map_(std::move(map)) {}
    Members(const Members& other) : map_(other.map_ ? std::make_unique<Object>(*other.map_) : nullptr) {}
    Members& operator=(const Members& other) {
      if (this != &other) map_ = other.map_ ? std::make_unique<Object>(*other.map_) : nullptr;
      return *this;
    }
    Members(Members&&) noexcept = default;
    Members& operator=(Members&&) noexcept = default;

    const Object& Get() const { return map_ ? *map_ : Empty(); }
    Object& Mutable() {
      if (!map_) map_ = std::make_unique<Object>();
      return *map_;
    }
    // The map, none while the object has never held a member.
    Object* Held() { return map_.get(); }
    std::unique_ptr<Object> Take() { return std::move(map_); }
    friend bool operator==(const Members& a, const Members& b) { return a.Get() == b.Get(); }

   private:
    static const Object& Empty();
    std::unique_ptr<Object> map_;
  };

  // Moves the non-empty containers among this value's children into `out`
  // and leaves this value holding only scalar children.
  void DetachNested(std::vector<JsonValue>& out);

  std::variant<std::nullptr_t, bool, Number, std::string, Array, Members> v_;
};

// Whether two values are the same in every respect a reader of them can
// see: kinds, texts, members in order, items, and numbers by their bits and
// exact integers (1 and 1.0 differ); so values that are the same are also
// written as the same JSON text. No recursion on the values' depth; the
// pairs still to compare are kept per thread.
bool SameJson(const JsonValue& a, const JsonValue& b);
// The same for values that may be absent (absent only equals absent).
bool SameVariables(const std::optional<JsonValue>& a, const std::optional<JsonValue>& b);

// The heap bytes a value keeps, roughly: a fixed share per value and per
// member plus its texts, for weighing what a cache holds. No recursion on
// the value's depth.
size_t ApproxRetainedBytes(const JsonValue& value);

// True when `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True when `key` names the ASCII member name `name` under Unicode simple
// case folding, as decoders that match member names without regard to case
// read it: ASCII letters of either case, and the two other characters whose
// folding reaches an ASCII letter, U+017F (long s) for "s" and U+212A
// (Kelvin sign) for "k". A request body member a server reads as
// "variables" must be one this library reads as "variables" too.
bool EqualFoldMemberName(std::string_view key, std::string_view name);

// Reads one JSON text (white space around it allowed, nothing else after
// it). Errors name the fault and its byte offset, e.g.
// "json: invalid character '}' looking for beginning of value at offset 7".
Expected<JsonValue> ParseJson(std::string_view text);

// Whether a JSON number literal is too large for a double: ParseJson and
// the other readers refuse it ("number ... out of range"); one too small
// reads as zero.
bool JsonNumberPastDouble(std::string_view literal);

// The members of an object, in document order; a key given twice appears
// twice.
using JsonMembers = std::vector<std::pair<std::string, JsonValue>>;

// Reads one JSON text that must be an object, or the literal null (which
// gives no members), keeping its members in document order. Another kind of
// value is the error "json: cannot unmarshal <kind> into an object"; text
// that is not JSON gets the errors of `ParseJson`.
Expected<JsonMembers> ParseJsonObjectMembers(std::string_view text);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_JSON_VALUE_H_
