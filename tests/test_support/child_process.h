#pragma once
// A long-lived child of a test (a daemon, a server, a tool), started through
// the application's own child-process layer, so that it dies with the test
// process should that crash, and stopped when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform_base/process.h"

namespace tolvaren::testing {

// Stopped (SIGTERM, then SIGKILL after `stop_grace`) and reaped when
// destroyed. Not thread-safe.
class ChildProcess {
 public:
  // `env` ("NAME=value") replaces the environment. `stdin_text`, when given,
  // is written to the child's standard input, which is then closed;
  // otherwise standard input is /dev/null. Standard output and error go to
  // `output_file` (appended). Throws std::runtime_error when the program
  // cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::optional<std::string>& stdin_text, const std::string& output_file,
               std::chrono::milliseconds stop_grace = std::chrono::seconds(3));
  // Any command, for a test that needs pipes of its own (`process()`).
  explicit ChildProcess(const platform::ProcessCommand& command,
                        std::chrono::milliseconds stop_grace = std::chrono::seconds(3));
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return process_ ? static_cast<pid_t>(process_->pid()) : -1; }
  // False once the child has ended (it is reaped then) or was stopped.
  bool running();
  // Waits for the child to end by itself; its exit status, or -1 when it was
  // killed by a signal.
  int wait();
  // Ends the child now; later calls do nothing.
  void stop();
  platform::Process& process() { return *process_; }

 private:
  std::optional<platform::Process> process_;
  std::chrono::milliseconds stop_grace_;
};

}  // namespace tolvaren::testing
