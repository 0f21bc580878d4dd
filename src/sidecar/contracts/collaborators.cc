#include "sidecar/contracts/collaborators.h"

#include <span>

#include "libs/base/json_text.h"
#include "libs/qov_time/duration.h"

namespace quorb::sidecar::contracts {

namespace {

// A reset time as a quoted text. Duration texts hold digits, '.', '-' and
// unit letters ("µs" in UTF-8), none of which the string escaper changes:
// they go between quotes as they are.
void WriteDuration(libs::base::InPlaceJsonWriter& w, std::chrono::nanoseconds span,
                   std::span<char, libs::qov_time::kDurationTextRoom> room) {
  w.Raw('"');
  w.Raw(libs::qov_time::FormatDurationInto(span, room));
  w.Raw('"');
}

}  // namespace

void AppendJSON(std::string& out, const ExtensionInfo& info) {
  // Keys and punctuation are fixed: the text is written in place, only the
  // path going through the string escaper when it needs to.
  constexpr size_t kEntryBytes = 96;  // an entry without its path
  size_t estimate = 32;
  for (const ExtensionCallInfo& c : info.Calls) estimate += kEntryBytes + c.Path.size();
  estimate += kEntryBytes * info.Credits.size();
  libs::base::InPlaceJsonWriter w(out, estimate);
  char room[libs::qov_time::kDurationTextRoom];  // a reset time's text
  // A list of entries, null when empty; `entry` writes one entry's members
  // after its opening brace.
  auto list = [&w](const auto& items, auto entry) {
    if (items.empty()) {
      w.Raw("null");
      return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      w.Raw(i == 0 ? std::string_view("[{") : std::string_view(",{"));
      entry(items[i]);
      w.Raw('}');
    }
    w.Raw(']');
  };
  w.Raw(R"({"calls":)");
  list(info.Calls, [&w, &room](const ExtensionCallInfo& c) {
    w.Raw(R"("path":)");
    w.String(c.Path);
    w.Raw(R"(,"calls_left":)");
    w.Int(c.CallsLeft);
    w.Raw(R"(,"resets":)");
    WriteDuration(w, c.Resets, room);
  });
  w.Raw(R"(,"credits":)");
  list(info.Credits, [&w, &room](const ExtensionCreditInfo& c) {
    w.Raw(R"("credits_left":)");
    w.Int(c.CreditsLeft);
    w.Raw(R"(,"resets":)");
    WriteDuration(w, c.Resets, room);
  });
  w.Raw('}');
}

std::string MarshalJSON(const ExtensionInfo& info) {
  std::string out;
  AppendJSON(out, info);
  return out;
}

}  // namespace quorb::sidecar::contracts
