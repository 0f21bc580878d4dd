// The ten exported C functions. Each one forwards to the boundary and
// catches everything: no exception ever reaches the host.
#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "libs/log/log.h"
#include "main/boundary.h"
#include "main/codec.h"
#include "ent/gen/ent/migrate/schema.h"
#include "main/handles.h"
#include "querydata/reader.h"
#include "quorb.h"

namespace {

// An exception that escaped the boundary's own handling: reported in the
// first output pair, logged, and the call returns. `before` is what the
// pair held when the call began: a buffer the call stored there before it
// failed is freed first, never overwritten and lost; what the host put there
// is never freed.
void Report(const char* where, void** out, int64_t* out_len, void* before) noexcept {
  try {
    const std::string what = quorb::main::CaughtText(std::current_exception());
    quorb::log::Error(quorb::log::kLimited).Str("export", where).Str("error", what).Msg("unexpected failure");
    if (out != nullptr) {
      if (*out != before) {
        std::free(*out);
        *out = before;
      }
      quorb::main::WriteText(quorb::main::RetError(what), out, out_len);
    }
  } catch (...) {
  }
}

// What an output slot holds when a call begins (null for no slot).
void* Held(void** out) { return out != nullptr ? *out : nullptr; }

// Where the load hook stores the address of the server's table
// descriptors. Nothing reads it: the store is what keeps them. A read of
// the descriptors whose value is discarded may be dropped by the compiler,
// and with it the only reference that makes the linker take their object
// from its archive.
const void* volatile g_table_descriptors = nullptr;

// Runs the library's set-up when the shared library is loaded.
__attribute__((constructor)) void QuorbOnLoad() {
  // The library's background threads run until the process ends, also
  // while it exits: OpenSSL must not tear itself down in an exit handler
  // under them. Set first, before anything else initialises OpenSSL.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  try {
    quorb::log::SetUp();
  } catch (...) {
  }
  // The query-data readers by record version and the server's table
  // descriptors (constant data, referenced so that the library keeps it).
  try {
    (void)quorb::querydata::Registry();
  } catch (...) {
  }
  g_table_descriptors = quorb::ent::gen::ent::migrate::kTables.data();
}

}  // namespace

extern "C" {

QUORB_EXPORT uint64_t create(const quorb_create_config* config) {
  try {
    return quorb::main::Create(config);
  } catch (...) {
    try {
      return quorb::main::FailCreate(quorb::main::CaughtText(std::current_exception()));
    } catch (...) {
      return 0;
    }
  }
}

QUORB_EXPORT uint64_t process_request(uint64_t instance, const void* headers, int64_t headers_len,
                                      const void* request, int64_t request_len, void** out1, int64_t* out1_len,
                                      void** out2, int64_t* out2_len) {
  void* const held1 = Held(out1);
  void* const held2 = Held(out2);
  try {
    return quorb::main::ProcessRequest(instance, headers, headers_len, request, request_len, out1, out1_len, out2,
                                       out2_len);
  } catch (...) {
    if (out2 != nullptr && *out2 != held2) {
      std::free(*out2);
      *out2 = held2;
    }
    Report("process_request", out1, out1_len, held1);
    return 0;
  }
}

QUORB_EXPORT void process_response(uint64_t instance, uint64_t request, const void* body, int64_t body_len,
                                   void** out, int64_t* out_len) {
  void* const held = Held(out);
  try {
    quorb::main::ProcessResponse(instance, request, body, body_len, out, out_len);
  } catch (...) {
    Report("process_response", out, out_len, held);
  }
}

QUORB_EXPORT uint8_t update_schema(uint64_t instance, const char* schema, int64_t len) {
  try {
    return quorb::main::UpdateSchema(instance, schema, len);
  } catch (...) {
    Report("update_schema", nullptr, nullptr, nullptr);
    return 0;
  }
}

QUORB_EXPORT void gateway_info(uint64_t instance, void** out, int64_t* out_len) {
  void* const held = Held(out);
  try {
    quorb::main::GatewayInfo(instance, out, out_len);
  } catch (...) {
    Report("gateway_info", out, out_len, held);
  }
}

QUORB_EXPORT char* get_version(void) {
  try {
    return quorb::main::GetVersion();
  } catch (...) {
    return nullptr;
  }
}

QUORB_EXPORT void disposeHandle(uint64_t handle) {
  try {
    quorb::main::DisposeHandle(handle);
  } catch (...) {
    Report("disposeHandle", nullptr, nullptr, nullptr);
  }
}

QUORB_EXPORT void disposeMemory(void* buffer) { std::free(buffer); }

QUORB_EXPORT char* check_lasterror(void) {
  try {
    return quorb::main::CheckLastError();
  } catch (...) {
    return nullptr;
  }
}

QUORB_EXPORT void ingest_query_data(void*, void*) {}

}  // extern "C"
