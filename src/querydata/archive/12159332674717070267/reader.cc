/*
 * Builds the setter list from the shared field list and hands it to the common reassembly, so this
 * version differs only in which fields it expands.
 */
#include "querydata/archive/12159332674717070267/reader.h"

namespace quorb::querydata::archive::v12159332674717070267 {

std::vector<Leaf<QueryData>> QueryDataReader::getFields() const {
  using Record = QueryData;
  std::vector<Leaf<Record>> out;
  // Eight fields hold maps and take two leaves each: 45 + 8 = 53.
  out.reserve(53);
  int field = 0;
  QUORB_QUERYDATA_FIELDS_45(QUORB_QUERYDATA_LEAVES)
  return out;
}

Expected<std::vector<QueryData>> QueryDataReader::Read(std::string_view file) const {
  return ReadRecords<QueryData>(file, getFields(), Match::kByPosition, 1);
}

}  // namespace quorb::querydata::archive::v12159332674717070267
