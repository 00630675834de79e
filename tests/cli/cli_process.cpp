/*
 * Runs the built executable for the command-line tests and builds the surroundings it needs. A
 * CliUser owns a temporary home and data folder; its private command() turns an argument list into
 * a process description, which run, start and starts_desktop adjust and spawn, differing in how
 * long they wait and where output goes. A ListeningApp forks a process whose own child holds a
 * loopback port, so that a link file can name a live parent and port. Its constructor returns only
 * once that port is held, and end() takes both processes down again.
 */
#include "cli/cli_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/loopback_port.h"
#include "platform_base/process.h"
#include "sidecar/ipc_info.h"

namespace tolvaren::testing {

std::filesystem::path tolvaren_executable() { return TOLVAREN_EXECUTABLE; }

namespace {

// In a child of a forked process: only calls that are safe there.
[[noreturn]] void listen_forever(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Leaves through _exit, because a normal exit in a forked child would run the test process's
  // exit handlers and flush its copied stdio buffers.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::_exit(1);
  }
  // Connections are never accepted; holding the listening port is enough. The loop is there
  // because pause returns after a handled signal.
  for (;;) ::pause();
}

}  // namespace

ListeningApp::ListeningApp(std::optional<unsigned> uid) {
  const auto port = platform::pick_free_loopback_port();
  if (!port) throw std::runtime_error(port.error());
  port_ = *port;
  int pids[2];  // the listener's pid, handed up from the app process
  // The listener is a grandchild of the test, so its pid is known only to the app process and has
  // to come back through a pipe.
  if (::pipe(pids) != 0) throw std::runtime_error("pipe failed");
  app_ = ::fork();
  if (app_ < 0) throw std::runtime_error("fork failed");
  if (app_ == 0) {
    // The user is changed before the second fork, so the listener inherits it too.
    if (uid && ::setuid(*uid) != 0) ::_exit(1);
    const pid_t listener = ::fork();
    if (listener == 0) listen_forever(port_);
    (void)!::write(pids[1], &listener, sizeof listener);
    // The app process must stay alive, or the listener would be adopted by another parent and no
    // longer count as its child.
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t listener = -1;
  // With the parent's write end closed, an app process that died early, say on a failed setuid,
  // gives end of file here instead of a block; the wait below is then skipped.
  const bool read = ::read(pids[0], &listener, sizeof listener) == sizeof listener;
  ::close(pids[0]);
  listener_ = listener;
  for (int i = 0; read && i < 500; ++i) {
    // Asks for the holder's parent as well as the port, so a stranger on the port does not count.
    // 500 tries of 10 ms allow about five seconds.
    if (platform::loopback_port_held_by_child_of(port_, pid())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A constructor that throws gets no destructor call, so the processes are ended by hand.
  end();
  throw std::runtime_error("the stand-in application's child never listened");
}

ListeningApp::~ListeningApp() { end(); }

void ListeningApp::end() {
  // The sign checks matter: kill with pid -1 would signal every process the test may signal. They
  // also make a second end(), such as the destructor's, do nothing.
  if (listener_ > 0) ::kill(listener_, SIGKILL);
  if (app_ > 0) {
    ::kill(app_, SIGKILL);
    ::waitpid(app_, nullptr, 0);
  }
  // The orphaned listener is reaped by whoever adopted it; wait until its port is free.
  for (int i = 0; listener_ > 0 && i < 500; ++i) {
    if (platform::loopback_port_holder(port_, 0) == platform::PortHolder::Nobody) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app_ = listener_ = -1;
}

sidecar::IpcInfo link_to_own_child(std::uint16_t port, std::string user, std::string pass) {
  return {
      .port = port, .user = std::move(user), .pass = std::move(pass), .pid = static_cast<std::uint32_t>(::getpid())};
}

std::string link_text(std::uint16_t port, std::optional<std::uint32_t> pid) {
  return sidecar::ipc_info_json({.port = port, .user = "u", .pass = "p", .pid = pid});
}

// The data folder itself is not created, so a test can put a symlink in its place or leave it
// missing.
CliUser::CliUser() {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(xdg_data_);
}

std::filesystem::path CliUser::data_folder() const { return xdg_data_ / "com.tolvaren.client"; }

std::shared_ptr<db::DbPool> CliUser::open_store() const {
  auto db = db::DbPool::open(data_folder());
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

platform::ProcessCommand CliUser::command(const std::vector<std::string>& args,
                                          const std::filesystem::path& program) const {
  return platform::ProcessCommand{
      .program = (program.empty() ? tolvaren_executable() : program).string(),
      .args = args,
      .env = {{"HOME", home_.string()},
              {"XDG_DATA_HOME", xdg_data_.string()},
              {"XDG_CONFIG_HOME", config_home().string()},
              {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tolvaren-test-bus"}},
      .stdin_mode = platform::Stdio::Pipe,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe,
  };
}

CliRun CliUser::run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                    const std::filesystem::path& program) const {
  auto child = platform::Process::spawn(command(args, program));
  if (!child) {
    ADD_FAILURE() << "cannot start tolvaren: " << child.error();
    // The empty result has status -1, the same as a run without an exit code; the recorded failure
    // tells them apart.
    return {};
  }
  if (input) (void)child->write_stdin(*input);
  auto output = child->wait_with_output();
  if (!output) {
    ADD_FAILURE() << "cannot wait for tolvaren: " << output.error();
    return {};
  }
  return CliRun{output->status.code().value_or(-1), std::move(output->out), std::move(output->err)};
}

platform::Process CliUser::start(const std::vector<std::string>& args, const std::filesystem::path& output_file) const {
  auto cmd = command(args, {});
  cmd.stdin_mode = platform::Stdio::Null;
  cmd.stdout_mode = platform::Stdio::File;
  cmd.stderr_mode = platform::Stdio::File;
  cmd.output_file = output_file;
  auto child = platform::Process::spawn(cmd);
  if (!child) throw std::runtime_error("cannot start tolvaren: " + child.error());
  return std::move(*child);
}

bool CliUser::starts_desktop(const std::vector<std::string>& args) const {
  const auto link_file = data_folder() / ".tolvaren-ipc.json";
  // A link file from an earlier start would pass for this one's.
  std::filesystem::remove(link_file);
  auto cmd = command(args, {});
  cmd.stdout_mode = platform::Stdio::Null;
  cmd.stderr_mode = platform::Stdio::Null;
  auto child = platform::Process::spawn(cmd);
  if (!child) {
    ADD_FAILURE() << "cannot start tolvaren: " << child.error();
    return false;
  }
  // Set-up (rclone's probes, the databases) comes before the link file; a
  // loaded machine can take many seconds over it.
  bool started = false;
  // Up to 600 waits of 50 ms, about 30 seconds.
  for (int i = 0; i < 600 && !started; ++i) {
    started = std::filesystem::exists(link_file);
    // Tested after the file check, so a program that wrote its link and then ended still counts as
    // started, while one that ended without it stops the wait early.
    if (auto ended = child->try_wait(); ended && *ended) break;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child->terminate();
  auto ended = child->wait_for(std::chrono::seconds(20));
  if (!ended || !*ended) (void)child->kill();
  (void)child->wait();
  return started;
}

}  // namespace tolvaren::testing
