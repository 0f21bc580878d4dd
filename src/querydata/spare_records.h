// The storage of dropped analytics rows' texts, kept for new rows to reuse.
//
// A row is made on a host thread and, when the upload limiter refuses it,
// dropped by a post-processing worker. Freeing its texts there is work for
// the worker, which bounds the rate of requests on many host threads, and
// it frees memory of the host threads' allocator arenas. The worker gives
// the row's texts and lists back here instead (GiveBackRecord), as the
// upload pipeline does for rows it has sent (GiveBackRecords), and the host
// thread that makes the next row takes them (TakeRecord): the new row is
// still equal to QueryData(), its texts and lists empty but with room, so
// that the texts written into it from then on allocate nothing. Maps are
// not kept: the encoders write a map's entries in the map's order, which a
// map that held entries before may not share with a new one.
//
// Bounds: kMaxSpareRecords sets of texts for the process, each only when it
// keeps at most kMaxSpareRecordBytes (others are freed with their row), and
// kMaxSpareBytes in all. Rows are out by the thousand while the
// post-processing queue is long and the upload pipeline holds a batch, and
// come back together; a store that kept only a few would free the rest and
// the next rows would allocate theirs again. The store is one of the pools
// that pkg::pool::ShedIdle empties once a backlog has ended. A thread takes
// up to eight sets at once for its next rows (outside these bounds).
//
// Threads: all may be called from any thread; a row belongs to the caller.
#ifndef QUORB_QUERYDATA_SPARE_RECORDS_H_
#define QUORB_QUERYDATA_SPARE_RECORDS_H_

#include <cstddef>
#include <span>

#include "querydata/query_data.h"

namespace quorb::querydata {

inline constexpr size_t kMaxSpareRecords = 8192;
inline constexpr size_t kMaxSpareRecordBytes = 8 * 1024;
inline constexpr size_t kMaxSpareBytes = size_t{32} << 20;

// Takes the storage of the texts and lists of `record`, a row being
// dropped, when the bounds allow, and returns true: its lists and the texts
// that had storage of their own are then left empty (the rest of it as it
// was). Returns false and leaves `record` as it was otherwise.
bool GiveBackRecord(QueryData& record);

// GiveBackRecord for each of `records` under one lock; returns how many
// were taken.
size_t GiveBackRecords(std::span<QueryData> records);
size_t GiveBackRecords(std::span<QueryData* const> records);

// Gives `record`, a new row (equal to QueryData()), the storage of a
// dropped row's texts and lists, emptied, when some is kept: it stays equal
// to QueryData(). Returns whether it did.
bool TakeRecord(QueryData& record);

// The heap bytes the texts and lists of `record` keep (what the bound
// above weighs).
size_t RetainedTextBytes(const QueryData& record);

// The sets of texts kept: in the store, and taken by the calling thread
// for its next rows (for tests).
size_t SpareRecordsKept();

}  // namespace quorb::querydata

#endif  // QUORB_QUERYDATA_SPARE_RECORDS_H_
