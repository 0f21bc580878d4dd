#include "sidecar/request_data.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/brief_lock.h"
#include "libs/base/mapped_allocator.h"
#include "libs/base/thread_owned.h"
#include "pkg/pool/object_pool.h"
#include "querydata/spare_records.h"

namespace quorb::sidecar {

namespace {

// The list of idle buffers is reserved for its bound at once, from a
// mapping of its own (libs::base::MappedAllocator): pages are resident only
// as far as it was filled, it never moves, and freeing it (ShedIdle) leaves
// malloc's thresholds as they were.
class BodyBuffers final : private pkg::pool::internal::Shedding {
 public:
  BodyBuffers() {
    idle_.reserve(kMaxIdle);
    Register();
  }
  ~BodyBuffers() { Unregister(); }

  // Host threads keep a body for every forwarded request: a thread takes
  // up to kHand idle buffers at once (the newest), which it hands out one
  // by one, so that most requests take no lock. What a hand holds is
  // outside the bounds below and ShedIdle's reach; it is freed when its
  // thread ends.
  std::string Take() {
    Hand& hand = ThreadHand();
    // A look without the lock first: with short answers nothing is kept.
    if (hand.count == 0 && count_.load(std::memory_order_relaxed) > 0) {
      std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu_);
      const size_t n = std::min(kHand, idle_.size());
      const size_t first = idle_.size() - n;
      for (size_t i = 0; i < n; ++i) {
        idle_bytes_ -= idle_[first + i].capacity();
        hand.buffers[i] = std::move(idle_[first + i]);
      }
      idle_.resize(first);
      count_.store(first, std::memory_order_relaxed);
      hand.count = n;
    }
    if (hand.count == 0) return {};
    return std::move(hand.buffers[--hand.count]);
  }
  void GiveBack(std::string buffer) {
    std::string* one = &buffer;
    GiveBackAll(std::span<std::string* const>(&one, 1));  // what is not kept is freed with `buffer`
  }
  // Keeps each buffer that is worth keeping while the bounds allow, under
  // one lock, moving from it; the rest are left to their owners.
  void GiveBackAll(std::span<std::string* const> buffers) {
    const auto worth = [](const std::string& b) {
      return b.capacity() <= kMaxBufferBytes && b.capacity() >= kMinBufferBytes;
    };
    if (std::none_of(buffers.begin(), buffers.end(), [&](const std::string* b) { return worth(*b); })) return;
    std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu_);
    for (std::string* buffer : buffers) {
      const size_t bytes = buffer->capacity();
      if (!worth(*buffer)) continue;
      if (idle_.size() >= kMaxIdle || idle_bytes_ + bytes > kMaxIdleBytes) continue;
      buffer->clear();
      idle_bytes_ += bytes;
      idle_.push_back(std::move(*buffer));
    }
    count_.store(idle_.size(), std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kMaxBufferBytes = 64 * 1024;
  static constexpr size_t kMinBufferBytes = 64;  // short bodies fit the string itself
  // Bodies are out by the thousand while the post-processing queue is
  // long (a body per queued record) and come back together.
  static constexpr size_t kMaxIdle = 8192;
  static constexpr size_t kMaxIdleBytes = size_t{16} << 20;

  // Once a backlog has ended (pkg::pool::ShedIdle).
  size_t ShedIdleObjects(size_t keep) override {
    List shed;
    shed.reserve(kMaxIdle);
    {
      std::unique_lock<std::mutex> lock = libs::base::UniqueLockBriefly(mu_);
      if (idle_.size() <= keep) return 0;
      pkg::pool::internal::MoveOutOldest(idle_, idle_.size() - keep, shed);  // Take takes from the back
      for (const std::string& b : shed) idle_bytes_ -= b.capacity();
      count_.store(idle_.size(), std::memory_order_relaxed);
    }
    return shed.size();  // freed here, outside the lock
  }

  static constexpr size_t kHand = 8;
  struct Hand {
    std::array<std::string, kHand> buffers;  // [0, count) idle, the newest last
    size_t count = 0;
  };
  // The calling thread's hand, found once per call.
  struct BodyBufferHand;
  static Hand& ThreadHand() { return libs::base::ThreadOwned<Hand, BodyBufferHand>::Get(); }

  using List = std::vector<std::string, libs::base::MappedAllocator<std::string>>;
  std::mutex mu_;
  List idle_;
  size_t idle_bytes_ = 0;
  std::atomic<size_t> count_{0};  // idle_.size(), written under mu_, read without it
};

// Never destroyed: host threads and workers may keep bodies while the
// process exits.
BodyBuffers& Buffers() {
  static BodyBuffers* const buffers = new BodyBuffers();
  return *buffers;
}

// One idle block of records' storage: raw bytes of the size and alignment
// of what std::allocate_shared allocates for a record (the record and its
// count in one), kept in a pool of such blocks.
template <size_t kSize, size_t kAlign>
struct alignas(kAlign) RecordBlock {
  // Leaves the bytes as they are: a record is built over them.
  RecordBlock() {}  // NOLINT: not `= default`, which would zero a new block
  unsigned char bytes[kSize];
  size_t RetainedBytes() const { return sizeof(RecordBlock); }
};

template <class T>
using BlockOf = RecordBlock<sizeof(T), alignof(T)>;

// Never destroyed: records may be freed while the process exits. Host
// threads take a block for every request and the post-processing worker
// gives most of them back: each takes and gives back a hand's half at a
// time (pkg::pool's hand per thread).
template <class T>
pkg::pool::ObjectPool<BlockOf<T>, 16>& IdleBlocks() {
  static auto* const pool = new pkg::pool::ObjectPool<BlockOf<T>, 16>();
  return *pool;
}

// The allocator of NewRecord's blocks: single objects come from the pool
// of idle blocks of their type and go back to it.
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return reinterpret_cast<T*>(IdleBlocks<T>().Get().release());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    // The block's bytes held an object of T until now; they are a block
    // again. With no room to keep it, it is freed.
    try {
      IdleBlocks<T>().Put(std::unique_ptr<BlockOf<T>>(new (p) BlockOf<T>));
    } catch (...) {
    }
  }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const {
    return true;
  }
};

}  // namespace

