/*
 * Runs one automatic sync of a pair, started by a file change or by the schedule, from the
 * paused-account check to the final report. Both kinds go through AutoSyncRun, and a Flavour
 * supplies their log texts, perf labels and whether the watcher is told about the writes. The
 * engine plans first, then calls ready_to_apply, which either ends the run or prepares the label,
 * progress events and write record that the apply and the report rely on. State therefore passes
 * between the steps through members, and one object serves one run.
 */
#include "automation/auto_sync.h"

#include <fmt/format.h>

#include "automation/pair_runs.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/planning/preview_sync.h"
#include "sync_engine/run_report.h"
#include "sync_engine/sync_run.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::automation {

namespace {

using app_events::AppEvent;

// What tells the two flavours apart, besides the steps only one of them takes.
struct Flavour {
  // The texts are format strings given to fmt::runtime, so the compiler does not check them:
  // placeholders must match the arguments noted beside each field in number and order.
  std::string_view target;
  std::string_view plan_failed;        // pair id, error
  std::string_view no_changes;         //
  std::string_view conflicts_pending;  // count, pair id
  std::string_view blocked;            // pair id
  std::string_view already_syncing;    // pair id
  std::string_view account_paused;     // pair id
  std::string_view conflict_title;
  bool suppress_watcher;
  // Perf labels; empty where the flavour writes none.
  std::string_view perf_done;
  // Written when planning fails; finish_perf cancels the timer instead if the label is empty.
  std::string_view perf_error;
  std::string_view perf_blocked;
};

constexpr Flavour kWatcherRun{
    .target = kWatcherTarget,
    .plan_failed = "Auto-sync failed for pair {}: {}",
    .no_changes = "Auto-sync: no changes detected",
    .conflicts_pending = "Auto-sync: {} conflict(s) still pending resolution for pair {}",
    .blocked = "Auto-sync blocked by deletion guard for pair {}",
    .already_syncing = "Watcher auto-sync skipped for pair {} — already syncing",
    .account_paused = "Auto-sync skipped for pair {}: account is paused",
    .conflict_title = "Auto-sync (file-change) · conflict needs resolution",
    .suppress_watcher = true,
    .perf_done = "watcher.auto_sync_trigger",
    .perf_error = "watcher.auto_sync_trigger (error)",
    .perf_blocked = "watcher.auto_sync_trigger (blocked)",
};

// With perf_done and perf_error empty, a scheduled run writes a timing through finish_perf only
// when the deletion guard blocks it.
constexpr Flavour kPeriodicRun{
    .target = kSchedulerTarget,
    .plan_failed = "Periodic auto-sync failed for pair {}: {}",
    .no_changes = "Periodic auto-sync: no changes detected",
    .conflicts_pending = "Periodic auto-sync: {} conflict(s) still pending resolution for pair {}",
    .blocked = "Periodic auto-sync blocked by deletion guard for pair {}",
    .already_syncing = "Periodic auto-sync skipped for pair {} — already syncing, will retry next cycle",
    .account_paused = "Periodic auto-sync skipped for pair {}: account is paused",
    .conflict_title = "Auto-sync (periodic) · conflict needs resolution",
    .suppress_watcher = false,
    .perf_done = "",
    .perf_error = "",
    .perf_blocked = "scheduler.sync_pair (blocked)",
};

// The delivery result is dropped on purpose: a front-end that cannot be reached must not change
// how the sync ends.
void emit(app_events::AppHandle* app, AppEvent event, const Json& payload) {
  if (app) (void)app->emit_event(event, payload);
}

// Conflicts are not counted: a plan with 2 creates, 1 update and 4 conflicts gives 3, and one with
// conflicts alone gives 0.
std::uint64_t changes_of(const sync_engine::SyncPlan& plan) {
  return plan.total_creates + plan.total_updates + plan.total_deletes;
}

// One run from planning to its last event; `label` is computed after the
// plan passed the deletion guard when the caller has none.
class AutoSyncRun {
 public:
  // Services and flavour are kept as references, so both must outlive the run; the pair id is the
  // run's own copy.
  AutoSyncRun(const AutoSyncServices& services, const Flavour& flavour, std::string pair_id)
      : services_(services), flavour_(flavour), pair_id_(std::move(pair_id)), perf_(std::string(flavour.perf_done)) {}

