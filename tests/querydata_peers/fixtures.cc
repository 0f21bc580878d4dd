// Writes the query-data objects that the peer checks read, with the values
// they must find:
//   <set>.json         expected rows (see querydatatest/records.h)
//   <set>.native       the Native block;  <set>.native.s2  its S2 stream
//   <set>.parquet      the Parquet file;  <set>.parquet.gz its gzip form
//   <set>.dict.parquet.gz  the file of the dictionary writer variant
//   <set>.v44.parquet, <set>.v45.parquet  the files of the two archived
//                      record versions (the writer cut to the first 44 and
//                      45 fields; "bench" in 64 KiB pages)
// for the sets "edge" (EdgeRecords), "bench" (BenchBatch), "empty" (no
// records) and "levels" (the nested shapes whose levels the writer's tests
// spell out, one per record).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/compress/gzip.h"
#include "libs/compress/s2.h"
#include "querydata/native/native.h"
#include "querydata/querydatatest/records.h"
#include "querydata/schema_hash.h"

namespace {

using quorb::querydata::QueryData;

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool WriteSet(const std::string& dir, const std::string& name, const std::vector<QueryData>& records) {
  const std::string base = dir + "/" + name;
  auto native = quorb::querydata::native::GetBytesFromRows(records);
  if (!native) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), native.error().Text().c_str());
    return false;
  }
  std::string s2;
  quorb::libs::compress::S2Encode(*native, s2);
  auto plain = quorb::querydata::NewQueryDataWriter();
  auto dict = quorb::querydata::NewWriter();
  if (!plain || !dict) return false;
  std::string parquet, dict_parquet;
  for (auto [writer, out] : {std::pair{*plain, &parquet}, std::pair{*dict, &dict_parquet}}) {
    if (auto err = writer->Write(*out, records)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err.Text().c_str());
      return false;
    }
  }
  const size_t page_size = name == "bench" ? size_t{64} << 10 : size_t{1} << 20;
  auto v44 = quorb::querydata::querydatatest::WriteFirstFields(records, 44, {.page_size = page_size});
  auto v45 = quorb::querydata::querydatatest::WriteFirstFields(records, 45, {.page_size = page_size});
  if (!v44 || !v45) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), (v44 ? v45 : v44).error().Text().c_str());
    return false;
  }
  auto gz = quorb::libs::compress::Gzip(parquet);
  auto dict_gz = quorb::libs::compress::Gzip(dict_parquet);
  if (!gz || !dict_gz) return false;
  return WriteFile(base + ".json", quorb::querydata::querydatatest::ExpectedJson(records)) &&
         WriteFile(base + ".native", *native) && WriteFile(base + ".native.s2", s2) &&
         WriteFile(base + ".parquet", parquet) && WriteFile(base + ".parquet.gz", *gz) &&
         WriteFile(base + ".dict.parquet.gz", *dict_gz) &&
         WriteFile(base + ".v44.parquet", *v44) && WriteFile(base + ".v45.parquet", *v45);
}

// The nested shapes, one per record: every list and map empty; an error
// list holding one empty map; two maps of texts; a key with no texts; a
// reason map with an empty and a two-element list; two single-entry timer
// maps; a map of several entries.
std::vector<QueryData> LevelRecords() {
  std::vector<QueryData> out(7);
  out[1].Errors = {{}};
  out[2].Errors = {{{"a", {"x", "y"}}}, {{"b", {"z"}}}};
  out[3].Errors = {{{"m", {}}}};
  out[4].ErrorReasonsMap = {{"first", {}}, {"second", {1, 2}}};
  out[5].Tikmer = {{{"parse", 11}}, {{"plan", 22}}};
  for (int i = 0; i < 6; ++i) out[6].TypeCounts["T" + std::to_string(i)] = i * 7;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].ID = static_cast<int64_t>(i);
    out[i].TraceID = "trace-" + std::to_string(i);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  namespace t = quorb::querydata::querydatatest;
  if (!WriteSet(dir, "edge", t::EdgeRecords()) || !WriteSet(dir, "bench", t::BenchBatch()) ||
      !WriteSet(dir, "empty", {}) || !WriteSet(dir, "levels", LevelRecords())) {
    std::fprintf(stderr, "writing fixtures to %s failed\n", dir.c_str());
    return 1;
  }
  return 0;
}
