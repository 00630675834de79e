#include "test_support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;

// Pointers into `items`, which must outlive them.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for the child to end, up to `grace`; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void terminate(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (reap_within(pid, 3s)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kKeyringPassword = "tolvaren-test-keyring";

std::string base_path() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::optional<std::string>& stdin_text, const std::string& output_file) {
  int in_pipe[2] = {-1, -1};
  if (stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (stdin_text) ::close(in_pipe[0]);
  if (rc != 0) {
    if (stdin_text) ::close(in_pipe[1]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  if (stdin_text) {
    // A short text fits the pipe buffer, so this never blocks.
    const ssize_t written = ::write(in_pipe[1], stdin_text->data(), stdin_text->size());
    ::close(in_pipe[1]);
    if (written != static_cast<ssize_t>(stdin_text->size())) throw std::runtime_error("cannot feed " + argv[0]);
  }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

int ChildProcess::wait() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::stop() {
  terminate(pid_);
  pid_ = -1;
}

PrivateBus::PrivateBus() : dir_("tolvaren-bus") {
  const auto config = dir_ / "bus.conf";
  const auto socket = dir_ / "bus";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" +
                 socket.string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string log = (dir_ / "dbus-daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                         "--print-address=1"};
  auto args = c_strings(argv);
  const std::vector<std::string> env = {base_path()};
  auto envp = c_strings(env);
  const int rc = ::posix_spawnp(&daemon_pid_, "dbus-daemon", &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    daemon_pid_ = -1;
    throw std::runtime_error(std::string("cannot start dbus-daemon: ") + std::strerror(rc));
  }
  // The daemon prints its address once it listens.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  if (address_.empty()) {
    terminate(daemon_pid_);
    throw std::runtime_error("dbus-daemon printed no address: " + read_file(log));
  }
}

PrivateBus::~PrivateBus() { terminate(daemon_pid_); }

bool PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool ok =
      sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ok && !found && std::chrono::steady_clock::now() < deadline) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0) {
      found = has != 0;
    }
    sd_bus_message_unref(reply);
    if (!found) std::this_thread::sleep_for(10ms);
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

SecretServiceSession::SecretServiceSession(bool with_keyring) {
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = previous;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  if (!with_keyring) return;

  const auto home = bus_.folder() / "home";
  const auto runtime = bus_.folder() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::vector<std::string> env = client_env();
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  // --unlock reads the login keyring's password from standard input and
  // creates that keyring, the default collection, when it does not exist.
  keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   env, std::string(kKeyringPassword), (bus_.folder() / "keyring.log").string());
  if (!bus_.wait_for_name("org.freedesktop.secrets")) {
    keyring_.reset();
    throw std::runtime_error("gnome-keyring did not come up: " + read_file(bus_.folder() / "keyring.log"));
  }
}

SecretServiceSession::~SecretServiceSession() {
  keyring_.reset();
  if (previous_address_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

namespace {

// One sd-bus connection to the session's bus for the keyring calls below.
class BusCall {
 public:
  explicit BusCall(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      throw std::runtime_error("cannot connect to the test bus");
    }
  }
  ~BusCall() { sd_bus_flush_close_unref(bus_); }
  sd_bus* get() const { return bus_; }

  static void check(int r, sd_bus_error& error, const char* what) {
    if (r >= 0) return;
    const std::string text = std::string(what) + " failed: " + (error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    throw std::runtime_error(text);
  }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace

void SecretServiceSession::lock_keyring() {
  BusCall call(bus_.address());
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(call.get(), &request, kSecretsName, "/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service", "Lock");
  if (r >= 0) r = sd_bus_message_append(request, "ao", 1, kLoginCollection);
  if (r >= 0) r = sd_bus_call(call.get(), request, 0, &error, &reply);
  sd_bus_message_unref(request);
  sd_bus_message_unref(reply);
  BusCall::check(r, error, "Lock");
}

void SecretServiceSession::unlock_keyring() {
  BusCall call(bus_.address());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The password travels as a Secret Service secret, inside a plain session.
  int r = sd_bus_call_method(call.get(), kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "OpenSession", &error, &reply, "sv", "plain", "s", "");
  BusCall::check(r, error, "OpenSession");
  const char* session = nullptr;
  r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &session);
  const std::string session_path = r >= 0 && session ? session : "";
  sd_bus_message_unref(reply);
  if (session_path.empty()) throw std::runtime_error("OpenSession gave no session");

  sd_bus_message* request = nullptr;
  reply = nullptr;
  const std::string password = kKeyringPassword;
  r = sd_bus_message_new_method_call(call.get(), &request, kSecretsName, "/org/freedesktop/secrets",
                                     "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                     "UnlockWithMasterPassword");
  if (r >= 0) r = sd_bus_message_append(request, "o", kLoginCollection);
  if (r >= 0) r = sd_bus_message_open_container(request, 'r', "oayays");
  if (r >= 0) r = sd_bus_message_append(request, "o", session_path.c_str());
  if (r >= 0) r = sd_bus_message_append_array(request, 'y', nullptr, 0);
  if (r >= 0) r = sd_bus_message_append_array(request, 'y', password.data(), password.size());
  if (r >= 0) r = sd_bus_message_append(request, "s", "text/plain");
  if (r >= 0) r = sd_bus_message_close_container(request);
  if (r >= 0) r = sd_bus_call(call.get(), request, 0, &error, &reply);
  sd_bus_message_unref(request);
  sd_bus_message_unref(reply);
  BusCall::check(r, error, "UnlockWithMasterPassword");
}

std::vector<std::string> SecretServiceSession::client_env() const {
  const auto home = bus_.folder() / "home";
  return {base_path(),
          "HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
}

}  // namespace tolvaren::testing
