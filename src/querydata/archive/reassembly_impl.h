// Internal: the body of ReadRecords (reassembly.h).
#ifndef QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_IMPL_H_
#define QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_IMPL_H_

#include <algorithm>
#include <thread>

namespace quorb::querydata::archive {

// Plans each leaf before reading rows, then fills one row group at a time into its own vector and
// appends it, so records keep file order. An error ends the read and drops the records gathered so
// far.
template <class R>
Expected<std::vector<R>> ReadRecords(std::string_view file, const std::vector<Leaf<R>>& leaves, Match match,
                                     int threads) {
  auto opened = pq::FileReader::Open(file);
  if (!opened) return tl::unexpected(opened.error());
  const pq::FileReader& reader = **opened;
  const pq::Schema& schema = reader.FileSchema();
  const auto& columns = schema.Columns();

  // The file column of each leaf (-1: none) and its level table.
  struct Plan {
    int column = -1;
    LevelTable table;
    int64_t divisor = 1;  // timestamp leaves: to milliseconds
  };
  std::vector<Plan> plans(leaves.size());
  auto plan = [&](size_t l, size_t column) -> Error {
    plans[l].column = static_cast<int>(column);
    plans[l].table = MakeLevelTable(schema, columns[column], leaves[l].k);
    if (!leaves[l].timestamp) return Error();
    auto divisor = MillisDivisor(columns[column]);
    if (!divisor) return divisor.error();
    plans[l].divisor = *divisor;
    return Error();
  };
  // By name, extra file columns are ignored but a missing leaf is an error. By position, extra
  // columns are an error, while leaves past the file's last column keep column -1.
  if (match == Match::kByName) {
    for (size_t l = 0; l < leaves.size(); ++l) {
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const pq::ColumnDescriptor& c) { return c.dotted == leaves[l].path; });
      if (it == columns.end()) {
        return tl::unexpected(pkgerrors::Errorf("query data: column {}: not in the file", leaves[l].path));
      }
      if (Error err = CheckLeaf(*it, leaves[l].path, leaves[l].type, leaves[l].k)) return tl::unexpected(err);
      if (Error err = plan(l, static_cast<size_t>(it - columns.begin()))) return tl::unexpected(err);
    }
  } else {
    // Columns are checked at their turn: an unsupported type first, then a
    // column without a leaf, then the leaf's path and type.
    for (size_t j = 0; j < columns.size(); ++j) {
      if (auto t = pq::UnsupportedReaderType(columns[j].type); !t.empty()) {
        return tl::unexpected(pkgerrors::Errorf("unimplemented: {}", t));
      }
      if (j >= leaves.size()) {
        return tl::unexpected(pkgerrors::Errorf("query data: file has {} columns, the record version {}",
                                                columns.size(), leaves.size()));
      }
      if (Error err = CheckLeaf(columns[j], leaves[j].path, leaves[j].type, leaves[j].k)) return tl::unexpected(err);
      if (Error err = plan(j, j)) return tl::unexpected(err);
    }
  }

  // Field groups: the leaves of one field stay together, in order.
  std::vector<std::vector<size_t>> groups;
  for (size_t l = 0; l < leaves.size(); ++l) {
    if (plans[l].column < 0) continue;
    // Compares with the last group only, so the leaves of a field must be adjacent: fields 0, 1,
    // 1, 2 give the groups {0}, {1, 2}, {3}.
    if (l == 0 || groups.empty() || leaves[l].field != leaves[groups.back().front()].field) groups.emplace_back();
    groups.back().push_back(l);
  }
  // The inner max keeps the upper bound at 1 or more when there are no groups, as std::clamp
  // needs. Eight threads and three groups give three workers.
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max<size_t>(groups.size(), 1));

  pq::ReadBudget budget(file.size());
  std::vector<R> result;
  for (size_t g = 0; g < reader.NumRowGroups(); ++g) {
    const int64_t n = reader.RowGroupRows(g);
    // Keeps the multiplication by sizeof(R) below from overflowing.
    if (n > INT64_MAX / static_cast<int64_t>(sizeof(R))) {
      return tl::unexpected(pkgerrors::Errorf("query data: row group of {} rows", n));
    }
    // Charged before the vector is allocated, so a huge row count can be refused before it takes
    // memory.
    if (Error err = budget.Charge(n * static_cast<int64_t>(sizeof(R)), "query data: records")) {
      return tl::unexpected(err);
    }
    std::vector<R> rows(static_cast<size_t>(n));
    std::span<R> span(rows);
    // One failure per worker: the leaf index it stopped at.
    std::vector<std::pair<size_t, Error>> failures(workers, {SIZE_MAX, Error()});
    auto run = [&](size_t w) {
      KeyLists keys;
      // Strided split: with 3 workers and 8 groups, worker 1 takes groups 1, 4 and 7. A field's
      // leaves thus stay on one worker, in order, with the same key lists.
      for (size_t i = w; i < groups.size(); i += workers) {
        for (size_t l : groups[i]) {
          auto chunk = reader.ReadColumn(g, static_cast<size_t>(plans[l].column), budget);
          if (chunk) ToMillis(chunk->i64, plans[l].divisor);
          Error err = chunk ? leaves[l].set(span, keys, *chunk, plans[l].table, budget) : chunk.error();
          if (err) {
            failures[w] = {l, err};
            return;
          }
        }
      }
    };
    if (workers == 1) {
      run(0);
    } else {
      std::vector<std::thread> pool;
      pool.reserve(workers - 1);
      // The calling thread is worker 0, so one thread fewer is started. The lambda refers to
      // locals of this loop, so the joins must come before they go away.
      for (size_t w = 1; w < workers; ++w) pool.emplace_back(run, w);
      run(0);
      for (auto& t : pool) t.join();
    }
    // The lowest leaf index wins, whichever worker stopped first; a worker without a failure holds
    // SIZE_MAX and sorts last.
    auto first = std::min_element(failures.begin(), failures.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    if (first->second) return tl::unexpected(first->second);
    // While the result is empty the whole vector is taken over, which spares moving each record.
    if (result.empty()) {
      result = std::move(rows);
    } else {
      result.insert(result.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  }
  return result;
}

}  // namespace quorb::querydata::archive

#endif  // QUORB_QUERYDATA_ARCHIVE_REASSEMBLY_IMPL_H_
