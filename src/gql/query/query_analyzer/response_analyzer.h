// Measures of one upstream response, read against the analysis of its
// request.
//
// `AnalyzeResponse` makes two passes over the response body as received:
//
// Data pass. Every value of the body except the outermost is met where it
// ends, members and elements before the value holding them. Its key is the
// chain of member names that leads to it, joined with ".", list positions
// left out ("data.users.name" for every user's name). A value whose key is
// the same as the previous value's is skipped; so a list of scalars counts
// once, and a list of objects counts each object (its members come between
// them). The key "errors" counts one error entry: two entries with a
// "message" each count 2, an empty list or null counts 1. Other keys are
// looked up in the request's `PathTypeMap` (alias paths); a hit that is not
// a list counts once under the name path in `PathCounts`, once under
// "<parent type>:<field>" in `FieldCounts` (fields, not "data" itself), and,
// for fields with a selection set and "data", once under the field's type
// in `TypeCounts` and in `TypeCountTotal`. A null counts like any value.
//
// Tracing pass. When the body carries the tracing extension
// ("extensions"."tracing", member names matched without regard to case),
// `PathTime` gets the total "duration" under the lower-cased root type name
// P, and every resolver entry, in order, adds its "duration" under the path
// key (P, then the names of its "path", positions left out) and under the
// field key ("<parentType>:<fieldName>"): the first time as it is, later as
// the mean of the stored value and the new one, rounded toward zero (so a,
// b, c give ((a + b) / 2 + c) / 2). A body that is not valid JSON yields no
// times; without tracing both time maps stay empty.
//
// Never fails: malformed bodies count what the data pass recognises. Counts
// saturate at the int32 maximum and means are taken without overflow. The
// walk follows at most 1000 levels of nesting and keeps its state on the
// heap; its memory is bounded by the request's longest path, not by the
// body.
//
// `CountResponse` makes the same passes and gives the counts as lists in
// key order instead of maps, for a caller that fills maps of its own (the
// post-processing workers fill the analytics record's): no map of the
// result is built.
//
// Threads: the request output is only read; the result belongs to the
// caller (`CountResponse`'s lists view storage of the calling thread, kept
// until its next call).
#ifndef QUORB_GQL_QUERY_QUERY_ANALYZER_RESPONSE_ANALYZER_H_
#define QUORB_GQL_QUERY_QUERY_ANALYZER_RESPONSE_ANALYZER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ent/types/maps.h"
#include "gql/query/query_analyzer/query_analyzer.h"

namespace quorb::gql::query::query_analyzer {

struct ResponseVisitorOutput {
  ent::types::GQLMetric Metric;
  int32_t ErrorCount = 0;  // error entries under "errors"
  friend bool operator==(const ResponseVisitorOutput&, const ResponseVisitorOutput&) = default;
};

ResponseVisitorOutput AnalyzeResponse(const RequestVisitorOutput& request, std::string_view body);

// One key of a count list and its count (within the int32 range), with
// std::hash of the key for a caller that files entries by hash.
struct CountEntry {
  std::string_view Key;
  int64_t Count = 0;
  size_t KeyHash = 0;
};

using TimeMap = std::map<std::string, int64_t, std::less<>>;

// The keys of a count list in the order that a std::unordered_map<
// std::string, V> sized for them with reserve() and given them in the
// list's order iterates them: their bytes back to back in `text`, the end
// of each there in `ends`, and the position of each in the list in
// `positions`.
struct HashOrderedKeys {
  std::string text;
  std::vector<uint32_t> ends;
  std::vector<uint32_t> positions;
};

// What `AnalyzeResponse` measures: the same totals and times, and the
// entries of its three count maps in the maps' order (ascending keys).
struct ResponseCounts {
  int32_t TypeCountTotal = 0;
  int32_t ErrorCount = 0;
  std::span<const CountEntry> TypeCounts;
  std::span<const CountEntry> FieldCounts;
  std::span<const CountEntry> PathCounts;
  TimeMap FieldTime;
  TimeMap PathTime;
  // For a list that holds every key the request can count (an answer with
  // every field it asked for), the same keys in hash-map order, for a
  // caller that files the entries as such a map does; null otherwise. Valid
  // as long as the lists are.
  const HashOrderedKeys* TypeKeysInHashOrder = nullptr;
  const HashOrderedKeys* FieldKeysInHashOrder = nullptr;
  const HashOrderedKeys* PathKeysInHashOrder = nullptr;
  // The body is one strictly formed object (as the data pass reads it:
  // see response_analyzer.cc) none of whose members is named "errors" (raw
  // bytes), and each member's value is a string, an object, an array, a
  // number (a token that starts with "-" or a digit) or true, false or
  // null: a reader looking for the upstream's "errors" member there finds
  // none and meets nothing it cannot read.
  bool WithoutErrorsMember = false;
};

// The lists view the request output and the calling thread's buffers: they
// stay valid until the thread's next call, while `request` lives and is
// unchanged.
ResponseCounts CountResponse(const RequestVisitorOutput& request, std::string_view body);

// The totals of CountResponse alone, for a caller that needs no lists or
// times.
struct ResponseTotals {
  int32_t TypeCountTotal = 0;
  int32_t ErrorCount = 0;
  friend bool operator==(const ResponseTotals&, const ResponseTotals&) = default;
};

ResponseTotals CountResponseTotals(const RequestVisitorOutput& request, std::string_view body);

namespace internal {

// CountResponse without the loop that reads compact text: the strict
// loop's general form reads every body it takes (the counts are the same).
ResponseCounts CountResponseByGeneralLoop(const RequestVisitorOutput& request, std::string_view body);

}  // namespace internal

// A copy of counts that owns its keys (not the keys in hash-map order,
// and WithoutErrorsMember is false), for counts made on one thread and
// read on another. Not changed after it
// is made: any number of threads may read it.
class KeptResponseCounts {
 public:
  explicit KeptResponseCounts(const ResponseCounts& counts);
  KeptResponseCounts(const KeptResponseCounts&) = delete;
  KeptResponseCounts& operator=(const KeptResponseCounts&) = delete;

  // The counts as they were; the lists view this copy (valid while it
  // lives), the time maps are copies.
  ResponseCounts View() const;

 private:
  int32_t type_count_total_ = 0;
  int32_t error_count_ = 0;
  std::vector<std::string> keys_;
  std::vector<CountEntry> types_, fields_, paths_;
  TimeMap field_time_, path_time_;
};

}  // namespace quorb::gql::query::query_analyzer

#endif  // QUORB_GQL_QUERY_QUERY_ANALYZER_RESPONSE_ANALYZER_H_
