/*
 * Expands the shorter field list into setters for the common reassembly, which does all the
 * reading; `Read` rebuilds that list on each call.
 */
#include "querydata/archive/9271134204116522373/reader.h"

namespace quorb::querydata::archive::v9271134204116522373 {

std::vector<Leaf<QueryData>> QueryDataReader::getFields() const {
  using Record = QueryData;
  std::vector<Leaf<Record>> out;
  // The eight map-bearing fields add a second leaf each: 44 + 8 = 52.
  out.reserve(52);
  int field = 0;
  QUORB_QUERYDATA_FIELDS_44(QUORB_QUERYDATA_LEAVES)
  return out;
}

Expected<std::vector<QueryData>> QueryDataReader::Read(std::string_view file) const {
  return ReadRecords<QueryData>(file, getFields(), Match::kByPosition, 1);
}

}  // namespace quorb::querydata::archive::v9271134204116522373
