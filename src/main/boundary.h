// The exports' work, one function per C export. `exports.cc` only forwards
// the C arguments here inside a catch-all, so that no exception ever reaches
// the host.
#ifndef QUORB_MAIN_BOUNDARY_H_
#define QUORB_MAIN_BOUNDARY_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "quorb.h"

namespace quorb::main {

uint64_t Create(const quorb_create_config* config);
uint64_t ProcessRequest(uint64_t instance, const void* headers, int64_t headers_len, const void* request,
                        int64_t request_len, void** out1, int64_t* out1_len, void** out2, int64_t* out2_len);
void ProcessResponse(uint64_t instance, uint64_t request, const void* body, int64_t body_len, void** out,
                     int64_t* out_len);
uint8_t UpdateSchema(uint64_t instance, const char* schema, int64_t len);
void GatewayInfo(uint64_t instance, void** out, int64_t* out_len);
char* GetVersion();
char* CheckLastError();

// Records a failed `create`: last error "error, " + text, and a debug log
// with the error and the current call stack.
uint64_t FailCreate(std::string_view text);

// The text of a caught exception: its `what()`, or "unknown exception".
std::string CaughtText(const std::exception_ptr& e);

}  // namespace quorb::main

#endif  // QUORB_MAIN_BOUNDARY_H_
