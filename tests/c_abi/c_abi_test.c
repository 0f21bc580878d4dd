/*
 * Loads libquorb.so the way a gateway does (dlopen, dlsym) and calls its
 * exports through the C interface. Usage: quorb_c_abi_test <path to .so>
 */
#define _POSIX_C_SOURCE 200809L /* setenv */
#define _GNU_SOURCE             /* dladdr */

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorb.h"

typedef uint64_t (*create_fn)(const quorb_create_config*);
typedef uint64_t (*process_request_fn)(uint64_t, const void*, int64_t, const void*, int64_t, void**, int64_t*,
                                       void**, int64_t*);
typedef void (*process_response_fn)(uint64_t, uint64_t, const void*, int64_t, void**, int64_t*);
typedef uint8_t (*update_schema_fn)(uint64_t, const char*, int64_t);
typedef void (*gateway_info_fn)(uint64_t, void**, int64_t*);
typedef char* (*text_fn)(void);
typedef void (*dispose_handle_fn)(uint64_t);
typedef void (*dispose_memory_fn)(void*);
typedef void (*ingest_fn)(void*, void*);

static int failures = 0;

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void* must_sym(void* lib, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == NULL) {
    fprintf(stderr, "missing export %s: %s\n", name, dlerror());
    exit(1);
  }
  return sym;
}

/* POSIX guarantees that dlsym's object pointer holds a function address;
 * copying the bits keeps ISO C happy. */
#define LOAD(var, name)                 \
  do {                                  \
    void* sym_ = must_sym(lib, name);   \
    memcpy(&(var), &sym_, sizeof(var)); \
  } while (0)

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* The bytes of an output pair as a zero-terminated copy. */
static char* pair_text(void* ptr, int64_t len) {
  char* s = malloc((size_t)len + 1);
  memcpy(s, ptr, (size_t)len);
  s[len] = '\0';
  return s;
}

