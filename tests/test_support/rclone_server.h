#pragma once
// A real `rclone rcd` for tests, on 127.0.0.1 with a port the kernel picks,
// its own config file, cache folder and random basic-auth credentials.
//
// Its config file holds three remotes:
//   local:   the local file system (type local);
//   alias:   an alias onto `alias_root()`, a folder of its own;
//   sftp:    (only with `with_sftp`) a `rclone serve sftp` child on loopback
//            serving `sftp_root()`, password protected. It offers md5 and sha1
//            hashes and keeps modification times to whole seconds, like many
//            cloud stores.
//
// Every child is stopped when the object goes away (SIGTERM, then SIGKILL),
// and is killed by the kernel should the test process die first, so no rclone
// outlives its test. `start` returns once the server accepts connections.
//
// Typical use:
//   auto rclone = RcloneServer::start();
//   RcClient client(rclone->port(), rclone->user(), rclone->password(), make_rc_channel());
//   write_file(rclone->alias_root() / "a.txt", "x");   // visible as alias:a.txt
//
// Not thread-safe; use one object from one test.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform_base/process.h"
#include "platform_base/unique_fd.h"
#include "test_support/child_process.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace tolvaren::testing {

inline constexpr const char* kLocalRemote = "local";
inline constexpr const char* kAliasRemote = "alias";
inline constexpr const char* kSftpRemote = "sftp";

struct RcloneServerOptions {
  // Also run `rclone serve sftp` and add the remote `sftp` onto `sftp_root()`.
  bool with_sftp = false;
  // Appended to the `rclone rcd` command line (e.g. "--bwlimit", "1M").
  std::vector<std::string> extra_args;
  // Added to the environment of `rclone rcd` (e.g. RCLONE_CONFIG_PASS).
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Written to the config file after the generated remotes, as it stands.
  std::string extra_config;
};

class RcloneServer {
 public:
  // Starts the children and waits until they listen. Throws std::runtime_error
  // (with rclone's output) when one cannot be started within a few seconds;
  // GoogleTest reports that as a failure of the test.
  static std::unique_ptr<RcloneServer> start(RcloneServerOptions options = {});

  ~RcloneServer();
  RcloneServer(const RcloneServer&) = delete;
  RcloneServer& operator=(const RcloneServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  pid_t pid() const { return rcd_ ? rcd_->pid() : -1; }

  // A scratch folder that lives as long as the server (tests may put their
  // own files here); the other paths are inside it.
  const std::filesystem::path& work_dir() const { return dir_.path(); }
  std::filesystem::path config_file() const { return dir_ / "rclone.conf"; }
  std::filesystem::path alias_root() const { return dir_ / "alias-root"; }
  std::filesystem::path sftp_root() const { return dir_ / "sftp-root"; }
  // How a client logs in to the sftp server (only with `with_sftp`).
  struct SftpLogin {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
  };
  const SftpLogin& sftp_login() const { return sftp_login_; }

  // What `rclone rcd` has written to its standard output and error so far.
  std::string log_text() const;

  // Stops `rclone rcd` (and the sftp server) now; later calls do nothing.
  void stop();
  bool running() const { return rcd_.has_value(); }
  // Reaps `rclone rcd` (stopping it first if it still runs) and starts a new
  // one with the same configuration and folders, on a new port.
  void restart_rcd();
  // Stops only the sftp server, so that the `sftp` remote fails while the
  // remote-control server goes on. Its port stays bound, never listening, for
  // the server's lifetime: connections to it are refused at once, and no
  // other test's server can be handed the port and answer in its place.
  void stop_sftp();

  // An rclone beside the server with the server's config file, cache folder
  // and environment (credentials for the server left out), `go_threads` Go
  // threads; the caller appends the command and its arguments.
  platform::ProcessCommand rclone_command(int go_threads) const;

 private:
  RcloneServer() = default;

  TempDir dir_{"tolvaren-rclone"};
  std::uint16_t port_ = 0;
  std::string user_;
  std::string password_;
  std::optional<ChildProcess> rcd_;
  std::optional<ChildProcess> sftp_;
  std::uint16_t sftp_port_ = 0;
  SftpLogin sftp_login_;
  platform::UniqueFd sftp_port_hold_;
  std::vector<std::string> rcd_argv_;
  std::vector<std::pair<std::string, std::string>> rcd_env_;
};

// The rclone program the test support runs: $TOLVAREN_TEST_RCLONE when set,
// else "rclone" found on PATH when the process first asks.
const std::string& test_rclone_program();

// Runs a short rclone command (`args` without the program name) with `input`
// on its standard input and returns its exit code and standard output.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};
CommandResult run_rclone(const std::vector<std::string>& args, const std::string& input = "");

// A TCP port on 127.0.0.1 that was free a moment ago, below the range the
// kernel hands out for port 0. Another test may still pick the same one before
// it is used; prefer letting the server pick its own port.
std::uint16_t free_loopback_port();

// Whether a listener can bind 127.0.0.1:`port` now. `AsServersBindIt` binds
// with SO_REUSEADDR, as rclone's and most servers do: a connection left in
// TIME_WAIT on the port does not count as holding it.
enum class PortReuse { No, AsServersBindIt };
bool can_listen_on(std::uint16_t port, PortReuse reuse = PortReuse::No);

}  // namespace tolvaren::testing
