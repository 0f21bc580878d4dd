#include "querydata/native/native.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/compress/s2.h"

namespace quorb::querydata::native {
namespace {

void AppendTexts(ColArr<ColStr>& col, const std::vector<std::string>& list) {
  for (const std::string& s : list) col.Data().Append(s);
  col.EndRow();
}

template <class K, class V, class M>
void AppendMap(ColMap<K, V>& col, const M& map) {
  for (const auto& [key, value] : map) {
    col.Keys().Append(key);
    col.Values().Append(value);
  }
  col.EndRow();
}

void AppendRecord(QueryDataColumns& c, const QueryData& r) {
  c.ID.Append(r.ID);
  c.OrgName.Append(r.OrgName);
  c.TraceID.Append(r.TraceID);
  c.ServiceID.Append(r.ServiceID);
  c.ServiceName.Append(r.ServiceName);
  c.ServiceLabel.Append(r.ServiceLabel);
  c.ObservedAt.Append(r.ObservedAt);
  c.ClientAddr.Append(r.ClientAddr);
  c.ClientVersion.Append(r.ClientVersion);
  c.UserID.Append(r.UserID);
  c.Profile.Append(r.Profile);
  AppendTexts(c.Roles, r.Roles);
  c.OperationType.Append(r.OperationType);
  c.OperationName.Append(r.OperationName);
  c.QueryHash.Append(r.QueryHash);
  c.QueryInput.Append(r.QueryInput);
  c.QueryOutput.Append(r.QueryOutput);
  c.Depth.Append(r.Depth);
  c.Height.Append(r.Height);
  c.Directives.Append(r.Directives);
  c.RequestSize.Append(r.RequestSize);
  c.ResponseSize.Append(r.ResponseSize);
  c.CountTotal.Append(r.CountTotal);
  c.CreditLeft.Append(r.CreditLeft);
  c.CreditLeftPerMinute.Append(r.CreditLeftPerMinute);
  c.CreditLeftPerHour.Append(r.CreditLeftPerHour);
  c.CallsLeftPerMinute.Append(r.CallsLeftPerMinute);
  c.CallsLeftPerHour.Append(r.CallsLeftPerHour);
  c.Duration.Append(r.Duration);
  c.SidecarProcessTime.Append(r.SidecarProcessTime);
  c.ServerProcessTime.Append(r.ServerProcessTime);
  c.Status.Append(r.Status);
  c.InternalReason.Append(r.InternalReason);
  AppendMap(c.TypeCounts, r.TypeCounts);
  AppendMap(c.FieldCounts, r.FieldCounts);
  AppendMap(c.PathCounts, r.PathCounts);
  AppendMap(c.FieldTime, r.FieldTime);
  AppendMap(c.PathTime, r.PathTime);
  c.HasErrors.Append(r.HasErrors);
  auto& errors = c.Errors.Data();
  for (const ErrorMap& m : r.Errors) {
    for (const auto& [message, path] : m) {
      errors.Keys().Append(message);
      AppendTexts(errors.Values(), path);
    }
    errors.EndRow();
  }
  c.Errors.EndRow();
  for (const auto& [reason, positions] : r.ErrorReasonsMap) {
    c.ErrorReasonsMap.Keys().Append(reason);
    auto& list = c.ErrorReasonsMap.Values();
    for (int32_t p : positions) list.Data().Append(p);
    list.EndRow();
  }
  c.ErrorReasonsMap.EndRow();
  c.InternalError.Append(r.InternalError);
  c.InternalStack.Append(r.InternalStack);
  for (const StepMap& m : r.Tikmer) AppendMap(c.Tikmer.Data(), m);
  c.Tikmer.EndRow();
  AppendTexts(c.Tags, r.Tags);
  c.QueryVariables.Append(r.QueryVariables);
}

// The columns as mutable pointers, in field order.
std::array<Column*, kColumnCount> AllColumns(QueryDataColumns& c) {
  return {&c.ID,
          &c.OrgName,
          &c.TraceID,
          &c.ServiceID,
          &c.ServiceName,
          &c.ServiceLabel,
          &c.ObservedAt,
          &c.ClientAddr,
          &c.ClientVersion,
          &c.UserID,
          &c.Profile,
          &c.Roles,
          &c.OperationType,
          &c.OperationName,
          &c.QueryHash,
          &c.QueryInput,
          &c.QueryOutput,
          &c.Depth,
          &c.Height,
          &c.Directives,
          &c.RequestSize,
          &c.ResponseSize,
          &c.CountTotal,
          &c.CreditLeft,
          &c.CreditLeftPerMinute,
          &c.CreditLeftPerHour,
          &c.CallsLeftPerMinute,
          &c.CallsLeftPerHour,
          &c.Duration,
          &c.SidecarProcessTime,
          &c.ServerProcessTime,
          &c.Status,
          &c.InternalReason,
          &c.TypeCounts,
          &c.FieldCounts,
          &c.PathCounts,
          &c.FieldTime,
          &c.PathTime,
          &c.HasErrors,
          &c.Errors,
          &c.ErrorReasonsMap,
          &c.InternalError,
          &c.InternalStack,
          &c.Tikmer,
          &c.Tags,
          &c.QueryVariables};
}

}  // namespace

void QueryDataColumns::Reset() {
  for (Column* c : AllColumns(*this)) c->Reset();
}

QueryDataColumns NewColumns() { return QueryDataColumns(); }

size_t GetColumnsFromRowsOffset(QueryDataColumns& columns, std::span<const QueryData> records, size_t offset,
                                size_t count) {
  if (offset >= records.size()) return 0;
  const size_t end = offset + std::min(count, records.size() - offset);
  for (size_t i = offset; i < end; ++i) AppendRecord(columns, records[i]);
  return end - offset;
}

std::array<InputColumn, kColumnCount> GetProtoInput(const QueryDataColumns& columns) {
  auto all = AllColumns(const_cast<QueryDataColumns&>(columns));
  std::array<InputColumn, kColumnCount> out;
  for (size_t i = 0; i < kColumnCount; ++i) out[i] = InputColumn{kColumnNames[i], all[i]};
  return out;
}

Expected<std::string> GetBytesFromRows(std::span<const QueryData> records) {
  std::string out;
  Encoder encoder;
  if (Error err = encoder.Encode(records, out)) return Unexpected(std::move(err));
  return out;
}

namespace {

// Where a block's bytes go: the writer fills a window of memory that the
// sink gives, and asks for the next window when the current one is full.
class Sink {
 public:
  // The most a writer asks for at once (BlockWriter::Room).
  static constexpr size_t kRoom = size_t{64} << 10;

