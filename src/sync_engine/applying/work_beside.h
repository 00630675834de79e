#pragma once
// Work that runs beside the caller's own until the caller needs it done: the
// applying layer overlaps its listings, reads of local files and checkpoints
// with rclone's work this way. Not for use outside the engine.
//
//   WorkBeside reading([&] { read_the_sources(); });
//   run_the_job();
//   reading.wait();  // before anything that needs what was read
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvaren::sync_engine::detail {

// The threads work beside a caller runs on. A thread whose work is done waits
// a while for the next: the steps of one apply (the listing before a job, the
// reads during it, the listing after it, a checkpoint beside them) then
// run on threads whose allocator already holds the pages the steps before
// them freed, instead of each on a new thread that fills pages of its own.
class BesideThreads {
 public:
  // The process's own; never destroyed, as its waiting threads are not joined.
  static BesideThreads& shared() {
    static BesideThreads* threads = new BesideThreads();
    return *threads;
  }

  // Runs `work` on the thread that began to wait last, else on a new one,
  // and then sets `done`; when no thread can be started, here and now. A
  // thread that will wait for more does so before `done` is set, so that
  // work which starts once this is done finds it.
  void start(std::function<void()> work, std::shared_ptr<std::promise<void>> done) {
    Task task{std::move(work), std::move(done)};
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        Waiting* next = waiting_.back();
        waiting_.pop_back();
        next->task = std::move(task);
        next->wake.notify_one();
        return;
      }
    }
    auto held = std::make_shared<Task>(std::move(task));
    try {
      std::thread([this, held] { serve(std::move(*held)); }).detach();
    } catch (const std::system_error&) {
      held->work();
      held->done->set_value();
    }
  }

 private:
  static constexpr std::size_t kMostWaiting = 4;
  static constexpr std::chrono::seconds kWaitFor{30};

  struct Task {
    std::function<void()> work;
    std::shared_ptr<std::promise<void>> done;  // the task keeps it alive while it sets it
  };
  // A thread waiting for its next task; on that thread's stack.
  struct Waiting {
    std::condition_variable wake;
    std::optional<Task> task;  // guarded by mutex_
  };

  BesideThreads() = default;

  void serve(Task task) {
    while (true) {
      task.work();
      task.work = nullptr;
      Waiting waiting;
      std::unique_lock lock(mutex_);
      const bool stays = waiting_.size() < kMostWaiting;
      if (stays) waiting_.push_back(&waiting);
      lock.unlock();
      task.done->set_value();
      task.done = nullptr;
      if (!stays) return;
      lock.lock();
      if (!waiting.wake.wait_for(lock, kWaitFor, [&] { return waiting.task.has_value(); })) {
        std::erase(waiting_, &waiting);
        return;
      }
      task = std::move(*waiting.task);
    }
  }

  std::mutex mutex_;
  std::vector<Waiting*> waiting_;  // the last to begin waiting at the back; guarded by mutex_
};

class WorkBeside {
 public:
  // Starts `work` beside the caller; it is done by `wait()`. What `work`
  // holds is let go as soon as it has run, not when this goes: work may
  // hold something for every file of a batch.
  explicit WorkBeside(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    BesideThreads::shared().start(std::move(work), std::move(done));
  }
  WorkBeside(const WorkBeside&) = delete;
  WorkBeside& operator=(const WorkBeside&) = delete;
  ~WorkBeside() { wait(); }

  // Returns once the work is done; at once after the first time.
  void wait() {
    if (finished_.valid()) finished_.get();
  }

 private:
  std::future<void> finished_;
};

}  // namespace tolvaren::sync_engine::detail
