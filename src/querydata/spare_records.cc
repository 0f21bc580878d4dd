#include "querydata/spare_records.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"
#include "libs/base/mapped_allocator.h"
#include "libs/base/thread_owned.h"
#include "pkg/pool/object_pool.h"

namespace quorb::querydata {

namespace {

// The row's texts whose storage is kept.
constexpr std::array<std::string QueryData::*, 18> kTexts = {
    &QueryData::OrgName,       &QueryData::TraceID,        &QueryData::ServiceName,   &QueryData::ServiceLabel,
    &QueryData::ClientAddr,    &QueryData::ClientVersion,  &QueryData::UserID,        &QueryData::Profile,
    &QueryData::OperationType, &QueryData::OperationName,  &QueryData::QueryHash,     &QueryData::QueryInput,
    &QueryData::QueryOutput,   &QueryData::Status,         &QueryData::InternalReason, &QueryData::InternalError,
    &QueryData::InternalStack, &QueryData::QueryVariables,
};

// One dropped row's storage. Texts are kept empty; the lists keep their
// elements until a host thread takes them when destroying the elements
// frees memory (which the worker is spared), and are kept empty otherwise.
struct Spare {
  std::array<std::string, kTexts.size()> texts;
  std::vector<std::string> roles;
  std::vector<std::string> tags;
  std::vector<ErrorMap> errors;
  std::vector<StepMap> tikmer;
  size_t bytes = 0;  // RetainedTextBytes of the row it came from
};

// The process's store, one of the pools that pkg::pool::ShedIdle empties
// once a backlog has ended: rows are out by the thousand while the
// post-processing queue and the upload pipeline are full, and their
// storage comes back together.
//
// The slots are reserved for the bound at once, from a mapping of their own
// (libs::base::MappedAllocator): pages are resident only as far as slots
// were used, the list never moves, and freeing it (ShedIdle) leaves
// malloc's thresholds as they were.
using Slots = std::vector<Spare, libs::base::MappedAllocator<Spare>>;

class Spares final : private pkg::pool::internal::Shedding {
 public:
  Spares() {
    slots.reserve(kMaxSpareRecords);
    Register();
  }
  ~Spares() { Unregister(); }

  std::mutex mu;
  // slots[0, used) hold storage, the most recently given back last; the
  // slots beyond hold none.
  Slots slots;
  size_t used = 0;
  std::atomic<size_t> used_now{0};  // `used`, written under `mu`, read without it
  size_t bytes = 0;  // of slots[0, used)

  // Whether a row keeping `row_bytes` fits the bounds; makes room for it.
  // Called under `mu`.
  bool Room(size_t row_bytes) {
    if (used == kMaxSpareRecords || row_bytes > kMaxSpareBytes - bytes) return false;
    if (used == slots.size()) slots.emplace_back();  // within the room reserved: allocates nothing
    return true;
  }

