#include "libs/pkgerrors/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

// Only the calling process is unwound: libunwind's local-only functions.
#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace quorb::libs::pkgerrors {
namespace {

// Resolution problems (no debug data, unreadable objects) are not errors of
// the caller: the frame simply resolves to "unknown".
void IgnoreError(void*, const char*, int) {}

// The library's state, used only under `ResolveMutex()`. Resolutions are
// rare (stacks of logged errors), so one lock serves, and the state is
// made single-threaded: with threading on, threads that get to the first
// use together each read the program's debug tables, keeping one copy and
// leaking the others, and its allocator hands memory from thread to thread
// in ways that a race detector cannot follow.
backtrace_state* State() {
  static backtrace_state* const state = backtrace_create_state(nullptr, /*threaded=*/0, IgnoreError, nullptr);
  return state;
}

std::mutex& ResolveMutex() {
  static auto* const mu = new std::mutex();  // never destroyed: errors may be logged during exit
  return *mu;
}

std::atomic<bool> symbolizer_loaded{false};
thread_local bool loaded_here = false;

int IgnoreFrame(void*, uintptr_t, const char*, int, const char*) { return 0; }

// The executable segments of the object this code lies in.
struct CodeRange {
  uintptr_t start;
  uintptr_t end;
};

int FindOwnCode(dl_phdr_info* info, size_t, void* data) {
  auto* ranges = static_cast<std::vector<CodeRange>*>(data);
  const auto own = reinterpret_cast<uintptr_t>(&LoadSymbolizer);
  std::vector<CodeRange> code;
  bool holds_own = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    const CodeRange r{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    holds_own |= own >= r.start && own < r.end;
    code.push_back(r);
  }
  if (!holds_own) return 0;
  *ranges = std::move(code);
  return 1;
}

// Under ResolveMutex(): the first lookup makes the library read the address
// ranges of every loaded object's debug data.
void LoadLocked(backtrace_state* state) {
  if (symbolizer_loaded.load(std::memory_order_relaxed)) return;
  backtrace_pcinfo(state, reinterpret_cast<uintptr_t>(&LoadSymbolizer), IgnoreFrame, IgnoreError, nullptr);
  loaded_here = true;
  symbolizer_loaded.store(true, std::memory_order_release);
}

// Whether every compilation unit of this object was read (LoadSymbolizer).
std::atomic<bool> units_read{false};

// Under ResolveMutex(), after LoadLocked: the line tables and function data
// of each compilation unit are read when an address in it is first looked
// up, which for a large unit costs milliseconds. Every unit of this object
// (the one whose frames the logged stacks show) is read here, by looking up
// an address every kStride bytes of its code: the first error logged from
// any place of it then costs lookups only. (Units smaller than the stride
// may be passed over and are read when needed.) Only on request: a process
// that resolves a stack without asking for this reads just the units it
// meets.
void ReadUnitsLocked(backtrace_state* state) {
  if (units_read.load(std::memory_order_relaxed)) return;
  constexpr uintptr_t kStride = 256;
  std::vector<CodeRange> code;
  dl_iterate_phdr(FindOwnCode, &code);
  for (const CodeRange& r : code) {
    for (uintptr_t pc = r.start; pc < r.end; pc += kStride) {
      backtrace_pcinfo(state, pc, IgnoreFrame, IgnoreError, nullptr);
    }
  }
  units_read.store(true, std::memory_order_release);
}

std::string Demangle(const char* name) {
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

struct RawFrame {
  std::string file;  // empty when unknown
  int line = 0;
  std::string function;  // empty when unknown
};

int OnFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<RawFrame>*>(data);
  frames->push_back(RawFrame{file ? file : "", line, function ? function : ""});
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  if (name != nullptr) *static_cast<std::string*>(data) = name;
}

std::string Format(const RawFrame& frame) {
  if (frame.function.empty()) return "unknown:0:unknown";
  std::string_view path = frame.file.empty() ? std::string_view("unknown") : TrimSourcePath(frame.file);
  return fmt::format("{}:{}:{}", path, frame.file.empty() ? 0 : frame.line,
                     ShortFunctionName(Demangle(frame.function.c_str())));
}

// Resolves `pc` (an address inside a call instruction): one frame per
// function, the innermost inlined one first. Debug data gives file, line
// and function. The debug data may name the function that holds the code
// (the last frame) without its class and namespace, for example for
// entities of anonymous namespaces; the symbol table then gives the full,
// mangled name. Without debug data the symbol table may still name it.
std::vector<RawFrame> Resolve(uintptr_t pc) {
  std::vector<RawFrame> frames;
  std::lock_guard lock(ResolveMutex());
  backtrace_state* state = State();
  if (state == nullptr) return {RawFrame{}};
  LoadLocked(state);
  backtrace_pcinfo(state, pc, OnFrame, IgnoreError, &frames);
  if (frames.empty()) frames.emplace_back();
  RawFrame& outer = frames.back();
  if (outer.function.compare(0, 2, "_Z") != 0) {
    std::string symbol;
    backtrace_syminfo(state, pc, OnSymbol, IgnoreError, &symbol);
    if (symbol.compare(0, 2, "_Z") == 0 || (outer.function.empty() && !symbol.empty())) {
      outer.function = std::move(symbol);
    }
  }
  return frames;
}

// Index just past the "operator" symbol that starts at `i` (after the word
// "operator"), so that its <, >, ( and ) are not read as brackets.
size_t SkipOperatorSymbol(std::string_view s, size_t i) {
  if (s.substr(i, 2) == "()" || s.substr(i, 2) == "[]") return i + 2;
  while (i < s.size() && std::strchr("<>=!+-*/%^&|~,", s[i]) != nullptr) ++i;
  return i;
}

// Positions in `s` at bracket depth 0 where `pred` holds.
template <class Pred>
std::vector<size_t> TopLevel(std::string_view s, Pred pred) {
  std::vector<size_t> hits;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 8, "operator") == 0) {
      i = SkipOperatorSymbol(s, i + 8) - 1;
      continue;
    }
    char c = s[i];
    if (c == '(' || c == '<' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '>' || c == '}' || c == ']') {
      --depth;
    } else if (depth == 0 && pred(s, i)) {
      hits.push_back(i);
    }
  }
  return hits;
}

