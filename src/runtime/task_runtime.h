#pragma once
// The asynchronous runtime on which task commands and background steps run: a
// fixed pool of worker threads (4, as the process entry budgets) for tasks,
// and a thread of its own for each long blocking task, so that a batch that
// takes an hour never holds a worker the commands need.
//
// Thread-safe. Destruction closes the runtime to new tasks, lets the workers
// finish every task already queued, then joins the workers and every blocking
// thread: it waits for whatever still runs.
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/job_queue.h"

namespace tolvaren::runtime {

inline constexpr std::size_t kWorkerThreads = 4;

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = kWorkerThreads);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a short task for the next free worker; the caller does not wait.
  // False (and the task dropped) once the runtime is shutting down.
  bool spawn(Job task);
  // Starts a task that may block for long (a whole batch) on a thread of its
  // own. False (nothing started) once the runtime is shutting down.
  bool spawn_blocking(Job task);

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void reap_finished_blocking();

  JobQueue queue_;
  std::vector<std::jthread> workers_;

  struct BlockingThread {
    std::jthread thread;
    bool finished = false;  // guarded by blocking_mutex_
  };
  std::mutex blocking_mutex_;
  std::list<BlockingThread> blocking_;  // guarded by blocking_mutex_
  bool closed_ = false;                 // guarded by blocking_mutex_
};

}  // namespace tolvaren::runtime
