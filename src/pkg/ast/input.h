// The text of a document: one byte buffer, byte ranges into it and the
// request's variables.
#ifndef QUORB_PKG_AST_INPUT_H_
#define QUORB_PKG_AST_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "pkg/lexer/position/position.h"

namespace quorb::pkg::ast {

using lexer::position::Position;

// The largest input a document holds: byte ranges are 32-bit offsets.
inline constexpr uint64_t kMaxInputLength = UINT32_MAX;

// The half-open range [Start, End) of a document's input bytes. The range
// 0, 0 is the empty text, which is what an absent name holds.
struct ByteSliceReference {
  uint32_t Start = 0;
  uint32_t End = 0;

  uint32_t Length() const { return End - Start; }
  friend bool operator==(const ByteSliceReference&, const ByteSliceReference&) = default;
};

// A plain byte string, usually a view of a document's input.
struct ByteSlice {
  std::string_view bytes;

  ByteSlice() = default;
  ByteSlice(std::string_view b) : bytes(b) {}  // NOLINT: implicit by design
  ByteSlice(const char* s) : bytes(s) {}       // NOLINT: implicit by design

  bool Equals(ByteSlice other) const { return bytes == other.bytes; }
  std::string String() const { return std::string(bytes); }
  // The bytes between two double quotes, written as they are (no escaping).
  std::string MarshalJSON() const;
};

// The text around the recorded content of a block string. The lexer trims
// blanks and line breaks from both ends of a block string's content, but
// its value depends on them: the blanks before the first line's text count
// when that line holds the opening quotes, and the indentation of a first
// line of its own counts toward the common indentation. The text keeps
// them: `lead` is what stands between the opening """ and the content,
// `trail` what stands between the content and the closing """, both only
// blanks and line breaks. Content that was appended (imported or copied)
// may stand between no quotes: then `opened` or `closed` is false and the
// side missing has an empty view.
struct BlockStringFrame {
  std::string_view lead;
  std::string_view trail;
  bool opened = false;
  bool closed = false;
  // The whole block string from its opening to its closing quotes, when
  // both stand there and the closing ones close it (no backslash before
  // them); empty otherwise.
  std::string_view source;
};

// The value of a block string from its raw text (what stands between its
// quotes), as GraphQL reads it: each \""" becomes """, the lines (split at
// \r\n, \n and \r) after the first lose their common indentation (that of
// the lines holding more than blanks and tabs), blank lines at both ends are
// dropped, and the lines are joined by line feeds.
std::string BlockStringValue(std::string_view raw);

// The input of a document.
//
// Views handed out by `ByteSlice`, `ByteSliceString` and every byte or text
// view accessor of the document stay valid, showing the same bytes, while
// later appends enlarge the input: when an append needs a larger buffer the
// earlier buffer is kept until the next `Reset`, `ResetInputBytes` or
// `ResetInputString`, which end every view. Reset keeps the buffer's storage,
// so a reused input allocates nothing once it has grown to its working size.
//
// A text given by `ResetInputShared` is read where it lies, never written:
// the input holds it until the next reset, and the first append copies it
// into the input's own buffer (views of the shared text stay valid).
//
// Not thread safe; an input belongs to its document (see document.h).
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  Input(Input&&) noexcept = default;
  Input& operator=(Input&&) noexcept = default;

  // The document's text: the parsed source followed by every text appended
  // since. The view follows the rules above.
  std::string_view RawBytes() const { return std::string_view(data_, len_); }

  // The length of RawBytes, rewritten by every append and reset of the text.
  int64_t Length = 0;
  // The lexer's read offset into RawBytes.
  int64_t InputPosition = 0;
  // The lexer's current line and character.
  Position TextPosition;
  // The request's variables as the text of a JSON object; empty when none.
  std::string Variables;

  // Empties RawBytes (keeping its storage) and Variables, sets
  // InputPosition to 0 and TextPosition to 1:1-1:1.
  void Reset();

  // Reset, then copies `bytes` so that they are the whole of RawBytes.
  // Inputs longer than kMaxInputLength are refused with an error and leave
  // the input reset and empty.
  Error ResetInputBytes(std::string_view bytes);
  Error ResetInputString(std::string_view text) { return ResetInputBytes(text); }
  // ResetInputBytes for a text the input holds instead of copying it; the
  // text is shared with whoever else holds it and must not change. A text
  // over the limit is refused as ResetInputBytes refuses it.
  Error ResetInputShared(std::shared_ptr<const std::string> text);
  // Whether the input holds a shared text (until its next reset).
  bool HoldsSharedText() const { return shared_ != nullptr; }

  // Makes this input a copy of `source`: its text (appended bytes
  // included), variables and lexer position. Like Reset, it ends every view
  // of this input; the buffer's storage is reused when large enough.
  void CopyFrom(const Input& source);

  // Appends the bytes at the end of RawBytes and returns their range; an
  // empty text gives the empty range at the end. The bytes may be a view of
  // this input. Growing the input past kMaxInputLength throws
  // std::length_error, like an allocation failure: the text that reaches a
  // document is bounded by ResetInputBytes, and appends copy a bounded amount
  // of it.
  ByteSliceReference AppendInputBytes(std::string_view bytes);
  ByteSliceReference AppendInputString(std::string_view text) { return AppendInputBytes(text); }

  // The heap bytes the input keeps: its buffer, the buffers kept for
  // views since the last reset, a shared text it holds, and the variables'
  // storage.
  size_t RetainedBytes() const;

  // The bytes of a range, not copied.
  std::string_view ByteSlice(ByteSliceReference ref) const {
    return std::string_view(data_ + ref.Start, ref.Length());
  }
  std::string_view ByteSliceString(ByteSliceReference ref) const { return ByteSlice(ref); }

  // True when the two ranges hold the same bytes.
  bool ByteSliceReferenceContentEquals(ByteSliceReference a, ByteSliceReference b) const {
    return ByteSlice(a) == ByteSlice(b);
  }

  // Where the recorded (trimmed) content of a block string stands in the
  // text; see BlockStringFrame.
  BlockStringFrame BlockStringFrameOf(ByteSliceReference content) const;
  // The value of the block string whose recorded content this is: read
  // from its frame (lead, content and trail) where the content stands
  // between quotes; content that stands between no quotes is the value
  // itself.
  std::string BlockStringValueOf(ByteSliceReference content) const;

 private:
  // Makes room for `n` bytes in total in the own buffer and makes it hold
  // the text (copied from a shared text), keeping the old buffer alive.
  void Grow(size_t n);

  std::unique_ptr<char[]> buf_;
  // The text: the own buffer's start, or a shared text's.
  const char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;  // of the own buffer
  std::vector<std::unique_ptr<char[]>> retired_;
  // A shared text, held until the next reset (current while data_ is its).
  std::shared_ptr<const std::string> shared_;
};

}  // namespace quorb::pkg::ast

#endif  // QUORB_PKG_AST_INPUT_H_
