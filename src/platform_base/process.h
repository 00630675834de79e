#pragma once
// Child processes: start a program with a chosen environment and standard
// streams, talk to it through pipes or let it write to a file, wait for it
// with or without a limit and end it. The operating system's part lives in
// process_<os>.cpp.
//
// Every child is tied to this process: should the application die without
// stopping it, the system kills the child too (on Linux PR_SET_PDEATHSIG,
// armed from one thread that lives as long as the process, since the signal
// follows the thread that started the child). Nothing else kills a child
// implicitly: dropping a `Process` closes its pipes and leaves a running child
// alone.
//
// Typical use:
//   ProcessCommand command{.program = "rclone", .args = {"version"}};
//   auto out = run_captured(command);           // waits for the end
//   if (out && out->status.success()) use(out->out);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

enum class Stdio {
  Null,  // the null device
  Pipe,  // a pipe whose other end the `Process` holds
  File,  // appended to `ProcessCommand::output_file` (output and error only;
         // standard input set to it fails the start: "Invalid argument")
};

struct ProcessCommand {
  // A path, or a bare name looked up on PATH like a shell does.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // Set on top of this process's environment at the moment of the start,
  // replacing inherited values of the same names; later entries win.
  std::vector<std::pair<std::string, std::string>> env{};
  // With false the child sees `env` alone, nothing of this process's.
  bool inherit_environment = true;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // Where `Stdio::File` streams go, created owner-only (0600) when missing
  // and never truncated; output and error both set to it share the file.
  std::filesystem::path output_file{};
  // Runs the child below normal priority (never above this process's own).
  bool below_normal_priority = false;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0); }
  static ExitStatus signaled(int signal) { return ExitStatus(0, signal); }

  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code, none when a signal ended the child.
  std::optional<int> code() const { return signal_ == 0 ? std::optional<int>(code_) : std::nullopt; }
  std::optional<int> signal() const { return signal_ != 0 ? std::optional<int>(signal_) : std::nullopt; }
  // "exit code: 1", or for a signal "signal: 9 (SIGKILL)".
  std::string text() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal) : code_(code), signal_(signal) {}
  int code_;
  int signal_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output as the child wrote it (raw bytes)
  std::string err;  // standard error
};

// A watch on one child's end that a thread other than the `Process`'s owner
// may wait on: it never reaps the child, so the owner's `try_wait` or `wait`
// still learns how it ended. Move-only.
class ExitWatch {
 public:
  ExitWatch(ExitWatch&&) noexcept = default;
  ExitWatch& operator=(ExitWatch&&) noexcept = default;
  // Blocks until the child has ended (true) or `stop` is requested (false).
  // A watch made after the child was reaped answers true at once.
  bool wait(std::stop_token stop) const;

 private:
  friend class Process;
  explicit ExitWatch(UniqueFd handle) : handle_(std::move(handle)) {}
  UniqueFd handle_;  // the kernel's process handle; empty once reaped
};

// One started child. Move-only. Not thread-safe: one owner at a time (the
// pipe taken out with `take_stderr` may be read on another thread).
// Every failure is the system's error text ("No such file or directory").
class Process {
 public:
  // Starts the child. Fails when the program cannot be found or executed, or
  // pipes or the output file cannot be made; no child is left behind then.
  static Result<Process, std::string> spawn(const ProcessCommand& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Closes the pipes and reaps the child when it has already ended; a child
  // still running goes on running.
  ~Process();

  std::uint32_t pid() const;

  // Writes all of `data` to the child's standard input (a pipe). A child that
  // has closed its input makes this fail ("Broken pipe") without a signal.
  Result<void, std::string> write_stdin(std::string_view data);
  void close_stdin();
  // The read end of a piped standard output or error, for a reader of its
  // own; empty when it was not piped or was taken already.
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // A watch on this child's end (see `ExitWatch`). Fails when the system
  // gives no process handle.
  Result<ExitWatch, std::string> exit_watch() const;
  // Has the child ended? Never blocks. Once it has, the answer is remembered.
  Result<std::optional<ExitStatus>, std::string> try_wait();
  // Waits up to `limit`; none when the child is still running then.
  Result<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
  // Waits for the end, however long the child runs; pipes are left alone.
  Result<ExitStatus, std::string> wait();
  // Closes standard input, reads piped standard output and error to their
  // end and waits for the child; blocks as long as the child runs.
  Result<ProcessOutput, std::string> wait_with_output();

  // Asks the child to end (SIGTERM on Linux): it may clean up first.
  Result<void, std::string> terminate();
  // Ends the child at once (SIGKILL). Both succeed when it has ended already.
  Result<void, std::string> kill();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The file a program name starts, looked up the way `spawn` does with this
// process's PATH: a name with a slash is taken as it is. Fails with "No such
// file or directory" when no executable file of that name is found.
Result<std::string, std::string> find_program(const std::string& program);

// This process's id.
std::uint32_t current_process_id();

// Whether `pid` names a live process (not a zombie) whose effective user is
// this process's. Reads /proc; a process that cannot be seen is not one.
bool is_live_process_of_this_user(std::uint32_t pid);

// The ids of the processes whose parent is `pid`, from /proc, in no order.
std::vector<std::uint32_t> child_processes_of(std::uint32_t pid);

// Starts the program with standard input on the null device and standard
// output and error piped, and waits for its end. Fails when it cannot be
// started or reading its output fails.
Result<ProcessOutput, std::string> run_captured(ProcessCommand command);

}  // namespace tolvaren::platform
