// Reading the members of a plainly formed object in one pass, with the
// guarantee that the structural walk reads its top level the same way.
//
// ObjectEach reads an object member by member and skips each value by
// counting the brackets of its own kind; the walk (walk.h) follows every
// byte with its own state machine. On well-formed text they agree; on some
// malformed text they do not, so a caller that must answer as the walk
// would has to ask the walk as well (HasTopLevelMember), which reads the
// text a second time, byte by byte. PlainObjectEach reads the text once
// and says whether it is formed plainly enough for the two to agree.
#ifndef QUORB_LIBS_JSONW_PLAIN_H_
#define QUORB_LIBS_JSONW_PLAIN_H_

#include <string_view>

#include "libs/jsonw/jsonw.h"

namespace quorb::libs::jsonw {

// Calls `fn` for each member of the object that is `text`, as ObjectEach
// does (same names, same values, in text order), and returns true, when
// the text is plainly formed:
// - white space, one object, white space, nothing else;
// - the object's members are read as ObjectEach reads them, a number
//   value is made of digits and "+-.eE" only, a boolean or null is exactly
//   its word;
// - inside object and array values: no backslash outside strings, brackets
//   of both kinds nest properly, the whole text nests less than
//   kMaxWalkDepth deep, and every string starts after "{", "[" or "," or
//   after a ":" that follows a string (white space allowed between).
// On such a text Walk reports a value whose key path is exactly one name
// for the members and for nothing else, so HasTopLevelMember(text, name)
// is true exactly when a member is named `name`.
//
// Returns false when the text is not plainly formed, when `fn` returns
// false (it stops the reading), or where the processor lacks the vector
// instructions the reading is written for. `fn` may have been called for
// some members before false is known: a caller discards what it gathered
// and reads the text the general way. Allocates nothing; safe on any
// number of threads.
bool PlainObjectEach(std::string_view text, MemberRef fn);

// Whether `text` holds `name` between two double quotes anywhere (raw
// bytes, inside or outside strings): the walk can find a member `name`
// only in a text that does. Where the processor has AVX2, 64 bytes are
// looked at a time, and only places with a quote and the name's second
// byte two bytes later are compared whole. Safe on any number of threads.
bool HoldsQuotedName(std::string_view text, std::string_view name);

}  // namespace quorb::libs::jsonw

#endif  // QUORB_LIBS_JSONW_PLAIN_H_
