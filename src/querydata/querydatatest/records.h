// Deterministic query-data records for tests, peer checks and benchmarks.
//
// `EdgeRecords` holds the shapes that encoders get wrong: empty lists and
// maps, nested levels, integer extremes, signed zero, infinities and NaN,
// empty, multibyte, NUL-holding and invalid UTF-8 texts, a 1.5 MiB text and
// 1,000-entry maps. `BenchBatch` is a realistic batch: 20 operations, query
// texts of 300 to 1,500 bytes, maps of 8 to 40 entries, 10 timer steps and
// an error in one record of ten. Both give the same records on every run
// and machine.
//
// `ExpectedJson` writes records as the peer checks read them: an array of
// objects keyed by column name; texts as lower-case hex of their bytes;
// 64-bit integers and doubles as strings (doubles in shortest form, "nan",
// "inf", "-inf", "-0"); maps as lists of [key, value] pairs; errors and
// tikmer as lists of such pair lists.
#ifndef QUORB_QUERYDATA_QUERYDATATEST_RECORDS_H_
#define QUORB_QUERYDATA_QUERYDATATEST_RECORDS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/parquet/schema.h"
#include "libs/pkgerrors/error.h"
#include "querydata/parquet_writer.h"
#include "querydata/query_data.h"

namespace quorb::querydata::querydatatest {

std::vector<QueryData> EdgeRecords();

std::vector<QueryData> BenchBatch(size_t count = 5000, uint64_t seed = 1);

std::string ExpectedJson(std::span<const QueryData> records);

// `to = from` for a field of the record in another record version's type
// (an archived version's count maps are hash maps, the current record's
// are flat).
template <class To, class From>
void CopyField(To& to, const From& from) {
  if constexpr (std::is_assignable_v<To&, const From&>) {
    to = from;
  } else {
    to = To(from.begin(), from.end());
  }
}

// The file of an older record version: the project's writer cut to the
// record's first `fields` fields (44 and 45 are the archived versions), no
// dictionaries, `page_size` bytes per data page. `edit_schema` and
// `edit_batches` may change the schema nodes and the column batches before
// writing, to make files outside the layout.
struct FirstFieldsOptions {
  std::function<void(std::vector<libs::parquet::Node>&)> edit_schema{};
  std::function<void(std::vector<internal::ColumnBatch>&)> edit_batches{};
  size_t page_size = size_t{1} << 20;
};
Expected<std::string> WriteFirstFields(std::span<const QueryData> records, size_t fields,
                                       const FirstFieldsOptions& options = {});

}  // namespace quorb::querydata::querydatatest

#endif  // QUORB_QUERYDATA_QUERYDATATEST_RECORDS_H_
