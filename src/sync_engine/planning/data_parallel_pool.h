#pragma once
// The process's data-parallel pool: exactly four threads (a fixed number, not
// read from the environment or the machine), each lowered to background
// priority when it enters the pool. Built on first use and kept for the whole
// run; the process entry may call `shared()` early to build it at start.
#include <cstddef>
#include <functional>

namespace tolvaren::sync_engine {

class DataParallelPool {
 public:
  static constexpr int kThreadCount = 4;

  // The one pool of the process. Thread-safe.
  static DataParallelPool& shared();

  // Runs `body(i)` for every i in [0, count), one index per work item, spread
  // over the pool's threads, and blocks the caller until all have run. The
  // calling thread does no work itself unless it is one of the pool's own
  // threads (a nested call then runs inside the pool instead of waiting on
  // it). An exception thrown by `body` is re-thrown here after the others
  // finished. Any number of callers may use the pool at once.
  void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

  // The pool's concurrency: always kThreadCount.
  int concurrency() const;

  DataParallelPool(const DataParallelPool&) = delete;
  DataParallelPool& operator=(const DataParallelPool&) = delete;

 private:
  DataParallelPool();
  struct Impl;
  Impl* impl_;  // lives for the whole run
};

}  // namespace tolvaren::sync_engine
