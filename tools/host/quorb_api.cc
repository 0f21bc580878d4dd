/*
 * Loads the library, binds its exports to typed function pointers and takes over the buffers they
 * return. Load returns only when every lookup has succeeded, so callers need no null checks on the
 * pointers. The Take functions copy a buffer and then free it through the library's own
 * disposeMemory, so each buffer may be passed to them only once.
 */
#include "quorb_api.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quorb::host {

namespace {

template <class Fn>
void Bind(void* library, const char* name, Fn& fn) {
  void* sym = ::dlsym(library, name);
  if (sym == nullptr) throw std::runtime_error(std::string("libquorb: missing export ") + name);
  // POSIX: an object pointer from dlsym holds the function's address.
  std::memcpy(&fn, &sym, sizeof(fn));
}

}  // namespace

std::unique_ptr<QuorbApi> QuorbApi::Load(const std::string& path) {
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror describes the latest dl failure and clears it, so it is read once, right away.
    const char* why = ::dlerror();
    throw std::runtime_error("dlopen " + path + ": " + (why ? why : "unknown error"));
  }
  auto api = std::make_unique<QuorbApi>();
  api->library = library;
  Bind(library, "create", api->create);
  Bind(library, "process_request", api->process_request);
  Bind(library, "process_response", api->process_response);
  Bind(library, "update_schema", api->update_schema);
  Bind(library, "gateway_info", api->gateway_info);
  Bind(library, "get_version", api->get_version);
  Bind(library, "disposeHandle", api->disposeHandle);
  Bind(library, "disposeMemory", api->disposeMemory);
  Bind(library, "check_lasterror", api->check_lasterror);
  Bind(library, "ingest_query_data", api->ingest_query_data);
  return api;
}

std::string QuorbApi::TakeText(char* text) const {
  if (text == nullptr) return {};
  std::string out(text);
  disposeMemory(text);
  return out;
}

bool QuorbApi::TakeBytes(void* ptr, int64_t len, std::string& out) const {
  if (ptr == nullptr) return false;
  // A length of zero or less gives empty bytes, yet the result is true and the buffer is freed.
  out.assign(static_cast<const char*>(ptr), len > 0 ? static_cast<size_t>(len) : 0);
  disposeMemory(ptr);
  return true;
}

std::string LibraryPath(const std::string& fallback) {
  const char* env = std::getenv("QUORB_LIB");
  // An empty QUORB_LIB counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : fallback;
}

}  // namespace quorb::host
