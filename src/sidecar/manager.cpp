/*
 * Keeps one rclone server child from spawn to reaping, on a loopback port it first proves to be
 * the child's own. A start checks the port, spawns the child, fills the slot and polls until the
 * port belongs to that child and answers; a port held by someone else leads to a new endpoint and
 * another round. The link file and the exit watch follow only once that proof is there. Threads
 * share the child slot, under its mutex, and the channel's endpoint. A child to be stopped is
 * first moved out of the slot, so that the waiting happens without the lock.
 */
#include "sidecar/manager.h"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/loopback_port.h"
#include "platform/performance.h"
#include "platform_base/file_system.h"
#include "sidecar/bandwidth.h"
#include "sidecar/ipc_info.h"
#include "sidecar/job_wait.h"
#include "sidecar/manager_internal.h"
#include "sidecar/rc_client.h"
#include "sidecar/rclone_binary.h"
#include "telemetry/logger.h"

namespace tolvaren::sidecar {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sidecar::manager";

// After the last-resort kill: long enough for the kernel to end the child, so
// that it does not linger as a zombie.
constexpr std::chrono::milliseconds kReapAfterKill{1000};

// An address the channel already has is changed in place, so that whoever shares it sees the new
// endpoint. Either way the result has one, which `user`, `pass` and `port` rely on when they
// dereference it unchecked.
RcChannel with_address(RcChannel channel, RcEndpoint endpoint) {
  if (channel.address) {
    channel.address->set(std::move(endpoint));
  } else {
    channel.address = std::make_shared<RcAddress>(std::move(endpoint));
  }
  return channel;
}

// No process has a descriptor 0 in /proc: whoever listens is someone else.
constexpr std::uint32_t kNoProcess = 0;

bool port_is_taken(std::uint16_t port) {
  return platform::loopback_port_holder(port, kNoProcess) != platform::PortHolder::Nobody;
}

void echo_line(std::string_view line) {
  // Lines are cut at '\n', so one that ended in "\r\n" still carries its '\r' here.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The flag is asked for each line, so a change counts from the next one. The pipe is drained
  // even while it is off; otherwise rclone would block on a full pipe.
  if (!telemetry::debug_log_enabled()) return;
  telemetry::info(detail::kActivityTarget, "[rclone] {}", lossy_utf8(line));
}

}  // namespace

namespace detail {

// Runs on a detached thread that owns the stream and touches nothing of the manager, so it may
// outlive it. It ends when the output ends or a read fails.
void echo_rclone_stderr(platform::UniqueFd stream) {
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    const auto n = platform::read_some(stream, buffer);
    if (!n || *n == 0) break;
    // A line may be cut across reads: "ab\ncd" echoes "ab", sets `start` to 3 and leaves "cd",
    // which a following "ef\n" completes to "cdef".
    pending.append(buffer.data(), *n);
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      echo_line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // Last words without a newline, as a crash may leave them, are still logged.
  if (!pending.empty()) echo_line(pending);
}

}  // namespace detail

std::string SidecarError::message() const {
  switch (kind_) {
    case Kind::StartFailed:
      return "Failed to start rclone: " + detail_;
    case Kind::NotRunning:
      return "rclone is not running";
    case Kind::StopFailed:
      break;
  }
  return "Failed to stop rclone: " + detail_;
}

// Only records the endpoint; no process is started. `security` is kept by reference and must
// outlive the manager.
SidecarManager::SidecarManager(std::string user, std::string pass, std::optional<std::filesystem::path> config_path,
                               std::shared_ptr<db::DbPool> db, std::uint16_t port, const ConfigSecurity& security,
                               RcChannel channel, SidecarTimings timings)
    : config_path_(std::move(config_path)),
      db_(std::move(db)),
      security_(security),
      channel_(with_address(std::move(channel), {port, std::move(user), std::move(pass)})),
      timings_(timings) {}

SidecarManager::~SidecarManager() {
  // Before the kill, or the watch would report it to the listener as an unexpected end.
  stop_exit_watch();
  std::optional<platform::Process> child;
  {
    std::lock_guard lock(slot_mutex_);
    child.swap(child_);
  }
  if (!child) return;
  (void)child->kill();
  telemetry::info(kTarget, "SidecarManager dropped: sent kill signal to rclone (last-resort cleanup)");
  (void)child->wait_for(kReapAfterKill);
}

