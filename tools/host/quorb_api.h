// The library as a gateway sees it: libquorb.so loaded with dlopen and its
// ten exports looked up with dlsym, nothing else. Used by the stand-in
// gateway (quorb_host), the end-to-end tests and the load benchmark.
//
// Thread safety: a loaded `QuorbApi` is immutable; its function pointers
// may be called from any thread.
#ifndef QUORB_TOOLS_HOST_QUORB_API_H_
#define QUORB_TOOLS_HOST_QUORB_API_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quorb.h"

namespace quorb::host {

struct QuorbApi {
  using CreateFn = uint64_t (*)(const quorb_create_config*);
  using ProcessRequestFn = uint64_t (*)(uint64_t, const void*, int64_t, const void*, int64_t, void**, int64_t*,
                                        void**, int64_t*);
  using ProcessResponseFn = void (*)(uint64_t, uint64_t, const void*, int64_t, void**, int64_t*);
  using UpdateSchemaFn = uint8_t (*)(uint64_t, const char*, int64_t);
  using GatewayInfoFn = void (*)(uint64_t, void**, int64_t*);
  using TextFn = char* (*)();
  using DisposeHandleFn = void (*)(uint64_t);
  using DisposeMemoryFn = void (*)(void*);
  using IngestFn = void (*)(void*, void*);

  void* library = nullptr;  // the dlopen handle; never closed unless asked
  CreateFn create = nullptr;
  ProcessRequestFn process_request = nullptr;
  ProcessResponseFn process_response = nullptr;
  UpdateSchemaFn update_schema = nullptr;
  GatewayInfoFn gateway_info = nullptr;
  TextFn get_version = nullptr;
  DisposeHandleFn disposeHandle = nullptr;
  DisposeMemoryFn disposeMemory = nullptr;
  TextFn check_lasterror = nullptr;
  IngestFn ingest_query_data = nullptr;

  // Loads the library at `path` (RTLD_NOW | RTLD_LOCAL) and looks up all
  // ten exports. Throws std::runtime_error naming what is missing.
  static std::unique_ptr<QuorbApi> Load(const std::string& path);

  // A text output of the library as a string; the buffer is freed with
  // `disposeMemory`. A null pointer gives the empty string.
  std::string TakeText(char* text) const;
  // The bytes of an output pair; the buffer is freed with `disposeMemory`.
  // A null pointer gives none.
  bool TakeBytes(void* ptr, int64_t len, std::string& out) const;
};

// The path of libquorb.so: the environment variable QUORB_LIB when set,
// else `fallback`.
std::string LibraryPath(const std::string& fallback);

}  // namespace quorb::host

#endif  // QUORB_TOOLS_HOST_QUORB_API_H_
