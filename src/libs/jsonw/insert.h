// Splicing bytes into a JSON text at key paths, streamed through a reader.
//
// The engine uses this to append its errors to a response's "errors" array
// ("errors.[*]") and its extension members to its "extensions" object
// ("extensions"). The combined text is never built: `JsonReaderImpl` copies
// the original text and the inserted bytes into the caller's buffer in
// order, so a large body is forwarded in one pass.
//
// Every insertion lands inside an object or array: before its closing
// bracket, after any members it has, with a comma placed between entries,
// so that a well-formed text and well-formed inserted bytes always give a
// well-formed result (also for "{}", empty arrays and white space around
// brackets and commas).
//
// A reader belongs to one caller. It views the original text, which must
// outlive it, and owns the inserted bytes.
#ifndef QUORB_LIBS_JSONW_INSERT_H_
#define QUORB_LIBS_JSONW_INSERT_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/jsonw/jsonw.h"

namespace quorb::libs::jsonw {

// One insertion.
struct Value {
  std::string AppendValue;  // the bytes to insert
  int64_t Offset = 0;       // position in the text before which they go
  bool Comma = false;       // write "," before them
};

// The result of a read: the count of bytes written and whether the
// combined text is complete.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
};

class JsonReaderImpl {
 public:
  JsonReaderImpl() = default;
  // `values` need not be sorted; they are ordered by offset (stably).
  JsonReaderImpl(std::string_view data, std::vector<Value> values);

  // Fills `buf` with the next bytes of the combined text. `eof` is set by
  // the call that writes the last bytes (and by every call after it).
  ReadResult Read(std::span<char> buf);

  // The whole rest of the combined text.
  std::string ReadAll();

  // Appends the combined text of a reader not yet read from to `pieces`,
  // as views of the original text, of the inserted bytes and of commas, in
  // order; they stay valid while the reader and the text do.
  void AppendPieces(std::vector<std::string_view>& pieces) const;

 private:
  std::string_view data_;
  std::vector<Value> values_;
  int64_t cur_ = 0;         // next byte of data_ to copy
  size_t iter_ = 0;         // next value to write
  size_t cur_in_iter_ = 0;  // bytes of that value already written
  bool comma_done_ = false;  // the value's comma was written
};

JsonReaderImpl NewJsonReader(std::string_view data, std::vector<Value> values);

// One insertion request: bytes to add at a path.
struct Insertion {
  Path path;
  std::string_view bytes;
};

struct AppendReader {
  JsonReaderImpl reader;
  int64_t length = 0;  // length of the combined text
};

// Prepares the insertions in `entries`:
//
// - A final line feed of `text` (one byte) is left out of the result.
// - A path that exists must lead to an object or an array (a wildcard
//   segment names the array itself); the bytes go right before its closing
//   bracket, after a comma when it holds anything. Bytes that go into an
//   object are members ("k":v), into an array elements.
// - A path that does not exist is made: below the deepest object on the
//   path that exists, as a new member holding new objects for further
//   names and new arrays for index and wildcard segments, the bytes
//   innermost; below an array of objects whose next segment is an index,
//   as a new last element. So "errors.[*]" in {"data":null} gives
//   {"data":null,"errors":[E]}, and in {} gives {"errors":[E]}.
// - Several insertions at one place follow each other in the order given,
//   separated by commas. An insertion of empty bytes is left out.
//
// Errors: ErrMalformedJson for a text of only white space (or an empty
// one), the malformed errors of Get when the text on the way is cut short,
// ErrNotContainer when the path leads to a scalar, into a container of the
// wrong kind for its next segment, or to a place that is not inside the
// text's top-level object. The first failing entry's error is returned and
// no reader is made. Names in made paths are written between quotes as
// given.
Expected<AppendReader> GetAppendReader(std::string_view text, std::span<const Insertion> entries);

// The same with dotted key paths (see ParseDottedPath), in the map's order.
Expected<AppendReader> GetAppendReaderMap(std::string_view text, const std::map<std::string, std::string>& entries);

}  // namespace quorb::libs::jsonw

#endif  // QUORB_LIBS_JSONW_INSERT_H_
