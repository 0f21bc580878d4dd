#include "sidecar/contracts/collaborators.h"

#include "libs/base/json_writer.h"
#include "libs/qov_time/duration.h"

namespace quorb::sidecar::contracts {

std::string MarshalJSON(const ExtensionInfo& info) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginObject().Key("calls");
  if (info.Calls.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ExtensionCallInfo& c : info.Calls) {
      w.BeginObject()
          .Key("path")
          .String(c.Path)
          .Key("calls_left")
          .Int(c.CallsLeft)
          .Key("resets")
          .String(libs::qov_time::FormatDuration(c.Resets))
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("credits");
  if (info.Credits.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ExtensionCreditInfo& c : info.Credits) {
      w.BeginObject()
          .Key("credits_left")
          .Int(c.CreditsLeft)
          .Key("resets")
          .String(libs::qov_time::FormatDuration(c.Resets))
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace quorb::sidecar::contracts
