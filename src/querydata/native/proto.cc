/*
 * Serialises columns into one ClickHouse Native block in two passes, the first checking and
 * sizing, the second appending to the caller's string.
 */
#include "querydata/native/proto.h"

#include <fmt/format.h>

namespace quorb::querydata::native {

Error EncodeBlock(std::span<const InputColumn> columns, std::string& out) {
  const size_t rows = columns.empty() ? 0 : columns.front().Data->Rows();
  // Room for two varints, column and row count, at most 10 bytes each.
  size_t size = 20;
  for (const InputColumn& c : columns) {
    // Checked before any append, so a mismatch leaves `out` unchanged.
    if (c.Data->Rows() != rows) {
      return libs::pkgerrors::Errorf("column {}: {} rows, block has {}", c.Name, c.Data->Rows(), rows);
    }
    size += c.Name.size() + c.Data->Type().size() + 20 + c.Data->EncodedSize();
  }
  out.reserve(out.size() + size);
  AppendUvarint(out, columns.size());
  AppendUvarint(out, rows);
  for (const InputColumn& c : columns) {
    AppendUvarint(out, c.Name.size());
    out.append(c.Name);
    const std::string_view type = c.Data->Type();
    AppendUvarint(out, type.size());
    out.append(type);
    c.Data->EncodeColumn(out);
  }
  return Error();
}

}  // namespace quorb::querydata::native
