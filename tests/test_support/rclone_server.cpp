#include "test_support/rclone_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/uuid.h"

extern char** environ;

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;
constexpr auto kStopGrace = 5s;

std::runtime_error error(const std::string& what) { return std::runtime_error("RcloneServer: " + what); }

// argv / envp as the exec family wants them; the strings stay owned here.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& items) : owned(items) {
    for (auto& s : owned) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> owned;
  std::vector<char*> pointers;
};

// The environment of a child: ours without RCLONE_* (a developer's own rclone
// settings must not leak into a test) plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "RCLONE_", 7) != 0) env.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Forks every long-lived child from one thread that lives as long as the
// process. PR_SET_PDEATHSIG fires when the *thread* that forked the child ends,
// so forking from a test's own thread could kill the server early; forking from
// here makes the kernel kill the children exactly when the process goes.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread must outlive every child
    return *s;
  }

  // Starts `argv` with standard output and error appended to `log_path`.
  // Returns the pid or throws.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& log_path) {
    Request request{&argv, &env, &log_path};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    cv_.notify_all();
    cv_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) throw error(fmt::format("cannot start {}: {}", argv.front(), std::strerror(request.err)));
    return request.pid;
  }

 private:
  struct Request {
    const std::vector<std::string>* argv;
    const std::vector<std::string>* env;
    const std::filesystem::path* log_path;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };

  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* r = queue_.front();
      queue_.pop_front();
      fork_one(*r);
      r->done = true;
      cv_.notify_all();
    }
  }

  static void fork_one(Request& r) {
    const int log_fd = ::open(r.log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      r.err = errno;
      return;
    }
    CStrings argv(*r.argv);
    CStrings envp(*r.env);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::close_range(3, ~0U, 0);
      ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
      ::_exit(127);
    }
    if (pid < 0) r.err = errno;
    r.pid = pid;
    ::close(log_fd);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;  // guarded by mutex_
};

// Ends a child: SIGTERM, a grace period, then SIGKILL. Always reaps it.
void terminate_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool child_exited(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Waits until `log_path` holds `marker` followed by a port number, which rclone
// writes once its listener is bound. Throws when the child exits or time runs out.
// A child found to have exited is reaped and its `pid` set to -1.
std::uint16_t wait_for_port(pid_t& pid, const std::filesystem::path& log_path, const std::string& marker,
                            const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const std::string text = read_file(log_path);
    if (auto pos = text.find(marker); pos != std::string::npos) {
      pos += marker.size();
      std::size_t end = pos;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end > pos) return static_cast<std::uint16_t>(std::stoul(text.substr(pos, end - pos)));
    }
    if (child_exited(pid)) {
      pid = -1;
      throw error(what + " exited before listening:\n" + text);
    }
    if (std::chrono::steady_clock::now() >= deadline) throw error(what + " did not start listening in time:\n" + text);
    std::this_thread::sleep_for(3ms);
  }
}

// A fresh ed25519 host key for the sftp server, as PKCS#8 PEM. Made here rather
// than by rclone, which would generate slow RSA keys for every test.
void write_host_key(const std::filesystem::path& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw error("cannot generate an sftp host key");
  BIO* bio = BIO_new(BIO_s_mem());
  const bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string pem;
  if (ok) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(len));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  if (!ok) throw error("cannot write the sftp host key");
  write_file(path, pem);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string obscure(const std::string& secret) {
  const CommandResult r = run_rclone({"obscure", "-"}, secret);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (r.exit_code != 0 || out.empty()) throw error("rclone obscure failed");
  return out;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "/usr/bin/" + name;
}

}  // namespace

const std::string& test_rclone_program() {
  static const std::string program = [] {
    const char* override_path = std::getenv("TOLVAREN_TEST_RCLONE");
    return override_path && *override_path ? std::string(override_path) : find_on_path("rclone");
  }();
  return program;
}

