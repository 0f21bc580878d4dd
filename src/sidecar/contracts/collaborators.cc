#include "sidecar/contracts/collaborators.h"

#include <charconv>

#include "libs/base/json_text.h"
#include "libs/qov_time/duration.h"

namespace quorb::sidecar::contracts {

namespace {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace

void AppendJSON(std::string& out, const ExtensionInfo& info) {
  // Keys and punctuation are fixed; only the path and the duration texts
  // go through the string escaper.
  out += R"({"calls":)";
  if (info.Calls.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < info.Calls.size(); ++i) {
      const ExtensionCallInfo& c = info.Calls[i];
      out += i == 0 ? R"({"path":)" : R"(,{"path":)";
      libs::base::AppendJsonString(out, c.Path);
      out += R"(,"calls_left":)";
      AppendInt(out, c.CallsLeft);
      out += R"(,"resets":)";
      libs::base::AppendJsonString(out, libs::qov_time::FormatDuration(c.Resets));
      out += '}';
    }
    out += ']';
  }
  out += R"(,"credits":)";
  if (info.Credits.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < info.Credits.size(); ++i) {
      const ExtensionCreditInfo& c = info.Credits[i];
      out += i == 0 ? R"({"credits_left":)" : R"(,{"credits_left":)";
      AppendInt(out, c.CreditsLeft);
      out += R"(,"resets":)";
      libs::base::AppendJsonString(out, libs::qov_time::FormatDuration(c.Resets));
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

std::string MarshalJSON(const ExtensionInfo& info) {
  std::string out;
  AppendJSON(out, info);
  return out;
}

}  // namespace quorb::sidecar::contracts
