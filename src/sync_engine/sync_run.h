#pragma once
// One sync run as every caller makes it (the apply command's task, the
// watcher's and the scheduler's automatic runs, the command line): refuse
// while paused, load the batch, take the pair's sync guard, then the
// keep-awake hold, apply the batch, and release the two in reverse order
// whatever the outcome. Callers add their events, notifications and printed
// lines through the hooks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sync_operations.h"
#include "platform/sleep_guard.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/core/sync_error.h"
#include "sync_engine/core/sync_plan.h"

namespace tolvaren::sync_engine {

// Every hook may be left empty.
struct SyncRunHooks {
  // Progress of the copy pass; called from several threads at once.
  std::shared_ptr<const BatchProgressCallback> progress{};
  // `sync_pair` only: the stored plan, before anything is applied. Answering
  // false ends the run there (nothing worth doing, a preview the user turned
  // down).
  std::function<bool(const SyncPlan&)> after_plan{};
  // The batch is loaded and both holds are taken; called right before it is
  // applied.
  std::function<void(const std::vector<db::SyncOperation>&)> before_apply{};
  // Both holds are released again; called with the apply's outcome. Not
  // called when the run ended before taking them.
  std::function<void(const SyncResult<void>&)> after_apply{};
  // The keep-awake hold; by default the orchestrator's.
  KeepAwake keep_awake{};
};

// Applies the stored batch `batch_id` of whichever pair its operations
// belong to, resolving the pair's paths first. Fails with Paused while the
// global pause is set, Journal when the batch cannot be read, NotFound
// "Empty batch" when it has no operations, AlreadySyncing while the pair is
// being applied by another run, NotFound "Batch {} has no planned operations
// left to apply" when none is "planned" any more, or as `execute_batch`
// fails. Only the operations still "planned" once the guard is held are
// applied: none runs a second time.
SyncResult<void> apply_batch(const Orchestrator& orchestrator, const std::string& batch_id,
                             const SyncRunHooks& hooks = {});

// `apply_batch` of a plan's batch with the paths the plan resolved. A plan
// that stored nothing (deletion guard, no changes) fails with NotFound
// "Empty batch".
SyncResult<void> apply_plan(const Orchestrator& orchestrator, const SyncPlan& plan, const SyncRunHooks& hooks = {});

struct PairSyncOutcome {
  SyncResult<SyncPlan> plan;
  // None when planning failed, `after_plan` stopped the run, or the plan
  // stored nothing to apply (its deletion guard tripped or nothing differs).
  std::optional<SyncResult<void>> applied;
};

// Plans `pair_id` (or only `path` inside it) and applies the plan.
PairSyncOutcome sync_pair(const Orchestrator& orchestrator, const std::string& pair_id,
                          const std::optional<std::string>& path, const SyncRunHooks& hooks = {});

}  // namespace tolvaren::sync_engine