RequestData::RequestData() = default;

std::shared_ptr<RequestData> NewRecord() { return std::allocate_shared<RequestData>(RecordAllocator<RequestData>()); }

RequestData::~RequestData() {
  if (retired) return;
  try {
    if (originalResponseBody) GiveBackBodyBuffer(std::move(*originalResponseBody));
    if (querydata::RetainedTextBytes(QueryData) > 0) querydata::GiveBackRecord(QueryData);
  } catch (...) {
    // no room to keep them: freed with the record
  }
}

std::string TakeBodyBuffer() { return Buffers().Take(); }
void GiveBackBodyBuffer(std::string buffer) { Buffers().GiveBack(std::move(buffer)); }
void GiveBackBodyBuffers(std::span<std::string* const> buffers) { Buffers().GiveBackAll(buffers); }

namespace {

constexpr size_t kMaxKeptHeaderEntries = 64;
constexpr size_t kMaxKeptHeaderBytes = 16 * 1024;

struct RequestSideStorage {
  static constexpr size_t kMaxTokenBytes = 8 * 1024;
  static constexpr size_t kMaxRoles = 16;
  bool kept = false;
  std::string token;
  std::vector<std::string> role_names;
  std::vector<const contracts::AccessRoleInfo*> roles;
};

// What the calling thread keeps of the last record whose request side
// ended on it, for its next request.
struct ThreadKept {
  libs::base::HeaderList headers;  // emptied; its storage only
  bool headers_kept = false;
  std::unique_ptr<tikmer::Timer> timer;
  RequestSideStorage storage;
};

// The calling thread's kept storage, found once by a call that uses
// several of its parts.
struct KeptRequestSide;
ThreadKept& Kept() { return libs::base::ThreadOwned<ThreadKept, KeptRequestSide>::Get(); }

std::unique_ptr<tikmer::Timer> TakeTimerFrom(ThreadKept& thread) {
  if (thread.timer == nullptr) return tikmer::New();
  return std::move(thread.timer);
}

void GiveBackTimerTo(ThreadKept& thread, std::unique_ptr<tikmer::Timer> timer) {
  if (timer == nullptr || thread.timer != nullptr) return;
  timer->Reset();
  thread.timer = std::move(timer);
}

// Moves `headers` to the thread when it keeps none yet and they are small,
// else frees them; either way `headers` is left empty, without storage.
void GiveBackHeaderListTo(ThreadKept& thread, libs::base::HeaderList& headers) {
  if (thread.headers_kept || headers.RunCount() > kMaxKeptHeaderEntries ||
      headers.RetainedBytes() > kMaxKeptHeaderBytes) {
    headers = libs::base::HeaderList();
    return;
  }
  headers.clear();
  thread.headers = std::move(headers);  // leaves `headers` without storage
  thread.headers_kept = true;
}

void TakeRequestSideStorageFrom(ThreadKept& thread, RequestData& rd) {
  RequestSideStorage& kept = thread.storage;
  if (!kept.kept) return;
  kept.kept = false;
  rd.token.swap(kept.token);
  rd.accessRoleNames.swap(kept.role_names);
  rd.accessRoles.swap(kept.roles);
}

}  // namespace

