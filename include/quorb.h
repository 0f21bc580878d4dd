/*
 * libquorb: the C interface of the in-process GraphQL security and
 * analytics agent.
 *
 * A gateway loads libquorb.so, creates an instance with `create`, and then
 * hands every GraphQL request to `process_request` before forwarding it and
 * every upstream response to `process_response` before returning it.
 *
 * Conventions shared by every function:
 *  - All arguments are 64-bit words: handles are unsigned 64-bit, lengths
 *    signed 64-bit, buffers are pointers.
 *  - Input buffers are only read during the call; the library copies what it
 *    keeps, so the caller may free or reuse them as soon as the call returns.
 *  - Every buffer the library returns is allocated with malloc by the
 *    library and must be freed by the caller with `disposeMemory`.
 *    "Byte outputs" carry their length in the paired length slot and have
 *    no terminating zero; "text outputs" end with one zero byte.
 *  - An output pair is a pointer slot and a length slot of the caller. The
 *    library writes a pair only when it has something to return, so set
 *    both to NULL and 0 before the call.
 *  - A failure at the boundary is returned in the first output pair as a
 *    text output holding {"errors":[{"message":"..."}],"status":"BLOCKED"}.
 *  - Every function may be called from any thread, any number at a time.
 *
 * The header compiles as C99 and as C++.
 */
#ifndef QUORB_H_
#define QUORB_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QUORB_EXPORT __declspec(dllexport)
#else
#define QUORB_EXPORT __attribute__((visibility("default")))
#endif

/*
 * The configuration record passed to `create`: eight 8-byte slots.
 * Texts are zero-terminated and copied; the record may be freed when
 * `create` returns.
 */
typedef struct quorb_create_config {
  uint64_t reserved_0;       /* never read */
  uint64_t reserved_1;       /* never read */
  const char* service_url;   /* when not NULL, replaces the agent-service URL */
  const char* service_token; /* required: the service token of this gateway */
  const char* schema;        /* when not NULL, a schema text applied at creation */
  uint64_t reserved_5;       /* never read */
  const char* egress_url;    /* when not NULL and schema is NULL: URL of a subgraph
                                whose service definition supplies the schema */
  uint64_t parent_handle;    /* when not 0: an instance whose upload pipeline,
                                upload limiter and subscription this one shares;
                                the new instance then serves a subgraph */
} quorb_create_config;

/* Each slot is 8 bytes: the record is 64 bytes on every supported target. */
typedef char quorb_create_config_size_check[(sizeof(quorb_create_config) == 64) ? 1 : -1];

/*
 * Creates an instance and returns its handle, or 0 on failure; the failure
 * text is then available from `check_lasterror`.
 */
QUORB_EXPORT uint64_t create(const quorb_create_config* config);

/*
 * Processes one request before it is forwarded.
 *  headers: a JSON object of request headers (values are strings or arrays
 *           of strings); headers_len 0 means none.
 *  request: a JSON request body ({"query":...,"operationName":...,
 *           "variables":...}) or the bare query text.
 * Returns a request handle when the request is to be forwarded (pass it to
 * `process_response`, then dispose of it with `disposeHandle`), or 0 when it
 * was answered or blocked; the answer is then in the first output pair.
 * When the library rewrote a forwarded request, the rewritten request is in
 * the second pair for a JSON body, or in the first pair for a bare query
 * (the second pair then holds a status document). All returned buffers are
 * freed with `disposeMemory`.
 */
QUORB_EXPORT uint64_t process_request(uint64_t instance, const void* headers, int64_t headers_len,
                                      const void* request, int64_t request_len, void** out1,
                                      int64_t* out1_len, void** out2, int64_t* out2_len);

/*
 * Processes the upstream response of a forwarded request and writes the
 * response to return to the client into the output pair (free it with
 * `disposeMemory`). The request handle stays valid until `disposeHandle`.
 */
QUORB_EXPORT void process_response(uint64_t instance, uint64_t request, const void* body,
                                   int64_t body_len, void** out, int64_t* out_len);

/*
 * Applies a schema text (the low 32 bits of len are its byte count).
 * Returns 1 when the text was handed to the instance, 0 when the instance
 * handle is bad. Blocks while the schema is built and sent to the control
 * plane.
 */
QUORB_EXPORT uint8_t update_schema(uint64_t instance, const char* schema, int64_t len);

/*
 * Writes the gateway's services as a JSON array of {"name","label","url",
 * "token"} objects into the output pair, or leaves it untouched when there
 * are none. Free the buffer with `disposeMemory`.
 */
QUORB_EXPORT void gateway_info(uint64_t instance, void** out, int64_t* out_len);

/* Returns the version document as a text output; free it with `disposeMemory`. */
QUORB_EXPORT char* get_version(void);

/* Removes a handle (instance or request); 0 and unknown handles are ignored. */
QUORB_EXPORT void disposeHandle(uint64_t handle);

/* Frees a buffer returned by the library; NULL is allowed. */
QUORB_EXPORT void disposeMemory(void* buffer);

/*
 * Returns the failure text of the most recent `create` ("error, ..."), or an
 * empty text after a successful one, as a text output; free it with
 * `disposeMemory`.
 */
QUORB_EXPORT char* check_lasterror(void);

/* Accepted for compatibility; does nothing. */
QUORB_EXPORT void ingest_query_data(void* a, void* b);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORB_H_ */
