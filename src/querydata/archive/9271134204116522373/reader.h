// The query-data record of version 9271134204116522373 and its reader.
//
// The record holds the first 44 fields of the current record, `ID` through `Tikmer` (no `Tags`, no `QueryVariables`), with their names, types and columns. Its files
// have 52 leaf columns in field order (a map field: keys, then values),
// read by position: column j fills the field of setter j.
//
// The reader refuses what does not fit the version's layout instead of
// filling wrong fields: a column whose path, physical type or repeated
// levels differ from the layout's at its position, more columns than
// setters, nulls, and level sequences no valid file holds (reassembly.h).
// A file with fewer columns is read; the remaining fields stay empty.
// Columns of fixed-length byte arrays or 96-bit integers fail with
// "unimplemented: <reader type>" at their turn.
//
// Thread safety: the reader holds no state; calls are independent.
#ifndef QUORB_QUERYDATA_ARCHIVE_V9271134204116522373_READER_H_
#define QUORB_QUERYDATA_ARCHIVE_V9271134204116522373_READER_H_

#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "querydata/archive/fields.h"
#include "querydata/archive/reassembly.h"

namespace quorb::querydata::archive::v9271134204116522373 {

struct QueryData {
  QUORB_QUERYDATA_FIELDS_44(QUORB_QUERYDATA_MEMBER)

  friend bool operator==(const QueryData&, const QueryData&) = default;
};

class QueryDataReader {
 public:
  // The records of `file` (one whole Parquet file), row group after row
  // group, or the first error and no list.
  Expected<std::vector<QueryData>> Read(std::string_view file) const;

  // The setters in leaf-column order (52).
  std::vector<Leaf<QueryData>> getFields() const;
};

}  // namespace quorb::querydata::archive::v9271134204116522373

#endif  // QUORB_QUERYDATA_ARCHIVE_V9271134204116522373_READER_H_