  struct Window {
    char* at;
    char* end;
  };

  // Takes the bytes written up to `at` (within the current window) and
  // gives a window with at least `n` bytes of room, n <= kRoom.
  virtual Window Next(char* at, size_t n) = 0;

 protected:
  ~Sink() = default;
};

// The block into a caller's string from position 0. The string's size only
// grows while writing (by resize, which fills only the new part), so a
// string reused for batches of similar size is neither filled nor
// reallocated: every byte is stored once, by the column's own loop. `Finish`
// cuts the string to what was written.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}

  Window Start() { return Next(out_.data(), 0); }

  Window Next(char* at, size_t n) override {
    const size_t used = static_cast<size_t>(at - out_.data());
    // A little more than asked, so that growth is not a call per text, but
    // no more: resize fills what it adds (the string's capacity grows
    // geometrically on its own).
    if (out_.size() - used < n) out_.resize(used + n + kRoom);
    return {out_.data() + used, out_.data() + out_.size()};
  }

  void Finish(const char* at) { out_.resize(static_cast<size_t>(at - out_.data())); }

 private:
  std::string& out_;
};

// The block as an S2 stream: the block is written into a staging buffer
// one stream block long (plus one window) and each stream block is
// compressed as soon as it is complete, while its bytes are still in the
// processor's caches; what was written past it moves to the front.
class S2Sink final : public Sink {
 public:
  // A buffer one stream block long and a window, its bytes as the memory
  // had them: only bytes written are read, so a new buffer is not filled
  // first (which would write a megabyte, and make every page of it
  // resident, for a batch that may take a few pages). A window asked for
  // once the buffer holds less than one stream block always fits.
  static constexpr size_t kStaging = libs::compress::kS2BlockSize + kRoom;
  using Staging = std::unique_ptr<char[]>;

