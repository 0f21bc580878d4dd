// The structural walk: one pass over a JSON text that reports every value
// with its key path and byte positions.
//
// The response side uses it to find the "extensions" member, to cut
// extension members out, to find the paths where nulls go, and to count the
// values of a response. It does not validate: on text that is not
// well-formed it reports what it can match, and it never fails on input.
#ifndef QUORB_LIBS_JSONW_WALK_H_
#define QUORB_LIBS_JSONW_WALK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/jsonw/jsonw.h"

namespace quorb::libs::jsonw {

// The deepest nesting of objects and arrays that a walk follows. Deeper
// text ends the walk (see Walk). A walk costs time linear in the text at
// any depth: the key path and the innermost open array are kept as levels
// open and close, never rebuilt per value.
inline constexpr int kMaxWalkDepth = 1000;

// The walk went no further than kMaxWalkDepth levels.
extern const Error& ErrWalkTooDeep;  // "JSON nesting deeper than 1000 levels"

// What the walk reports for one value. Views into the text and `Keys` stay
// valid only during the call; copy what you keep.
struct WalkObject {
  // The value's bytes: a string's characters between its quotes (escapes
  // as written); a number, boolean or null from its first byte up to the
  // next ",", "]" or "}" (white space before that delimiter included); an
  // object or array with its brackets.
  std::string_view Val;
  // The key path from the outermost value, outermost first: a member as a
  // name segment (its raw bytes), an array element as an index segment
  // carrying the element's whole index. The walk keeps it level by level,
  // so a report costs the same at any depth; copy it to change it.
  const std::vector<Segment>& Keys;
  // A member: the range of its name without quotes. An element: the
  // position of the array's "[" and 0.
  int64_t KeyStart = 0;
  int64_t KeyEnd = 0;
  // The range of Val in the text.
  int64_t ValStart = 0;
  int64_t ValEnd = 0;
  // How many leading segments of Keys stand for the same members and
  // arrays as at the previous report of this walk (an array's index may
  // have moved on); 0 at the first report. A reader that derives text from
  // the key path redoes only the segments from here on.
  size_t KeysKept = 0;
};

namespace internal {
using WalkFn = void (*)(void* ctx, WalkObject& obj);
Error WalkImpl(std::string_view text, WalkFn fn, void* ctx);
// The same walk with every byte going through the state machine, none
// skipped: the reference that tests hold the walk to.
Error WalkEachByteImpl(std::string_view text, WalkFn fn, void* ctx);
}  // namespace internal

// Calls `action(WalkObject&)` once for every value of `text` except the
// outermost one, in the order in which the values end (members and elements
// before the container that holds them). A top-level string or literal
// gives no call. A double quote preceded by an odd number of backslashes
// does not end a string; brackets and commas inside strings are not
// structure. A literal still open at the end of the text gives no call.
//
// Returns no error, or ErrWalkTooDeep when the text nests deeper than
// kMaxWalkDepth: the walk then stops at the first byte that opens a level
// too many, having reported everything that ended before it.
//
// Walkers (the stack and key buffers) are reused per thread; walks may run
// on any number of threads at once, and `action` may itself walk.
template <class Action>
Error Walk(std::string_view text, Action&& action) {
  using A = std::remove_reference_t<Action>;
  return internal::WalkImpl(
      text, [](void* ctx, WalkObject& obj) { (*static_cast<A*>(ctx))(obj); },
      const_cast<void*>(static_cast<const void*>(&action)));
}

// Whether Walk(text, ...) would report a value whose key path is exactly
// one name segment equal to `name` (raw bytes, escapes as written): for a
// well-formed object, whether it has a member `name`. A strictly formed
// single object is read member by member, each value skipped without the
// walk's bookkeeping; any other text goes through the walk's own state
// machine without key path or callbacks, stopping at the first match. The
// answer agrees with Walk on every text, malformed and too deep ones
// included. Allocates nothing once the thread's walker has grown; safe on
// any number of threads.
bool HasTopLevelMember(std::string_view text, std::string_view name);

// The text of a walk key: a name as its bytes, an index in decimal.
std::string KeyText(const Segment& key);

}  // namespace quorb::libs::jsonw

#endif  // QUORB_LIBS_JSONW_WALK_H_