// Frame texts by return address. Resolving an address walks the debug data
// of every loaded object, demangles and formats: far too slow for the many
// identical stacks that a repeated error logs. An address resolves the same
// way for the life of the process (the symbolizer reads the objects loaded
// when it was made), so its texts are kept. Entries are never changed or
// removed, so references to them stay valid; past kMaxCached addresses new
// ones are resolved on every call instead of kept.
class FrameCache {
 public:
  static constexpr size_t kMaxCached = 1 << 16;

  const std::vector<std::string>& Get(uintptr_t return_address) {
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (auto it = texts_.find(return_address); it != texts_.end()) return it->second;
    }
    std::vector<std::string> texts;
    for (const RawFrame& frame : Resolve(return_address - 1)) texts.push_back(Format(frame));
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (texts_.size() >= kMaxCached) {
      lock.unlock();
      thread_local std::vector<std::string> uncached;
      uncached = std::move(texts);
      return uncached;
    }
    return texts_.try_emplace(return_address, std::move(texts)).first->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<uintptr_t, std::vector<std::string>> texts_;
};

FrameCache& Cache() {
  static FrameCache* const cache = new FrameCache();  // never destroyed: threads may log during exit
  return *cache;
}

}  // namespace

namespace {

// The stack walk is libunwind's: it reads the unwind tables of the loaded
// objects and keeps, per thread, how to step from each return address it
// met, so that a place that logs again walks from what it kept. Its step
// rules are cached per thread too, which takes no lock and masks no signal
// on the walk. The first walk in a process (libunwind's own set-up) and
// the first of each thread (its cache) cost more: PrepareCapture runs them.
void SetUpUnwinder() {
  static const bool done = [] {
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
    return true;
  }();
  (void)done;
}

int ReadUnloads(dl_phdr_info* info, size_t size, void* data) {
  if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) return -1;
  *static_cast<unsigned long long*>(data) = info->dlpi_subs;
  return 1;
}

