#pragma once
// The watchdog: one long-lived thread that keeps the rclone child available
// and the logs in bounds. It makes the run's first start of rclone, then
// checks at intervals that rclone answers (starting it again when it has
// died, is not running, or has stopped answering for several checks in a
// row), restarts it when its resident memory grows beyond a limit (waiting,
// for a bounded time, while a pair is syncing, so that the restart does not
// kill a batch's copies), and prunes `logs.db` and rotates `debug.log`. It
// stamps each check in the shared `WatchdogTimers`, which the countdown
// command reads.
//
// Before the watchdog starts, set-up closes the batches an earlier run left
// open with `recover_incomplete_batches`.
//
// Log target "tolvaren_lib::watchdog::monitor" (the failed first start:
// "tolvaren_lib"); the duration lines of the checks go to "perf" while the
// debug log is on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "app_events/app_handle.h"
#include "db/pool.h"
#include "runtime/rw_locked.h"
#include "runtime/wake_signal.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/pair_sync_guard.h"

namespace tolvaren::watchdog {

inline constexpr std::string_view kMonitorTarget = "tolvaren_lib::watchdog::monitor";

using MonoClock = std::chrono::steady_clock;
using SharedSidecar = runtime::RwLocked<sidecar::SidecarManager>;

inline constexpr std::int64_t kDefaultHealthIntervalSecs = 300;
inline constexpr std::chrono::seconds kMemoryPeriod{300};
inline constexpr std::chrono::seconds kLogPeriod{600};
inline constexpr std::uint64_t kActivityLogLimitMib = 50;
inline constexpr std::uint64_t kDebugLogLimitBytes = 10'485'760;
inline constexpr std::uint64_t kDefaultMemoryLimitMb = 512;

// When the watchdog last ran each of its checks; every stamp starts at the
// moment of creation. Thread-safe: each stamp has a mutex of its own, held
// only to read or write it.
class WatchdogTimers {
 public:
  WatchdogTimers();

  MonoClock::time_point last_health_check() const { return health_.get(); }
  MonoClock::time_point last_memory_check() const { return memory_.get(); }
  MonoClock::time_point last_log_maintenance() const { return log_.get(); }

  void mark_health_check(MonoClock::time_point at) { health_.set(at); }
  void mark_memory_check(MonoClock::time_point at) { memory_.set(at); }
  void mark_log_maintenance(MonoClock::time_point at) { log_.set(at); }

 private:
  class Stamp {
   public:
    explicit Stamp(MonoClock::time_point at) : at_(at) {}
    MonoClock::time_point get() const {
      std::lock_guard lock(mutex_);
      return at_;
    }
    void set(MonoClock::time_point at) {
      std::lock_guard lock(mutex_);
      at_ = at;
    }

