// Child processes on Linux: fork and execve from one long-lived thread.
//
// fork rather than posix_spawn because the child must arm PR_SET_PDEATHSIG
// and lower its own priority before exec. Between fork and exec the child of a
// multi-threaded parent may only make async-signal-safe calls, so everything
// it needs (the program's path, argv, envp, descriptors) is prepared before
// the fork.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform_base/file_system.h"
#include "platform_base/process.h"

extern char** environ;

namespace tolvaren::platform {
namespace {

// "Below normal" on the nice scale: between normal (0) and the background
// priority of this application's own threads (10).
constexpr int kBelowNormalNice = 5;

std::string error_text(int error) { return std::strerror(error); }

// Runs jobs on one thread that lives as long as the process: PR_SET_PDEATHSIG
// fires when the thread that forked the child ends, so a child forked from a
// short-lived worker would be killed with that worker.
class SpawnThread {
 public:
  static SpawnThread& instance() {
    static SpawnThread* thread = new SpawnThread();  // never destroyed: it must outlive every child
    return *thread;
  }

  void run(const std::function<void()>& job) {
    Job entry{&job};
    std::unique_lock lock(mutex_);
    queue_.push_back(&entry);
    cv_.notify_all();
    cv_.wait(lock, [&] { return entry.done; });
  }

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
  };

  SpawnThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;  // guarded by mutex_
};

// Owned strings with the NULL-terminated pointer array exec wants.
struct CStrings {
  explicit CStrings(std::vector<std::string> items) : owned(std::move(items)) {
    for (auto& s : owned) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> owned;
  std::vector<char*> pointers;
};

std::string variable_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                           bool inherit) {
  std::vector<std::string> env;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    const std::string name = variable_name(*e);
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& entry) { return entry.first == name; });
    if (!replaced) env.emplace_back(*e);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& name = overrides[i].first;
    const bool overridden_later = std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1, overrides.end(),
                                              [&](const auto& entry) { return entry.first == name; });
    if (!overridden_later) env.push_back(name + "=" + overrides[i].second);
  }
  return env;
}

// The path to exec: `program` itself when it holds a slash, else the first
// executable file of that name on `search_path`.
Result<std::string, std::string> resolve_program(const std::string& program, std::string_view search_path) {
  if (program.empty()) return fail(error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  while (true) {
    const auto colon = search_path.find(':');
    std::string dir(search_path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return fail(error_text(ENOENT));
}

std::string search_path_for(const ProcessCommand& command) {
  for (auto it = command.env.rbegin(); it != command.env.rend(); ++it) {
    if (it->first == "PATH") return it->second;
  }
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child does between fork and exec; async-signal-safe calls only.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> fds;  // for standard input, output, error; -1: the null device
  int report_fd;           // receives errno when the start fails
  bool lower_priority;
  pid_t parent;
};

[[noreturn]] void child_fail(int report_fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent died before the signal was armed
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  if (plan.lower_priority) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && current < kBelowNormalNice) ::setpriority(PRIO_PROCESS, 0, kBelowNormalNice);
  }
  // Move every source above 2 first, so that no dup2 below overwrites a source
  // that another stream still needs.
  std::array<int, 3> sources{};
  for (int i = 0; i < 3; ++i) {
    int fd = plan.fds[i];
    if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) child_fail(plan.report_fd);
    sources[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (sources[i] < 0) child_fail(plan.report_fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(sources[i], i) < 0) child_fail(plan.report_fd);
  }
  // Descriptors of the application (databases, sockets) must not leak into the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fail(plan.report_fd);
}

Result<std::optional<ExitStatus>, std::string> reap(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) {
      if (WIFSIGNALED(status)) return std::optional(ExitStatus::signaled(WTERMSIG(status)));
      return std::optional(ExitStatus::exited(WEXITSTATUS(status)));
    }
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail(error_text(errno));
  }
}

// write(2) of everything, with SIGPIPE held back for this thread: a child that
// closed its end must show as an error here, not end the application.
Result<void, std::string> write_to_pipe(int fd, std::string_view data) {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return fail(error_text(error));
  return {};
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal_ == 0) return "exit code: " + std::to_string(code_);
  const char* name = ::sigabbrev_np(signal_);
  return "signal: " + std::to_string(signal_) + (name ? std::string(" (SIG") + name + ")" : "");
}

struct Process::Impl {
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once the child has been reaped
  UniqueFd in, out, err;

