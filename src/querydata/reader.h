// Reading query-data Parquet files back into records, and the registry of
// readers by record version.
//
// The default reader reads the current record (`QueryData`) from files of
// every record version: the columns of the fields `ID` through `Tikmer` are
// found by name; `Tags` and `QueryVariables` stay empty in every record,
// whatever the file holds. A described column that is missing or of another
// physical type is an error. Files written by other writers may make any
// non-repeated node optional: a null list or map reads as empty, a null
// scalar, element or map value is an error naming the column and the row.
//
// Files are untrusted: declared counts and sizes are checked and one read
// uses memory within a budget linear in the file's size (libs/parquet
// reader.h). Errors are returned as they come, never with a partial list.
//
// Thread safety: readers hold no state; any threads may call Read at once.
// One call of the default reader uses up to four threads.
#ifndef QUORB_QUERYDATA_READER_H_
#define QUORB_QUERYDATA_READER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/pkgerrors/error.h"
#include "querydata/archive/12159332674717070267/reader.h"
#include "querydata/archive/9271134204116522373/reader.h"
#include "querydata/query_data.h"

namespace quorb::querydata {

class ParquetQueryDataReader {
 public:
  // The records of `file` (one whole Parquet file) in file order.
  Expected<std::vector<QueryData>> Read(std::string_view file) const;

  // The column description the reader works from (`ParquetJsonSchema`).
  const std::string& Schema() const { return schema_; }

 private:
  friend ParquetQueryDataReader NewReader();
  explicit ParquetQueryDataReader(std::string schema) : schema_(std::move(schema)) {}

  std::string schema_;
};

// The default reader.
ParquetQueryDataReader NewReader();

// The root name of a column description.
inline constexpr std::string_view kDescriptionRoot = "query_data_reader_root";

// The default reader's column description, built from the record's field
// list: a JSON object whose "Tag" names the root and whose "Fields" hold
// one entry per column of the fields `ID` through `Tikmer`, in record
// order (`Tags` and `QueryVariables` have none). Each entry's "Tag" lists
// key=value attributes separated by ", ": "name" (the column), "inname" (the
// record field; top-level entries only), "type", "convertedtype",
// "valueconvertedtype", "encoding" and "repetitiontype"; lists and maps hold
// their nested entries in their own "Fields". 6,128 bytes.
const std::string& ParquetJsonSchema();

// The records a registered reader returns.
using QueryDataList = std::variant<std::vector<QueryData>, std::vector<archive::v9271134204116522373::QueryData>,
                                   std::vector<archive::v12159332674717070267::QueryData>>;

// A registered reader: the records of one file, or an empty list and the
// error.
struct ReadResult {
  QueryDataList records;
  Error error;
};
using ReaderWrapper = std::function<ReadResult(std::string_view file)>;

namespace internal {
// The default reader on `threads` threads (1 to 4), for measuring.
Expected<std::vector<QueryData>> ReadDefault(std::string_view file, int threads);
}  // namespace internal

// The readers by record version: "default", "9271134204116522373" and
// "12159332674717070267". Built on first use (and at library load); never
// changed afterwards.
const std::map<std::string, ReaderWrapper, std::less<>>& Registry();

// The registry's reader for `key`, or null.
const ReaderWrapper* FindReader(std::string_view key);

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_READER_H_
