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
  // runs here and now, so it is still done by `wait()`. What `work` holds is
  // let go as soon as it has run, not when this goes: the in-progress marks
  // of a batch hold every copy's id.
  explicit WorkBeside(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      run();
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
  void run() {
    work_();
    work_ = nullptr;
  }

  std::function<void()> work_;
  std::jthread thread_;  // declared last: started once the work is in place
};

}  // namespace tolvaren::sync_engine::detail
