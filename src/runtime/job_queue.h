#pragma once
// A queue of jobs that several threads take from; the building block of the
// event loop and the worker pool.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tolvaren::runtime {

using Job = std::function<void()>;

// Thread-safe. After `close` no job is accepted, and `take` hands out what is
// still queued before it answers none.
class JobQueue {
 public:
  // False once closed; the job is then dropped (destroyed on this thread).
  bool push(Job job);
  // Blocks until a job is queued or the queue is closed and empty.
  std::optional<Job> take();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
};

}  // namespace tolvaren::runtime
