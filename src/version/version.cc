/*
 * Wraps link-time name, commit and date constants in one shared settings object, and formats
 * settings as a text line or a JSON object.
 */
#include "version/version.h"

namespace quorb::version {
namespace build {
extern const char kName[];
extern const char kCommit[];
extern const char kDate[];
}  // namespace build

const Settings& Build() {
  // Built once, on the first call, so the returned reference stays valid until program exit.
  static const Settings settings{build::kName, build::kCommit, build::kDate};
  return settings;
}

std::string String(std::string_view prefix, const Settings& settings) {
  std::string out;
  if (!prefix.empty()) {
    out.append(prefix).append(" : ");
  }
  out.append(settings.name).append(" : ").append(settings.date).append(" : ");
  // A commit of 0123456789 is cut to 0123456; one shorter than seven characters is kept whole.
  out.append(settings.commit.substr(0, 7));
  return out;
}

std::string Document(const Settings& settings) {
  std::string out = "{ \"name\": \"";
  out.append(settings.name).append("\", \"commit\": \"");
  out.append(settings.commit).append("\", \"date\": \"");
  out.append(settings.date).append("\" }");
  return out;
}

}  // namespace quorb::version