CommandResult run_rclone(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{test_rclone_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  CStrings cargv(argv);
  CStrings cenv(child_environment({}));

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv.pointers[0], &actions, nullptr, cargv.pointers.data(), cenv.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  CommandResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw error(fmt::format("cannot run rclone: {}", std::strerror(rc)));
  }
  // Inputs are small (a password, a line or two): written whole before reading.
  std::string_view pending = input;
  while (!pending.empty()) {
    const ssize_t n = ::write(in_pipe[1], pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in_pipe[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::unique_ptr<RcloneServer> RcloneServer::start(RcloneServerOptions options) {
  std::unique_ptr<RcloneServer> server(new RcloneServer());
  RcloneServer& s = *server;
  s.user_ = "rc-" + new_uuid_v4();
  s.password_ = new_uuid_v4();
  std::filesystem::create_directories(s.alias_root());

  std::string config = "[local]\ntype = local\n\n[alias]\ntype = alias\nremote = " + s.alias_root().string() + "\n";
  if (options.with_sftp) {
    std::filesystem::create_directories(s.sftp_root());
    const auto host_key = s.dir_ / "sftp-host-key.pem";
    const auto no_keys = s.dir_ / "sftp-authorized-keys";
    const auto sftp_log = s.dir_ / "sftp.log";
    write_host_key(host_key);
    write_file(no_keys, "");
    write_file(s.dir_ / "sftp.conf", "");
    const std::string sftp_user = "sftp-user";
    const std::string sftp_pass = new_uuid_v4();
    const std::vector<std::string> argv{test_rclone_program(),
                                        "serve",
                                        "sftp",
                                        s.sftp_root().string(),
                                        "--addr",
                                        "127.0.0.1:0",
                                        "--key",
                                        host_key.string(),
                                        "--authorized-keys",
                                        no_keys.string(),
                                        "--config",
                                        (s.dir_ / "sftp.conf").string(),
                                        "--cache-dir",
                                        (s.dir_ / "sftp-cache").string(),
                                        // Tests change the served folder on disk; the server must see
                                        // each change at once, not after its listing cache expires.
                                        "--dir-cache-time",
                                        "0s"};
    s.sftp_pid_ = Spawner::instance().spawn(
        argv, child_environment({{"RCLONE_USER", sftp_user}, {"RCLONE_PASS", sftp_pass}}), sftp_log);
    const std::uint16_t sftp_port =
        wait_for_port(s.sftp_pid_, sftp_log, "SFTP server listening on 127.0.0.1:", "rclone serve sftp");
    // The sftp backend would otherwise probe the shell on first use; naming it
    // saves a round trip and keeps the hash commands fixed.
    config += fmt::format(
        "\n[sftp]\ntype = sftp\nhost = 127.0.0.1\nport = {}\nuser = {}\npass = {}\nshell_type = unix\n"
        "md5sum_command = md5sum\nsha1sum_command = sha1sum\n",
        sftp_port, sftp_user, obscure(sftp_pass));
  }
  if (!options.extra_config.empty()) config += "\n" + options.extra_config + "\n";
  write_file(s.config_file(), config);

  std::vector<std::string> argv{test_rclone_program(),
                                "rcd",
                                "--rc-addr",
                                "127.0.0.1:0",
                                "--config",
                                s.config_file().string(),
                                "--cache-dir",
                                (s.dir_ / "cache").string(),
                                "--ask-password=false"};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // Credentials go through the environment, not the command line that every
  // local user can read.
  auto env = options.extra_env;
  env.emplace_back("RCLONE_RC_USER", s.user_);
  env.emplace_back("RCLONE_RC_PASS", s.password_);
  s.rcd_argv_ = std::move(argv);
  s.rcd_env_ = child_environment(env);
  s.rcd_pid_ = Spawner::instance().spawn(s.rcd_argv_, s.rcd_env_, s.dir_ / "rcd.log");
  s.port_ = wait_for_port(s.rcd_pid_, s.dir_ / "rcd.log", "Serving remote control on http://127.0.0.1:", "rclone rcd");
  return server;
}

void RcloneServer::restart_rcd() {
  terminate_child(rcd_pid_);
  // The old log names the old port; the new server's line is looked for afresh.
  std::filesystem::rename(dir_ / "rcd.log", dir_ / "rcd.log.1");
  rcd_pid_ = Spawner::instance().spawn(rcd_argv_, rcd_env_, dir_ / "rcd.log");
  port_ = wait_for_port(rcd_pid_, dir_ / "rcd.log", "Serving remote control on http://127.0.0.1:", "rclone rcd");
}

RcloneServer::~RcloneServer() { stop(); }

void RcloneServer::stop() {
  terminate_child(rcd_pid_);
  rcd_pid_ = -1;
  terminate_child(sftp_pid_);
  sftp_pid_ = -1;
}

void RcloneServer::stop_sftp() {
  terminate_child(sftp_pid_);
  sftp_pid_ = -1;
}

std::string RcloneServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string RcloneServer::log_text() const { return read_file(dir_ / "rcd.log"); }

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tolvaren::testing
