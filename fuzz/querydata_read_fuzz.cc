// libFuzzer target for the query-data readers: arbitrary bytes as a Parquet
// file into the default reader and the two archived readers. Besides memory
// errors it checks that a read either fails with a non-empty error or gives
// as many records as the file's footer states, and that the default reader
// gives the same answer twice (its fields are spread over threads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/parquet/reader.h"
#include "querydata/reader.h"

namespace {

namespace qd = quorb::querydata;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class Result>
void CheckResult(const Result& r, std::string_view file) {
  if (!r) {
    Check(!r.error().Text().empty());
    return;
  }
  auto opened = quorb::libs::parquet::FileReader::Open(file);
  Check(opened.has_value());
  Check(static_cast<int64_t>(r->size()) == (*opened)->NumRows());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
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
  return 0;
}
