// Generation numbers of immutable records.
//
// A record that is built once and then only read (a schema record, a
// published snapshot of the service state) carries a `Generation`: a
// number taken from one process-wide counter when the record is made, and
// taken anew when it is copied, so two records never share one and a
// number is never given twice. Whatever is worked out from a record can be
// kept under its number: unlike the record's address, which a later record
// may reuse once the first is freed, a number names one record for the
// life of the process, and keeps nothing alive.
//
// A record must not change after its number has been read: build it, then
// publish it.
//
// Thread safety: making, copying and reading are safe from any thread.
#ifndef QUORB_LIBS_BASE_GENERATION_H_
#define QUORB_LIBS_BASE_GENERATION_H_

#include <atomic>
#include <cstdint>

namespace quorb::libs::base {

class Generation {
 public:
  Generation() noexcept : value_(Next()) {}
  // A copy is another record: it gets a number of its own.
  Generation(const Generation&) noexcept : value_(Next()) {}
  Generation& operator=(const Generation&) noexcept {
    value_ = Next();
    return *this;
  }

  // The record's number; never 0.
  uint64_t Value() const noexcept { return value_; }

 private:
  static uint64_t Next() noexcept {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  uint64_t value_;
};

}  // namespace quorb::libs::base

#endif  // QUORB_LIBS_BASE_GENERATION_H_
