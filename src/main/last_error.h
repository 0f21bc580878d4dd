// The failure text of the most recent `create`, shared by all instances.
#ifndef QUORB_MAIN_LAST_ERROR_H_
#define QUORB_MAIN_LAST_ERROR_H_

#include <string>
#include <string_view>

namespace quorb::main {

// Replaces the text; safe from any thread.
void SetLastError(std::string_view text);

// A copy of the text; safe from any thread.
std::string LastError();

}  // namespace quorb::main

#endif  // QUORB_MAIN_LAST_ERROR_H_