libs::base::HeaderList TakeHeaderList() {
  ThreadKept& thread = Kept();
  if (!thread.headers_kept) return {};
  thread.headers_kept = false;
  return std::move(thread.headers);
}

void GiveBackHeaderList(libs::base::HeaderList headers) { GiveBackHeaderListTo(Kept(), headers); }

std::unique_ptr<tikmer::Timer> TakeTimer() { return TakeTimerFrom(Kept()); }

namespace {

// Keeps the storage of `token` and the role lists (the lists emptied of
// their names) when the thread keeps none yet and it is small; either way
// the record is left with none.
void GiveBackRequestSideStorage(ThreadKept& thread, std::string& token, std::vector<std::string>& role_names,
                                std::vector<const contracts::AccessRoleInfo*>& roles) {
  RequestSideStorage& kept = thread.storage;
  if (!kept.kept && token.capacity() <= RequestSideStorage::kMaxTokenBytes &&
      role_names.capacity() <= RequestSideStorage::kMaxRoles && roles.capacity() <= RequestSideStorage::kMaxRoles) {
    token.clear();
    role_names.clear();
    roles.clear();
    kept.token.swap(token);
    kept.role_names.swap(role_names);
    kept.roles.swap(roles);
    kept.kept = true;
  }
  std::string().swap(token);
  std::vector<std::string>().swap(role_names);
  std::vector<const contracts::AccessRoleInfo*>().swap(roles);
}

}  // namespace

void TakeRequestSide(RequestData& rd) {
  ThreadKept& thread = Kept();
  TakeRequestSideStorageFrom(thread, rd);
  rd.Timer = TakeTimerFrom(thread);
}

void RequestData::ReleaseRequestSide() {
  ThreadKept& thread = Kept();
  std::string no_token;
  if (!AnalyticsOnly()) {
    parsedToken.reset();
    callerId = 0;
    keptToken = nullptr;
    callerPlan.reset();
    no_token.swap(token);
    GiveBackHeaderListTo(thread, headers);
  }
  GiveBackRequestSideStorage(thread, no_token, accessRoleNames, accessRoles);
  appendExtensions.Clear();
  if (!timeRunning) GiveBackTimerTo(thread, std::move(Timer));
}

std::unique_ptr<RequestData> Copy(const RequestData* rd) {
  if (rd == nullptr) return nullptr;
  auto copy = std::make_unique<RequestData>();
  copy->token = rd->token;
  copy->headers = rd->headers;
  copy->info = rd->info;
  copy->profile = rd->profile;
  copy->accessRoleNames = rd->accessRoleNames;
  copy->accessRoles = rd->accessRoles;
  if (auto qd = querydata::Copy(&rd->QueryData)) copy->QueryData = std::move(*qd);
  copy->queryHashDue = rd->queryHashDue;
  copy->analysis = rd->analysis;
  copy->appendExtensions = rd->appendExtensions;
  copy->timeRunning = rd->timeRunning;
  copy->timerMapsBuilt = rd->timerMapsBuilt;
  copy->TimeForwarded = rd->TimeForwarded;
  copy->madeAt = rd->madeAt;
  copy->startedAt = rd->startedAt;
  copy->lastRead = rd->lastRead;
  copy->isIntrospection = rd->isIntrospection;
  if (rd->Timer) copy->Timer = rd->Timer->Copy();
  if (rd->postProcessTimer) copy->postProcessTimer = rd->postProcessTimer->Copy();
  copy->originalResponseBody = rd->originalResponseBody;
  copy->responseReading = rd->responseReading;
  return copy;
}

}  // namespace quorb::sidecar