  AutoSyncEnd run(const std::optional<std::string>& path, std::optional<std::string> label) {
    // Checked before the engine is locked and anything is planned, so a paused account costs one
    // read of the pair's names.
    if (sync_engine::read_pair_names(*services_.db, pair_id_).account_paused()) {
      telemetry::info(flavour_.target, fmt::runtime(flavour_.account_paused), pair_id_);
      perf_.cancel();
      return AutoSyncEnd::AccountPaused;
    }
    label_ = std::move(label);
    // Held until this function returns, so the reporting after the apply also happens under the
    // engine's read lock.
    auto engine = services_.orchestrator->read();
    sync_engine::SyncRunHooks hooks;
    hooks.after_plan = [this](const sync_engine::SyncPlan& plan) { return ready_to_apply(plan); };
    sync_engine::PairSyncOutcome outcome = sync_engine::sync_pair(*engine, pair_id_, path, with_progress(hooks));
    if (!outcome.plan) return plan_failed(outcome.plan.error());
    // No apply result means that ready_to_apply returned false, and it left the reason in end_.
    if (!outcome.applied) {
      perf_.cancel();
      return end_;
    }
    const AutoSyncEnd end = report(*outcome.plan, *outcome.applied);
    // Must follow report, which hands the batch's operations to the write record before the pair
    // is given back.
    if (write_) write_->hand_back();
    finish_perf(flavour_.perf_done);
    return end;
  }

 private:
  // Progress events need the batch id, known only once the plan is there.
  sync_engine::SyncRunHooks with_progress(sync_engine::SyncRunHooks hooks) {
    // Looks progress_ up at each report rather than capturing it, because the hooks are handed
    // over while it is still null; ready_to_apply fills it in before the apply begins.
    auto progress =
        std::make_shared<sync_engine::BatchProgressCallback>([this](const sync_engine::ProgressReport& report) {
          if (progress_) (*progress_)(report);
        });
    hooks.progress = std::move(progress);
    return hooks;
  }

  AutoSyncEnd plan_failed(const sync_engine::SyncError& error) {
    telemetry::error(flavour_.target, fmt::runtime(flavour_.plan_failed), pair_id_, error.message());
    finish_perf(flavour_.perf_error);
    return AutoSyncEnd::PlanFailed;
  }

  // The plan's conflicts are announced whatever follows; false ends the run
  // before anything is applied.
  bool ready_to_apply(const sync_engine::SyncPlan& plan) {
    if (!plan.new_conflicts.empty()) {
      sync_engine::notify_unresolved_conflicts(services_.app.get(), *services_.db, pair_id_, plan,
                                               std::string(flavour_.conflict_title), "auto_sync_conflict");
    }
    // Tested before the deletion guard. With 0 changes and 3 pending conflicts the run logs the 3
    // and ends as NothingToApply, even if new_conflicts is empty because none of them is new.
    if (changes_of(plan) == 0) {
      if (plan.conflicts.empty()) {
        telemetry::info(flavour_.target, fmt::runtime(flavour_.no_changes));
      } else {
        telemetry::info(flavour_.target, fmt::runtime(flavour_.conflicts_pending), plan.conflicts.size(), pair_id_);
      }
      end_ = AutoSyncEnd::NothingToApply;
      return false;
    }
    // A blocked run stops before SyncStart is sent and before a write record is opened, so neither
    // needs to be closed again.
    if (plan.deletion_guard_triggered) {
      telemetry::error(flavour_.target, fmt::runtime(flavour_.blocked), pair_id_);
      emit(services_.app.get(), AppEvent::ActivityChanged, Json{{"source", "auto_sync_blocked"}});
      finish_perf(flavour_.perf_blocked);
      end_ = AutoSyncEnd::Blocked;
      return false;
    }
    // report dereferences label_ unchecked, so it has to be set on the path that returns true. A
    // scheduled run brings its label and skips this read.
    if (!label_) label_ = sync_engine::pair_label(sync_engine::read_pair_names(*services_.db, pair_id_), pair_id_);
    progress_ = sync_engine::progress_events(services_.app, plan.batch_id, pair_id_);
    emit(services_.app.get(), AppEvent::SyncStart, Json{{"batchId", plan.batch_id}});
    // Opened before returning true, so that it is in place when the apply makes its first write.
    // For a scheduled run write_ stays empty, and the later steps that use it are skipped.
    if (flavour_.suppress_watcher) write_.emplace(services_.runs->begin_write(pair_id_, Writer::WatcherRun));
    return true;
  }

