/*
 * Decides on one loop thread when each active pair is due and hands due pairs to blocking tasks.
 * Each pass works out how long the loop may sleep, and a wake signal cuts that sleep short and
 * makes the next pass read the pairs and the global interval again; after a plain timeout the
 * cached rows are used. Loop and tasks meet in a mutex-guarded state that holds when each pair
 * last ended a run and which pairs are running now.
 */
#include "automation/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "automation/pair_runs.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "sidecar/rc_client.h"
#include "sync_engine/run_report.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::automation {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kDefaultIntervalSecs = 300;

// Sleeps for `duration` unless a stop is requested first.
void sleep_unless_stopped(milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  // Nobody notifies this variable and its predicate stays false, so only the timeout or the stop
  // token ends the wait.
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
}

// The sources of "activity:changed" that report an automatic run's own
// outcome; they change no pair and no setting, so they give the loop nothing
// to read again, and waking on them would let a run drive the loop.
bool reports_an_automatic_run(const Json& payload) {
  // A payload without a text source counts as a real change and wakes the loop.
  const auto source = payload.find("source");
  if (source == payload.end() || !source->is_string()) return false;
  return *source == "auto_sync_blocked" || *source == "auto_sync_conflict";
}

}  // namespace

std::optional<SchedulerClock::time_point> SyncSchedulerState::last_periodic_sync(const std::string& pair_id) const {
  std::lock_guard lock(mutex_);
  const auto it = last_periodic_sync_.find(pair_id);
  if (it == last_periodic_sync_.end()) return std::nullopt;
  return it->second;
}

std::int64_t SyncSchedulerState::seconds_until_due(const std::string& pair_id, std::int64_t interval_secs,
                                                   SchedulerClock::time_point now) const {
  // Takes the mutex inside the call, so this method must not hold it as well. With an interval of
  // 300 and a run that ended 120.9 seconds ago, elapsed is cut to 120 and 180 is returned; a pair
  // with no record is due at once.
  const auto last = last_periodic_sync(pair_id);
  if (!last) return 0;
  // An entry later than `now` counts as just made.
  const std::int64_t elapsed = *last > now ? 0 : std::chrono::duration_cast<seconds>(now - *last).count();
  return elapsed >= interval_secs ? 0 : interval_secs - elapsed;
}

void SyncSchedulerState::record(const std::string& pair_id, SchedulerClock::time_point ended) {
  std::lock_guard lock(mutex_);
  last_periodic_sync_[pair_id] = ended;
}

void SyncSchedulerState::forget(const std::string& pair_id) {
  std::lock_guard lock(mutex_);
  last_periodic_sync_.erase(pair_id);
}

// A pair that was switched off loses its record and is due at once when it returns. The running
// marks stay, since their tasks clear them.
void SyncSchedulerState::keep_only(const std::set<std::string>& active) {
  std::lock_guard lock(mutex_);
  std::erase_if(last_periodic_sync_, [&](const auto& entry) { return !active.contains(entry.first); });
}

bool SyncSchedulerState::begin_run(const std::string& pair_id) {
  std::lock_guard lock(mutex_);
  // Test and mark happen under one lock, so of two callers only one gets true.
  return running_.insert(pair_id).second;
}

void SyncSchedulerState::end_run(const std::string& pair_id) {
  std::lock_guard lock(mutex_);
  running_.erase(pair_id);
}

bool SyncSchedulerState::running(const std::string& pair_id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(pair_id);
}

std::int64_t global_sync_interval(const db::DbPool& db) {
  const auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = db::get_numeric_setting(db, key);
    // A failed read and a missing value both end as no number, which lets the next choice apply.
    return value ? *value : std::nullopt;
  };
  // The lower bound keeps the division from giving 0: 1500 becomes 1 second, while 999 falls
  // through to the setting in seconds.
  if (const auto ms = number("remoteCheckIntervalMs"); ms && *ms >= 1000) return *ms / 1000;
  if (const auto secs = number("syncIntervalSeconds"); secs && *secs > 0) return *secs;
  return kDefaultIntervalSecs;
}

std::int64_t pair_interval(const db::SyncPair& pair, std::int64_t global_interval) {
  return pair.sync_interval_seconds > 0 ? pair.sync_interval_seconds : global_interval;
}

// What the loop keeps from one pass to the next.
struct PeriodicScheduler::Pass {
  std::vector<db::SyncPair> pairs;
  std::int64_t global_interval = kDefaultIntervalSecs;
  // The interval each pair had when last examined, kept to notice a change.
  std::map<std::string, std::int64_t> known_intervals;
  bool refresh = true;
  bool idle = false;  // the last pass found no active pair
};

