#pragma once
// `SidecarManager` owns the application's one long-running rclone process: the
// remote-control server (`rclone rcd`) on 127.0.0.1. It starts the server,
// waits until its endpoint answers, applies the stored bandwidth limits,
// forwards the server's error output to the log (target "rclone_activity",
// only while the debug-log flag is on), reports whether the process lives and
// its id, stops it and restarts it. Destroying the manager kills a child it
// still holds (the last resort; rclone is also tied to this process's life).
//
// The server gets its basic-auth user and password through RCLONE_RC_USER and
// RCLONE_RC_PASS in its environment, never on its command line, which every
// local user can read. Its port is on that command line, though, and any
// local user may bind it before rclone does: no request carries the
// credentials before the port's listening socket is found to be the child's
// own. On any doubt the child is stopped and the server started again on a
// new port with new credentials. Every child but the first gets new
// credentials too, since requests sent while the one before it was gone may
// have reached whoever took its port. The endpoint lives in the channel's
// `RcAddress`, which every client made with `channel()` follows, and in the
// link file when one is kept.
//
// Set-up builds one manager and shares it behind a read/write lock; `start`,
// `stop`, `restart` and `ensure_running` are for holders of that lock for
// writing and block their caller: `start` about readiness_attempts ×
// readiness_interval at most (10 s) plus the requests, `stop` up to 7 s.
// `is_running` and `pid` may be called by anyone at any time. The child slot
// has a mutex of its own, held only for steps that never wait.
//
// Log target "tolvaren_lib::sidecar::manager".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "db/pool.h"
#include "platform_base/process.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_channel.h"

namespace tolvaren::sidecar {

class SidecarError {
 public:
  enum class Kind { StartFailed, NotRunning, StopFailed };

