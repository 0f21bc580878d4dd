#include "libs/pkgerrors/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>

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

// Under ResolveMutex(): the first lookup makes the library read the debug
// data of every loaded object.
void LoadLocked(backtrace_state* state) {
  if (symbolizer_loaded.load(std::memory_order_relaxed)) return;
  backtrace_pcinfo(state, reinterpret_cast<uintptr_t>(&LoadSymbolizer), IgnoreFrame, IgnoreError, nullptr);
  loaded_here = true;
  symbolizer_loaded.store(true, std::memory_order_release);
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

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define QUORB_FAST_UNWIND 1

// A fast walk of the calling thread's stack for x86-64, giving exactly the
// return addresses the system unwinder (libgcc, through backtrace) gives,
// or giving up.
//
// The unwinder reads, for every frame, the call-frame rules of the code's
// unwind tables: where the frame's canonical frame address (CFA) is, and
// where the caller's registers were saved. Finding and interpreting them
// costs it a few thousand instructions per frame, every time. This walk
// interprets the same rules once per return address and keeps what it
// needs: the CFA as the stack pointer or the frame pointer (rbp) plus a
// constant, where rbp was saved, and that the return address sits just below
// the CFA. A frame whose rules say anything else (expressions, a return
// address kept elsewhere or undefined, signal frames, a missing table)
// makes the walk give up, and the caller takes the unwinder's answer.
//
// Memory safety: the walk reads only the calling thread's stack, each read
// checked to lie between the walk's own stack pointer and the stack's upper
// end, with strictly rising frame addresses; it never follows a frame
// pointer chain, only rbp values that the unwind tables say hold a CFA.
// A walk that checks the words its thread's last walk read reads only
// those, which passed these checks from the same frame.
namespace {
namespace fastunwind {

struct EhBases {
  void* tbase;
  void* dbase;
  void* func;
};
extern "C" const unsigned char* _Unwind_Find_FDE(void* pc, EhBases* bases);

constexpr int kRsp = 7;
constexpr int kRbp = 6;
constexpr int kRa = 16;

// How to step from a frame to its caller at one return address: 16 bytes.
struct Rule {
  uintptr_t pc = 0;          // the return address the rule is for; 0: empty slot
  int32_t cfa_offset = 0;    // the CFA is rsp (or rbp) plus this
  int16_t rbp_offset = 0;    // where the caller's rbp is saved, from the CFA
  bool usable : 1 = false;   // false: give up at this address
  bool cfa_from_rbp : 1 = false;
  bool rbp_saved : 1 = false;
  bool outermost : 1 = false;  // the return address is undefined: the stack ends here
};
static_assert(sizeof(Rule) == 16);

// A reader of one unwind-table entry; every read is checked against the
// entry's end.
struct Cursor {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;

  uint8_t U8() {
    if (p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  uint64_t Fixed(int bytes) {
    if (end - p < bytes) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += bytes;
    return v;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = U8();
      if (!ok || shift > 63) {
        ok = false;
        return 0;
      }
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  int64_t Sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b = 0;
    do {
      b = U8();
      if (!ok || shift > 63) {
        ok = false;
        return 0;
      }
      v |= static_cast<int64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= -(int64_t{1} << shift);
    return v;
  }
  // Skips an encoded pointer (DW_EH_PE_*).
  void SkipPointer(uint8_t encoding) {
    if (encoding == 0xff) return;  // omitted
    switch (encoding & 0x0f) {
      case 0x00:  // absptr
      case 0x04:  // udata8
      case 0x0c:  // sdata8
        Fixed(8);
        return;
      case 0x02:  // udata2
      case 0x0a:  // sdata2
        Fixed(2);
        return;
      case 0x03:  // udata4
      case 0x0b:  // sdata4
        Fixed(4);
        return;
      case 0x01:  // uleb128
        Uleb();
        return;
      case 0x09:  // sleb128
        Sleb();
        return;
      default:
        ok = false;
    }
  }
};

// The CFA and saved-rbp rules while interpreting call-frame instructions.
struct State {
  int cfa_reg = -1;
  int64_t cfa_offset = 0;
  bool rbp_saved = false;
  int64_t rbp_offset = 0;
  bool ra_below_cfa = false;  // the return address is saved at CFA - 8
  bool ra_undefined = false;  // no caller: the outermost frame
};

struct Cie {
  uint64_t code_align = 0;
  int64_t data_align = 0;
  uint8_t pointer_encoding = 0;
  bool augmented = false;  // 'z': entries carry augmentation data
  Cursor instructions{nullptr, nullptr};
};

// Reads the length field of an entry at `p`; the entry's body, or an empty
// cursor for an entry too long to be one (64-bit lengths are not written
// by the toolchains this library builds with).
Cursor Entry(const unsigned char* p) {
  uint32_t length = 0;
  std::memcpy(&length, p, 4);
  if (length == 0 || length >= 0xfffffff0u) return Cursor{p, p, false};
  return Cursor{p + 4, p + 4 + length};
}

bool ReadCie(const unsigned char* at, Cie& cie) {
  Cursor c = Entry(at);
  if (!c.ok) return false;
  if (c.Fixed(4) != 0) return false;  // a CIE's id is 0
  const uint8_t version = c.U8();
  if (version != 1 && version != 3) return false;
  const auto* aug = reinterpret_cast<const char*>(c.p);
  const size_t aug_len = strnlen(aug, static_cast<size_t>(c.end - c.p));
  if (aug_len == static_cast<size_t>(c.end - c.p)) return false;
  const std::string_view augmentation(aug, aug_len);
  c.p += aug_len + 1;
  cie.code_align = c.Uleb();
  cie.data_align = c.Sleb();
  const uint64_t ra = version == 1 ? c.U8() : c.Uleb();
  if (!c.ok || ra != kRa) return false;
  cie.pointer_encoding = 0;  // absptr
  if (!augmentation.empty()) {
    if (augmentation[0] != 'z') return false;
    cie.augmented = true;
    const uint64_t data_len = c.Uleb();
    if (!c.ok || data_len > static_cast<uint64_t>(c.end - c.p)) return false;
    Cursor data{c.p, c.p + data_len};
    c.p += data_len;
    for (char a : augmentation.substr(1)) {
      switch (a) {
        case 'R':
          cie.pointer_encoding = data.U8();
          break;
        case 'L':
          data.U8();
          break;
        case 'P': {
          const uint8_t enc = data.U8();
          data.SkipPointer(enc);
          break;
        }
        case 'B':
          break;
        default:
          return false;  // 'S' (signal frames) and what this walk does not know
      }
      if (!data.ok) return false;
    }
  }
  cie.instructions = c;
  return c.ok;
}

// Runs call-frame instructions up to (not past) `target`, starting at
// location `loc`. False for an instruction this walk does not follow.
bool Run(Cursor c, const Cie& cie, uintptr_t& loc, uintptr_t target, State& st, const State* initial,
         std::vector<State>& stack) {
  auto advance = [&](uint64_t delta) {
    loc += delta * cie.code_align;
    return loc <= target;
  };
  auto offset_rule = [&](uint64_t reg, int64_t factored) {
    const int64_t off = factored * cie.data_align;
    if (reg == kRbp) {
      st.rbp_saved = true;
      st.rbp_offset = off;
    } else if (reg == kRa) {
      st.ra_below_cfa = off == -8;
      st.ra_undefined = false;
      if (!st.ra_below_cfa) return false;
    }
    return true;
  };
  auto restore_rule = [&](uint64_t reg) {
    if (initial == nullptr) return false;  // in the CIE's own instructions
    if (reg == kRbp) {
      st.rbp_saved = initial->rbp_saved;
      st.rbp_offset = initial->rbp_offset;
    } else if (reg == kRa) {
      st.ra_below_cfa = initial->ra_below_cfa;
      st.ra_undefined = initial->ra_undefined;
    }
    return true;
  };
  // A rule for rbp or the return address that the walk cannot follow.
  auto other_rule = [&](uint64_t reg) { return reg != kRbp && reg != kRa; };
  while (c.ok && c.p < c.end) {
    const uint8_t op = c.U8();
    const uint8_t low = op & 0x3f;
    switch (op >> 6) {
      case 1:  // advance_loc
        if (!advance(low)) return true;
        continue;
      case 2:  // offset
        if (!offset_rule(low, static_cast<int64_t>(c.Uleb()))) return false;
        continue;
      case 3:  // restore
        if (!restore_rule(low)) return false;
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x02:  // advance_loc1
        if (!advance(c.Fixed(1))) return c.ok;
        break;
      case 0x03:  // advance_loc2
        if (!advance(c.Fixed(2))) return c.ok;
        break;
      case 0x04:  // advance_loc4
        if (!advance(c.Fixed(4))) return c.ok;
        break;
      case 0x05: {  // offset_extended
        const uint64_t reg = c.Uleb();
        if (!offset_rule(reg, static_cast<int64_t>(c.Uleb()))) return false;
        break;
      }
      case 0x06:  // restore_extended
        if (!restore_rule(c.Uleb())) return false;
        break;
      case 0x07: {  // undefined
        const uint64_t reg = c.Uleb();
        if (reg == kRa) {
          st.ra_undefined = true;
        } else if (!other_rule(reg)) {
          return false;
        }
        break;
      }
      case 0x08:  // same_value
        if (!other_rule(c.Uleb())) return false;
        break;
      case 0x09: {  // register
        const uint64_t reg = c.Uleb();
        c.Uleb();
        if (!other_rule(reg)) return false;
        break;
      }
      case 0x0a:  // remember_state
        if (stack.size() >= 64) return false;
        stack.push_back(st);
        break;
      case 0x0b:  // restore_state
        if (stack.empty()) return false;
        st = stack.back();
        stack.pop_back();
        break;
      case 0x0c:  // def_cfa
        st.cfa_reg = static_cast<int>(c.Uleb());
        st.cfa_offset = static_cast<int64_t>(c.Uleb());
        break;
      case 0x0d:  // def_cfa_register
        st.cfa_reg = static_cast<int>(c.Uleb());
        break;
      case 0x0e:  // def_cfa_offset
        st.cfa_offset = static_cast<int64_t>(c.Uleb());
        break;
      case 0x10: {  // expression
        const uint64_t reg = c.Uleb();
        const uint64_t len = c.Uleb();
        if (!other_rule(reg) || len > static_cast<uint64_t>(c.end - c.p)) return false;
        c.p += len;
        break;
      }
      case 0x11: {  // offset_extended_sf
        const uint64_t reg = c.Uleb();
        if (!offset_rule(reg, c.Sleb())) return false;
        break;
      }
      case 0x12:  // def_cfa_sf
        st.cfa_reg = static_cast<int>(c.Uleb());
        st.cfa_offset = c.Sleb() * cie.data_align;
        break;
      case 0x13:  // def_cfa_offset_sf
        st.cfa_offset = c.Sleb() * cie.data_align;
        break;
      case 0x14:    // val_offset
      case 0x15: {  // val_offset_sf
        const uint64_t reg = c.Uleb();
        if (op == 0x14) {
          c.Uleb();
        } else {
          c.Sleb();
        }
        if (!other_rule(reg)) return false;
        break;
      }
      case 0x2e:  // GNU_args_size
        c.Uleb();
        break;
      default:  // set_loc, def_cfa_expression, val_expression and the rest
        return false;
    }
  }
  return c.ok;
}

// The rule at return address `pc`, read from the unwind tables.
Rule ReadRule(uintptr_t pc) {
  Rule rule;
  rule.pc = pc;
  EhBases bases{};
  // The unwinder looks up the address inside the call instruction.
  const unsigned char* fde = _Unwind_Find_FDE(reinterpret_cast<void*>(pc - 1), &bases);
  if (fde == nullptr) return rule;
  Cursor f = Entry(fde);
  if (!f.ok) return rule;
  const unsigned char* id_at = f.p;
  const uint32_t cie_pointer = static_cast<uint32_t>(f.Fixed(4));
  if (!f.ok || cie_pointer == 0) return rule;
  Cie cie;
  if (!ReadCie(id_at - cie_pointer, cie)) return rule;
  f.SkipPointer(cie.pointer_encoding);         // initial location (`bases.func` holds it)
  f.SkipPointer(cie.pointer_encoding & 0x0f);  // address range
  if (cie.augmented) {
    const uint64_t len = f.Uleb();
    if (!f.ok || len > static_cast<uint64_t>(f.end - f.p)) return rule;
    f.p += len;
  }
  if (!f.ok) return rule;
  std::vector<State> stack;
  State st;
  uintptr_t loc = reinterpret_cast<uintptr_t>(bases.func);
  if (!Run(cie.instructions, cie, loc, UINTPTR_MAX, st, nullptr, stack)) return rule;
  const State initial = st;
  stack.clear();
  loc = reinterpret_cast<uintptr_t>(bases.func);
  if (!Run(f, cie, loc, pc - 1, st, &initial, stack)) return rule;
  if (st.ra_undefined) {
    rule.usable = true;
    rule.outermost = true;
    return rule;
  }
  if (!st.ra_below_cfa || (st.cfa_reg != kRsp && st.cfa_reg != kRbp)) return rule;
  if (st.cfa_offset < 8 || st.cfa_offset > INT32_MAX) return rule;
  if (st.rbp_saved && (st.rbp_offset < INT16_MIN || st.rbp_offset > -8)) return rule;
  rule.usable = true;
  rule.cfa_from_rbp = st.cfa_reg == kRbp;
  rule.rbp_saved = st.rbp_saved;
  rule.cfa_offset = static_cast<int32_t>(st.cfa_offset);
  rule.rbp_offset = static_cast<int16_t>(st.rbp_offset);
  return rule;
}

// The calling thread's rules by return address: a small two-way table, so
// that a thread that logs from the same places again reads no unwind table
// (two addresses of one stack that share a set both stay). A rule holds only while the object its address lies in
// stays loaded: an object unloaded and another loaded at its addresses
// brings other rules for the same return addresses. The table is therefore
// tied to the dynamic linker's count of unloads and emptied when it moves.
struct RuleTable {
  static constexpr size_t kSets = 128;
  Rule rules[kSets][2];
  unsigned long long unloads = 0;
};
thread_local RuleTable rule_table;

int ReadUnloads(dl_phdr_info* info, size_t size, void* data) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    *static_cast<unsigned long long*>(data) = info->dlpi_subs;
    return 1;
  }
  return -1;
}

// The calling thread's last walk that reached its end: where it started,
// every stack word it read with the value read, and what it found. A walk
// is a function of its start (Walk's own frame, which also fixes the lowest
// address it may read), the rules of the return addresses it meets and the
// words it reads: one that starts where the last one did, while the rules
// are the same, reads the same words in the same order as long as they
// hold the same values, and then finds the same addresses. A thread that
// logs an error from the same place on every request so checks two words
// per frame instead of stepping through the rules.
struct LastWalk {
  static constexpr int kMaxFrames = 96;
  static constexpr int kMaxReads = 2 * kMaxFrames + 2;
  uintptr_t cfa = 0;  // 0: nothing kept
  int max = 0;
  int count = 0;
  int reads = 0;
  uintptr_t read_at[kMaxReads];
  uintptr_t read_value[kMaxReads];
  void* frames[kMaxFrames];
};
thread_local LastWalk last_walk;

// Empties the calling thread's table (and forgets its last walk) when an
// object was unloaded since it was last used. False when the count is
// unknown: the walk then gives up.
bool SyncRules() {
  unsigned long long unloads = 0;
  if (dl_iterate_phdr(ReadUnloads, &unloads) != 1) return false;
  if (unloads != rule_table.unloads) {
    for (Rule(&set)[2] : rule_table.rules) set[0] = set[1] = Rule{};
    rule_table.unloads = unloads;
    last_walk.cfa = 0;
  }
  return true;
}

const Rule& CachedRule(uintptr_t pc) {
  static_assert(RuleTable::kSets == 128);
  Rule* set = rule_table.rules[(pc * 0x9E3779B97F4A7C15u) >> 57];  // the top 7 bits: 128 sets
  if (set[0].pc == pc) return set[0];
  if (set[1].pc == pc) return set[1];
  set[1] = set[0];  // the older entry goes
  set[0] = ReadRule(pc);
  return set[0];
}

// The calling thread's stack: [low, high) of its mapping; none when unknown.
struct Bounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};
const Bounds& ThreadStack() {
  thread_local Bounds bounds = [] {
    Bounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      b.low = reinterpret_cast<uintptr_t>(addr);
      b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
    return b;
  }();
  return bounds;
}

// Returns the next pc of the rule's own frame: used to learn where Walk
// itself keeps the caller's rbp.
[[gnu::noinline]] uintptr_t ReturnAddress() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }

// Fills `raw` as backtrace does when called from Walk's caller: raw[0] is
// the return address into that caller, then one return address per frame
// outwards, at most `max`. -1 when the walk gives up.
[[gnu::noinline, gnu::no_sanitize_address]] int Walk(void** raw, int max) {
  // Every register the caller's frames may need is saved by this function's
  // prologue, where its unwind rules say.
  __builtin_unwind_init();
  if (!SyncRules()) return -1;
  const Bounds& stack = ThreadStack();
  volatile char probe = 0;
  const uintptr_t low = reinterpret_cast<uintptr_t>(&probe);
  if (stack.high == 0 || low < stack.low || low >= stack.high) return -1;
  uintptr_t cfa = reinterpret_cast<uintptr_t>(__builtin_dwarf_cfa());

  LastWalk& last = last_walk;
  if (last.cfa == cfa && last.max == max) {
    int i = 0;
    while (i < last.reads && *reinterpret_cast<const uintptr_t*>(last.read_at[i]) == last.read_value[i]) ++i;
    if (i == last.reads) {
      std::copy(last.frames, last.frames + last.count, raw);
      return last.count;
    }
  }
  // Kept only when the walk reaches its end; what it reads is noted as it
  // goes.
  last.cfa = 0;
  const bool keep = max <= LastWalk::kMaxFrames;
  int reads = 0;
  auto load = [&](uintptr_t at, uintptr_t& value) {
    if (at < low || at > stack.high - sizeof(uintptr_t) || at % alignof(uintptr_t) != 0) return false;
    value = *reinterpret_cast<const uintptr_t*>(at);
    if (keep) {
      last.read_at[reads] = at;
      last.read_value[reads] = value;
      ++reads;
    }
    return true;
  };
  const uintptr_t start_cfa = cfa;

  // This frame: its CFA and where it saved the caller's rbp.
  const Rule& self = CachedRule(ReturnAddress());
  uintptr_t pc = 0;
  uintptr_t rbp = 0;
  if (!self.usable || self.outermost || !self.rbp_saved || !load(cfa - 8, pc) ||
      pc != reinterpret_cast<uintptr_t>(__builtin_return_address(0)) || !load(cfa + self.rbp_offset, rbp)) {
    return -1;
  }
  int n = 0;
  while (n < max) {
    raw[n++] = reinterpret_cast<void*>(pc);
    const Rule& rule = CachedRule(pc);
    if (!rule.usable) return -1;
    if (rule.outermost) break;
    const uintptr_t next_cfa = (rule.cfa_from_rbp ? rbp : cfa) + static_cast<uintptr_t>(rule.cfa_offset);
    if (next_cfa <= cfa) return -1;  // frames lie at rising addresses
    uintptr_t next_pc = 0;
    if (!load(next_cfa - 8, next_pc)) return -1;
    if (rule.rbp_saved && !load(next_cfa + rule.rbp_offset, rbp)) return -1;
    if (next_pc == 0) break;  // no caller: the unwinder lists nothing more
    cfa = next_cfa;
    pc = next_pc;
  }
  if (keep) {
    std::copy(raw, raw + n, last.frames);
    last.count = n;
    last.reads = reads;
    last.max = max;
    last.cfa = start_cfa;
  }
  return n;
}

}  // namespace fastunwind
}  // namespace
#endif

