// Storage a thread keeps from one call to the next.
//
// `ThreadOwned<T, Tag>::Get()` gives the calling thread's object of T,
// made on the thread's first call and destroyed when the thread ends. The
// library is loaded with dlopen, where each reach for a thread-local is a
// lookup of its own, and two for one with a constructor or destructor (its
// guard, then itself): the object is reached through a trivially
// destructible pointer to it, one lookup. A caller that uses it several
// times finds it once and keeps the reference.
//
// `Tag` names the storage: each use names a type of its own (one local to
// its file, or the class template whose instances share the storage), so
// two stores of the same type never share an object. Every tag is listed in
// scripts/thread_local_sites.txt with why what it holds never decides what
// a later request does.
#pragma once

namespace quorb::libs::base {

template <class T, class Tag>
class ThreadOwned {
 public:
  static T& Get() {
    T* const here = t_here_;
    return here != nullptr ? *here : First();
  }

 private:
  [[gnu::noinline]] static T& First() {
    thread_local T object;
    t_here_ = &object;
    return object;
  }

  static inline thread_local T* t_here_ = nullptr;
};

}  // namespace quorb::libs::base
