#include "sidecar/contracts/collaborators.h"

#include "libs/base/json_text.h"
#include "libs/qov_time/duration.h"

namespace quorb::sidecar::contracts {

void AppendJSON(std::string& out, const ExtensionInfo& info) {
  // Keys and punctuation are fixed: the text is written in place, only the
  // path going through the string escaper when it needs to.
  constexpr size_t kEntryBytes = 96;  // an entry without its path
  size_t estimate = 32;
  for (const ExtensionCallInfo& c : info.Calls) estimate += kEntryBytes + c.Path.size();
  estimate += kEntryBytes * info.Credits.size();
  libs::base::InPlaceJsonWriter w(out, estimate);
  w.Raw(R"({"calls":)");
  if (info.Calls.empty()) {
    w.Raw("null");
  } else {
    w.Raw('[');
    for (size_t i = 0; i < info.Calls.size(); ++i) {
      const ExtensionCallInfo& c = info.Calls[i];
      w.Raw(i == 0 ? R"({"path":)" : R"(,{"path":)");
      w.String(c.Path);
      w.Raw(R"(,"calls_left":)");
      w.Int(c.CallsLeft);
      w.Raw(R"(,"resets":)");
      w.String(libs::qov_time::FormatDuration(c.Resets));
      w.Raw('}');
    }
    w.Raw(']');
  }
  w.Raw(R"(,"credits":)");
  if (info.Credits.empty()) {
    w.Raw("null");
  } else {
    w.Raw('[');
    for (size_t i = 0; i < info.Credits.size(); ++i) {
      const ExtensionCreditInfo& c = info.Credits[i];
      w.Raw(i == 0 ? R"({"credits_left":)" : R"(,{"credits_left":)");
      w.Int(c.CreditsLeft);
      w.Raw(R"(,"resets":)");
      w.String(libs::qov_time::FormatDuration(c.Resets));
      w.Raw('}');
    }
    w.Raw(']');
  }
  w.Raw('}');
}

std::string MarshalJSON(const ExtensionInfo& info) {
  std::string out;
  AppendJSON(out, info);
  return out;
}

}  // namespace quorb::sidecar::contracts