namespace {

// Captures as CaptureCallers describes, for the function whose return
// address is `caller`: with the fast walk unless `fast` is false or the walk
// gives up, else with the system unwinder. Both give the same addresses.
[[gnu::noinline]] int Capture(bool fast, const void* caller, int skip, uintptr_t* out, int max) {
  constexpr int kMaxSkip = 16;
  constexpr int kMaxCapture = 64;
  constexpr int kSearch = 4;  // where our caller's frame may sit in the raw list
  skip = std::clamp(skip, 0, kMaxSkip);
  max = std::clamp(max, 0, kMaxCapture);
  void* raw[kSearch + kMaxSkip + kMaxCapture];
  int n = -1;
#ifdef QUORB_FAST_UNWIND
  if (fast) n = fastunwind::Walk(raw, kSearch + skip + max);
#else
  (void)fast;
#endif
  if (n < 0) n = ::backtrace(raw, kSearch + skip + max);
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

namespace internal {

[[gnu::noinline]] int CaptureCallersWithUnwinder(int skip, uintptr_t* out, int max) {
  return Capture(false, __builtin_return_address(0), skip, out, max);
}

bool FastWalkWorks() {
#ifdef QUORB_FAST_UNWIND
  void* raw[8];
  return fastunwind::Walk(raw, 8) > 0;
#else
  return false;
#endif
}

}  // namespace internal

void LoadSymbolizer() {
  if (symbolizer_loaded.load(std::memory_order_acquire)) return;
  std::lock_guard lock(ResolveMutex());
  if (backtrace_state* state = State()) LoadLocked(state);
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