  S2Sink(Staging& staging, libs::compress::S2BlockCompressor& compressor, std::string& out)
      : stream_(out, compressor) {
    if (staging == nullptr) staging.reset(new char[kStaging]);  // NOLINT: left unfilled on purpose
    staging_ = staging.get();
  }

  Window Start() { return {staging_, staging_ + kStaging}; }

  Window Next(char* at, size_t) override {
    size_t used = static_cast<size_t>(at - staging_);
    if (used >= libs::compress::kS2BlockSize) {
      stream_.Block(std::string_view(staging_, libs::compress::kS2BlockSize));
      used -= libs::compress::kS2BlockSize;
      std::memmove(staging_, staging_ + libs::compress::kS2BlockSize, used);
    }
    return {staging_ + used, staging_ + kStaging};
  }

  void Finish(const char* at) {
    // Up to one stream block and one window are left.
    const std::string_view rest(staging_, static_cast<size_t>(at - staging_));
    for (size_t from = 0; from < rest.size(); from += libs::compress::kS2BlockSize) {
      stream_.Block(rest.substr(from, libs::compress::kS2BlockSize));
    }
    stream_.Finish();
  }

 private:
  char* staging_ = nullptr;
  libs::compress::S2StreamWriter stream_;
};

// Writes a block through a sink.
class BlockWriter {
 public:
  static constexpr size_t kRoom = Sink::kRoom;

  BlockWriter(Sink& sink, Sink::Window window) : sink_(sink), at_(window.at), end_(window.end) {}

  // At least `n` writable bytes at the current position, n <= kRoom.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Refill(n);
    return at_;
  }
  // Moves the position to `p`, a pointer into the last Room.
  void SetEnd(char* p) { at_ = p; }
  char* At() const { return at_; }

  void Uvarint(uint64_t v) { SetEnd(PutUvarint(Room(10), v)); }
  void Text(std::string_view s) {
    if (s.size() > kRoom - 10) return LongText(s);
    char* p = PutUvarint(Room(10 + s.size()), s.size());
    Copy(p, s.data(), s.size());
    SetEnd(p + s.size());
  }
  // Any number of bytes, window by window.
  void Bytes(const void* data, size_t n) {
    const auto* from = static_cast<const char*>(data);
    while (n > 0) {
      const size_t k = std::min(n, kRoom);
      std::memcpy(Room(k), from, k);
      at_ += k;
      from += k;
      n -= k;
    }
  }

