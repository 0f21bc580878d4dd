// Call stacks: capture of return addresses (libunwind's walk of the
// calling thread's stack), and their resolution to "file:line:function"
// texts on demand, when a line that shows them is written.
//
// Capture stores return addresses only. Resolution reads the DWARF line and
// function data of the loaded objects through one process-wide, thread-safe
// symbolizer state that is made on first use (a failed set-up is remembered
// and not retried). The texts of each resolved address are kept for the
// life of the process, so an error logged again and again costs a lookup
// per frame; the first resolution in a process loads the debug data.
//
// Frame text: "%s:%v:%s" of file, line and function, where
//   - file is the source path, cut to the part after "quorb/" when the path
//     holds "quorb/" exactly once (see TrimSourcePath);
//   - function is the demangled name without its parameter list, return
//     type and leading lower-case namespace components, so that a method
//     keeps its class: "quorb::Sidecar::ProcessRequest(...)" gives
//     "Sidecar::ProcessRequest" (see ShortFunctionName);
//   - a function known only from the symbol table (code without debug
//     data) gives "unknown:0:function";
//   - an address without function information gives "unknown:0:unknown".
//
// Thread safety: every function here may be called from any thread.
#ifndef QUORB_LIBS_PKGERRORS_STACK_H_
#define QUORB_LIBS_PKGERRORS_STACK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorb::libs::pkgerrors {

// Captures the return addresses of the calling thread's stack. With skip 0
// the innermost entry lies in the function that calls CaptureCallers; each
// further skip leaves out one more frame. At most `max` addresses are
// captured and the outermost captured one is left out. Returns the count
// written to `out`.
int CaptureCallers(int skip, uintptr_t* out, int max);

// The frame texts of the call just before `return_address`, one per
// function: the innermost inlined function first, the function it was
// inlined into last; never empty. The reference stays valid for the life of
// the process, except for an address first resolved after the store of kept
// texts filled up: then only until the calling thread's next call.
const std::vector<std::string>& FrameTexts(uintptr_t return_address);

// The first of FrameTexts: for an address inside inlined code, the
// innermost inlined function.
std::string FrameText(uintptr_t return_address);

// Appends one frame text per function at `return_address`: the innermost
// inlined function first, the function it was inlined into last.
void AppendFrameTexts(uintptr_t return_address, std::vector<std::string>& out);

// Loads the debug data that resolution reads, unless it is loaded already,
// so that the first resolution in the process costs a lookup rather than
// the load (a third of a second and more with full debug data): the
// address ranges of every loaded object, and the line tables and function
// data of the object this library lies in. A thread that resolves a frame
// while the load runs waits for it.
void LoadSymbolizer();

// Whether the debug data has been loaded, and whether the calling thread
// loaded it (for tests).
bool SymbolizerLoaded();
bool SymbolizerLoadedByThisThread();

// Sets up the stack walk for the calling thread (and, on first use, for the
// process): libunwind's own set-up and the thread's cache of step rules, so
// that the first capture on this thread costs what later ones do. Captures
// made without it set themselves up.
void PrepareCapture();

namespace internal {
// CaptureCallers with the C library's backtrace (GCC's unwinder) instead of
// libunwind, for tests: both must give the same addresses.
int CaptureCallersWithUnwinder(int skip, uintptr_t* out, int max);
}  // namespace internal

// The part of `path` after "quorb/" when the path holds that text exactly
// once; otherwise the path unchanged.
std::string_view TrimSourcePath(std::string_view path);

// A demangled C++ function name reduced as described above.
std::string ShortFunctionName(std::string_view demangled);

}  // namespace quorb::libs::pkgerrors

#endif  // QUORB_LIBS_PKGERRORS_STACK_H_