// The dynamic linker's count of objects unloaded so far.
unsigned long long Unloads() {
  unsigned long long unloads = 0;
  if (dl_iterate_phdr(ReadUnloads, &unloads) != 1) return ~0ull;  // unknown: as if it moved
  return unloads;
}

// libunwind keeps how to step from each return address it met: in a cache
// of the walk (unw_backtrace's, one per thread, that nothing empties) and
// in its caches of the unwind tables (which unw_flush_cache empties). An
// object unloaded and another loaded at its addresses brings other rules
// for the same return addresses, so:
//   - the table caches are emptied whenever the count of unloads moved
//     since the last walk of any thread;
//   - a thread walks with unw_backtrace only while no object was unloaded
//     since its first walk (whatever its cache holds is then still true),
//     and otherwise steps frame by frame through the table caches.
// Hosts that unload objects pay the slower walk; the rest never do.
void ForgetUnloadedObjects(unsigned long long unloads) {
  static std::atomic<unsigned long long> flushed_at{0};
  unsigned long long last = flushed_at.load(std::memory_order_relaxed);
  if (unloads == last) return;
  unw_flush_cache(unw_local_addr_space, 0, 0);
  flushed_at.compare_exchange_strong(last, unloads, std::memory_order_relaxed);
}

// The return addresses of the calling thread's stack, stepping frame by
// frame; raw[0] lies in this function.
[[gnu::noinline]] int StepBacktrace(void** raw, int max) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  int n = 0;
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) < 0 || ip == 0) break;
    raw[n++] = reinterpret_cast<void*>(ip);
  } while (n < max && unw_step(&cursor) > 0);
  return n;
}

// Walks as described above.
int UnwindBacktrace(void** raw, int max) {
  thread_local unsigned long long first_walk_unloads = ~0ull - 1;  // none yet
  const unsigned long long unloads = Unloads();
  ForgetUnloadedObjects(unloads);
  if (first_walk_unloads == ~0ull - 1) first_walk_unloads = unloads;
  if (unloads != first_walk_unloads || unloads == ~0ull) return StepBacktrace(raw, max);
  return unw_backtrace(raw, max);
}

using BacktraceFn = int (*)(void**, int);

// The C library's backtrace, which walks with GCC's unwinder: looked up by
// its version, as a program linked with libunwind may see libunwind's
// function of the same name first.
BacktraceFn SystemBacktrace() {
  static const BacktraceFn fn = [] {
    void* sym = dlvsym(RTLD_DEFAULT, "backtrace", "GLIBC_2.2.5");
    return sym != nullptr ? reinterpret_cast<BacktraceFn>(sym) : &::backtrace;
  }();
  return fn;
}

// Captures as CaptureCallers describes, for the function whose return
// address is `caller`: with libunwind, or with the C library's backtrace
// when `with_libunwind` is false (both give the same addresses).
[[gnu::noinline]] int Capture(bool with_libunwind, const void* caller, int skip, uintptr_t* out, int max) {
  constexpr int kMaxSkip = 16;
  constexpr int kMaxCapture = 64;
  constexpr int kSearch = 4;  // where our caller's frame may sit in the raw list
  skip = std::clamp(skip, 0, kMaxSkip);
  max = std::clamp(max, 0, kMaxCapture);
  void* raw[kSearch + kMaxSkip + kMaxCapture];
  int n = 0;
  if (with_libunwind) {
    SetUpUnwinder();
    n = UnwindBacktrace(raw, kSearch + skip + max);
  } else {
    n = SystemBacktrace()(raw, kSearch + skip + max);
  }
  // Find the frame of our caller by its return address rather than trust a
  // fixed position: unwinders and sanitizer interceptors differ in whether
  // they list their own frames.
  int start = 1;  // the usual position: raw[0] lies in this function
  for (int i = 0; i < std::min(n, kSearch); ++i) {
    if (raw[i] == caller) {
      start = i;
      break;
    }
  }
  const int first = start + skip;
  const int captured = std::min(n - first, max);
  const int kept = captured - 1;  // the outermost captured address is left out
  for (int i = 0; i < kept; ++i) out[i] = reinterpret_cast<uintptr_t>(raw[first + i]);
  return std::max(kept, 0);
}

}  // namespace

