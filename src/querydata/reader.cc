/*
 * Reads a file by handing its bytes and a table of column leaves to `archive::ReadRecords`. The
 * registry puts this reader and the two archived ones behind one function type, so that a caller
 * holding a version key can read a file without knowing the record type.
 */
#include "querydata/reader.h"

#include <algorithm>

#include "querydata/archive/fields.h"
#include "querydata/archive/reassembly.h"

namespace quorb::querydata {

namespace {

using archive::Leaf;

// The default reader's columns: the fields `ID` through `Tikmer`, by name.
const std::vector<Leaf<QueryData>>& DefaultLeaves() {
  static const std::vector<Leaf<QueryData>> leaves = [] {
    using Record = QueryData;
    std::vector<Leaf<Record>> out;
    int field = 0;
    QUORB_QUERYDATA_FIELDS_44(QUORB_QUERYDATA_LEAVES)
    return out;
  }();
  return leaves;
}

// The default reader's threads per call.
constexpr int kParallelism = 4;

template <class List, class Reader>
ReaderWrapper Wrap(Reader reader) {
  // The closure holds its own copy of the reader. On failure the list is empty but still of type
  // `List`, so the variant's index names the reader either way.
  return [reader](std::string_view file) {
    auto records = reader.Read(file);
    if (!records) return ReadResult{QueryDataList(std::in_place_type<List>), records.error()};
    return ReadResult{QueryDataList(std::in_place_type<List>, std::move(*records)), Error()};
  };
}

}  // namespace

Expected<std::vector<QueryData>> ParquetQueryDataReader::Read(std::string_view file) const {
  return internal::ReadDefault(file, kParallelism);
}

Expected<std::vector<QueryData>> internal::ReadDefault(std::string_view file, int threads) {
  // Out-of-range counts are pulled in: 0 gives 1 thread, 9 gives 4.
  return archive::ReadRecords<QueryData>(file, DefaultLeaves(), archive::Match::kByName,
                                         std::clamp(threads, 1, kParallelism));
}

ParquetQueryDataReader NewReader() { return ParquetQueryDataReader(ParquetJsonSchema()); }

const std::map<std::string, ReaderWrapper, std::less<>>& Registry() {
  // Never freed, so pointers from `FindReader` stay valid while the process exits.
  static const auto* registry = new std::map<std::string, ReaderWrapper, std::less<>>{
      {"default", Wrap<std::vector<QueryData>>(NewReader())},
      {"9271134204116522373",
       Wrap<std::vector<archive::v9271134204116522373::QueryData>>(archive::v9271134204116522373::QueryDataReader())},
      {"12159332674717070267", Wrap<std::vector<archive::v12159332674717070267::QueryData>>(
                                   archive::v12159332674717070267::QueryDataReader())},
  };
  return *registry;
}

const ReaderWrapper* FindReader(std::string_view key) {
  const auto& r = Registry();
  // `std::less<>` compares the view directly, without building a string.
  auto it = r.find(key);
  return it == r.end() ? nullptr : &it->second;
}

}  // namespace quorb::querydata
