// Masks the parts of a log line that differ from run to run, so that tests
// can compare whole lines.
#ifndef QUORB_TESTUTIL_LOG_TEXT_H_
#define QUORB_TESTUTIL_LOG_TEXT_H_

#include <string>
#include <string_view>

namespace quorb::testutil {

// `line` with every `"time":"<text>"` member (text up to the next quote)
// replaced by `replacement`. A `"time":"` without a closing quote after it
// is left as it is.
std::string ReplaceTimeMembers(std::string_view line, std::string_view replacement);

// `text` without its time stamps: every "<4 digits>-<2 digits>-<2 digits>T"
// followed by digits and colons and then "Z" or a sign with digits and
// colons (such as "2024-05-01T10:11:12Z" or "2024-05-01T10:11:12+02:00")
// is removed. A time stamp with a fraction of a second ("...12.5Z") is not
// matched and stays.
std::string EraseTimestamps(std::string_view text);

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_LOG_TEXT_H_
