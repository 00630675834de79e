#pragma once
// The automatic sync of one pair, without the user: planned with
// `preview_sync`, applied through the sync-run unit, reported with the same
// events and notifications as the apply command's task. Two flavours share
// the steps and differ in their texts and in a few steps of their own:
//
// - the watcher-triggered run, after a pair's local files changed and the
//   watcher waited out its debounce delay: it first obeys the metered-pause
//   rule, plans only the changed path when it has one, and has the watcher
//   ignore the pair while it applies (a `PairWrite` of the pair's owner,
//   handed back at once at its end, after it was told what the batch wrote,
//   so those writes do not come back as changes);
// - the periodic run that the scheduler starts for a due pair.
//
// Neither starts rclone (when it is down the plan fails and is logged), and
// neither runs for a pair whose account the user paused: that is logged and
// the run ends. A run writes no activity entries of its own.
//
// Each function blocks for the whole run; callers start it on a thread of its
// own. Any number of runs may proceed at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_events/app_handle.h"
#include "automation/watcher.h"
#include "db/pool.h"
#include "runtime/rw_locked.h"
#include "sync_engine/core/orchestrator.h"

namespace tolvaren::automation {

class PairRuns;

inline constexpr std::string_view kWatcherTarget = "tolvaren_lib::sync_engine::watcher";
inline constexpr std::string_view kSchedulerTarget = "tolvaren_lib::sync_engine::scheduler";

// The engine as the application shares it: every run holds it for reading
// from planning to its last event.
using SharedOrchestrator = runtime::RwLocked<sync_engine::Orchestrator>;

// What an automatic run uses; set up once and shared by every run.
struct AutoSyncServices {
  std::shared_ptr<app_events::AppHandle> app;  // may be null: no events, no notifications
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  // Every write of a watcher-triggered run goes through it; also the
  // scheduler's record.
  std::shared_ptr<PairRuns> runs;
  // True while automatic syncs are to pause for a metered connection (the
  // application's metered-pause rule); empty: never.
  std::function<bool()> metered_pause;
};

// How an automatic run ended.
enum class AutoSyncEnd {
  MeteredSkip,     // watcher-triggered only: the metered-pause rule said no
  AccountPaused,   // the pair's account is paused; nothing planned
  PlanFailed,      // planning failed, the global pause included
  NothingToApply,  // no creates, updates or deletes (conflicts perhaps)
  Blocked,         // the deletion guard tripped
  AlreadySyncing,  // another run is applying the pair
  ApplyFailed,     // "sync:error" was emitted
  Applied,         // "sync:complete" was emitted
};

// The watcher-triggered run for `pair_id`, once the debounce delay is over;
// `path` (inside the pair) limits the plan, none plans the whole pair. When
// the pair is being applied by another run, the change is not dropped: the
// pair's debounce timer is started again, so the next run syncs it.
AutoSyncEnd run_watcher_auto_sync(const AutoSyncServices& services, const std::string& pair_id,
                                  const std::optional<std::string>& path);

// What the file watcher runs when a pair's debounce timer ran out: the
// watcher-triggered run over `services`, speaking through the request's
// application handle when it has one.
AutoSyncTrigger watcher_auto_sync_trigger(AutoSyncServices services);

// The periodic run for `pair_id`; `label` names the pair in notifications
// (the scheduler computed it).
AutoSyncEnd run_periodic_sync(const AutoSyncServices& services, const std::string& pair_id, const std::string& label);

}  // namespace tolvaren::automation