 private:
  size_t ShedIdleObjects(size_t keep) override {
    Slots shed;
    shed.reserve(kMaxSpareRecords);
    {
      std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu);
      if (used <= keep) return 0;
      // TakeRecord takes from the back of slots[0, used).
      pkg::pool::internal::MoveOutOldest(slots, used - keep, shed);
      used = keep;
      used_now.store(used, std::memory_order_relaxed);
      for (const Spare& s : shed) bytes -= s.bytes;
    }
    return shed.size();  // freed here, outside the lock
  }
};

// Never destroyed: workers may give rows back while the host exits.
Spares& TheSpares() {
  static Spares& spares = *new Spares();
  return spares;
}

bool OnHeap(const std::string& s) { return s.capacity() > std::string().capacity(); }
size_t HeapBytes(const std::string& s) { return OnHeap(s) ? s.capacity() + 1 : 0; }

template <class T>
size_t ListBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// Whether destroying the elements of the list frees no memory.
bool FreesNothing(const std::vector<std::string>& list) { return std::none_of(list.begin(), list.end(), OnHeap); }
bool FreesNothing(const std::vector<StepMap>& list) {
  return std::all_of(list.begin(), list.end(), [](const StepMap& m) { return m.FreesNothing(); });
}

// A row given back and what the giver learnt of it before the store's
// lock: its weight, and whether its step list's elements free nothing
// when destroyed (then the giver empties the list: it has just read the
// elements, where the thread taking the row would read them from another
// core's cache).
struct Weighed {
  QueryData* row = nullptr;
  size_t bytes = 0;
  bool steps_free_nothing = false;
};
Weighed Weigh(QueryData& r) { return {&r, RetainedTextBytes(r), FreesNothing(r.Tikmer)}; }

// Moves the storage of the texts and lists of `r` into `slot` (whose texts
// and lists hold none), leaving them empty. Elements whose destruction
// frees nothing are destroyed here (the role and tag texts were just
// weighed); the rest are left for the thread that takes the row.
void Keep(const Weighed& w, Spare& slot) {
  QueryData& r = *w.row;
  if (FreesNothing(r.Roles)) r.Roles.clear();
  if (FreesNothing(r.Tags)) r.Tags.clear();
  if (w.steps_free_nothing) r.Tikmer.clear();
  slot.bytes = w.bytes;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    std::string& text = r.*kTexts[i];
    if (OnHeap(text)) {
      text.clear();
      slot.texts[i] = std::move(text);
      text.clear();
    }
  }
  slot.roles = std::move(r.Roles);
  slot.tags = std::move(r.Tags);
  slot.errors = std::move(r.Errors);
  slot.tikmer = std::move(r.Tikmer);
  r.Roles.clear();
  r.Tags.clear();
  r.Errors.clear();
  r.Tikmer.clear();
}

// Keep's inverse: moves the storage `slot` holds into `r`, whose texts and
// lists hold none, and leaves `slot` holding none. The lists' elements are
// destroyed here, by the thread that takes the row, outside the store's
// lock.
void Restore(Spare& slot, QueryData& r) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (OnHeap(slot.texts[i])) {
      r.*kTexts[i] = std::move(slot.texts[i]);
      slot.texts[i].clear();
    }
  }
  r.Roles = std::move(slot.roles);
  r.Tags = std::move(slot.tags);
  r.Errors = std::move(slot.errors);
  r.Tikmer = std::move(slot.tikmer);
  slot.roles = {};
  slot.tags = {};
  slot.errors = {};
  slot.tikmer = {};
  r.Roles.clear();
  r.Tags.clear();
  r.Errors.clear();
  r.Tikmer.clear();
}

// Moves the storage `from` holds into `to`, which holds none, and leaves
// `from` holding none: the texts with storage and the lists. Texts without
// storage are not touched, so a set of mostly short texts moves in a few
// stores (it moves under the store's lock).
void MoveSpare(Spare& from, Spare& to) {
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (OnHeap(from.texts[i])) {
      to.texts[i] = std::move(from.texts[i]);
      from.texts[i].clear();
    }
  }
  to.roles = std::move(from.roles);
  to.tags = std::move(from.tags);
  to.errors = std::move(from.errors);
  to.tikmer = std::move(from.tikmer);
  from.roles = {};
  from.tags = {};
  from.errors = {};
  from.tikmer = {};
  to.bytes = std::exchange(from.bytes, 0);
}

}  // namespace

size_t RetainedTextBytes(const QueryData& r) {
  size_t bytes = 0;
  for (std::string QueryData::*text : kTexts) bytes += HeapBytes(r.*text);
  for (const std::string& s : r.Roles) bytes += HeapBytes(s);
  for (const std::string& s : r.Tags) bytes += HeapBytes(s);
  return bytes + ListBytes(r.Roles) + ListBytes(r.Tags) + ListBytes(r.Errors) + ListBytes(r.Tikmer);
}