  static SidecarError start_failed(std::string detail) { return {Kind::StartFailed, std::move(detail)}; }
  static SidecarError not_running() { return {Kind::NotRunning, {}}; }
  static SidecarError stop_failed(std::string detail) { return {Kind::StopFailed, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Failed to start rclone: {}", "rclone is not running", "Failed to stop rclone: {}".
  std::string message() const;

  bool operator==(const SidecarError&) const = default;

 private:
  SidecarError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using SidecarResult = Result<T, SidecarError>;

// How long the manager waits. The defaults are the production values; tests
// shorten them.
struct SidecarTimings {
  // Readiness: `readiness_attempts` times, sleep this long, then rc/noop.
  std::chrono::milliseconds readiness_interval{500};
  int readiness_attempts = 20;
  // After the first termination request, and after the forced kill.
  std::chrono::milliseconds stop_wait{5000};
  std::chrono::milliseconds force_stop_wait{2000};
};

// "--rc-job-expire-interval", "{n}s", "--rc-job-expire-duration", "{n}s":
// how soon the child forgets a finished job (`kJobExpireInterval` and
// `kJobExpireDuration`, job_wait.h), for a server run like the application's.
std::vector<std::string> job_expiry_arguments();

// The Go threads of the server, and of a listing rclone of our own beside it:
// a listing's system call per entry and its Go work overlap on two threads,
// at the same CPU time in half the wall time; the server keeps one, and so
// does a hashed listing (`RcClient::lsjson_each`).
inline constexpr int kServerGoThreads = 1;
inline constexpr int kListingGoThreads = 2;

// An rclone in the server's environment (see `RcloneCommandSource`): its
// program, the config password, the Go runtime's limits with `go_threads`
// threads, below normal priority, and the config file named by RCLONE_CONFIG
// (how a command reads it without a flag). Fails while the password is not set.
Result<platform::ProcessCommand, std::string> rclone_child_command(
    const ConfigSecurity& security, const std::optional<std::filesystem::path>& config_path, int go_threads);

// Listing rclones (`kListingGoThreads`) for the clients of the server a
// manager with `config_path` runs. `security` must outlive the source.
RcloneCommandSource listing_command_source(const ConfigSecurity& security,
                                           std::optional<std::filesystem::path> config_path);

// How many ports a start tries before it gives up on finding one that no
// other process takes first.
inline constexpr int kPortAttempts = 5;

class SidecarManager {
 public:
  // `user` and `pass` authenticate the remote-control server; `config_path`,
  // when given, is named with "--config" (else rclone uses its default file);
  // `db` is read for the bandwidth settings after each start. The password
  // for rclone's configuration comes from `security`; the readiness checks
  // and the bandwidth call go over `channel`, the application's. The
  // channel's address, made when it has none, is set to `port`, `user` and
  // `pass`.
  SidecarManager(std::string user, std::string pass, std::optional<std::filesystem::path> config_path,
                 std::shared_ptr<db::DbPool> db, std::uint16_t port, const ConfigSecurity& security, RcChannel channel,
                 SidecarTimings timings = {});
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // The current endpoint; it changes only inside `start`.
  std::string user() const { return channel_.address->get().user; }
  std::string pass() const { return channel_.address->get().pass; }
  std::uint16_t port() const { return channel_.address->get().port; }
  // The channel given at construction with the server's address: the clients
  // made over it follow the server wherever it moves.
  const RcChannel& channel() const { return channel_; }

  // From now on each successful start writes the endpoint and this process's
  // id to the link file at `path` (the command line's way to the server). A
  // failed write is logged, never a reason to fail the start.
  void keep_link_file(std::filesystem::path path) { link_file_ = std::move(path); }

  // `listener` is called, on a thread of the manager's, as soon as a child
  // that a start proved ready ends without this manager stopping it (killed,
  // crashed), so that its owner need not wait for a health check to notice.
  // It must not block or call the manager. A child running now is watched
  // for the new listener from here on.
  void on_unexpected_exit(std::function<void()> listener);

  // Whether the child lives; one found to have exited is dropped from the
  // slot. A failed status query counts as running (and is logged).
  bool is_running();
  // The child's process id while the slot holds one, even one that died on
  // its own and has not been noticed yet.
  std::optional<std::uint32_t> pid();

  // Starts `rclone rcd` and waits until its port is found to be the child's
  // and it answers rc/noop, moving to a new port as described above. Fails
  // with StartFailed: "rclone is already running" (nothing is spawned),
  // "rclone security is not initialized", "Failed to spawn rclone process: {}",
  // "rclone exited unexpectedly during startup (status: {})", "rclone RC port
  // is taken by another process" (after `kPortAttempts` ports), the port
  // picker's text or, after the last attempt (the process is then stopped),
  // "rclone RC endpoint did not become ready in time".
  SidecarResult<void> start();
  // Stops the child: a termination request, up to `stop_wait`, then a kill
  // and up to `force_stop_wait`. The slot is empty afterwards whatever the
  // outcome. Fails with NotRunning or StopFailed.
  SidecarResult<void> stop();
  // `stop` (NotRunning ignored; any other failure returned, nothing started),
  // then `start`.
  SidecarResult<void> restart();
  // Succeeds at once when running, else `start`.
  SidecarResult<void> ensure_running();

 private:
  enum class Placement { Proven, PortTaken };
  // One child on the current endpoint: spawned, then waited for until its
  // port proves to be its own (Proven) or someone else's (PortTaken: the
  // child is stopped and nothing was sent).
  SidecarResult<Placement> start_on_current_endpoint();
  SidecarResult<Placement> await_own_port(std::uint32_t pid);
  // A new free port and new credentials; fails with the port picker's text.
  SidecarResult<void> move_to_new_endpoint(bool new_port);
  void write_link_file() const;

  // Whether the child in the slot has exited: its status then, and the slot is
  // emptied. None while it runs, or when the slot is empty.
  std::optional<platform::ExitStatus> take_if_exited();

  const std::optional<std::filesystem::path> config_path_;
  const std::shared_ptr<db::DbPool> db_;
  const ConfigSecurity& security_;
  const RcChannel channel_;  // its address is never null
  const SidecarTimings timings_;
  // Waits on the child's end while it serves; stopped before every stop of
  // ours, so that only an end we did not ask for reaches the listener.
  void watch_for_exit();
  void stop_exit_watch() { exit_watch_.reset(); }

  // These are for the lock holders who may call `start`.
  std::optional<std::filesystem::path> link_file_;
  bool started_once_ = false;
  std::function<void()> exit_listener_;
  std::optional<std::jthread> exit_watch_;

  std::mutex slot_mutex_;
  std::optional<platform::Process> child_;  // guarded by slot_mutex_
};

}  // namespace tolvaren::sidecar
