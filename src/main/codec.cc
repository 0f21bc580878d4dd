/*
 * Turns results into buffers the host owns and the host's buffers into views. WriteBytes and
 * WriteText copy finished bytes through CopyOut and hand them over with Store, while PairOutput
 * lets the engine write straight into the host's buffer. Output memory comes from malloc or
 * realloc because the host frees it after the call.
 */
#include "main/codec.h"

#include <cstdlib>
#include <cstring>

#include "libs/base/json_value.h"
#include "libs/base/json_text.h"
#include "libs/base/json_writer.h"

namespace quorb::main {

std::string RetError(std::string_view message) {
  std::string out = R"({"errors":[{"message":)";
  // Adds the surrounding quotes as well as the escapes, which is why the literals around it have
  // none.
  libs::base::AppendJsonString(out, message);
  out += R"(}],"status":"BLOCKED"})";
  return out;
}

Expected<std::string> EncodeGatewayInfo(const std::vector<GatewayService>& services) {
  std::string out;
  libs::base::JsonWriter w(out);
  w.BeginArray();
  for (const GatewayService& s : services) {
    w.BeginObject();
    w.Key("name").String(s.name);
    w.Key("label").String(s.label);
    w.Key("url").String(s.url);
    w.Key("token").String(s.token);
    w.EndObject();
  }
  w.EndArray();
  if (w.Err()) return Unexpected(w.Err());
  return out;
}

namespace {

// `extra_zero` is 0 or 1 and is added to the size: "xy" with 1 takes three bytes, an empty text
// with 0 still takes one.
void* CopyOut(std::string_view bytes, size_t extra_zero) {
  // malloc(0) may return null; always ask for at least one byte.
  void* buffer = std::malloc(bytes.size() + extra_zero + (bytes.empty() && extra_zero == 0 ? 1 : 0));
  if (buffer == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (extra_zero) static_cast<char*>(buffer)[bytes.size()] = '\0';
  return buffer;
}

// Takes over `buffer`: it ends up in the host's slot or is freed here.
void Store(void* buffer, size_t length, void** out, int64_t* out_len) {
  if (out == nullptr) {
    std::free(buffer);
    return;
  }
  *out = buffer;
  if (out_len != nullptr) *out_len = static_cast<int64_t>(length);
}

}  // namespace

void WriteBytes(std::string_view bytes, void** out, int64_t* out_len) {
  if (out == nullptr) return;
  void* buffer = CopyOut(bytes, 0);
  if (buffer == nullptr) return;
  Store(buffer, bytes.size(), out, out_len);
}

void WriteText(std::string_view text, void** out, int64_t* out_len) {
  if (out == nullptr) return;
  void* buffer = CopyOut(text, 1);
  if (buffer == nullptr) return;
  Store(buffer, text.size(), out, out_len);
}

char* PairOutput::Reserve(size_t size) {
  // Set before the allocation, so it records that an answer was attempted, also when it is
  // discarded or malloc fails.
  written_ = true;
  if (out_ == nullptr) {
    // The engine still gets real memory to write to; it lasts until the next resize or the end of
    // this object.
    discarded_.resize(size);
    return discarded_.data();
  }
  // One byte at least, so that an empty answer still has a buffer to free.
  char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (buffer == nullptr) return nullptr;
  *out_ = buffer;
  if (out_len_ != nullptr) *out_len_ = static_cast<int64_t>(size);
  return buffer;
}

// Works on the block the pair already holds, so Reserve must come first. The block may move:
// pointers from earlier calls are no longer valid.
char* PairOutput::Resize(size_t size) {
  if (out_ == nullptr) {
    discarded_.resize(size);
    return discarded_.data();
  }
  // A large block is moved by remapping its pages, not copied.
  char* buffer = static_cast<char*>(std::realloc(*out_, size == 0 ? 1 : size));
  if (buffer == nullptr) {
    // A failed realloc leaves the old block allocated. It is freed and the pair cleared, so the
    // host neither sees a partial answer nor frees the block again.
    std::free(*out_);
    *out_ = nullptr;
    if (out_len_ != nullptr) *out_len_ = 0;
    return nullptr;
  }
  *out_ = buffer;
  if (out_len_ != nullptr) *out_len_ = static_cast<int64_t>(size);
  return buffer;
}

char* CopyText(std::string_view text) { return static_cast<char*>(CopyOut(text, 1)); }

// The view borrows the host's memory without copying, so it is good only as long as that buffer
// is.
Expected<std::string_view> InputBytes(const void* data, int64_t length, std::string_view what) {
  if (length < 0) {
    return Unexpected(libs::pkgerrors::Errorf("invalid {} length {}", what, length));
  }
  // Tested before the pointer, so null with length 0 counts as empty input, not as an error.
  if (length == 0) return std::string_view();
  if (data == nullptr) {
    return Unexpected(libs::pkgerrors::Errorf("invalid {} buffer: null pointer with length {}", what, length));
  }
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace quorb::main
