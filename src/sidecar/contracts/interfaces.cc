#include "sidecar/contracts/interfaces.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "querydata/query_data.h"

namespace quorb::sidecar::contracts {

void QueryDataWriter::WriteAll(std::vector<querydata::QueryData>& records) {
  size_t taken = 0;
  try {
    for (; taken < records.size(); ++taken) Write(std::move(records[taken]));
  } catch (...) {
    records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(taken));
    throw;
  }
  records.clear();
}

}  // namespace quorb::sidecar::contracts
