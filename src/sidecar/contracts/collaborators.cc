#include "sidecar/contracts/collaborators.h"

#include <cstdint>
#include <cstring>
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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// A decimal integer, written from its end two digits at a time (no pass to
// count the digits first): the counts left are large numbers.
void WriteInt(libs::base::InPlaceJsonWriter& w, int64_t v) {
  char buf[20];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (u >= 100) {
    const size_t pair = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + pair, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + u * 2, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  if (v < 0) *--p = '-';
  w.Raw(std::string_view(p, static_cast<size_t>(end - p)));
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
    WriteInt(w, c.CallsLeft);
    w.Raw(R"(,"resets":)");
    WriteDuration(w, c.Resets, room);
  });
  w.Raw(R"(,"credits":)");
  list(info.Credits, [&w, &room](const ExtensionCreditInfo& c) {
    w.Raw(R"("credits_left":)");
    WriteInt(w, c.CreditsLeft);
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