  ~Impl() {
    if (pid > 0 && !status) (void)reap(pid, WNOHANG);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process, std::string> Process::spawn(const ProcessCommand& command) {
  auto path = resolve_program(command.program, search_path_for(command));
  if (!path) return fail(path.error());

  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  CStrings argv(std::move(args));
  CStrings envp(child_environment(command.env, command.inherit_environment));

  auto impl = std::make_unique<Impl>();
  std::array<Pipe, 3> pipes;
  const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
  ChildPlan plan{
      path->c_str(), argv.pointers.data(), envp.pointers.data(), {-1, -1, -1}, -1, command.below_normal_priority,
      ::getpid()};
  if (modes[0] == Stdio::File) return fail(error_text(EINVAL));
  UniqueFd output_file;
  for (int i = 1; i < 3; ++i) {
    if (modes[i] != Stdio::File) continue;
    if (!output_file.valid()) {
      auto opened = open_for_append(command.output_file, false);
      if (!opened) return fail(opened.error().message());
      output_file = std::move(*opened);
    }
    plan.fds[i] = output_file.get();
  }
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return fail(pipe.error());
    pipes[i] = std::move(*pipe);
    plan.fds[i] = i == 0 ? pipes[i].read.get() : pipes[i].write.get();
  }
  auto report = make_pipe();
  if (!report) return fail(report.error());
  plan.report_fd = report->write.get();

  pid_t pid = -1;
  int fork_error = 0;
  SpawnThread::instance().run([&] {
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fail(error_text(fork_error));
  impl->pid = pid;

  report->write.reset();
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report->read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    impl->status = reap(pid, 0).value_or(std::nullopt);
    return fail(error_text(exec_error));
  }

  impl->in = std::move(pipes[0].write);
  impl->out = std::move(pipes[1].read);
  impl->err = std::move(pipes[2].read);
  return Process(std::move(impl));
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

Result<void, std::string> Process::write_stdin(std::string_view data) {
  if (!impl_->in.valid()) return fail(error_text(EBADF));
  return write_to_pipe(impl_->in.get(), data);
}

void Process::close_stdin() { impl_->in.reset(); }

UniqueFd Process::take_stdout() { return std::move(impl_->out); }

UniqueFd Process::take_stderr() { return std::move(impl_->err); }

Result<ExitWatch, std::string> Process::exit_watch() const {
  if (impl_->status) return ExitWatch(UniqueFd());
  // The child is not reaped before its owner asks, so its id cannot name
  // another process yet.
  const long handle = ::syscall(SYS_pidfd_open, impl_->pid, 0);
  if (handle < 0) return fail(error_text(errno));
  return ExitWatch(UniqueFd(static_cast<int>(handle)));
}

bool ExitWatch::wait(std::stop_token stop) const {
  if (!handle_.valid()) return true;
  // The stop request writes to an event counter, so the poll ends at once.
  UniqueFd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(stop, [&woken] {
    const std::uint64_t one = 1;
    if (woken.valid()) (void)!::write(woken.get(), &one, sizeof one);
  });
  std::array<pollfd, 2> watched{pollfd{handle_.get(), POLLIN, 0}, pollfd{woken.get(), POLLIN, 0}};
  // Without an event counter the stop is looked at a few times a second.
  const int limit_ms = woken.valid() ? -1 : 200;
  const nfds_t count = woken.valid() ? 2 : 1;
  for (;;) {
    if (stop.stop_requested()) return false;
    const int ready = ::poll(watched.data(), count, limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A handle the kernel cannot poll is no watch: read as ended, so that the
    // owner looks for itself.
    if (ready < 0) return true;
    if (watched[0].revents != 0) return true;
  }
}

Result<std::optional<ExitStatus>, std::string> Process::try_wait() {
  if (impl_->status) return impl_->status;
  auto r = reap(impl_->pid, WNOHANG);
  if (r && *r) impl_->status = **r;
  return r;
}

Result<std::optional<ExitStatus>, std::string> Process::wait_for(std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = 1ms;
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return r;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

Result<ExitStatus, std::string> Process::wait() {
  if (!impl_->status) {
    auto r = reap(impl_->pid, 0);
    if (!r) return fail(r.error());
    impl_->status = **r;
  }
  return *impl_->status;
}

Result<ProcessOutput, std::string> Process::wait_with_output() {
  close_stdin();
  std::string out, err;
  std::array<std::pair<UniqueFd*, std::string*>, 2> streams{std::pair{&impl_->out, &out}, std::pair{&impl_->err, &err}};
  char buffer[8192];
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].first->valid()) continue;
      fds[count] = pollfd{streams[i].first->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) break;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      auto& [fd, text] = streams[which[k]];
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(error_text(errno));
      if (n == 0) {
        fd->reset();
      } else {
        text->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  auto status = wait();
  if (!status) return fail(status.error());
  return ProcessOutput{*status, std::move(out), std::move(err)};
}

namespace {
Result<void, std::string> send_signal(pid_t pid, bool reaped, int signal) {
  // A reaped child's pid may already belong to someone else.
  if (reaped) return {};
  if (::kill(pid, signal) != 0 && errno != ESRCH) return fail(error_text(errno));
  return {};
}
}  // namespace

Result<void, std::string> Process::terminate() { return send_signal(impl_->pid, impl_->status.has_value(), SIGTERM); }

Result<void, std::string> Process::kill() { return send_signal(impl_->pid, impl_->status.has_value(), SIGKILL); }

Result<std::string, std::string> find_program(const std::string& program) {
  return resolve_program(program, search_path_for(ProcessCommand{}));
}

Result<ProcessOutput, std::string> run_captured(ProcessCommand command) {
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto process = Process::spawn(command);
  if (!process) return fail(process.error());
  return process->wait_with_output();
}

namespace {

// A field of /proc/{pid}/status ("State:\tS (sleeping)"), without its name.
std::optional<std::string> status_field(const std::string& status, std::string_view name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string proc_text(std::uint32_t pid, std::string_view what) {
  auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / what);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool is_live_process_of_this_user(std::uint32_t pid) {
  if (pid == 0) return false;
  const std::string status = proc_text(pid, "status");
  const auto state = status_field(status, "State");
  const auto uids = status_field(status, "Uid");  // real, effective, saved, file system
  if (!state || !uids) return false;
  std::istringstream state_fields(*state);
  std::string letter;
  state_fields >> letter;
  if (letter == "Z" || letter == "X") return false;
  std::istringstream uid_fields(*uids);
  long real = -1;
  long effective = -1;
  uid_fields >> real >> effective;
  return effective == static_cast<long>(::geteuid());
}

std::vector<std::uint32_t> child_processes_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto candidate = static_cast<std::uint32_t>(std::stoul(name));
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = proc_text(candidate, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    std::uint32_t parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(candidate);
  }
  return children;
}

}  // namespace tolvaren::platform
