#include "sync_engine/sync_run.h"

#include <fmt/format.h>

#include "db/sync_operations.h"
#include "sync_engine/applying/apply.h"
#include "sync_engine/planning/preview_sync.h"

namespace tolvaren::sync_engine {
namespace {

// The batch's operations that are still "planned", read while the caller
// holds the pair's guard: a run that held it until a moment ago may have
// applied them since they were first read, and an applied, failed or undone
// operation must never run again (it would copy or delete what the user may
// have changed since). None left fails the run.
SyncResult<PlannedBatch> still_planned(const Orchestrator& orchestrator, const std::string& batch_id) {
  auto current = list_planned_operations(orchestrator.db(), batch_id);
  if (!current) return fail(SyncError::journal(current.error().message()));
  if (current->operations.empty()) {
    return fail(SyncError::not_found(fmt::format("Batch {} has no planned operations left to apply", batch_id)));
  }
  return std::move(*current);
}

SyncResult<void> run_batch(const Orchestrator& orchestrator, const std::string& batch_id,
                           const std::optional<ResolvedPaths>& paths, const SyncRunHooks& hooks) {
  if (orchestrator.is_paused()) return fail(SyncError::paused());
  // Only the pair is needed before the guard; the rows are read under it.
  auto found = db::batch_pair_id(orchestrator.db(), batch_id);
  if (!found) return fail(SyncError::journal(found.error().message()));
  if (!*found) return fail(SyncError::not_found("Empty batch"));
  const std::string pair_id = std::move(**found);

  SyncResult<void> applied;
  {
    std::optional<PairSyncGuard> guard = orchestrator.try_begin_pair_sync(pair_id);
    if (!guard) return fail(SyncError::already_syncing(pair_id));
    auto pending = still_planned(orchestrator, batch_id);
    if (!pending) return fail(pending.error());
    // Declared after the guard, so it is released first.
    std::optional<platform::SleepGuard> awake;
    if (const KeepAwake& hold = hooks.keep_awake ? hooks.keep_awake : orchestrator.keep_awake(); hold) {
      awake.emplace(hold());
    }
    // The hook sees the rows as stored; the apply keeps less of each.
    if (hooks.before_apply) {
      hooks.before_apply(
          db::list_planned_batch_operations(orchestrator.db(), batch_id).value_or(std::vector<db::SyncOperation>{}));
    }
    applied = execute_batch(orchestrator, paths, batch_id, pending->operations, pair_id, hooks.progress);
  }
  if (hooks.after_apply) hooks.after_apply(applied);
  return applied;
}

}  // namespace

SyncResult<void> apply_batch(const Orchestrator& orchestrator, const std::string& batch_id, const SyncRunHooks& hooks) {
  return run_batch(orchestrator, batch_id, std::nullopt, hooks);
}

SyncResult<void> apply_plan(const Orchestrator& orchestrator, const SyncPlan& plan, const SyncRunHooks& hooks) {
  return run_batch(orchestrator, plan.batch_id, plan.paths, hooks);
}

PairSyncOutcome sync_pair(const Orchestrator& orchestrator, const std::string& pair_id,
                          const std::optional<std::string>& path, const SyncRunHooks& hooks) {
  PairSyncOutcome outcome{preview_sync(orchestrator, pair_id, path), std::nullopt};
  if (!outcome.plan) return outcome;
  const SyncPlan& plan = *outcome.plan;
  if (hooks.after_plan && !hooks.after_plan(plan)) return outcome;
  const bool stored_nothing =
      plan.deletion_guard_triggered || plan.total_creates + plan.total_updates + plan.total_deletes == 0;
  if (!stored_nothing) outcome.applied = apply_plan(orchestrator, plan, hooks);
  return outcome;
}

}  // namespace tolvaren::sync_engine
