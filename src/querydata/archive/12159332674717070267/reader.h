// The query-data record of version 12159332674717070267 and its reader.
//
// The record holds the first 45 fields of the current record, `ID` through `Tags` (no `QueryVariables`), with their names, types and columns. Its files
// have 53 leaf columns in field order (a map field: keys, then values),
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
#ifndef QUORB_QUERYDATA_ARCHIVE_V12159332674717070267_READER_H_
#define QUORB_QUERYDATA_ARCHIVE_V12159332674717070267_READER_H_

#include <string_view>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "querydata/archive/fields.h"
#include "querydata/archive/reassembly.h"

namespace quorb::querydata::archive::v12159332674717070267 {

struct QueryData {
  QUORB_QUERYDATA_FIELDS_45(QUORB_QUERYDATA_MEMBER)

  friend bool operator==(const QueryData&, const QueryData&) = default;
};

class QueryDataReader {
 public:
  // The records of `file` (one whole Parquet file), row group after row
  // group, or the first error and no list.
  Expected<std::vector<QueryData>> Read(std::string_view file) const;

  // The setters in leaf-column order (53).
  std::vector<Leaf<QueryData>> getFields() const;
};

}  // namespace quorb::querydata::archive::v12159332674717070267

#endif  // QUORB_QUERYDATA_ARCHIVE_V12159332674717070267_READER_H_
