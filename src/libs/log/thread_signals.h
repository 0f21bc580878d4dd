// Signal settings of the threads the library starts and owns.
#ifndef QUORB_LIBS_LOG_THREAD_SIGNALS_H_
#define QUORB_LIBS_LOG_THREAD_SIGNALS_H_

namespace quorb::libs::log {

// For threads the library starts and owns (never a host's thread): blocks
// SIGPIPE for the calling thread for the rest of its life, so that its log
// writes (and WriteAll) skip the three system calls per write that block
// and restore the signal around it. A SIGPIPE that one of its writes
// raises is still consumed. Idempotent.
void BlockPipeSignalForThread();

}  // namespace quorb::libs::log

#endif  // QUORB_LIBS_LOG_THREAD_SIGNALS_H_
