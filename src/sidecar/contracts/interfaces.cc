/*
 * Default batch hand-over, built on the writer's own `Write`.
 */
#include "sidecar/contracts/interfaces.h"

#include <cstddef>
#include <span>
#include <utility>

#include "querydata/query_data.h"

namespace quorb::sidecar::contracts {

void QueryDataWriter::WriteAll(std::span<querydata::QueryData* const> records, size_t& taken) {
  // The count rises only after `Write` returns, so a record whose `Write` throws is not counted.
  for (taken = 0; taken < records.size(); ++taken) Write(std::move(*records[taken]));
}

}  // namespace quorb::sidecar::contracts
