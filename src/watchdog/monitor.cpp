/*
 * Runs the watchdog's single thread: it starts rclone, sits out the first wait, then loops over
 * choosing a due step and carrying it out. `next_step` decides what runs, from the due times and
 * the flags in `Wakes`; listeners set a flag first and then notify, so a woken loop finds the
 * reason. Health checks are timed from the stamp in `WatchdogTimers`, memory and log ticks from
 * due times of their own. Locks on the sidecar are held for short scopes and released before any
 * long wait, because a later step takes the write lock on the same thread.
 */
#include "watchdog/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <vector>

#include "db/activity_log.h"
#include "db/settings.h"
#include "platform_base/process_memory.h"
#include "telemetry/actions.h"
#include "telemetry/debug_log.h"
#include "telemetry/logger.h"

namespace tolvaren::watchdog {

namespace {

constexpr std::string_view kLibTarget = "tolvaren_lib";
constexpr std::uint64_t kBytesPerMb = 1'048'576;

// A setting's number, or none when it is missing, not a number or unreadable.
std::optional<std::int64_t> numeric_setting(const db::DbPool& db, std::string_view key) {
  auto value = db::get_numeric_setting(db, key);
  return value ? *value : std::nullopt;
}

// Sleeps for `duration`; false when a stop ended the sleep.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  // Nobody notifies this variable and the predicate is always false, so a spurious wake-up goes
  // back to sleep and just the timeout or the stop ends the wait.
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

WatchdogTimers::WatchdogTimers() : health_(MonoClock::now()), memory_(MonoClock::now()), log_(MonoClock::now()) {}

std::int64_t read_health_interval_secs(const db::DbPool& db) {
  // Zero or less would make the health check run back to back.
  const auto secs = numeric_setting(db, "watchdogHealthIntervalSecs");
  return secs && *secs >= 1 ? *secs : kDefaultHealthIntervalSecs;
}

std::optional<std::uint64_t> read_memory_limit_mb(const db::DbPool& db, std::uint64_t fallback_mb) {
  std::optional<std::int64_t> limit = numeric_setting(db, "rcloneMemoryLimitMB");
  // The second spelling counts only when the first holds no number. A first value of 0 therefore
  // means no limit, even if the second says 800.
  if (!limit) limit = numeric_setting(db, "rcloneMemoryLimitMb");
  if (!limit) return fallback_mb > 0 ? std::optional<std::uint64_t>(fallback_mb) : std::nullopt;
  // A limit of 0 would restart rclone at every check.
  if (*limit <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(*limit);
}

void rotate_logs(const db::DbPool& db) {
  // A failed prune is only logged, so the debug log still gets its turn.
  if (auto pruned = db::prune_activity_log(db, kActivityLogLimitMib); !pruned) {
    telemetry::warn(kMonitorTarget, "Log DB rotation failed: {}", pruned.error().message());
  }
  if (db::get_bool_setting(db, "debugLogEnabled", false, db::BoolSettingMatch::IgnoreCase)) {
    telemetry::rotate_debug_log(kDebugLogLimitBytes);
  }
}

Watchdog::Watchdog(WatchdogContext context, std::shared_ptr<WatchdogTimers> timers, WatchdogTimings timings)
    : context_(std::move(context)),
      timers_(std::move(timers)),
      timings_(timings),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// `thread_` is the last member and so the first destroyed: its join finishes while the members
// that `run` uses still exist.
Watchdog::~Watchdog() { thread_.request_stop(); }

void Watchdog::settings_changed() {
  // Nothing is lost by ignoring early calls: `run` sets `listening_` before it first reads the
  // interval, so a change already stored by then is picked up by that read.
  if (!listening_) return;
  wakes_->settings_changed = true;
  wakes_->signal.notify();
}

void Watchdog::run(std::stop_token stop) {
  bool first_start_failed = false;
  {
    // The exit listener is registered before the first start, so that even the first child's end
    // is noticed. The write lock must be gone before `first_wait`, where `check_health` takes it
    // again.
    auto manager = context_.sidecar->write();
    manager->on_unexpected_exit([wakes = std::weak_ptr<Wakes>(wakes_)] {
      if (auto held = wakes.lock()) {
        held->child_exited = true;
        held->signal.notify();
      }
    });
    // A failed first start does not end the watchdog: the health check starts
    // rclone again, so a passing fault (a busy port, a start slower than its
    // time limit on a loaded machine) does not leave the whole run without
    // rclone.
    if (auto started = manager->ensure_running(); !started) {
      telemetry::error(kLibTarget, "{}", started.error().message());
      first_start_failed = true;
    }
  }
  // Stopped during the first wait: the thread ends without entering the loop.
  if (!first_wait(stop)) return;
  // Tried again once the first wait is over, not a whole interval later:
  // until then every command that needs rclone fails.
  if (first_start_failed && !context_.sidecar->read()->pid()) check_health();
  listening_ = true;
  if (context_.app) {
    context_.app->listen_event(app_events::AppEvent::SettingsChanged,
                               [wakes = std::weak_ptr<Wakes>(wakes_)](const Json&) {
                                 if (auto held = wakes.lock()) {
                                   held->settings_changed = true;
                                   held->signal.notify();
                                 }
                               });
  }
  // Both ticks are due at once, so the first memory check and log upkeep follow directly after the
  // first wait. The health check instead counts from its last stamp.
  next_memory_tick_ = next_log_tick_ = MonoClock::now();
  health_interval_secs_ = read_health_interval_secs(*context_.db);

  while (!stop.stop_requested()) {
    // Anchored to the last check, so other steps do not shift the schedule.
    const auto now = MonoClock::now();
    const auto last = timers_->last_health_check();
    const auto interval = std::chrono::seconds(health_interval_secs_);
    // A stamp later than `now` counts as `now`, so the check is at most one interval away.
    // Otherwise a check at 100 s with an interval of 300 s makes the next one due at 400 s.
    const auto health_due = last > now ? now + interval : last + interval;

    const auto step = next_step(stop, health_due);
    if (!step) return;
    switch (*step) {
      case Step::Health:
        check_health();
        break;
      case Step::Memory:
        check_memory(stop);
        break;
      case Step::Log:
        log_tick();
        break;
      case Step::Settings:
        // The new interval counts from the last check, not from the change. Going from 300 s to 60
        // s when the last check was 100 s ago makes the next one due immediately.
        health_interval_secs_ = read_health_interval_secs(*context_.db);
        break;
    }
  }
}

bool Watchdog::first_wait(std::stop_token stop) {
  const auto until = MonoClock::now() + timings_.first_wait;
  // The end is fixed beforehand, so an early wake-up does not lengthen the wait: if the child dies
  // after 4 s of 15, it is checked at once and the loop then waits out what remains.
  for (auto now = MonoClock::now(); now < until; now = MonoClock::now()) {
    wakes_->signal.wait_for(until - now, stop);
    if (stop.stop_requested()) return false;
    if (wakes_->child_exited.exchange(false)) check_health();
  }
  return true;
}

std::optional<Watchdog::Step> Watchdog::next_step(std::stop_token stop, MonoClock::time_point health_due) {
  // Seeded once for the thread and kept between calls.
  thread_local std::minstd_rand random{std::random_device{}()};
  // Each pass takes the flags and the clock afresh, so a wake-up without a cause just leads to
  // another wait.
  while (!stop.stop_requested()) {
    // A dead child goes before everything: every command fails until it is back.
    if (wakes_->child_exited.exchange(false)) return Step::Health;
    // The flag is moved into `settings_pending_` because another step may be picked first; the
    // re-read then stays ready for a later call. Several changes before it is served merge into
    // one.
    if (wakes_->settings_changed.exchange(false)) settings_pending_ = true;
    const auto now = MonoClock::now();
    std::vector<Step> ready;
    if (now >= health_due) ready.push_back(Step::Health);
    if (now >= next_memory_tick_) ready.push_back(Step::Memory);
    if (now >= next_log_tick_) ready.push_back(Step::Log);
    if (settings_pending_) ready.push_back(Step::Settings);
    if (!ready.empty()) {
      // Picked at random so that no step can starve the others when the
      // loop falls behind.
      const Step step = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
      // Late ticks are delivered one after the other, each period after the
      // previous due time.
      if (step == Step::Memory) next_memory_tick_ += timings_.memory_period;
      // With a period of 600 s, a tick due at 600 s but served at 1300 s puts the next one at 1200
      // s, which is already late and so ready again.
      if (step == Step::Log) next_log_tick_ += timings_.log_period;
      if (step == Step::Settings) settings_pending_ = false;
      return step;
    }
    // Nothing was ready, so all three times lie ahead and the wait is positive. Settings changes
    // and the child's end have no due time; they cut the wait short through the signal.
    const auto deadline = std::min({health_due, next_memory_tick_, next_log_tick_});
    wakes_->signal.wait_for(deadline - now, stop);
  }
  return std::nullopt;
}

void Watchdog::check_health() {
  telemetry::PerfTimer timer("monitor.check_health");
  std::string action = "monitor.check_health";
  // The read lock lasts for this statement only, which lets the branches below take the write
  // lock.
  const auto pid = context_.sidecar->read()->pid();
  if (!pid) {
    telemetry::warn(kMonitorTarget, "rclone is not running (always-on mode); restarting");
    // ensure_running: a sync command may have started it since the question.
    if (auto started = context_.sidecar->write()->ensure_running(); !started) {
      telemetry::error(kMonitorTarget, "Watchdog failed to restart rclone: {}", started.error().message());
    }
    action = "monitor.check_health (restarted)";
    // The count is about a live process that does not answer, so it starts over here even if the
    // start failed.
    failed_checks_in_a_row_ = 0;
  } else if (context_.rc_client->noop()) {
    failed_checks_in_a_row_ = 0;
  } else {
    // No answer can mean a dead process or a hung one. `is_running` is asked under the write lock,
    // which is kept through the restart.
    auto manager = context_.sidecar->write();
    if (!manager->is_running()) {
      telemetry::warn(kMonitorTarget, "rclone process has died (always-on mode); restarting now");
      if (auto restarted = manager->restart(); !restarted) {
        telemetry::error(kMonitorTarget, "Watchdog failed to restart rclone after crash: {}",
                         restarted.error().message());
      }
      failed_checks_in_a_row_ = 0;
    } else if (++failed_checks_in_a_row_ < timings_.failed_checks_before_restart) {
      telemetry::warn(kMonitorTarget, "rclone health check failed but process handle is alive; skipping");
      action = "monitor.check_health (failed, handle alive)";
    } else {
      // Alive but not answering (stopped, deadlocked): nothing else will
      // ever bring it back.
      telemetry::warn(kMonitorTarget, "rclone failed {} health checks in a row but its process is alive; restarting",
                      failed_checks_in_a_row_);
      if (auto restarted = manager->restart(); !restarted) {
        telemetry::error(kMonitorTarget, "Watchdog failed to restart rclone: {}", restarted.error().message());
      }
      action = "monitor.check_health (restarted)";
      failed_checks_in_a_row_ = 0;
    }
  }
  timer.finish(action);
  // Stamped after failed starts too. Without a new stamp the check would remain due and the loop
  // would repeat it without pause.
  timers_->mark_health_check(MonoClock::now());
}

void Watchdog::check_memory(std::stop_token stop) {
  telemetry::PerfTimer timer("monitor.check_memory");
  const auto limit = read_memory_limit_mb(*context_.db, context_.memory_limit_mb);
  std::optional<std::uint32_t> pid;
  std::optional<std::string> reason;
  if (limit) {
    // The guard ends with this block, before the wait for syncs and the write lock below.
    auto manager = context_.sidecar->read();
    pid = manager->pid();
    if (pid) {
      if (const auto bytes = platform::resident_memory_bytes(*pid)) {
        // Whole megabytes, rounded down: with a limit of 512, a process at 512.9 MB passes and one
        // at 513 MB triggers the restart.
        const std::uint64_t mb = *bytes / kBytesPerMb;
        if (mb > *limit) reason = fmt::format("RSS {} MB exceeds limit {} MB", mb, *limit);
      }
    }
  }
  if (reason) {
    telemetry::warn(kMonitorTarget, "rclone memory policy triggered (pid {}): {}; restarting", *pid, *reason);
    // A stop during the wait leaves without restarting rclone and without a stamp.
    if (!wait_for_idle_pairs(stop)) return;
    auto manager = context_.sidecar->write();
    if (auto restarted = manager->restart(); restarted) {
      telemetry::info(kMonitorTarget, "rclone restarted after memory policy trigger: {}", *reason);
    } else {
      telemetry::error(kMonitorTarget, "Failed to restart rclone after memory policy trigger: {}",
                       restarted.error().message());
    }
  }
  timer.finish();
  // For readers of the timers only; the schedule itself runs on `next_memory_tick_`.
  timers_->mark_memory_check(MonoClock::now());
}

bool Watchdog::any_pair_syncing() const {
  if (!context_.active_pairs) return false;
  // Held just for this look, so syncs can enter and leave the set between polls.
  std::shared_lock lock(context_.active_pairs->mutex);
  return !context_.active_pairs->ids.empty();
}

bool Watchdog::wait_for_idle_pairs(std::stop_token stop) {
  if (!any_pair_syncing()) return true;
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(timings_.longest_restart_wait);
  telemetry::info(kMonitorTarget, "Waiting up to {}s for the running sync to finish before restarting rclone",
                  longest.count());
  const auto deadline = MonoClock::now() + timings_.longest_restart_wait;
  while (any_pair_syncing()) {
    // Running out of time also returns true, so the restart goes ahead. With the defaults that is
    // after 600 s, looking about once a second.
    if (MonoClock::now() >= deadline) {
      telemetry::warn(kMonitorTarget, "A sync still runs after {}s; restarting rclone anyway", longest.count());
      return true;
    }
    if (!sleep_unless_stopped(timings_.sync_poll_interval, stop)) return false;
  }
  return true;
}

void Watchdog::log_tick() {
  rotate_logs(*context_.db);
  timers_->mark_log_maintenance(MonoClock::now());
}

}  // namespace tolvaren::watchdog