  // Copies `n` bytes. Most texts of a record are short (keys, names,
  // labels): those are copied inline, by two overlapping moves, rather than
  // by a call.
  static void Copy(char* to, const char* from, size_t n) {
    if (n > 32) {
      std::memcpy(to, from, n);
    } else if (n >= 16) {
      Move<16>(to, from);
      Move<16>(to + n - 16, from + n - 16);
    } else if (n >= 8) {
      Move<8>(to, from);
      Move<8>(to + n - 8, from + n - 8);
    } else if (n >= 4) {
      Move<4>(to, from);
      Move<4>(to + n - 4, from + n - 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
  }

  // How far past its end PutTexts may write.
  static constexpr size_t kOver = 32;

  // Writes the texts of a run (`text` cut before each of `ends`, the last
  // end at most text.size()) as length-prefixed texts at `p`, which has
  // room for their bytes, 10 bytes a text and kOver more; returns the end.
  // A map's keys are short and of mixed lengths, which a copy sized to each
  // would branch on in ways the processor cannot foresee: each text of up
  // to kOver bytes is moved as kOver bytes, whatever its length, the next
  // text written over the surplus. Only bytes of `text` are read: the last
  // texts, within kOver of its end, are copied to size.
  static char* PutTexts(char* p, std::string_view text, std::span<const uint32_t> ends) {
    const char* const from = text.data();
    size_t start = 0;
    for (const uint32_t end : ends) {
      const size_t n = end - start;
      if (n < 0x80) [[likely]] {
        *p++ = static_cast<char>(n);
      } else {
        p = PutUvarint(p, n);
      }
      if (n <= kOver && start + kOver <= text.size()) [[likely]] {
        std::memcpy(p, from + start, kOver);
      } else {
        Copy(p, from + start, n);
      }
      p += n;
      start = end;
    }
    return p;
  }

  // Writes `v` as a LEB128 varint at `p`; returns the end.
  static char* PutUvarint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }

 private:
  template <size_t N>
  static void Move(char* to, const char* from) {
    char buf[N];
    std::memcpy(buf, from, N);
    std::memcpy(to, buf, N);
  }

  void Refill(size_t n) {
    const Sink::Window w = sink_.Next(at_, n);
    at_ = w.at;
    end_ = w.end;
  }

  void LongText(std::string_view s) {
    Uvarint(s.size());
    Bytes(s.data(), s.size());
  }

  Sink& sink_;
  char* at_;
  char* end_;
};

// A column's name and type, then its data from `write`.
template <class F>
void NamedColumn(BlockWriter& w, size_t index, std::string_view type, F&& write) {
  w.Text(kColumnNames[index]);
  w.Text(type);
  write();
}

// How many records ahead a column's loop asks for the bytes it reads next:
// the records and their texts lie apart on the heap, and a column reads one
// field of each.
constexpr size_t kAhead = 8;

// Asks for every cache line of `n` bytes at `p`, up to kAheadBytes: a
// record's map keys or query text span several lines, and the loads of a
// copy would wait for each in turn.
constexpr size_t kAheadBytes = 2048;
inline void Ahead(const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  n = std::min(n, kAheadBytes);
  for (size_t at = 0; at < n; at += 64) __builtin_prefetch(b + at);
}

// One fixed-width value per record.
template <class T, class Get>
void FixedColumn(BlockWriter& w, std::span<const QueryData> records, Get get) {
  constexpr size_t kRun = BlockWriter::kRoom / sizeof(T);
  for (size_t from = 0; from < records.size(); from += kRun) {
    const auto run = records.subspan(from, std::min(kRun, records.size() - from));
    char* p = w.Room(run.size() * sizeof(T));
    for (const QueryData& r : run) {
      const T v = get(r);
      std::memcpy(p, &v, sizeof(T));
      p += sizeof(T);
    }
    w.SetEnd(p);
  }
}

// One text per record.
template <class Get>
void TextColumn(BlockWriter& w, std::span<const QueryData> records, Get get) {
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const std::string_view ahead = get(records[i + kAhead]);
      Ahead(ahead.data(), ahead.size());
    }
    w.Text(get(records[i]));
  }
}

// The running end offsets of one list per record: `count` gives a record's
// element count.
template <class Count>
void Offsets(BlockWriter& w, std::span<const QueryData> records, Count count) {
  uint64_t end = 0;
  FixedColumn<uint64_t>(w, records, [&](const QueryData& r) { return end += count(r); });
}

// Array(String) of one list per record.
template <class Get>
void TextListColumn(BlockWriter& w, std::span<const QueryData> records, Get get) {
  Offsets(w, records, [&](const QueryData& r) { return get(r).size(); });
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kAhead < records.size()) __builtin_prefetch(get(records[i + kAhead]).data());
    for (const std::string& s : get(records[i])) w.Text(s);
  }
}

}  // namespace

// What is gathered before it is written: the inner offsets and values of
// the nested columns.
struct Encoder::Scratch {
  S2Sink::Staging staging;  // a stream block of the S2 form and a window, made at the first use
  libs::compress::S2BlockCompressor compressor;  // its table, kept between blocks
  std::vector<int32_t> positions;
  std::vector<int64_t> nanoseconds;
  std::vector<std::string_view> labels;
  std::vector<uint64_t> offsets;
};

