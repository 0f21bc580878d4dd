/*
 * Keeps one process-wide error string behind a mutex; both are created on first use and never
 * destroyed, so late callers still find them.
 */
#include "main/last_error.h"

#include <mutex>

namespace quorb::main {
namespace {

std::mutex& Mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& Text() {
  static auto* text = new std::string();
  return *text;
}

}  // namespace

void SetLastError(std::string_view text) {
  std::lock_guard lock(Mutex());
  Text().assign(text);
}

std::string LastError() {
  std::lock_guard lock(Mutex());
  return Text();
}

}  // namespace quorb::main
