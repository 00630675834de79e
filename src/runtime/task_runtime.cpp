#include "runtime/task_runtime.h"

#include <exception>

#include "telemetry/logger.h"

namespace tolvaren::runtime {

namespace {
constexpr std::string_view kTarget = "tolvaren_lib::runtime";

void run_guarded(Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    // A task that throws must not end the process from a worker thread.
    telemetry::error(kTarget, "Task failed: {}", e.what());
  }
}
}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      while (auto job = queue_.take()) run_guarded(*job);
    });
  }
}

TaskRuntime::~TaskRuntime() {
  queue_.close();
  for (auto& worker : workers_) worker.join();
  // Workers may have started blocking tasks until they ended; none can start now.
  std::list<BlockingThread> remaining;
  {
    std::lock_guard lock(blocking_mutex_);
    closed_ = true;
    remaining.swap(blocking_);
  }
  for (auto& blocking : remaining) blocking.thread.join();
}

bool TaskRuntime::spawn(Job task) { return queue_.push(std::move(task)); }

bool TaskRuntime::spawn_blocking(Job task) {
  std::lock_guard lock(blocking_mutex_);
  if (closed_) return false;
  reap_finished_blocking();
  auto& slot = blocking_.emplace_back();
  slot.thread = std::jthread([this, &slot, task = std::move(task)]() mutable {
    run_guarded(task);
    std::lock_guard done(blocking_mutex_);
    slot.finished = true;
  });
  return true;
}

void TaskRuntime::reap_finished_blocking() {
  for (auto it = blocking_.begin(); it != blocking_.end();) {
    if (it->finished) {
      it->thread.join();  // already past its last statement
      it = blocking_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvaren::runtime
