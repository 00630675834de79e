#pragma once
// Work that runs beside the caller's own until the caller needs it done: the
// applying layer overlaps its status writes and reads of local files with
// rclone's work this way. Not for use outside the engine.
//
//   WorkBeside marks([&] { write_statuses(); });
//   run_the_job();
//   marks.wait();  // before anything that must come after the statuses
#include <functional>
#include <system_error>
#include <thread>

namespace tolvaren::sync_engine::detail {

class WorkBeside {
 public:
  // Starts `work` on a thread of its own; when no thread can be started, it
  // runs here and now, so it is still done by `wait()`.
  explicit WorkBeside(std::function<void()> work) {
    try {
      thread_ = std::jthread(work);
    } catch (const std::system_error&) {
      work();
    }
  }
  WorkBeside(const WorkBeside&) = delete;
  WorkBeside& operator=(const WorkBeside&) = delete;
  ~WorkBeside() { wait(); }

  // Returns once the work is done; at once after the first time.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace tolvaren::sync_engine::detail
