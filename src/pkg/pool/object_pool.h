// A pool of idle reusable objects of one kind, and a scoped lease on one.
//
// Objects that keep scratch storage between uses (walkers, parsers,
// documents, reports) are taken from a pool for one call and given back on
// every path, a thrown fault included, so that the request path allocates
// nothing for them once warm. An object whose type has `bool Reusable()
// const` is kept only when it answers true: one that grew far past its
// working size on a rare input is freed rather than kept idle.
//
// Threads: Get and Put may be called from any number of threads at once; an
// object belongs to one thread between Get and Put. The pool's lock is held
// only to move a pointer, and taken with libs::base::LockBriefly.
#ifndef QUORB_PKG_POOL_OBJECT_POOL_H_
#define QUORB_PKG_POOL_OBJECT_POOL_H_

#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/base/brief_lock.h"

namespace quorb::pkg::pool {

// Keeps at most kMaxIdle idle objects; more handed back, and objects that
// are not Reusable, are dropped.
template <class T>
class ObjectPool {
 public:
  static constexpr size_t kMaxIdle = 64;

  // An idle object, or a new default-constructed one.
  std::unique_ptr<T> Get() {
    {
      libs::base::LockBriefly(mu_);
      std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
      if (!idle_.empty()) {
        std::unique_ptr<T> out = std::move(idle_.back());
        idle_.pop_back();
        return out;
      }
    }
    return std::make_unique<T>();
  }
  void Put(std::unique_ptr<T> obj) {
    if (obj == nullptr) return;
    if constexpr (requires(const T& t) { { t.Reusable() } -> std::convertible_to<bool>; }) {
      if (!obj->Reusable()) return;
    }
    libs::base::LockBriefly(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(obj));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// Takes an object from a pool and gives it back when it goes out of scope.
template <class T>
class Lease {
 public:
  explicit Lease(ObjectPool<T>& pool) : pool_(pool), obj_(pool.Get()) {}
  ~Lease() { pool_.Put(std::move(obj_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  T* operator->() const { return obj_.get(); }
  T& operator*() const { return *obj_; }

 private:
  ObjectPool<T>& pool_;
  std::unique_ptr<T> obj_;
};

}  // namespace quorb::pkg::pool

#endif  // QUORB_PKG_POOL_OBJECT_POOL_H_