bool SidecarManager::is_running() {
  std::lock_guard lock(slot_mutex_);
  if (!child_) return false;
  auto status = child_->try_wait();
  if (!status) {
    // The slot stays filled on a failed query, so `start` refuses rather than putting a second
    // server beside one that may still live.
    telemetry::warn(kTarget, "Failed to query rclone process status, assuming running: {}", status.error());
    return true;
  }
  if (*status) {
    child_.reset();
    return false;
  }
  return true;
}

std::optional<std::uint32_t> SidecarManager::pid() {
  std::lock_guard lock(slot_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

// A failed query reads as "not exited" here; `await_own_port` asks again on its next attempt, and
// its attempts are bounded.
std::optional<platform::ExitStatus> SidecarManager::take_if_exited() {
  std::lock_guard lock(slot_mutex_);
  if (!child_) return std::nullopt;
  auto status = child_->try_wait();
  if (!status || !*status) return std::nullopt;
  child_.reset();
  return **status;
}

std::vector<std::string> job_expiry_arguments() {
  // The bare count gets an "s", so both constants must be durations in seconds: a count of 10
  // becomes "10s".
  return {"--rc-job-expire-interval", fmt::format("{}s", kJobExpireInterval.count()), "--rc-job-expire-duration",
          fmt::format("{}s", kJobExpireDuration.count())};
}

Result<platform::ProcessCommand, std::string> rclone_child_command(
    const ConfigSecurity& security, const std::optional<std::filesystem::path>& config_path, int go_threads) {
  platform::ProcessCommand command{.program = rclone_command_path(), .below_normal_priority = true};
  if (auto applied = security.apply(command); !applied) return fail(applied.error());
  // GOMEMLIMIT is a soft limit: near 150 MiB the Go collector runs more often, but the heap may
  // still pass it.
  command.env.insert(command.env.end(), {{"GOGC", "100"},
                                         {"GOMEMLIMIT", "150MiB"},
                                         {"GODEBUG", "asyncpreemptoff=1"},
                                         {"GOMAXPROCS", std::to_string(go_threads)}});
  // The rclone commands the server runs for us inherit its environment, not
  // its flags, and ours have no flag for it: this is how they read the same
  // config file.
  if (config_path) command.env.emplace_back("RCLONE_CONFIG", config_path->string());
  return command;
}

RcloneCommandSource listing_command_source(const ConfigSecurity& security,
                                           std::optional<std::filesystem::path> config_path) {
  // The command is built afresh at each call, so a password set after the source was made still
  // counts. `security` is captured by reference, the path by value.
  return [&security, config_path = std::move(config_path)] {
    return rclone_child_command(security, config_path, kListingGoThreads);
  };
}

SidecarResult<void> SidecarManager::start() {
  // This check also empties the slot of a child that has died, which lets a start after a crash go
  // ahead.
  if (is_running()) return fail(SidecarError::start_failed("rclone is already running"));
  if (started_once_) {
    // False keeps the port and changes only the credentials; the first start uses those given at
    // construction.
    if (auto moved = move_to_new_endpoint(false); !moved) return fail(moved.error());
  }
  for (int attempt = 1;; ++attempt) {
    auto placed = start_on_current_endpoint();
    // Errors other than a taken port end the start at once, since another port would not cure
    // them.
    if (!placed) return fail(placed.error());
    if (*placed == Placement::Proven) break;
    telemetry::warn(kTarget, "rclone RC port {} is held by another process; nothing was sent to it", port());
    // With 5 attempts there are at most 4 moves; the fifth taken port ends the start without
    // picking a sixth.
    if (attempt == kPortAttempts) {
      return fail(SidecarError::start_failed("rclone RC port is taken by another process"));
    }
    if (auto moved = move_to_new_endpoint(true); !moved) return fail(moved.error());
  }
  started_once_ = true;
  write_link_file();
  watch_for_exit();
  return {};
}

void SidecarManager::on_unexpected_exit(std::function<void()> listener) {
  exit_listener_ = std::move(listener);
  if (exit_watch_) watch_for_exit();
}

void SidecarManager::watch_for_exit() {
  // Resetting the jthread requests its stop and joins it. A listener that called back into `stop`
  // would therefore wait for its own thread.
  stop_exit_watch();
  if (!exit_listener_) return;
  std::optional<platform::ExitWatch> watch;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(slot_mutex_);
    if (!child_) return;
    pid = child_->pid();
    auto made = child_->exit_watch();
    if (!made) {
      telemetry::warn(kTarget, "Cannot watch rclone (pid: {}) for its end; the health check will notice it: {}", pid,
                      made.error());
      return;
    }
    watch.emplace(std::move(*made));
  }
  // The thread has its own copies of the watch, the id and the listener and never touches the
  // slot; a dead child stays there until `is_running` or a stop removes it.
  exit_watch_.emplace([watch = std::move(*watch), pid, listener = exit_listener_](std::stop_token stop) {
    if (!watch.wait(stop)) return;
    telemetry::warn(kTarget, "rclone process (pid: {}) ended unexpectedly", pid);
    listener();
  });
}

SidecarResult<void> SidecarManager::move_to_new_endpoint(bool new_port) {
  RcEndpoint endpoint{.port = port(), .user = new_uuid_v4(), .pass = new_uuid_v4()};
  if (new_port) {
    auto picked = platform::pick_free_loopback_port();
    // The address is set only at the end, so a failed pick leaves the old endpoint whole.
    if (!picked) return fail(SidecarError::start_failed(picked.error()));
    endpoint.port = *picked;
    telemetry::info(kTarget, "Moving rclone RC to port {} with new credentials", endpoint.port);
  }
  channel_.address->set(std::move(endpoint));
  return {};
}

void SidecarManager::write_link_file() const {
  if (!link_file_) return;
  // One `get` for all three values, so that port, user and password belong to the same endpoint.
  const RcEndpoint endpoint = channel_.address->get();
  const IpcInfo link{
      .port = endpoint.port, .user = endpoint.user, .pass = endpoint.pass, .pid = platform::current_process_id()};
  if (auto written = write_ipc_info(*link_file_, link); !written) {
    telemetry::warn(kTarget, "Failed to write IPC info file (CLI may not work): {}", written.error());
  }
}

SidecarResult<SidecarManager::Placement> SidecarManager::start_on_current_endpoint() {
  const RcEndpoint endpoint = channel_.address->get();
  // A port taken before rclone even tries it is a doubt that costs no child.
  if (port_is_taken(endpoint.port)) return Placement::PortTaken;

  auto made = rclone_child_command(security_, config_path_, kServerGoThreads);
  if (!made) return fail(SidecarError::start_failed(made.error()));
  platform::ProcessCommand command = std::move(*made);
  command.stderr_mode = platform::Stdio::Pipe;
  command.env.insert(command.env.end(), {{"RCLONE_RC_USER", endpoint.user}, {"RCLONE_RC_PASS", endpoint.pass}});
  command.args.insert(command.args.end(), {"rcd", "--rc-addr", "127.0.0.1:" + std::to_string(endpoint.port)});
  const std::vector<std::string> expiry = job_expiry_arguments();
  command.args.insert(command.args.end(), expiry.begin(), expiry.end());
  // INFO gives the activity log its lines, and "--stats 0" keeps rclone's periodic transfer
  // statistics out of them.
  command.args.insert(command.args.end(), {"--log-level", "INFO", "--stats", "0", "--use-mmap"});
  if (config_path_) command.args.insert(command.args.end(), {"--config", config_path_->string()});

  auto spawned = platform::Process::spawn(command);
  if (!spawned) return fail(SidecarError::start_failed("Failed to spawn rclone process: " + spawned.error()));
  const std::uint32_t pid = spawned->pid();
  telemetry::info(kTarget, "rclone rcd started on port {} (pid: {})", endpoint.port, pid);
  platform::apply_eco_qos(pid);
  // Reading starts before the wait for readiness, so that a talkative start cannot fill the pipe
  // and stall the child.
  std::thread(detail::echo_rclone_stderr, spawned->take_stderr()).detach();
  {
    std::lock_guard lock(slot_mutex_);
    // Filled before the port is proven, because `take_if_exited` and `stop` find the child through
    // the slot while `await_own_port` runs.
    child_ = std::move(*spawned);
  }
  return await_own_port(pid);
}

SidecarResult<SidecarManager::Placement> SidecarManager::await_own_port(std::uint32_t pid) {
  const std::uint16_t port = this->port();
  RcClient client(channel_);
  for (int attempt = 0; attempt < timings_.readiness_attempts; ++attempt) {
    // The sleep comes first, so even the quickest start takes one interval. By default 20 sleeps
    // of 500 ms make 10 s, with the requests on top.
    std::this_thread::sleep_for(timings_.readiness_interval);
    if (auto status = take_if_exited()) {
      // rclone ends at once when its port is taken.
      if (port_is_taken(port)) return Placement::PortTaken;
      return fail(
          SidecarError::start_failed("rclone exited unexpectedly during startup (status: " + status->text() + ")"));
    }
    switch (platform::loopback_port_holder(port, pid)) {
      case platform::PortHolder::Nobody:
        // `continue` goes on to the next attempt of the loop, while the `break` for Process leaves
        // only the switch and so reaches the request.
        continue;  // not listening yet
      case platform::PortHolder::SomeoneElse:
        (void)stop();
        return Placement::PortTaken;
      case platform::PortHolder::Process:
        break;
    }
    // A refused or failed noop is no error yet, as the server may be listening before it can
    // answer; the next attempt checks the port's holder again first.
    if (client.noop()) {
      telemetry::info(kTarget, "rclone RC endpoint ready after ~{}ms",
                      (attempt + 1) * timings_.readiness_interval.count());
      // A new rclone process knows nothing of limits set in the one before, so they are applied at
      // each start; without a database this is skipped.
      if (db_) apply_bandwidth_limit(*db_, client);
      return Placement::Proven;
    }
  }
  telemetry::warn(kTarget, "rclone RC endpoint did not become ready within {}ms; stopping process",
                  timings_.readiness_attempts * timings_.readiness_interval.count());
  (void)stop();
  return fail(SidecarError::start_failed("rclone RC endpoint did not become ready in time"));
}

SidecarResult<void> SidecarManager::stop() {
  stop_exit_watch();
  std::optional<platform::Process> child;
  {
    std::lock_guard lock(slot_mutex_);
    child.swap(child_);
  }
  if (!child) return fail(SidecarError::not_running());

  telemetry::info(kTarget, "Stopping rclone process (pid: {})", child->pid());
  if (auto sent = child->terminate(); !sent) {
    // Not a reason to give up: a child that has already exited is still reaped by the wait below.
    telemetry::warn(kTarget, "kill() returned error (process may have already exited): {}", sent.error());
  }
  auto waited = child->wait_for(timings_.stop_wait);
  if (!waited) {
    telemetry::error(kTarget, "Error waiting for rclone process: {}", waited.error());
    return fail(SidecarError::stop_failed("Error waiting for process: " + waited.error()));
  }
  // The outer result tells whether waiting worked, the inner optional whether the child ended in
  // time; an empty one leads to the kill.
  if (*waited) {
    telemetry::info(kTarget, "rclone process exited with status: {}", (*waited)->text());
    return {};
  }

  telemetry::warn(kTarget, "Timed out waiting for rclone to exit; forcing termination");
  if (auto killed = child->kill(); !killed) {
    return fail(SidecarError::stop_failed("Timed out waiting for process and failed to force kill: " + killed.error()));
  }
  waited = child->wait_for(timings_.force_stop_wait);
  if (!waited) return fail(SidecarError::stop_failed("Error waiting for process after force kill: " + waited.error()));
  if (!*waited) return fail(SidecarError::stop_failed("Timed out waiting for rclone to stop after force kill"));
  telemetry::info(kTarget, "rclone process forcefully exited with status: {}", (*waited)->text());
  return {};
}

SidecarResult<void> SidecarManager::restart() {
  // Any other failure may mean that the old rclone still lives and holds the port, so no new one
  // is started beside it.
  if (auto stopped = stop(); !stopped && stopped.error().kind() != SidecarError::Kind::NotRunning) {
    return fail(stopped.error());
  }
  return start();
}

SidecarResult<void> SidecarManager::ensure_running() {
  if (is_running()) return {};
  return start();
}

}  // namespace tolvaren::sidecar
