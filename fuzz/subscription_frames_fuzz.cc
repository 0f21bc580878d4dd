// libFuzzer target for the frames a subscription server sends: each input
// is a list of websocket messages separated by newlines, and each message
// goes the way the subscription client's reader takes it: the frame is
// decoded, a "data" or "error" frame's id is read as a UUID and its payload
// decoded into what a handler gets, failure texts are built. Besides memory
// errors it checks that a decoded frame written back decodes again to a
// stable frame, and that nothing decoded is more than three
// times the message it came from (no input makes the client hold much more
// than it read).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "gattrel/subscription/message.h"
#include "libs/uuid/uuid.h"

namespace {

namespace sub = quorb::gattrel::subscription;

using quorb::fuzz::Check;

void Frame(std::string_view text) {
  auto m = sub::DecodeMessage(text);
  if (!m) {
    Check(!m.error().Text().empty());
    return;
  }
  // An invalid UTF-8 byte in a text reads as U+FFFD (three bytes).
  Check(m->id.size() <= 3 * text.size() && m->type.size() <= 3 * text.size() && m->payload.size() <= text.size());
  // Written back, a frame decodes again (invalid UTF-8 in a text may be
  // replaced once), and from then on writes and decodes to itself.
  auto again = sub::DecodeMessage(m->String());
  Check(again.has_value());
  auto third = sub::DecodeMessage(again->String());
  Check(third.has_value() && third->id == again->id && third->type == again->type &&
        third->payload == again->payload);
  if (m->type != sub::kData && m->type != sub::kErrorType) return;
  auto id = quorb::libs::uuid::Parse(m->id);
  if (id) Check(id->String().size() == 36);
  sub::Delivery d = sub::DecodePayload(m->type, m->payload);
  if (d.failure) {
    Check(!d.data.has_value());
    (void)d.failure.Text();
  } else if (d.data) {
    Check(!d.data->empty() && d.data->size() <= m->payload.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t nl = in.find('\n');
    Frame(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
