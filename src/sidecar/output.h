// Where the engine writes an answer for the host.
//
// An answer is written once: the engine works out its final length, asks
// the output for a buffer of exactly that size and fills it. The boundary's
// output is the host's own buffer (allocated with the C allocator and
// stored in the host's output pair), so an answer is never copied again
// after the engine built it. Tests use `StringOutput`.
//
// An output belongs to one call on one thread.
#ifndef QUORB_SIDECAR_OUTPUT_H_
#define QUORB_SIDECAR_OUTPUT_H_

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quorb::sidecar {

class Output {
 public:
  virtual ~Output() = default;

  // A buffer of exactly `size` bytes for the answer, to be filled by the
  // caller; null when none could be had (the answer is then lost, and the
  // output stays empty). Called at most once per answer.
  virtual char* Reserve(size_t size) = 0;

  // Whether an answer was written.
  virtual bool Written() const = 0;

  // Reserves and copies `bytes`; false when no buffer could be had.
  bool Write(std::string_view bytes) {
    char* dst = Reserve(bytes.size());
    if (dst == nullptr) return false;
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    return true;
  }
};

// An output into a string of its own.
class StringOutput final : public Output {
 public:
  char* Reserve(size_t size) override {
    written_ = true;
    data_.resize(size);
    return data_.data();
  }
  bool Written() const override { return written_; }

  const std::string& Data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
  bool written_ = false;
};

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_OUTPUT_H_