PeriodicScheduler::PeriodicScheduler(AutoSyncServices services, runtime::TaskRuntime& tasks, SchedulerTimings timings)
    : services_(std::move(services)), tasks_(tasks), timings_(timings), state_(services_.runs->schedule()) {
  if (services_.app) {
    // The listeners hold the signal weakly and never the scheduler, so an event that arrives after
    // its destruction does nothing.
    std::weak_ptr<runtime::WakeSignal> wake = wake_;
    services_.app->listen_event(app_events::AppEvent::ActivityChanged, [wake](const Json& payload) {
      if (reports_an_automatic_run(payload)) return;
      if (auto signal = wake.lock()) signal->notify();
    });
    services_.app->listen_event(app_events::AppEvent::SettingsChanged, [wake](const Json&) {
      if (auto signal = wake.lock()) signal->notify();
    });
  }
  loop_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

std::function<void()> PeriodicScheduler::waker() const {
  return [wake = std::weak_ptr<runtime::WakeSignal>(wake_)] {
    if (auto signal = wake.lock()) signal->notify();
  };
}

// Waits for the pass in progress, but not for periodic runs already handed to the task runtime.
PeriodicScheduler::~PeriodicScheduler() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void PeriodicScheduler::run(std::stop_token stop) {
  sleep_unless_stopped(timings_.start_delay, stop);
  if (stop.stop_requested()) return;
  telemetry::info(kSchedulerTarget, "Starting background sync scheduler...");
  Pass pass;
  while (!stop.stop_requested()) {
    const milliseconds wait = run_pass(pass);
    if (!pass.idle) telemetry::debug(kSchedulerTarget, "Scheduler sleeping for {}", telemetry::format_duration(wait));
    if (wake_->wait_for(wait, stop)) {
      // Lets a burst of events gather, so that it costs one new read and not one for each event.
      sleep_unless_stopped(timings_.settle, stop);
      pass.refresh = true;
    }
  }
}

milliseconds PeriodicScheduler::run_pass(Pass& pass) {
  const db::DbPool& db = *services_.db;
  if (pass.refresh) {
    pass.pairs.clear();
    if (auto pairs = db::list_sync_pairs(db); !pairs) {
      telemetry::error(kSchedulerTarget, "Scheduler failed to list active sync pairs: {}", pairs.error().message());
    } else {
      std::copy_if(pairs->begin(), pairs->end(), std::back_inserter(pass.pairs),
                   [](const db::SyncPair& pair) { return pair.is_active; });
    }
    pass.global_interval = global_sync_interval(db);
    std::set<std::string> active;
    for (const auto& pair : pass.pairs) active.insert(pair.id);
    std::erase_if(pass.known_intervals, [&](const auto& entry) { return !active.contains(entry.first); });
    state_->keep_only(active);
    pass.refresh = false;
  }
  pass.idle = pass.pairs.empty();
  if (pass.idle) return timings_.idle_wait;

  std::optional<telemetry::PerfTimer> perf;
  if (telemetry::debug_log_enabled()) perf.emplace("scheduler.tick");
  std::size_t checked = 0;
  // One time serves the whole pass, so every pair is measured against the same moment.
  const auto now = SchedulerClock::now();
  // The longest sleep while pairs exist; each pair below can only shorten it. During a metered
  // pause no pair is examined and this value stands.
  milliseconds next = timings_.pass_wait;
  if (!services_.metered_pause || !services_.metered_pause()) {
    for (const auto& pair : pass.pairs) {
      ++checked;
      const std::int64_t interval = pair_interval(pair, pass.global_interval);
      // The first sight of a pair only stores its interval and does not count as a change.
      auto [known, added] = pass.known_intervals.try_emplace(pair.id, interval);
      if (!added && known->second != interval) {
        telemetry::info(kSchedulerTarget, "Scheduler detected interval change for pair {} ({}s → {}s), resetting timer",
                        pair.id, known->second, interval);
        // Without a record the pair is due immediately: going from 300 to 60 seconds makes the
        // check below return 0, and the run can start in this same pass.
        state_->forget(pair.id);
        known->second = interval;
      }
      if (const auto left = state_->seconds_until_due(pair.id, interval, now); left > 0) {
        next = std::min<milliseconds>(next, seconds(left));
        continue;
      }
      const auto syncing = services_.orchestrator->read()->active_pair_ids();
      // The running mark covers a periodic run from before its task starts until its end is
      // recorded; the orchestrator's list covers pairs that other writers are applying.
      if (state_->running(pair.id) || std::find(syncing.begin(), syncing.end(), pair.id) != syncing.end()) {
        next = std::min(next, timings_.busy_wait);
        continue;
      }
      telemetry::info(kSchedulerTarget, "Scheduler triggering periodic auto-sync for pair_id: {}", pair.id);
      start_periodic_run(pair);
      next = std::min<milliseconds>(next, seconds(interval));
    }
  }
  if (perf) perf->finish(fmt::format("scheduler.tick (checked {} pairs)", checked));
  return next;
}

void PeriodicScheduler::start_periodic_run(const db::SyncPair& pair) {
  // Marked before the task is queued, so a later pass cannot start the pair twice while the task
  // still waits for a thread.
  if (!state_->begin_run(pair.id)) return;
  std::string label = sync_engine::pair_label(sync_engine::read_pair_names(*services_.db, pair.id), pair.id);
  const bool started =
      tasks_.spawn_blocking([services = services_, state = state_, pair_id = pair.id, label = std::move(label)] {
        const AutoSyncEnd end = run_periodic_sync(services, pair_id, label);
        // Every attempt waits out the interval, except one that found the pair
        // applying, and a plan that failed because our own rclone did not
        // answer (still starting, or being restarted): neither says anything
        // of the pair, so it is due again at the next pass.
        // The probe may wait its time limit on a hung rclone: the engine's
        // lock is let go first.
        bool rclone_down = false;
        if (end == AutoSyncEnd::PlanFailed) {
          const std::shared_ptr<sidecar::RcClient> rc = services.orchestrator->read()->rc_client();
          rclone_down = !rc->noop().has_value();
        }
        // Recorded before the mark is cleared. In the other order, a pass between the two calls
        // would find the pair idle with its old end time and start it again.
        if (end != AutoSyncEnd::AlreadySyncing && !rclone_down) state->record(pair_id, SchedulerClock::now());
        state->end_run(pair_id);
      });
  // No task will clear the mark when the runtime refuses it, and the pair would otherwise count as
  // running for good.
  if (!started) state_->end_run(pair.id);
}

}  // namespace tolvaren::automation
