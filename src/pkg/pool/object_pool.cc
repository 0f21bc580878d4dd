#include "pkg/pool/object_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorb::pkg::pool {
namespace {

// Every pool of the process. The lock is held while pools are shed, so a
// pool being destroyed waits until no one sheds it.
struct Pools {
  std::mutex mu;
  std::vector<internal::Shedding*> all;
};

Pools& ThePools() {
  static auto* pools = new Pools();  // lives for the process: pools may be static
  return *pools;
}

}  // namespace

namespace internal {

void Shedding::Register() {
  Pools& p = ThePools();
  std::lock_guard lock(p.mu);
  p.all.push_back(this);
}

void Shedding::Unregister() {
  Pools& p = ThePools();
  std::lock_guard lock(p.mu);
  p.all.erase(std::find(p.all.begin(), p.all.end(), this));
}

}  // namespace internal

size_t ShedIdle(size_t keep) {
  Pools& p = ThePools();
  std::lock_guard lock(p.mu);
  size_t freed = 0;
  for (internal::Shedding* pool : p.all) freed += pool->ShedIdleObjects(keep);
  return freed;
}

}  // namespace quorb::pkg::pool
