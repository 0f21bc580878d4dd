// Internal to the jsonw package: following a key path through a text.
#ifndef QUORB_LIBS_JSONW_DESCEND_H_
#define QUORB_LIBS_JSONW_DESCEND_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "libs/jsonw/jsonw.h"

namespace quorb::libs::jsonw::internal {

// Where a path leads in a text.
struct Descent {
  // The number of segments matched. A wildcard that meets an array counts
  // for the whole rest of the path.
  size_t depth = 0;
  // Full match: the value at the path. Otherwise the value at the matched
  // prefix, in which segment `depth` is missing or cannot apply.
  Found value;
  // Full match inside a container: the first byte of the member (its
  // name's opening quote) or of the element; -1 for the top-level value.
  int64_t entry_start = -1;
  // Partial match on a container of the kind the next segment needs (an
  // object for a name, an array for an index or append): true, with its
  // closing bracket's position, whether it holds nothing, and for an array
  // its element count.
  bool container_fits = false;
  int64_t close = 0;
  bool empty = false;
  int64_t count = 0;

  bool Complete(size_t path_size) const { return depth == path_size; }
};

// Follows `path` from the text's first value. Fails with ErrMalformedJson
// when the text holds only white space and with the malformed errors when a
// container on the way, or the value reached, is cut short or malformed.
Expected<Descent> Descend(std::string_view t, std::span<const Segment> path);

}  // namespace quorb::libs::jsonw::internal

#endif  // QUORB_LIBS_JSONW_DESCEND_H_
