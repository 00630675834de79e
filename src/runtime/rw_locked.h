#pragma once
// A shared object behind a read/write lock, as the shell shares the sync engine
// and the rclone supervisor: many holders for reading at once, one for writing.
//
// Read access hands out the object itself, not a const view: holders for
// reading run side by side, and the object's own locks guard what they change
// (the engine's pause flag, its set of syncing pairs). Write access excludes
// every other holder. The accessors block until the lock is had; they are
// released when the access object goes away.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tolvaren::runtime {

template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class Lock>
  class Access {
   public:
    Access(std::shared_mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    Lock lock_;
    T* value_;
  };

  Access<std::shared_lock<std::shared_mutex>> read() { return {mutex_, value_}; }
  Access<std::unique_lock<std::shared_mutex>> write() { return {mutex_, value_}; }

 private:
  std::shared_mutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace tolvaren::runtime
