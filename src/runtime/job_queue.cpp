/*
 * Passes jobs between threads, first in, first out, through one mutex and one condition variable.
 */
#include "runtime/job_queue.h"

namespace tolvaren::runtime {

bool JobQueue::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::optional<Job> JobQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  // An empty queue here means closed, as the wait ends only on a job or on closing.
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace tolvaren::runtime