Encoder::Encoder() : scratch_(std::make_unique<Scratch>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

namespace {

// Map(String, Int32 or Int64) of one map per record: offsets, the keys of
// every entry, then their values. A map keeps its keys and its values as
// runs of their own (FlatTextMap), so the values go as one copy per map.
template <class Get>
void CountMapColumn(BlockWriter& w, std::span<const QueryData> records, Get get) {
  Offsets(w, records, [&](const QueryData& r) { return get(r).size(); });
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kAhead < records.size()) {
      const auto& ahead = get(records[i + kAhead]);
      Ahead(ahead.KeyBytes().data(), ahead.KeyBytes().size());
      Ahead(ahead.KeyEnds().data(), ahead.KeyEnds().size_bytes());
    }
    const auto& map = get(records[i]);
    const std::string_view text = map.KeyBytes();
    const size_t room = text.size() + map.size() * 10 + BlockWriter::kOver;
    if (room > BlockWriter::kRoom) {
      for (size_t k = 0; k < map.size(); ++k) w.Text(map.KeyAt(k));
      continue;
    }
    w.SetEnd(BlockWriter::PutTexts(w.Room(room), text, map.KeyEnds()));
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kAhead < records.size()) {
      const auto ahead = get(records[i + kAhead]).Values();
      Ahead(ahead.data(), ahead.size_bytes());
    }
    const auto values = get(records[i]).Values();
    w.Bytes(values.data(), values.size_bytes());
  }
}

