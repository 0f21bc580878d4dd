// libFuzzer target for the query-data readers past the footer: the input
// picks a valid file and edits it where files are parsed, then the three
// readers read the result (checks: querydata_read_check.h).
//
// Files: the project's writer (plain, dictionaries, the 44- and 45-field
// versions) over a few records, and DuckDB's files among the raw target's
// seeds (fuzz/corpus/querydata_read: codecs, format V2, optional nodes).
// Input: one byte picks the file; then edits of five bytes each: kind,
// place, offset (two bytes, little-endian), value. The place is the
// footer with its length and magic, or the first 64 bytes of a column
// chunk (its first page header, then levels, dictionary or values). Kinds:
// set a byte, flip a bit, add to a byte, insert a byte, delete a byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "querydata/querydatatest/records.h"
#include "querydata/schema_hash.h"
#include "querydata_read_check.h"

namespace {

namespace qd = quorb::querydata;
namespace pq = quorb::libs::parquet;

struct Seed {
  std::string file;
  // [start, end) of each place edits aim at.
  std::vector<std::pair<size_t, size_t>> places;
};

Seed MakeSeed(std::string file) {
  Seed s{std::move(file), {}};
  const size_t n = s.file.size();
  if (n < 12) return s;
  const uint32_t footer = static_cast<uint8_t>(s.file[n - 8]) | static_cast<uint32_t>(static_cast<uint8_t>(s.file[n - 7])) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(s.file[n - 6])) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(s.file[n - 5])) << 24;
  s.places.emplace_back(n - 8 - std::min<size_t>(footer, n - 8), n);
  auto opened = pq::FileReader::Open(s.file);
  if (!opened) return s;
  for (const auto& group : (*opened)->RowGroups()) {
    for (const auto& chunk : group.chunks) {
      const auto start = static_cast<size_t>(chunk.start);
      const size_t end = std::min(n, start + std::min<size_t>(static_cast<size_t>(chunk.size), 64));
      if (start < end) s.places.emplace_back(start, end);
    }
  }
  return s;
}

std::vector<Seed> MakeSeeds() {
  std::vector<qd::QueryData> records = qd::querydatatest::BenchBatch(3);
  records.emplace_back();
  records.back().Errors = {{{"a", {"x", "y"}}}, {}};
  records.back().ErrorReasonsMap = {{"r", {}}, {"s", {1, 2}}};
  std::vector<Seed> seeds;
  for (auto writer : {qd::NewQueryDataWriter(), qd::NewWriter()}) {
    std::string out;
    if (writer && !(*writer)->Write(out, records)) seeds.push_back(MakeSeed(std::move(out)));
  }
  for (size_t fields : {44, 45}) {
    if (auto f = qd::querydatatest::WriteFirstFields(records, fields)) seeds.push_back(MakeSeed(std::move(*f)));
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> duckdb;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(QUORB_SOURCE_DIR) / "fuzz/corpus/querydata_read", ec)) {
    if (e.path().filename().string().starts_with("duckdb_")) duckdb.push_back(e.path());
  }
  std::sort(duckdb.begin(), duckdb.end());
  for (const auto& p : duckdb) {
    std::ifstream in(p, std::ios::binary);
    seeds.push_back(MakeSeed(std::string(std::istreambuf_iterator<char>(in), {})));
  }
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Seed> seeds = MakeSeeds();
  if (size == 0 || seeds.empty()) return 0;
  const Seed& seed = seeds[data[0] % seeds.size()];
  std::string file = seed.file;
  for (size_t i = 1; i + 5 <= size && !seed.places.empty(); i += 5) {
    const auto [start, end] = seed.places[data[i + 1] % seed.places.size()];
    const size_t at = std::min(file.size(), start + (data[i + 2] | static_cast<size_t>(data[i + 3]) << 8) % (end - start));
    const char value = static_cast<char>(data[i + 4]);
    switch (data[i] % 5) {
      case 0: if (at < file.size()) file[at] = value; break;
      case 1: if (at < file.size()) file[at] = static_cast<char>(file[at] ^ (1 << (data[i + 4] & 7))); break;
      case 2: if (at < file.size()) file[at] = static_cast<char>(file[at] + value); break;
      case 3: file.insert(at, 1, value); break;
      default: if (at < file.size()) file.erase(at, 1);
    }
  }
  quorb::fuzz::CheckReaders(file);
  return 0;
}
