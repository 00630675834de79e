#pragma once
// The periodic scheduler: syncs every active pair again once its interval
// has run out, so that remote changes arrive without a local change.
//
// `SyncSchedulerState` is its record, shared with the countdown: per pair,
// when its last periodic attempt ended, whatever came of it (applied, nothing
// to do, only conflicts, blocked by the deletion guard, failed). Each attempt
// therefore waits the pair's whole interval; a pair that cannot be synced is
// not planned again every pass. Only a run refused because the pair was
// already applying leaves the pair due, to be tried at the next pass. The
// record lives in memory only and is empty at start, so every active pair is
// due at the first pass.
//
// `PeriodicScheduler` is the loop: first pass after a start delay, then
// passes at most a minute apart while there are active pairs. It wakes early
// when the pairs or the settings may have changed ("activity:changed" and
// "settings:changed"), but not on the events that automatic runs emit about
// their own outcome (they change neither), so a run cannot drive the loop.
// It skips a whole pass while the metered-pause rule pauses automatic syncs,
// and a due pair that is applying now or whose periodic run has not ended.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "automation/auto_sync.h"
#include "runtime/task_runtime.h"
#include "runtime/wake_signal.h"

namespace tolvaren::automation {

using SchedulerClock = std::chrono::steady_clock;

// Thread-safe: one mutex, held for one look-up, record or removal.
class SyncSchedulerState {
 public:
  // When the pair's last periodic attempt ended; none before the first.
  std::optional<SchedulerClock::time_point> last_periodic_sync(const std::string& pair_id) const;
  // Whole seconds until the pair is due at `now` with this interval: 0 when
  // it has no entry or its interval has run out.
  std::int64_t seconds_until_due(const std::string& pair_id, std::int64_t interval_secs,
                                 SchedulerClock::time_point now) const;
  void record(const std::string& pair_id, SchedulerClock::time_point ended);
  void forget(const std::string& pair_id);
  // Forgets every pair not in `active`.
  void keep_only(const std::set<std::string>& active);

  // A periodic run of the pair is under way (planning included, when the
  // engine does not count it as syncing yet). False when one already is.
  bool begin_run(const std::string& pair_id);
  void end_run(const std::string& pair_id);
  bool running(const std::string& pair_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SchedulerClock::time_point> last_periodic_sync_;  // guarded by mutex_
  std::set<std::string> running_;                                         // guarded by mutex_
};

// The global interval in seconds: `remoteCheckIntervalMs` / 1000 when it
// holds an integer of at least 1000, else `syncIntervalSeconds` when it holds
// one above 0, else 300.
std::int64_t global_sync_interval(const db::DbPool& db);

// A pair's interval: its own when above 0, else the global one.
std::int64_t pair_interval(const db::SyncPair& pair, std::int64_t global_interval);

struct SchedulerTimings {
  std::chrono::milliseconds start_delay{10'000};  // before the first pass
  std::chrono::milliseconds settle{500};          // after a wake-up, for bursts of events to settle
  std::chrono::milliseconds idle_wait{300'000};   // between passes without active pairs
  std::chrono::milliseconds pass_wait{60'000};    // the longest wait between passes with pairs
  std::chrono::milliseconds busy_wait{30'000};    // the longest wait while a due pair is applying
};

class PeriodicScheduler {
 public:
  // Listens to `services.app`'s events and starts the loop; periodic runs are
  // started on `tasks` (each on a thread of its own) and never waited for.
  PeriodicScheduler(AutoSyncServices services, runtime::TaskRuntime& tasks, SchedulerTimings timings = {});
  // Stops the loop and joins it; periodic runs already started go on.
  ~PeriodicScheduler();
  PeriodicScheduler(const PeriodicScheduler&) = delete;
  PeriodicScheduler& operator=(const PeriodicScheduler&) = delete;

  // The record of `services.runs`.
  const std::shared_ptr<SyncSchedulerState>& state() const { return state_; }
  // Ends the loop's current wait; the next pass reads pairs and settings again.
  void wake() { wake_->notify(); }
  // `wake` for a caller that may outlive the scheduler: does nothing once it is gone.
  std::function<void()> waker() const;

 private:
  struct Pass;
  void run(std::stop_token stop);
  std::chrono::milliseconds run_pass(Pass& pass);
  void start_periodic_run(const db::SyncPair& pair);

  const AutoSyncServices services_;
  runtime::TaskRuntime& tasks_;
  const SchedulerTimings timings_;
  const std::shared_ptr<SyncSchedulerState> state_;  // the pairs' owner's record
  const std::shared_ptr<runtime::WakeSignal> wake_ = std::make_shared<runtime::WakeSignal>();
  std::jthread loop_;  // last: it uses everything above
};

}  // namespace tolvaren::automation