[[gnu::noinline]] int CaptureCallers(int skip, uintptr_t* out, int max) {
  return Capture(true, __builtin_return_address(0), skip, out, max);
}

void PrepareCapture() {
  uintptr_t pcs[8];
  CaptureCallers(0, pcs, 8);  // only the walk's set-up is wanted
}

namespace internal {

[[gnu::noinline]] int CaptureCallersWithUnwinder(int skip, uintptr_t* out, int max) {
  return Capture(false, __builtin_return_address(0), skip, out, max);
}

}  // namespace internal

void LoadSymbolizer() {
  if (units_read.load(std::memory_order_acquire)) return;
  std::lock_guard lock(ResolveMutex());
  if (backtrace_state* state = State()) {
    LoadLocked(state);
    ReadUnitsLocked(state);
  }
}

bool SymbolizerLoaded() { return symbolizer_loaded.load(std::memory_order_acquire); }

bool SymbolizerLoadedByThisThread() { return loaded_here; }

const std::vector<std::string>& FrameTexts(uintptr_t return_address) { return Cache().Get(return_address); }

std::string FrameText(uintptr_t return_address) { return FrameTexts(return_address).front(); }

void AppendFrameTexts(uintptr_t return_address, std::vector<std::string>& out) {
  const std::vector<std::string>& texts = FrameTexts(return_address);
  out.insert(out.end(), texts.begin(), texts.end());
}

std::string_view TrimSourcePath(std::string_view path) {
  constexpr std::string_view kMark = "quorb/";
  size_t first = path.find(kMark);
  if (first == std::string_view::npos) return path;
  if (path.find(kMark, first + 1) != std::string_view::npos) return path;
  return path.substr(first + kMark.size());
}

std::string ShortFunctionName(std::string_view name) {
  std::string_view s = name;
  // Clone suffixes of the optimizer: "F(int) [clone .isra.0]".
  if (size_t clone = s.find(" [clone "); clone != std::string_view::npos) s = s.substr(0, clone);
  // The parameter list and the qualifiers after it: the balanced "(...)"
  // that ends the name.
  size_t close = s.find_last_of(')');
  if (close != std::string_view::npos && s.find_first_not_of(" &constvlaiehxp", close + 1) == std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') {
        ++depth;
      } else if (s[i] == '(' && --depth == 0) {
        std::string_view head = s.substr(0, i);
        if (!head.ends_with("operator")) s = head;  // "operator()" without parameters
        break;
      }
    }
  }
  // A return type in front ("void ns::F<int>"): keep what follows the last
  // blank outside brackets.
  auto blanks = TopLevel(s, [](std::string_view t, size_t i) { return t[i] == ' '; });
  if (!blanks.empty()) s = s.substr(blanks.back() + 1);
  // Leading namespace components: lower case by the house naming, or
  // "(anonymous namespace)". The last component always stays.
  auto seps = TopLevel(s, [](std::string_view t, size_t i) { return t.compare(i, 2, "::") == 0; });
  size_t start = 0;
  for (size_t sep : seps) {
    if (sep < start) continue;  // the second ':' of a "::"
    char c = s[start];
    bool is_namespace = (c >= 'a' && c <= 'z') || s.compare(start, 21, "(anonymous namespace)") == 0;
    if (!is_namespace) break;
    start = sep + 2;
  }
  return std::string(s.substr(start));
}

}  // namespace quorb::libs::pkgerrors