void Write(BlockWriter& w, std::span<const QueryData> records, Encoder::Scratch& s) {
  const auto row = [](auto member) { return [member](const QueryData& r) -> const auto& { return r.*member; }; };
  size_t i = 0;
  const auto int64s = [&](auto member) {
    NamedColumn(w, i++, "Int64", [&] { FixedColumn<int64_t>(w, records, row(member)); });
  };
  const auto int32s = [&](auto member) {
    NamedColumn(w, i++, "Int32", [&] { FixedColumn<int32_t>(w, records, row(member)); });
  };
  const auto float64s = [&](auto member) {
    NamedColumn(w, i++, "Float64", [&] { FixedColumn<double>(w, records, row(member)); });
  };
  const auto texts = [&](auto member) {
    NamedColumn(w, i++, "String", [&] { TextColumn(w, records, row(member)); });
  };
  const auto text_lists = [&](auto member) {
    NamedColumn(w, i++, "Array(String)", [&] { TextListColumn(w, records, row(member)); });
  };
  const auto int32_maps = [&](auto member) {
    NamedColumn(w, i++, "Map(String, Int32)", [&] { CountMapColumn(w, records, row(member)); });
  };
  const auto int64_maps = [&](auto member) {
    NamedColumn(w, i++, "Map(String, Int64)", [&] { CountMapColumn(w, records, row(member)); });
  };

  int64s(&QueryData::ID);
  texts(&QueryData::OrgName);
  texts(&QueryData::TraceID);
  int64s(&QueryData::ServiceID);
  texts(&QueryData::ServiceName);
  texts(&QueryData::ServiceLabel);
  NamedColumn(w, i++, "DateTime64(3)", [&] { FixedColumn<int64_t>(w, records, row(&QueryData::ObservedAt)); });
  texts(&QueryData::ClientAddr);
  texts(&QueryData::ClientVersion);
  texts(&QueryData::UserID);
  texts(&QueryData::Profile);
  text_lists(&QueryData::Roles);
  texts(&QueryData::OperationType);
  texts(&QueryData::OperationName);
  texts(&QueryData::QueryHash);
  texts(&QueryData::QueryInput);
  texts(&QueryData::QueryOutput);
  int32s(&QueryData::Depth);
  int32s(&QueryData::Height);
  int32s(&QueryData::Directives);
  int32s(&QueryData::RequestSize);
  int32s(&QueryData::ResponseSize);
  int32s(&QueryData::CountTotal);
  int32s(&QueryData::CreditLeft);
  int32s(&QueryData::CreditLeftPerMinute);
  int32s(&QueryData::CreditLeftPerHour);
  int32s(&QueryData::CallsLeftPerMinute);
  int32s(&QueryData::CallsLeftPerHour);
  float64s(&QueryData::Duration);
  float64s(&QueryData::SidecarProcessTime);
  float64s(&QueryData::ServerProcessTime);
  texts(&QueryData::Status);
  texts(&QueryData::InternalReason);
  int32_maps(&QueryData::TypeCounts);
  int32_maps(&QueryData::FieldCounts);
  int32_maps(&QueryData::PathCounts);
  int64_maps(&QueryData::FieldTime);
  int64_maps(&QueryData::PathTime);
  NamedColumn(w, i++, "Bool", [&] {
    FixedColumn<uint8_t>(w, records, [](const QueryData& r) -> uint8_t { return r.HasErrors ? 1 : 0; });
  });
  // Array(Map(String, Array(String))): row offsets, map offsets, messages,
  // path offsets, path items.
  NamedColumn(w, i++, "Array(Map(String, Array(String)))", [&] {
    Offsets(w, records, [](const QueryData& r) { return r.Errors.size(); });
    s.offsets.clear();
    uint64_t entries = 0;
    for (const QueryData& r : records) {
      for (const ErrorMap& m : r.Errors) s.offsets.push_back(entries += m.size());
    }
    w.Bytes(s.offsets.data(), s.offsets.size() * sizeof(uint64_t));
    s.offsets.clear();
    uint64_t items = 0;
    for (const QueryData& r : records) {
      for (const ErrorMap& m : r.Errors) {
        for (const auto& [message, path] : m) {
          w.Text(message);
          s.offsets.push_back(items += path.size());
        }
      }
    }
    w.Bytes(s.offsets.data(), s.offsets.size() * sizeof(uint64_t));
    for (const QueryData& r : records) {
      for (const ErrorMap& m : r.Errors) {
        for (const auto& entry : m) {
          for (const std::string& item : entry.second) w.Text(item);
        }
      }
    }
  });
  // Map(String, Array(Int32)): row offsets, reasons, position offsets,
  // positions.
  NamedColumn(w, i++, "Map(String, Array(Int32))", [&] {
    Offsets(w, records, [](const QueryData& r) { return r.ErrorReasonsMap.size(); });
    s.offsets.clear();
    s.positions.clear();
    uint64_t positions = 0;
    for (const QueryData& r : records) {
      for (const auto& [reason, list] : r.ErrorReasonsMap) {
        w.Text(reason);
        s.offsets.push_back(positions += list.size());
        s.positions.insert(s.positions.end(), list.begin(), list.end());
      }
    }
    w.Bytes(s.offsets.data(), s.offsets.size() * sizeof(uint64_t));
    w.Bytes(s.positions.data(), s.positions.size() * sizeof(int32_t));
  });
  texts(&QueryData::InternalError);
  texts(&QueryData::InternalStack);
  // Array(Map(String, Int64)): row offsets, map offsets, labels, times.
  NamedColumn(w, i++, "Array(Map(String, Int64))", [&] {
    Offsets(w, records, [](const QueryData& r) { return r.Tikmer.size(); });
    // One pass over the records' maps gathers all three parts.
    s.offsets.clear();
    s.labels.clear();
    s.nanoseconds.clear();
    uint64_t entries = 0;
    for (size_t k = 0; k < records.size(); ++k) {
      if (k + kAhead < records.size()) {
        const auto& ahead = records[k + kAhead].Tikmer;
        Ahead(ahead.data(), ahead.size() * sizeof(StepMap));
      }
      for (const StepMap& m : records[k].Tikmer) {
        s.offsets.push_back(entries += m.size());
        for (const auto& [label, nanoseconds] : m) {
          s.labels.push_back(label);
          s.nanoseconds.push_back(nanoseconds);
        }
      }
    }
    w.Bytes(s.offsets.data(), s.offsets.size() * sizeof(uint64_t));
    for (const std::string_view label : s.labels) w.Text(label);
    w.Bytes(s.nanoseconds.data(), s.nanoseconds.size() * sizeof(int64_t));
  });
  text_lists(&QueryData::Tags);
  texts(&QueryData::QueryVariables);
}

// One block: the column and row counts, then the columns, into `sink`.
template <class BlockSink>
void WriteBlock(BlockSink& sink, std::span<const QueryData> records, Encoder::Scratch& scratch) {
  BlockWriter w(sink, sink.Start());
  w.Uvarint(kColumnCount);
  w.Uvarint(records.size());
  Write(w, records, scratch);
  sink.Finish(w.At());
}

}  // namespace

Error Encoder::Encode(std::span<const QueryData> records, std::string& out) {
  StringSink sink(out);
  WriteBlock(sink, records, *scratch_);
  return Error();
}

Error Encoder::EncodeS2(std::span<const QueryData> records, std::string& out) {
  S2Sink sink(scratch_->staging, scratch_->compressor, out);
  WriteBlock(sink, records, *scratch_);
  return Error();
}

}  // namespace quorb::querydata::native
