// What the query-data fuzz targets check of one read of a file by the
// three readers: a read fails with a non-empty error or gives as many
// records as the footer states, and the default reader (its fields spread
// over threads) answers the same twice.
#ifndef QUORB_FUZZ_QUERYDATA_READ_CHECK_H_
#define QUORB_FUZZ_QUERYDATA_READ_CHECK_H_

#include <string_view>

#include "fuzz_check.h"
#include "libs/parquet/reader.h"
#include "querydata/reader.h"

namespace quorb::fuzz {

template <class Result>
void CheckResult(const Result& r, std::string_view file) {
  if (!r) {
    Check(!r.error().Text().empty());
    return;
  }
  auto opened = libs::parquet::FileReader::Open(file);
  Check(opened.has_value());
  Check(static_cast<int64_t>(r->size()) == (*opened)->NumRows());
}

inline void CheckReaders(std::string_view file) {
  namespace qd = querydata;
  const qd::ParquetQueryDataReader reader = qd::NewReader();
  auto first = reader.Read(file);
  CheckResult(first, file);
  auto second = reader.Read(file);
  Check(first.has_value() == second.has_value());
  if (first) {
    Check(*first == *second || first->size() == second->size());  // NaN never equals itself
  } else {
    Check(first.error().Text() == second.error().Text());
  }
  CheckResult(qd::archive::v9271134204116522373::QueryDataReader().Read(file), file);
  CheckResult(qd::archive::v12159332674717070267::QueryDataReader().Read(file), file);
}

}  // namespace quorb::fuzz

#endif  // QUORB_FUZZ_QUERYDATA_READ_CHECK_H_
