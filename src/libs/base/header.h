// The HTTP header map of the library.
//
// Keys are held in MIME canonical form (see `CanonicalHeaderKey`); each key
// maps to its values in the order they were added. Lookups canonicalise
// the name they are given, so names match without regard to case.
#ifndef QUORB_LIBS_BASE_HEADER_H_
#define QUORB_LIBS_BASE_HEADER_H_

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::libs::base {

using Header = std::map<std::string, std::vector<std::string>, std::less<>>;

// The MIME canonical form of a header name: the first letter and every
// letter after a hyphen in upper case, every other letter in lower case
// ("content-type" gives "Content-Type"). A name holding a byte that is not
// allowed in a header name (anything but letters, digits and
// !#$%&'*+-.^_`|~) is returned unchanged, as is the empty name.
std::string CanonicalHeaderKey(std::string_view name);

// The same form, assigned to `out` (its storage is reused).
void CanonicalHeaderKeyTo(std::string& out, std::string_view name);

// The same form, written to `out`, which has room for name.size() bytes.
void CanonicalHeaderKeyInto(std::string_view name, char* out);

// The first value of the header `name`; empty when there is none.
std::string_view HeaderGet(const Header& h, std::string_view name);

// All values of the header `name`, in order; empty when there is none.
// The span refers into `h` and is valid while the header is not changed.
std::span<const std::string> HeaderValues(const Header& h, std::string_view name);

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_HEADER_H_