   private:
    mutable std::mutex mutex_;
    MonoClock::time_point at_;  // guarded by mutex_
  };
  Stamp health_;
  Stamp memory_;
  Stamp log_;
};

// What set-up hands to the recovery and then to the watchdog.
struct WatchdogContext {
  std::shared_ptr<SharedSidecar> sidecar;
  std::shared_ptr<sidecar::RcClient> rc_client;
  std::shared_ptr<db::DbPool> db;
  // Used when neither memory-limit setting holds a number.
  std::uint64_t memory_limit_mb = kDefaultMemoryLimitMb;
  // The pairs syncing now: a memory restart waits while any is. Null: the
  // restart never waits.
  std::shared_ptr<sync_engine::ActivePairs> active_pairs;
  // Whose "settings:changed" the watchdog hears once its first wait is over.
  // Null: only `Watchdog::settings_changed` tells it.
  std::shared_ptr<app_events::AppHandle> app;
};

// The watchdog's waits. The defaults are the application's; tests shorten them.
struct WatchdogTimings {
  // After the first start of rclone, before the first check.
  std::chrono::milliseconds first_wait{15'000};
  std::chrono::milliseconds memory_period{kMemoryPeriod};
  std::chrono::milliseconds log_period{kLogPeriod};
  // A live rclone that fails this many health checks in a row is restarted.
  int failed_checks_before_restart = 3;
  // How long a memory restart waits for running syncs to end, and how often
  // it looks meanwhile.
  std::chrono::milliseconds longest_restart_wait{10 * 60 * 1000};
  std::chrono::milliseconds sync_poll_interval{1000};
};

// The health interval in seconds: `watchdogHealthIntervalSecs` when it holds
// a number of at least 1, else 300. Blocks on the database; never fails.
std::int64_t read_health_interval_secs(const db::DbPool& db);

// The memory limit in MB: `rcloneMemoryLimitMB`, else `rcloneMemoryLimitMb`,
// else `fallback_mb`. None (no limit) when the limit found is 0 or less.
std::optional<std::uint64_t> read_memory_limit_mb(const db::DbPool& db, std::uint64_t fallback_mb);

// The log upkeep of one log tick: prunes `logs.db` to its 50 MiB limit
// whatever the debug-log switch says (it would otherwise grow without bound),
// and rotates `debug.log` at 10 MiB while the switch, read as set-up reads it
// (any letter case), has file logging on. Failures are logged, never returned.
void rotate_logs(const db::DbPool& db);

// The running watchdog. Construction starts its thread, which first starts
// rclone (a failure is logged and the health check tries again later), waits
// `first_wait` and then serves, one at a time, whichever falls due first: the
// health check, the memory check, the log tick or a settings change. An
// rclone child that ends on its own makes the health check due at once, in
// the first wait too, so that commands do not fail until the next check.
// Destruction stops the thread between steps and joins it; a step that is
// waiting for running syncs gives up at once.
//
// Thread-safe: `settings_changed` may be called from any thread.
class Watchdog {
 public:
  Watchdog(WatchdogContext context, std::shared_ptr<WatchdogTimers> timers, WatchdogTimings timings = {});
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A "settings:changed" arrived: the health interval is read again before
  // the next wait. A burst of changes costs at most one re-read.
  void settings_changed();

 private:
  enum class Step { Health, Memory, Log, Settings };

  // What wakes the loop early. Shared, as listeners outlive the watchdog.
  struct Wakes {
    runtime::WakeSignal signal;
    std::atomic<bool> settings_changed = false;
    std::atomic<bool> child_exited = false;
  };

  void run(std::stop_token stop);
  // The first wait; false when stopped.
  bool first_wait(std::stop_token stop);
  // Waits for the first step due, or none when stopped.
  std::optional<Step> next_step(std::stop_token stop, MonoClock::time_point health_due);
  void check_health();
  void check_memory(std::stop_token stop);
  void log_tick();
  // False when stopped while waiting.
  bool wait_for_idle_pairs(std::stop_token stop);
  bool any_pair_syncing() const;

  const WatchdogContext context_;
  const std::shared_ptr<WatchdogTimers> timers_;
  const WatchdogTimings timings_;

  // Touched only by the watchdog's thread.
  std::int64_t health_interval_secs_ = kDefaultHealthIntervalSecs;
  MonoClock::time_point next_memory_tick_;
  MonoClock::time_point next_log_tick_;
  int failed_checks_in_a_row_ = 0;

  bool settings_pending_ = false;
  // The one-slot channel of settings changes and the child's end; the app's
  // and the manager's listeners hold it weakly.
  const std::shared_ptr<Wakes> wakes_ = std::make_shared<Wakes>();
  std::atomic<bool> listening_ = false;  // changes before the loop are not seen
  std::jthread thread_;                  // last: started once everything above exists
};

// Closes every operation that an interrupted run left "planned" or
// "in_progress" as "failed" with its reason, and logs what it found. Runs
// once at set-up, before the watchdog starts; synchronous; never fails (a
// failed listing is logged and ends it).
void recover_incomplete_batches(const WatchdogContext& context);

}  // namespace tolvaren::watchdog
