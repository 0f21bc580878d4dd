// Query-data records as one ClickHouse Native block.
//
// One row per record and one column per record field, in field order, named
// as the record's columns (querydata::kColumnNames), with these types:
//
//   id, service_id                         Int64
//   observed_at                            DateTime64(3)  (ms since epoch, no zone)
//   depth ... calls_left_per_hour          Int32
//   duration, sidecar_process_time,
//   server_process_time                    Float64
//   has_errors                             Bool
//   roles, tags                            Array(String)
//   type_counts, field_counts, path_counts Map(String, Int32)
//   field_time, path_time                  Map(String, Int64)
//   errors                                 Array(Map(String, Array(String)))
//   error_reasons_map                      Map(String, Array(Int32))
//   tikmer                                 Array(Map(String, Int64))
//   every other field                      String
//
// Texts keep their bytes as they are. An empty list or map gives an empty
// array or map in its row (its offset repeats the previous row's). Entries
// of a map follow the map's iteration order; a key and its value always
// share a position in the key and value columns.
//
// Thread safety: records are only read, so several encoders may read the
// same records at once; one `QueryDataColumns` or `Encoder` serves one
// thread at a time.
#ifndef QUORB_QUERYDATA_NATIVE_NATIVE_H_
#define QUORB_QUERYDATA_NATIVE_NATIVE_H_

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "libs/pkgerrors/error.h"
#include "querydata/native/proto.h"
#include "querydata/query_data.h"

namespace quorb::querydata::native {

// One typed column buffer per record field, in field order.
struct QueryDataColumns {
  ColInt64 ID;
  ColStr OrgName;
  ColStr TraceID;
  ColInt64 ServiceID;
  ColStr ServiceName;
  ColStr ServiceLabel;
  ColDateTime64 ObservedAt{3};
  ColStr ClientAddr;
  ColStr ClientVersion;
  ColStr UserID;
  ColStr Profile;
  ColArr<ColStr> Roles;
  ColStr OperationType;
  ColStr OperationName;
  ColStr QueryHash;
  ColStr QueryInput;
  ColStr QueryOutput;
  ColInt32 Depth;
  ColInt32 Height;
  ColInt32 Directives;
  ColInt32 RequestSize;
  ColInt32 ResponseSize;
  ColInt32 CountTotal;
  ColInt32 CreditLeft;
  ColInt32 CreditLeftPerMinute;
  ColInt32 CreditLeftPerHour;
  ColInt32 CallsLeftPerMinute;
  ColInt32 CallsLeftPerHour;
  ColFloat64 Duration;
  ColFloat64 SidecarProcessTime;
  ColFloat64 ServerProcessTime;
  ColStr Status;
  ColStr InternalReason;
  ColMap<ColStr, ColInt32> TypeCounts;
  ColMap<ColStr, ColInt32> FieldCounts;
  ColMap<ColStr, ColInt32> PathCounts;
  ColMap<ColStr, ColInt64> FieldTime;
  ColMap<ColStr, ColInt64> PathTime;
  ColBool HasErrors;
  ColArr<ColMap<ColStr, ColArr<ColStr>>> Errors;
  ColMap<ColStr, ColArr<ColInt32>> ErrorReasonsMap;
  ColStr InternalError;
  ColStr InternalStack;
  ColArr<ColMap<ColStr, ColInt64>> Tikmer;
  ColArr<ColStr> Tags;
  ColStr QueryVariables;

  // Empties every column and keeps the buffers' capacity.
  void Reset();
};

// Empty columns of the types above.
QueryDataColumns NewColumns();

// Appends one row per record from `offset` up to, not including, the
// smaller of offset + count and records.size(); returns the number of rows
// appended (0 when offset is past the end).
size_t GetColumnsFromRowsOffset(QueryDataColumns& columns, std::span<const QueryData> records, size_t offset,
                                size_t count);

// The 46 (name, column) pairs in field order. The pointers refer into
// `columns`.
std::array<InputColumn, kColumnCount> GetProtoInput(const QueryDataColumns& columns);

// The Native block of all `records` (any number, none included).
Expected<std::string> GetBytesFromRows(std::span<const QueryData> records);

// Encodes batches into a caller's buffer: each column is written straight
// from the records into `out` (fixed-width columns as runs of values, texts
// as length-prefixed runs, the value columns of maps gathered while their
// keys are written), with no column buffers in between. The bytes are those
// of EncodeBlock over GetProtoInput of the same records. Encoding allocates
// nothing once `out` and the encoder's scratch lists have grown to the batch
// size.
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Replaces `out`'s content with the Native block of `records`; `out`
  // keeps its capacity. Never fails (the result is an Error for callers
  // that treat encoders alike).
  Error Encode(std::span<const QueryData> records, std::string& out);

  // Replaces `out`'s content with the S2 stream of the Native block of
  // `records`: the bytes of libs::compress::S2Encode over Encode's block.
  // The block never exists whole: it is written into a staging buffer of
  // one stream block (kept by the encoder, about 1 MiB) and each stream
  // block is compressed as soon as it is complete, while it is still in
  // the processor's caches. `out` keeps its capacity. Never fails.
  Error EncodeS2(std::span<const QueryData> records, std::string& out);

  struct Scratch;

 private:
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace quorb::querydata::native

#endif  // QUORB_QUERYDATA_NATIVE_NATIVE_H_