int main(int argc, char** argv) {
  void* lib;
  create_fn create_;
  process_request_fn process_request_;
  process_response_fn process_response_;
  update_schema_fn update_schema_;
  gateway_info_fn gateway_info_;
  text_fn get_version_, check_lasterror_;
  dispose_handle_fn dispose_handle_;
  dispose_memory_fn dispose_memory_;
  ingest_fn ingest_;
  char* text;
  quorb_create_config config;
  void* out1 = NULL;
  int64_t out1_len = 0;
  void* out2 = NULL;
  int64_t out2_len = 0;
  const char* query = "{ a }";
  const char* headers = "{\"x-a\":\"1\"}";
  uint64_t live;

  if (argc != 2) {
    fprintf(stderr, "usage: %s libquorb.so\n", argv[0]);
    return 2;
  }
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  LOAD(create_, "create");
  LOAD(process_request_, "process_request");
  LOAD(process_response_, "process_response");
  LOAD(update_schema_, "update_schema");
  LOAD(gateway_info_, "gateway_info");
  LOAD(get_version_, "get_version");
  LOAD(check_lasterror_, "check_lasterror");
  LOAD(dispose_handle_, "disposeHandle");
  LOAD(dispose_memory_, "disposeMemory");
  LOAD(ingest_, "ingest_query_data");

  /* C++ exceptions inside the library go through GCC's unwinder: the first
     definitions of its functions in the library's lookup scope (this C
     program has none of its own) are libgcc_s's, not those of libunwind,
     which the library also links for its stack walks. */
  {
    static const char* const unwinder_functions[] = {"_Unwind_RaiseException", "_Unwind_Resume"};
    size_t i;
    for (i = 0; i < sizeof unwinder_functions / sizeof unwinder_functions[0]; ++i) {
      void* fn = dlsym(lib, unwinder_functions[i]);
      Dl_info where;
      CHECK(fn != NULL && dladdr(fn, &where) != 0 && where.dli_fname != NULL &&
            strstr(where.dli_fname, "libgcc_s") != NULL);
    }
  }

  /* Before any create the last error is empty: a lone terminating zero. */
  text = check_lasterror_();
  CHECK(text != NULL && text[0] == '\0');
  dispose_memory_(text);

  text = get_version_();
  CHECK(text != NULL && starts_with(text, "{ \"name\": \""));
  CHECK(strstr(text, "\", \"commit\": \"") != NULL && strstr(text, "\", \"date\": \"") != NULL);
  dispose_memory_(text);

  /* create's failures are left for check_lasterror. */
  CHECK(create_(NULL) == 0);
  text = check_lasterror_();
  CHECK(strcmp(text, "error, config cannot be nil") == 0);
  dispose_memory_(text);

  memset(&config, 0, sizeof config);
  CHECK(create_(&config) == 0);
  text = check_lasterror_();
  CHECK(strcmp(text, "error, token cannot be empty") == 0);
  dispose_memory_(text);

  config.service_token = "";
  CHECK(create_(&config) == 0);
  text = check_lasterror_();
  CHECK(strcmp(text, "error, token contains an invalid number of segments") == 0);
  dispose_memory_(text);

  /* A bad instance handle gets the error document in the first pair. */
  CHECK(process_request_(42424242, headers, (int64_t)strlen(headers), query, (int64_t)strlen(query), &out1,
                         &out1_len, &out2, &out2_len) == 0);
  CHECK(out1 != NULL && out2 == NULL && out2_len == 0);
  if (out1 != NULL) {
    text = pair_text(out1, out1_len);
    CHECK(strcmp(text, "{\"errors\":[{\"message\":\"instance handle not found\"}],\"status\":\"BLOCKED\"}") == 0);
    CHECK(((char*)out1)[out1_len] == '\0');
    free(text);
    dispose_memory_(out1);
  }

  /* Bad buffers never crash the host. With a handle that names nothing the
     call is refused at the handle lookup, before any buffer is read. */
  out1 = NULL;
  out1_len = 0;
  CHECK(process_request_(0, NULL, 1 << 20, NULL, -7, &out1, &out1_len, &out2, &out2_len) == 0);
  CHECK(out1 != NULL);
  if (out1 != NULL) {
    text = pair_text(out1, out1_len);
    CHECK(strcmp(text, "{\"errors\":[{\"message\":\"instance handle not found\"}],\"status\":\"BLOCKED\"}") == 0);
    free(text);
    dispose_memory_(out1);
  }

  out1 = NULL;
  out1_len = 0;
  process_response_(7, 8, "{}", 2, &out1, &out1_len);
  CHECK(out1 != NULL);
  if (out1 != NULL) {
    text = pair_text(out1, out1_len);
    CHECK(strcmp(text, "{\"errors\":[{\"message\":\"instance handle not found\"}],\"status\":\"BLOCKED\"}") == 0);
    free(text);
    dispose_memory_(out1);
  }

  CHECK(update_schema_(0, "type Query { a: Int }", 21) == 0);

  /* A live instance reads the buffers it is given: bad lengths and null
     buffers get their error document. Every endpoint is a closed port on
     loopback (the agent service is down: create still returns a handle). */
  setenv("QUORB_STORAGE_URL", "http://127.0.0.1:1/query", 1);
  memset(&config, 0, sizeof config);
  config.service_url = "http://127.0.0.1:1/query";
  config.service_token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyX2lkIjo0MiwidXNlcl9uYW1lIjoiYWNtZS9zaG9wL2RlbW8iLCJvcmdfaWQiOjcsInRv"
      "a2VuIjoiMGI2ZjNjOGUtNmQwYS00YjUyLTlkM2UtMWYyYTNiNGM1ZDZlIiwidG9rZW5UeXBlIjoic2VydmljZSJ9.B6hfOO0ekitYP8xXrYjueD1R"
      "Yj8dkx7ysjana0KRxzw";
  live = create_(&config);
  CHECK(live != 0);
  if (live != 0) {
    static const struct {
      const char* headers;
      int64_t headers_len;
      const char* request;
      int64_t request_len;
      const char* want;
    } cases[] = {
        {NULL, -1, "{ a }", 5, "invalid header length -1"},
        {NULL, 4, "{ a }", 5, "invalid header buffer: null pointer with length 4"},
        {NULL, 1 << 20, NULL, -7, "invalid header buffer: null pointer with length 1048576"},
        {"[1]", 3, "{ a }", 5, "json: cannot unmarshal array into an object"},
        {NULL, 0, "{ a }", -5, "invalid request length -5"},
        {NULL, 0, NULL, 5, "invalid request buffer: null pointer with length 5"},
        {NULL, 0, "{\"query\":", 9, "json: unexpected end of JSON input at offset 9"},
        {NULL, 0, "{\"query\":\"{ a }\",\"query\":\"{ b }\"}", 33, "request body repeats member \\\"query\\\""},
    };
    size_t i;
    char want[256];
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      out1 = NULL;
      out1_len = 0;
      out2 = NULL;
      out2_len = 0;
      CHECK(process_request_(live, cases[i].headers, cases[i].headers_len, cases[i].request, cases[i].request_len,
                             &out1, &out1_len, &out2, &out2_len) == 0);
      CHECK(out1 != NULL && out2 == NULL && out2_len == 0);
      if (out1 != NULL) {
        snprintf(want, sizeof want, "{\"errors\":[{\"message\":\"%s\"}],\"status\":\"BLOCKED\"}", cases[i].want);
        text = pair_text(out1, out1_len);
        if (strcmp(text, want) != 0) {
          fprintf(stderr, "case %u: got %s\n", (unsigned)i, text);
          ++failures;
        }
        free(text);
        dispose_memory_(out1);
      }
    }
    out1 = NULL;
    out1_len = 0;
    process_response_(live, 0, "{}", 2, &out1, &out1_len);
    CHECK(out1 != NULL);
    if (out1 != NULL) {
      text = pair_text(out1, out1_len);
      CHECK(strcmp(text, "{\"errors\":[{\"message\":\"request handle not found\"}],\"status\":\"BLOCKED\"}") == 0);
      free(text);
      dispose_memory_(out1);
    }
  }

  out1 = NULL;
  out1_len = 0;
  gateway_info_(0, &out1, &out1_len);
  CHECK(out1 == NULL && out1_len == 0);

  dispose_handle_(0);
  dispose_handle_(123456);
  dispose_memory_(NULL);
  ingest_(NULL, NULL);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c_abi: all checks passed\n");
  return 0;
}
