/*
 * Runs a throwaway D-Bus session bus and, on request, a gnome-keyring daemon on it, and talks to
 * both through sd-bus. The bus object writes its own configuration, spawns the daemon and reads
 * the listening address from its output; that address then feeds the readiness poll, the process
 * environment, the client environment and the keyring calls. The session object points the process
 * at the bus first, starts the keyring next and waits until its name is owned. Locking and
 * unlocking each open a short-lived connection and turn failures into exceptions.
 */
#include "test_support/private_bus.h"

#include <systemd/sd-bus.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform_base/file_system.h"

namespace tolvaren::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
// Given to the keyring at start, when the login keyring is created, and again by `unlock_keyring`;
// both must use the same text or the unlock is refused.
constexpr const char* kKeyringPassword = "tolvaren-test-keyring";

// Children here start without the caller's environment, so PATH is handed to them explicitly, with
// a plain default when it is unset.
std::string base_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

}  // namespace

PrivateBus::PrivateBus() : dir_("tolvaren-bus") {
  const auto config = dir_ / "bus.conf";
  const auto socket = dir_ / "bus";
  // No service directories are listed, so the bus can activate nothing: a name exists only once a
  // process started on this bus claims it.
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

  const auto log = dir_ / "dbus-daemon.log";
  daemon_.emplace(platform::ProcessCommand{
      .program = "dbus-daemon",
      .args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
      .env = {{"PATH", base_path()}},
      .inherit_environment = false,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::File,
      .output_file = log,
  });
  // The daemon prints its address once it listens.
  const platform::UniqueFd out = daemon_->process().take_stdout();
  // The address may arrive in pieces or exceed the buffer, so chunks are joined until a newline:
  // "unix:path=/t/b" then "us,guid=1\n" gives "unix:path=/t/bus,guid=1". Without a newline,
  // `substr(0, npos)` takes the whole chunk. End of output or a read error ends the loop.
  std::array<char, 256> buffer{};
  bool line_ended = false;
  while (!line_ended) {
    auto n = platform::read_some(out, buffer);
    if (!n || *n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    const auto newline = chunk.find('\n');
    line_ended = newline != std::string_view::npos;
    address_.append(chunk.substr(0, newline));
  }
  if (address_.empty()) {
    // Stopping the daemon first lets the log be read when nothing more is written to it.
    daemon_.reset();
    throw std::runtime_error("dbus-daemon printed no address: " + read_file(log));
  }
}

// Members go in reverse order of declaration, so the daemon is stopped before the folder holding
// its socket and log goes away.
PrivateBus::~PrivateBus() = default;

// Polls over a connection of its own. A connection that cannot be set up gives false at once, and
// a zero timeout gives false without asking.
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
    // A failed call counts as "not owned yet" and is retried until the deadline; `reply` is then
    // still null, which the unref accepts.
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
  // Copied before `setenv` replaces the value. An empty optional records that the variable was
  // unset, so the destructor removes it rather than setting it to an empty string.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_address_ = previous;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  if (!with_keyring) return;

  const auto home = bus_.folder() / "home";
  const auto runtime = bus_.folder() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  // The XDG rules require a runtime folder that only its owner can access (mode 0700).
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Sharing the clients' environment keeps the keyring's files in the temporary home, away from
  // the user's real keyrings.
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
  // The keyring stops while its bus still runs; `bus_` is destroyed only after this body.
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

  // `r` is a negative errno on failure. The peer's message is preferred; otherwise -2 for "Lock"
  // reads "Lock failed: No such file or directory". The text is built before the error that owns
  // the message is freed.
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
  // In "ao" the 1 is the array's element count. Each step runs only if the earlier ones succeeded,
  // so `r` keeps the first failure.
  if (r >= 0) r = sd_bus_message_append(request, "ao", 1, kLoginCollection);
  if (r >= 0) r = sd_bus_call(call.get(), request, 0, &error, &reply);
  // Both messages are released before `check`, which may throw.
  sd_bus_message_unref(request);
  sd_bus_message_unref(reply);
  BusCall::check(r, error, "Lock");
}

// Opening the session and unlocking share one connection, because a Secret Service session belongs
// to the client that opened it.
void SecretServiceSession::unlock_keyring() {
  BusCall call(bus_.address());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The password travels as a Secret Service secret, inside a plain session.
  int r = sd_bus_call_method(call.get(), kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "OpenSession", &error, &reply, "sv", "plain", "s", "");
  BusCall::check(r, error, "OpenSession");
  const char* session = nullptr;
  // The reply is a variant, then the session's path; the variant must be stepped over to reach the
  // path.
  r = sd_bus_message_skip(reply, "v");
  if (r >= 0) r = sd_bus_message_read(reply, "o", &session);
  // `session` points into the reply, so it is copied before the reply is released.
  const std::string session_path = r >= 0 && session ? session : "";
  sd_bus_message_unref(reply);
  if (session_path.empty()) throw std::runtime_error("OpenSession gave no session");

  sd_bus_message* request = nullptr;
  // The earlier reply is already released; null keeps the unref below from releasing it twice if
  // the call is never made.
  reply = nullptr;
  const std::string password = kKeyringPassword;
  r = sd_bus_message_new_method_call(call.get(), &request, kSecretsName, "/org/freedesktop/secrets",
                                     "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                     "UnlockWithMasterPassword");
  if (r >= 0) r = sd_bus_message_append(request, "o", kLoginCollection);
  // The secret is a struct of session, parameters, value and content type. Plain sessions need no
  // parameters, hence the empty byte array before the password's bytes.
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
  return {"PATH=" + base_path(),
          "HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
}

}  // namespace tolvaren::testing
