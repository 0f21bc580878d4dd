// Reads the files that DuckDB rewrote from the project's query-data files
// (write_duckdb_files.js) with the three readers and compares the records
// with those of the project's own file; checks the exact refusals of the
// shapes the readers do not take.
//
// With --dump, reads the project's own files of each set (<set>.parquet,
// <set>.v44.parquet, <set>.v45.parquet) with every reader that must take
// them, checks that the others refuse them, and writes each reader's
// records as <set>.<file>.read.<reader>.json (querydatatest's ExpectedJson
// form) for DuckDB to judge (check_read_back.js).
//
// Usage: check_readers [--dump] <objects dir> <set>...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "querydata/archive/fields.h"
#include "querydata/querydatatest/records.h"
#include "querydata/reader.h"

namespace {

namespace qd = quorb::querydata;
namespace v44 = qd::archive::v9271134204116522373;
namespace v45 = qd::archive::v12159332674717070267;

int failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL %s\n", what.c_str());
  ++failures;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Doubles compare by their bits, so NaN and -0 count.
template <class T>
bool Same(const T& a, const T& b) {
  return a == b;
}
template <>
bool Same(const double& a, const double& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

#define QUORB_CHECK_FIELD(Name, column, Kind, ...) \
  if (!Same(a.Name, b.Name)) return column;

template <class R>
const char* Diff44(const R& a, const R& b) {
  QUORB_QUERYDATA_FIELDS_44(QUORB_CHECK_FIELD)
  return nullptr;
}

template <class A, class B>
void Compare44(const std::string& what, const std::vector<A>& got, const std::vector<B>& want) {
  if (got.size() != want.size()) {
    Fail(what + ": " + std::to_string(got.size()) + " records, expected " + std::to_string(want.size()));
    return;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    A w;
#define QUORB_COPY_FIELD(Name, column, Kind, ...) qd::querydatatest::CopyField(w.Name, want[i].Name);
    QUORB_QUERYDATA_FIELDS_44(QUORB_COPY_FIELD)
#undef QUORB_COPY_FIELD
    if (const char* column = Diff44(got[i], w)) {
      Fail(what + ": record " + std::to_string(i) + " differs in " + column);
      return;
    }
  }
}

template <class Result>
void ExpectError(const std::string& what, const Result& got, const std::string& want) {
  if (got) {
    Fail(what + ": read, expected the error \"" + want + "\"");
  } else if (got.error().Text() != want) {
    Fail(what + ": error \"" + got.error().Text() + "\", expected \"" + want + "\"");
  }
}

void CheckSet(const std::string& dir, const std::string& set) {
  const qd::ParquetQueryDataReader reader = qd::NewReader();
  const std::string own = ReadFile(dir + "/" + set + ".parquet");
  auto base = reader.Read(own);
  if (!base) return Fail(set + ": own file: " + base.error().Text());
  const bool empty = base->empty();
  auto file = [&](const std::string& variant) { return ReadFile(dir + "/" + set + ".duckdb." + variant + ".parquet"); };
  auto name = [&](const std::string& variant) { return set + "." + variant; };

  for (const char* variant : {"plain", "snappy", "gzip", "v2", "groups", "v44", "v45"}) {
    auto got = reader.Read(file(variant));
    if (!got) {
      Fail(name(variant) + ": " + got.error().Text());
      continue;
    }
    Compare44(name(variant), *got, *base);
  }
  {
    auto got = v44::QueryDataReader().Read(file("v44"));
    if (!got) {
      Fail(name("v44") + " (archived): " + got.error().Text());
    } else {
      Compare44(name("v44") + " (archived)", *got, *base);
    }
  }
  {
    auto got = v45::QueryDataReader().Read(file("v45"));
    if (!got) {
      Fail(name("v45") + " (archived): " + got.error().Text());
    } else {
      Compare44(name("v45") + " (archived)", *got, *base);
    }
  }
  {
    auto got = reader.Read(file("nulllist"));
    if (!got) {
      Fail(name("nulllist") + ": " + got.error().Text());
    } else {
      std::vector<qd::QueryData> want = *base;
      for (auto& r : want) r.Roles.clear();
      Compare44(name("nulllist"), *got, want);
    }
  }
  // observed_at in DuckDB's time units reads as the milliseconds of the
  // project's file, by every reader that takes the file.
  auto read_back = [&](const std::string& what, const auto& got) {
    if (!got) return Fail(what + ": " + got.error().Text());
    Compare44(what, *got, *base);
  };
  for (const char* variant : {"ms", "us", "ustz", "ns", "us44"}) {
    if (variant == std::string("ns") && !std::ifstream(dir + "/" + set + ".duckdb.ns.parquet")) {
      // Written only when every instant fits nanoseconds in 64 bits.
      const bool later = std::any_of(base->begin(), base->end(), [](const qd::QueryData& r) {
        return r.ObservedAt > std::numeric_limits<int64_t>::max() / 1000000;
      });
      if (!later) Fail(name(variant) + ": not written");
      continue;
    }
    read_back(name(variant), reader.Read(file(variant)));
  }
  read_back(name("us44") + " (archived)", v44::QueryDataReader().Read(file("us44")));
  read_back(name("us44") + " (archived, 45 fields)", v45::QueryDataReader().Read(file("us44")));
  ExpectError(name("time"), reader.Read(file("time")),
              "query data: column observed_at: TIME in the file, a timestamp expected");
  ExpectError(name("decimal"), reader.Read(file("decimal")),
              "query data: column observed_at: DECIMAL in the file, a timestamp expected");

  // Refusals. A file of no rows has no row group: only its schema can be
  // refused.
  if (empty) {
    for (const char* variant : {"nullscalar", "zstd"}) {
      auto got = reader.Read(file(variant));
      if (!got || !got->empty()) Fail(name(variant) + ": expected no records");
    }
  } else {
    ExpectError(name("nullscalar"), reader.Read(file("nullscalar")), "query data: column profile: null value in row 0");
    ExpectError(name("uuid44") + " (archived)", v44::QueryDataReader().Read(file("uuid44")),
                "unimplemented: FixedLenByteArrayColumnReader");
    ExpectError(name("zstd"), reader.Read(file("zstd")), "parquet: column id: unsupported codec ZSTD");
  }
  ExpectError(name("uuid"), reader.Read(file("uuid")),
              "query data: column user_id: FIXED_LEN_BYTE_ARRAY in the file, BYTE_ARRAY expected");
  ExpectError(name("plain") + " (archived, 54 columns)", v44::QueryDataReader().Read(file("plain")),
              "query data: file has 54 columns, the record version 52");
}

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Archived records as current ones (the fields they lack stay empty).
template <class R>
std::vector<qd::QueryData> AsCurrent(const std::vector<R>& records) {
  std::vector<qd::QueryData> out(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
#define QUORB_COPY_FIELD(Name, column, Kind, ...) qd::querydatatest::CopyField(out[i].Name, records[i].Name);
    if constexpr (std::is_same_v<R, v44::QueryData>) {
      QUORB_QUERYDATA_FIELDS_44(QUORB_COPY_FIELD)
    } else {
      QUORB_QUERYDATA_FIELDS_45(QUORB_COPY_FIELD)
    }
#undef QUORB_COPY_FIELD
  }
  return out;
}

// One reader's turn at a file: it must read it (its records are written
// for DuckDB to judge) or refuse it with `refusal`.
template <class Records>
void Dump(const std::string& base, const std::string& reader, const Records& got, const std::string& refusal) {
  const std::string what = base + " (" + reader + ")";
  if (!refusal.empty()) return ExpectError(what, got, refusal);
  if (!got) return Fail(what + ": " + got.error().Text());
  std::vector<qd::QueryData> records;
  if constexpr (std::is_same_v<typename Records::value_type, std::vector<qd::QueryData>>) {
    records = *got;
  } else {
    records = AsCurrent(*got);
  }
  if (!WriteFile(base + ".read." + reader + ".json", qd::querydatatest::ExpectedJson(records))) {
    Fail(what + ": cannot write its records");
  }
}

void DumpSet(const std::string& dir, const std::string& set) {
  // [file, refusal of the 44-field reader, refusal of the 45-field reader]
  const char* files[][3] = {
      {"parquet", "query data: file has 54 columns, the record version 52",
       "query data: file has 54 columns, the record version 53"},
      {"v44", "", ""},
      {"v45", "query data: file has 53 columns, the record version 52", ""},
  };
  for (const auto& [file, refusal44, refusal45] : files) {
    const std::string base = dir + "/" + set + "." + file;
    const std::string bytes = ReadFile(dir + "/" + set + (file == std::string("parquet") ? "" : std::string(".") + file) + ".parquet");
    Dump(base, "default", qd::NewReader().Read(bytes), "");
    Dump(base, "9271134204116522373", v44::QueryDataReader().Read(bytes), refusal44);
    Dump(base, "12159332674717070267", v45::QueryDataReader().Read(bytes), refusal45);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = argc > 1 && std::strcmp(argv[1], "--dump") == 0;
  if (dump) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_readers [--dump] <objects dir> <set>...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) dump ? DumpSet(argv[1], argv[i]) : CheckSet(argv[1], argv[i]);
  if (failures == 0) std::printf("all readers agree\n");
  return failures == 0 ? 0 : 1;
}
