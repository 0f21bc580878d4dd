#include "main/handles.h"

#include <atomic>
#include <limits>

#include "libs/syncg/map.h"

namespace quorb::main {
namespace {

libs::syncg::Map<uint64_t, Entry>& Handles() {
  static auto* handles = new libs::syncg::Map<uint64_t, Entry>();  // lives for the process
  return *handles;
}

std::atomic<uint64_t> handle_idx{0};

}  // namespace

uint64_t NewHandle(Entry entry) {
  uint64_t current = handle_idx.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<uint64_t>::max()) return 0;
  } while (!handle_idx.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  const uint64_t handle = current + 1;
  Handles().Store(handle, std::move(entry));
  return handle;
}

Expected<std::shared_ptr<Handle>> LookupInstance(uint64_t handle) {
  std::optional<Entry> entry = Handles().Load(handle);
  if (!entry) return Unexpected(libs::pkgerrors::New("instance handle not found"));
  if (auto* instance = std::get_if<std::shared_ptr<Handle>>(&*entry)) return std::move(*instance);
  return Unexpected(libs::pkgerrors::New("invalid instance handle"));
}

Expected<std::shared_ptr<sidecar::RequestData>> LookupRequest(uint64_t handle) {
  std::optional<Entry> entry = Handles().Load(handle);
  if (!entry) return Unexpected(libs::pkgerrors::New("request handle not found"));
  if (auto* request = std::get_if<std::shared_ptr<sidecar::RequestData>>(&*entry)) {
    return std::move(*request);
  }
  return Unexpected(libs::pkgerrors::New("invalid context handle"));
}

void DisposeHandle(uint64_t handle) {
  if (handle == 0) return;
  // The entry is moved out and released outside the registry's lock.
  std::optional<Entry> removed = Handles().LoadAndDelete(handle);
  (void)removed;
}

size_t RegisteredCount() { return Handles().Size(); }

}  // namespace quorb::main
