// Where the engine writes an answer for the host.
//
// An answer is written once: the engine works out its final length, asks
// the output for a buffer of exactly that size and fills it. The boundary's
// output is the host's own buffer (allocated with the C allocator and
// stored in the host's output pair), so an answer is never copied again
// after the engine built it. An answer made in steps (nulls filled, then
// the errors and extensions added, then extension members cut) is written
// once and changed in place (`Answer`), its buffer resized. Tests use
// `StringOutput`.
//
// An output belongs to one call on one thread.
#ifndef QUORB_SIDECAR_OUTPUT_H_
#define QUORB_SIDECAR_OUTPUT_H_

#include <cstddef>
#include <cstring>
#include <span>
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

  // Changes the size of the buffer that Reserve gave to `size` bytes,
  // keeping its first bytes (up to the smaller size); the buffer may move.
  // Null when no buffer could be had: the answer is then lost, and the
  // output left empty.
  virtual char* Resize(size_t size) = 0;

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
  char* Resize(size_t size) override {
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

// An output into storage of the calling thread, for an answer that is made
// but never returned: the storage's room (up to 64 KiB) is kept for the
// thread's next such answer, and its contents are dropped with the output.
// One at a time on a thread.
class UnreturnedOutput final : public Output {
 public:
  UnreturnedOutput();
  ~UnreturnedOutput() override;
  UnreturnedOutput(const UnreturnedOutput&) = delete;
  UnreturnedOutput& operator=(const UnreturnedOutput&) = delete;

  char* Reserve(size_t size) override;
  char* Resize(size_t size) override;
  bool Written() const override { return written_; }

 private:
  std::string& data_;
  bool written_ = false;
};

// The answer of one call as it is made in an output: written there once,
// then changed in place, so that a large upstream body is held twice at
// most (the host's copy and the answer) whatever the steps do to it.
class Answer {
 public:
  explicit Answer(Output& out) : out_(out) {}
  // Gives back the room reserved past the text.
  ~Answer() { (void)Fit(); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  // The text written so far (empty before the first write); valid until
  // the next change.
  std::string_view Text() const { return {data_, size_}; }
  // Whether `bytes` lies within Text().
  bool Holds(std::string_view bytes) const;
  // Whether the output could not take the answer (it is then empty, and
  // every later change fails).
  bool Lost() const { return lost_; }

  // Makes the pieces, one after the other, the text, and the output
  // exactly that long. Pieces that view Text() must be in the order of
  // their places there and all go at or after those places (bytes inserted
  // between them) or all at or before them (bytes cut from between them);
  // other pieces must not view the output. False when the answer is lost.
  bool Write(std::span<const std::string_view> pieces);
  bool Write(std::string_view bytes) { return Write(std::span<const std::string_view>(&bytes, 1)); }

  // Appends `bytes`, reserving room ahead (at first `first_room` bytes,
  // then half as much again as held) so that a text written piecewise is
  // not moved for every piece. False when the answer is lost.
  bool Append(std::string_view bytes, size_t first_room = 0);
  // Forgets the text (the output keeps its buffer for the next write).
  void Clear() { size_ = 0; }
  // Sizes the output to the text. False when the answer is lost.
  bool Fit();

 private:
  bool Lose();
  bool ResizeTo(size_t size);

  Output& out_;
  char* data_ = nullptr;
  size_t size_ = 0;      // the text's length
  size_t reserved_ = 0;  // the output's length
  bool held_ = false;    // the output holds a buffer
  bool lost_ = false;
};

}  // namespace quorb::sidecar

#endif  // QUORB_SIDECAR_OUTPUT_H_
