// The build's version texts: the name, source revision and date fixed when
// the library is built.
#ifndef QUORB_VERSION_VERSION_H_
#define QUORB_VERSION_VERSION_H_

#include <string>
#include <string_view>

namespace quorb::version {

struct Settings {
  std::string_view name;    // may be empty
  std::string_view commit;  // source revision
  std::string_view date;    // build date
};

// The settings of this build.
const Settings& Build();

// The client-version text sent to the control plane: `prefix` and " : "
// (nothing when `prefix` is empty), then name, " : ", date, " : " and the
// first seven characters of the commit.
std::string String(std::string_view prefix, const Settings& settings = Build());

// The version document of get_version:
// { "name": "...", "commit": "...", "date": "..." } with the values written
// between quotes as they are.
std::string Document(const Settings& settings = Build());

}  // namespace quorb::version

#endif  // QUORB_VERSION_VERSION_H_