bool GiveBackRecord(QueryData& record) {
  const Weighed w = Weigh(record);
  if (w.bytes > kMaxSpareRecordBytes) return false;
  Spares& spares = TheSpares();
  std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(spares.mu);
  if (!spares.Room(w.bytes)) return false;
  Keep(w, spares.slots[spares.used++]);
  spares.bytes += w.bytes;
  spares.used_now.store(spares.used, std::memory_order_relaxed);
  return true;
}

namespace {

// Keeps each row of `rows` (weighed before the lock) that fits the bounds,
// under one lock, as GiveBackRecord would one by one; returns how many.
template <class Rows, class RowOf>
size_t KeepAll(Rows rows, RowOf row_of) {
  thread_local std::vector<Weighed> kept;
  kept.clear();
  // The rows were mostly written on other cores, and weighing one reads
  // its texts, then its lists' elements, one after the other. The lines
  // of every row's texts and the first elements of its lists are asked
  // for first, all rows at once, so that their misses overlap instead of
  // following one another.
  for (auto&& r : rows) {
    const QueryData& row = row_of(r);
    for (std::string QueryData::*text : kTexts) __builtin_prefetch(&(row.*text));
    if (!row.Roles.empty()) __builtin_prefetch(row.Roles.data());
    if (!row.Tags.empty()) __builtin_prefetch(row.Tags.data());
    if (!row.Tikmer.empty()) __builtin_prefetch(row.Tikmer.data());
  }
  for (auto&& r : rows) {
    const Weighed w = Weigh(row_of(r));
    if (w.bytes <= kMaxSpareRecordBytes) kept.push_back(w);
  }
  if (kept.empty()) return 0;
  Spares& spares = TheSpares();
  std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(spares.mu);
  size_t taken = 0;
  for (const Weighed& w : kept) {
    if (!spares.Room(w.bytes)) continue;
    Keep(w, spares.slots[spares.used++]);
    spares.bytes += w.bytes;
    ++taken;
  }
  spares.used_now.store(spares.used, std::memory_order_relaxed);
  return taken;
}

}  // namespace

size_t GiveBackRecords(std::span<QueryData> records) {
  return KeepAll(records, [](QueryData& r) -> QueryData& { return r; });
}

size_t GiveBackRecords(std::span<QueryData* const> records) {
  return KeepAll(records, [](QueryData* r) -> QueryData& { return *r; });
}

namespace {

// The stored rows a thread took at once for its next rows: every host
// thread makes a row for every request, and taking them a few at a time
// keeps the store's lock word out of most requests. At most kHand a
// thread, outside the store's bounds and ShedIdle's reach; freed when the
// thread ends.
constexpr size_t kHand = 8;
struct Hand {
  std::array<Spare, kHand> spares;  // [0, count) hold storage, the newest last
  size_t count = 0;
};

// The calling thread's hand, found once per call.
struct StoredRowHand;
Hand& ThreadHand() { return libs::base::ThreadOwned<Hand, StoredRowHand>::Get(); }

}  // namespace

bool TakeRecord(QueryData& record) {
  Hand& h = ThreadHand();
  Spares& spares = TheSpares();
  // A look without the lock first: an empty store is the common case of
  // some traffic (rows the pipeline keeps).
  if (h.count == 0 && spares.used_now.load(std::memory_order_relaxed) > 0) {
    std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(spares.mu);
    // The newest kHand, in their order; the slots are left holding nothing.
    const size_t n = std::min(kHand, spares.used);
    const size_t first = spares.used - n;
    for (size_t i = 0; i < n; ++i) {
      spares.bytes -= spares.slots[first + i].bytes;
      // The hand's slot holds none: the store's is left holding none.
      MoveSpare(spares.slots[first + i], h.spares[i]);
    }
    spares.used = first;
    spares.used_now.store(first, std::memory_order_relaxed);
    h.count = n;
  }
  if (h.count == 0) return false;
  Restore(h.spares[--h.count], record);
  return true;
}

size_t SpareRecordsKept() {
  size_t held = ThreadHand().count;
  Spares& spares = TheSpares();
  std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(spares.mu);
  return spares.used + held;
}

}  // namespace quorb::querydata