  AutoSyncEnd report(const sync_engine::SyncPlan& plan, const sync_engine::SyncResult<void>& applied) {
    // Another run holds the pair, so this one wrote nothing: it is logged as information, with no
    // operations to remember and no failure reported.
    if (!applied && applied.error().kind() == sync_engine::SyncError::Kind::AlreadySyncing) {
      telemetry::info(flavour_.target, fmt::runtime(flavour_.already_syncing), pair_id_);
      return AutoSyncEnd::AlreadySyncing;
    }
    // If the list cannot be read, an empty one stands in and the outcome is still reported.
    auto operations =
        db::list_batch_operations(*services_.db, plan.batch_id).value_or(std::vector<db::SyncOperation>{});
    // Also after a failed apply: what it did write must not come back as the
    // user's changes.
    if (write_) write_->remember(operations);
    if (!applied) {
      sync_engine::report_run_failure(services_.app.get(), *services_.db, plan.batch_id, applied.error().message(),
                                      *label_);
      return AutoSyncEnd::ApplyFailed;
    }
    // Comes after remember, because the operations are moved away here. The changed-file count is
    // the plan's total, not the length of the operation list.
    sync_engine::report_run_success(services_.app.get(), *services_.db,
                                    {.batch_id = plan.batch_id,
                                     .pair_id = pair_id_,
                                     .label = *label_,
                                     .operations = std::move(operations),
                                     .files_changed = static_cast<std::size_t>(changes_of(plan)),
                                     .conflict_count = plan.conflicts.size()});
    return AutoSyncEnd::Applied;
  }

  void finish_perf(std::string_view label) {
    if (label.empty()) {
      perf_.cancel();
    } else {
      perf_.finish(std::string(label));
    }
  }

  const AutoSyncServices& services_;
  const Flavour& flavour_;
  const std::string pair_id_;
  telemetry::PerfTimer perf_;
  std::optional<std::string> label_;
  std::shared_ptr<const sync_engine::BatchProgressCallback> progress_;  // set before the apply starts
  // Set by ready_to_apply when it stops the run; once an apply was attempted, report's answer is
  // returned instead.
  AutoSyncEnd end_ = AutoSyncEnd::NothingToApply;
  std::optional<PairWrite> write_;  // the watcher-triggered run's, from its apply on
};

}  // namespace

AutoSyncEnd run_watcher_auto_sync(const AutoSyncServices& services, const std::string& pair_id,
                                  const std::optional<std::string>& path) {
  // Asked before the run object exists, so a skipped sync starts no timer and reads nothing from
  // the database. An empty function counts as not metered.
  if (services.metered_pause && services.metered_pause()) {
    telemetry::info(kWatcherTarget, "Watcher auto-sync for pair {} skipped: metered connection", pair_id);
    return AutoSyncEnd::MeteredSkip;
  }
  AutoSyncRun run(services, kWatcherRun, pair_id);
  telemetry::info(kWatcherTarget, "Auto-sync triggered for pair {}", pair_id);
  const AutoSyncEnd end = run.run(path, std::nullopt);
  // The run that holds the pair may have planned before this change; the
  // pair's timer brings it to the next run instead of dropping it.
  if (end == AutoSyncEnd::AlreadySyncing) services.runs->run_later(pair_id, path);
  return end;
}

// Each request works on its own copy of the services, which outlives the run that refers to it. An
// app handle in the request replaces the stored one for that run only, and a null one leaves it as
// it was.
AutoSyncTrigger watcher_auto_sync_trigger(AutoSyncServices services) {
  return [services = std::move(services)](AutoSyncRequest request) {
    AutoSyncServices for_request = services;
    if (request.app) for_request.app = std::move(request.app);
    (void)run_watcher_auto_sync(for_request, request.pair_id, request.path);
  };
}

// Passes no path and returns AlreadySyncing as it is, without run_later: the next cycle is the
// retry.
AutoSyncEnd run_periodic_sync(const AutoSyncServices& services, const std::string& pair_id, const std::string& label) {
  AutoSyncRun run(services, kPeriodicRun, pair_id);
  telemetry::log_perf_event("scheduler.sync_pair_start", fmt::format("pair_id={}", pair_id));
  return run.run(std::nullopt, label);
}

}  // namespace tolvaren::automation
