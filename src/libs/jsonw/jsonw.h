// The JSON byte toolkit: key-path lookup, editing, insertion and a
// structural walk over JSON texts, working on the bytes as they stand.
//
// Nothing here decodes a text into values: every operation is index
// arithmetic over the given bytes, and results that name a part of the text
// are views into it. The texts are normally the well-formed output of a
// GraphQL server or the library's own JSON; they are not validated, but no
// operation ever reads outside the text, none recurses on the input's
// nesting, and text that is cut short or malformed where an operation has to
// understand it gives one of the errors below.
//
// Key paths are lists of typed segments (`Segment`): a member name (raw
// bytes as written between the quotes, escapes not decoded, so a name may
// hold any byte, "." included), an array index, the wildcard that stands
// for an array itself, and the append position of `Set`. The insertion
// operations also take the dotted text form ("errors.[*]"), split at every
// ".", where "[n]" is an index and "[*]" the wildcard.
//
// All functions are pure functions of their arguments and may be called
// from any number of threads at once.
#ifndef QUORB_LIBS_JSONW_JSONW_H_
#define QUORB_LIBS_JSONW_JSONW_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::jsonw {

// The kind of a value, recognised at its first byte. The numbers are part
// of the toolkit's contract with its callers; do not change them.
enum class ValueType : uint8_t {
  NotExist = 0,
  String = 1,   // '"'; ends after the first '"' not preceded by an odd number of '\'
  Number = 2,   // '-' or a digit
  Object = 3,   // '{'; ends after the matching '}'
  Array = 4,    // '['; ends after the matching ']'
  Boolean = 5,  // exactly "true" or "false"
  Null = 6,     // exactly "null"
  Unknown = 7,  // anything else
};

// Fixed error values; compare with `Error::Is`.
extern const Error& ErrKeyPathNotFound;  // "key path not found"
extern const Error& ErrPathNotFound;     // "PathNotFound" (insertion: the path must be made)
extern const Error& ErrMalformedJson;    // "malformed JSON error"
extern const Error& ErrMalformedString;  // "value is string, but can't find closing '\"' symbol"
extern const Error& ErrMalformedArray;   // "value is array, but can't find closing ']' symbol"
extern const Error& ErrMalformedObject;  // "value looks like object, but can't find closing '}' symbol"
extern const Error& ErrUnknownValueType;  // "unknown value type"
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrMalformedValue;    // defined for completeness; never returned
extern const Error& ErrArrayWildcardPath;  // defined for completeness; never returned
// The value at an insertion or edit path cannot take what is asked of it:
// bytes to go into an object or array at a path whose value is a scalar or
// the other kind of container, or a member to set inside an array.
extern const Error& ErrNotContainer;  // "value at key path is not a container of the needed kind"
// An edit asked for an array index past the end of the array.
extern const Error& ErrIndexOutOfRange;  // "array index out of range"

// One key of a path.
struct Segment {
  enum class Kind : uint8_t { kName, kIndex, kWildcard, kAppend };
  Kind kind = Kind::kName;
  std::string_view name;  // kName: the member name's raw bytes
  int64_t index = 0;      // kIndex: the element number, from 0

  static Segment Name(std::string_view n) { return {Kind::kName, n, 0}; }
  static Segment Index(int64_t i) { return {Kind::kIndex, {}, i}; }
  // The array itself; in insertion paths, "append to this array".
  static Segment Wildcard() { return {Kind::kWildcard, {}, 0}; }
  // `Set` only: a new last element of the array.
  static Segment Append() { return {Kind::kAppend, {}, 0}; }

  friend bool operator==(const Segment&, const Segment&) = default;
};

using Path = std::vector<Segment>;

// The segment of one key text: "[*]" is the wildcard, "[n]" with n a
// decimal number an index, anything else (a malformed "[x]" included) a
// member name. The segment views `key`.
Segment ParseKey(std::string_view key);

// The segments of a dotted key path, split at every "."; views `dotted`.
Path ParseDottedPath(std::string_view dotted);

// A value found in a text.
struct Found {
  std::string_view value;  // its bytes; a string without its quotes
  ValueType type = ValueType::NotExist;
  int64_t start = 0;  // offset of its first byte (for a string, of its opening quote)
  int64_t end = 0;    // offset just after its last byte
};

// The value at `path`; with an empty path, the first value of the text.
// A number, boolean, null or unknown token ends at the first blank, tab,
// carriage return, line feed, ",", "]" or "}" (or the end of the text).
// A wildcard segment stands for the array at its place (what follows it is
// not searched). Errors: ErrKeyPathNotFound when the path is not there,
// ErrMalformedJson (only white space where the value must be),
// ErrMalformedString, ErrMalformedArray, ErrMalformedObject (the value, or
// a container on the way to it, is cut short), ErrUnknownValueType.
Expected<Found> Get(std::string_view text, const Path& path);
// The same with key texts (see ParseKey).
Expected<Found> Get(std::string_view text, const std::vector<std::string_view>& keys);

// Calls `fn` for each member of the object that is `object_text` (white
// space around it allowed), in text order, with the member name's raw bytes
// and the member's value. `fn` returns false to stop. Fails with
// ErrNotContainer when the text is not an object and with the malformed
// errors when it is cut short or malformed.
using MemberFunc = std::function<bool(std::string_view name, const Found& value)>;

// A member callback viewed where it stands, for the duration of one call
// (a lambda, a MemberFunc): nothing is copied or allocated, and each
// member costs one indirect call.
class MemberRef {
 public:
  template <class Fn>
    requires(!std::is_same_v<std::remove_cvref_t<Fn>, MemberRef> &&
             std::is_invocable_r_v<bool, Fn&, std::string_view, const Found&>)
  MemberRef(Fn&& fn)  // NOLINT: implicit on purpose
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* target, std::string_view name, const Found& value) -> bool {
          return (*static_cast<std::remove_reference_t<Fn>*>(target))(name, value);
        }) {}
  bool operator()(std::string_view name, const Found& value) const { return call_(target_, name, value); }

 private:
  void* target_;
  bool (*call_)(void*, std::string_view, const Found&);
};

Error ObjectEach(std::string_view object_text, MemberRef fn);

// Calls `fn` for each element of the array that is `array_text`, in order,
// with its index. Errors as for ObjectEach.
using ElementFunc = std::function<bool(int64_t index, const Found& value)>;
Error ArrayEach(std::string_view array_text, const ElementFunc& fn);

// A new text with the value at `path` replaced by `raw` (bytes taken as
// they are), or the missing members created. Empty text, text of only white
// space and the text null count as an empty object. A missing member is
// added as the object's last member; missing levels below it become nested
// objects, or arrays for index segments (index 0 and Append only). An
// Append segment, or an index equal to the array's length, adds an element;
// a larger index fails with ErrIndexOutOfRange. A name where the text holds
// a non-object (an array, say) or an index where it holds a non-array fails
// with ErrNotContainer. A wildcard segment is refused with ErrNotContainer.
// Member names are written between quotes as given (raw bytes).
// An empty path replaces the whole text. The other errors are those of Get.
Expected<std::string> Set(std::string_view text, const Path& path, std::string_view raw);

// A new text without the member or element at `path`; the text unchanged
// when the path is not there. An empty path gives the empty text; a
// wildcard segment is refused with ErrNotContainer.
Expected<std::string> Delete(std::string_view text, const Path& path);

}  // namespace quorb::libs::jsonw

#endif  // QUORB_LIBS_JSONW_JSONW_H_
