// Applying one stored batch of file operations.
#include "sync_engine/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "db/accounts.h"
#include "db/file_metadata.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "sidecar/rc_client.h"
#include "sync_engine/apply_internal.h"
#include "sync_engine/baseline.h"
#include "sync_engine/outcome.h"
#include "sync_engine/remote_paths.h"
#include "sync_engine/text_internal.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

using detail::RunState;

// `execute_batch` reads this once per run, so a change of the setting midway cannot split one
// batch's deletes between two behaviours.
bool trash_enabled(const db::DbPool& db) {
  return db::get_bool_setting(db, "safetyTrashEnabled", true, db::BoolSettingMatch::IgnoreCase);
}

// The summary detail of a successful run.
std::string summary_detail(const std::vector<db::SyncOperation>& operations, std::uint64_t batch_bytes) {
  struct Side {
    std::uint64_t created = 0, updated = 0, deleted = 0, renamed = 0;
    std::vector<std::string> examples;
  };
  Side local, remote;
  for (const auto& op : operations) {
    Side* side = op.direction == db::OperationDirection::ToLocal    ? &local
                 : op.direction == db::OperationDirection::ToRemote ? &remote
                                                                    : nullptr;
    // An operation with neither direction is counted on no side, so the two sides can add up to
    // less than the batch.
    if (side == nullptr) continue;
    if (op.operation_type == db::OperationType::Create) ++side->created;
    if (op.operation_type == db::OperationType::Update) ++side->updated;
    if (op.operation_type == db::OperationType::Delete) ++side->deleted;
    if (op.operation_type == db::OperationType::Rename) ++side->renamed;
    // The first three operations of each side in batch order serve as examples: 500 creates on one
    // side give "+500 created" and three paths, which keeps the entry short.
    if (side->examples.size() < 3) {
      side->examples.push_back(fmt::format("{} {} {}", side == &local ? "Local <- Remote:" : "Remote <- Local:",
                                           op.operation_type.text(), op.target_path));
    }
  }
  // `batch_bytes` is the sum of the planned sizes that `execute_batch` works out, so it needs no
  // measuring during the transfers.
  std::vector<std::string> lines{fmt::format("Local side: +{} created, ~{} updated, -{} deleted, r{} renamed",
                                             local.created, local.updated, local.deleted, local.renamed),
                                 fmt::format("Remote side: +{} created, ~{} updated, -{} deleted, r{} renamed",
                                             remote.created, remote.updated, remote.deleted, remote.renamed),
                                 fmt::format("Transferred bytes: {}", batch_bytes)};
  if (!local.examples.empty()) lines.push_back(fmt::format("Examples: {}", fmt::join(local.examples, " | ")));
  if (!remote.examples.empty()) lines.push_back(fmt::format("Examples: {}", fmt::join(remote.examples, " | ")));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// One finished copy task, as its worker hands it back.
struct Finished {
  // The outcome starts as a success without a version path. `panic` must therefore be tested
  // first, or a task that threw would read as completed.
  FileTaskResult result{{}, {}, std::optional<std::string>(), std::nullopt};
  std::optional<std::string> panic;  // the task threw
};

// Batches with more copies to the remote than this check their destinations
// against one listing taken before the copy pass instead of a stat each.
constexpr std::size_t kStatPerOperationLimit = 32;

// The copy pass: every non-delete operation as its own task, run by at most
// `transfers` worker threads, so a batch of any size needs no more threads
// than the profile allows transfers. This thread takes the results in
// finishing order and writes the statuses; the workers write nothing.
void run_copy_pass(const db::DbPool& db, const std::vector<FileTask>& tasks, const FileTaskContext& context,
                   std::int64_t transfers, RunState& state) {
  // Clamping comes before the cast, so a negative setting gives 1 and not a huge unsigned number.
  // With 3 tasks and 8 transfers, 3 threads start; with 100 tasks and 0 transfers, one does.
  const std::size_t workers =
      std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(transfers, 1, 1024)));
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<Finished> finished;  // guarded by mutex
  std::size_t next = 0;           // guarded by mutex: the next task to hand out
  std::vector<std::jthread> threads;  // declared last: joined before the state above goes

  // A worker claims one index under the lock, runs the task without it, and queues the result
  // under it again, so slow transfers never hold up the others.
  const auto work = [&] {
    while (true) {
      const FileTask* task = nullptr;
      {
        std::lock_guard lock(mutex);
        if (next == tasks.size()) return;
        // The pointer stays valid without the lock: `tasks` is not changed during the pass and
        // outlives the threads.
        task = &tasks[next++];
      }
      Finished done;
      // An exception leaving a thread's function would end the process. Catching it here also
      // keeps the count right: the collecting loop expects one `Finished` for each task and would
      // wait forever for a missing one.
      try {
        done.result = run_file_operation(*task, context);
      } catch (const std::exception& e) {
        done.result.operation_id = task->operation_id;
        done.panic = e.what();
      } catch (...) {
        done.result.operation_id = task->operation_id;
        done.panic = "unknown panic payload";
      }
      {
        std::lock_guard lock(mutex);
        finished.push_back(std::move(done));
      }
      // One wake-up is enough, as only the collecting thread waits here.
      finished_cv.notify_one();
    }
  };
  // With the room reserved, adding a thread never moves those already running, and what can still
  // throw below is the start of the thread itself.
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception& e) {
      // Fewer workers still finish every task; with none, nothing runs.
      if (!threads.empty()) break;
      // Without a worker no result would ever be queued, so the pass must return before the
      // collecting loop. One entry per task keeps the failure count of the final message equal to
      // the operations not run.
      for (std::size_t task = 0; task < tasks.size(); ++task) {
        telemetry::error(kOrchestratorTarget, "Task join error: {}", e.what());
        state.add_failure(fmt::format("(task cancelled): {}", e.what()));
      }
      return;
    }
  }

  // Counts results, not threads, so it ends after the last task however many workers could be
  // started.
  for (std::size_t taken = 0; taken < tasks.size(); ++taken) {
    Finished done;
    {
      std::unique_lock lock(mutex);
      // The predicate covers both a spurious wake-up and a result queued before this thread began
      // to wait.
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      // Moved out so that the lock is released before the database writes below; workers can queue
      // further results meanwhile.
      done = std::move(finished.front());
      finished.pop_front();
    }
    if (done.panic) {
      telemetry::error(kOrchestratorTarget, "File operation task panicked: {}", *done.panic);
      state.add_failure(fmt::format("(task panic): {}", *done.panic));
      continue;
    }
    FileTaskResult& result = done.result;
    if (result.outcome) {
      // The version path goes in first: a completed row is what undo trusts.
      if (const auto& version = *result.outcome) detail::record_trash_path(db, result.operation_id, *version);
      detail::mark_completed(db, result.operation_id);
      // Follows the task's outcome, not the status write, which may fail with only a warning. The
      // baseline step picks its operations by this set.
      state.completed.insert(result.operation_id);
      if (result.transferred) state.transferred.insert_or_assign(result.operation_id, std::move(*result.transferred));
    } else {
      // The same text goes to the log, the run's summary and the operation's row, so the three can
      // be matched.
      const std::string text = result.outcome.error().message();
      telemetry::error(kOrchestratorTarget, "File operation failed for {}: {}", result.source_path, text);
      state.add_failure(fmt::format("{}: {}", result.source_path, text));
      detail::mark_failed(db, result.operation_id, text);
    }
  }
}

// The pair's baseline as one map by path; empty when it cannot be read (every
// destination then has to be untouched since the plan).
std::shared_ptr<const BaselineMap> load_baseline(const db::DbPool& db, const std::string& pair_id) {
  auto map = std::make_shared<BaselineMap>();
  if (auto rows = db::list_file_metadata(db, pair_id)) {
    for (db::FileMetadata& row : *rows) {
      // The key is taken out first because it lives in the row that the next line moves from.
      std::string path = row.relative_path;
      map->insert_or_assign(std::move(path), std::move(row));
    }
  } else {
    // The run goes on with what the map holds: a missing baseline makes the destination checks
    // stricter, it does not stop the batch.
    telemetry::warn(kOrchestratorTarget, "Failed to read the baseline before applying: {}", rows.error().message());
  }
  return map;
}

// Pins the local root for the run: the folder must be a folder, not a link,
// and the one the plan walked.
SyncResult<platform::PinnedFolder> pin_local_root(const ResolvedPaths& where) {
  auto pinned = platform::PinnedFolder::open(where.local_root);
  if (!pinned) {
    if (pinned.error() == std::errc::too_many_symbolic_link_levels) {
      return fail(SyncError::config(
          fmt::format("The local folder is now a symbolic link; nothing was applied: {}", where.local_root)));
    }
    return fail(SyncError::config(
        fmt::format("The local folder cannot be opened: {}: {}", where.local_root, pinned.error().message())));
  }
  // Compares the folder already opened, not the name looked up again, so a swap between this check
  // and the first write changes nothing. Without an identity from the plan there is nothing to
  // compare, and the pinned folder is accepted.
  if (where.local_root_identity && pinned->identity() != *where.local_root_identity) {
    return fail(SyncError::config(fmt::format(
        "The local folder was replaced after the plan; nothing was applied: {}", where.local_root)));
  }
  return std::move(*pinned);
}

}  // namespace

// Runs the batch in a fixed order: deletion guard, local root, deletes, copies, baseline, outcome
// entry. The steps before the passes return at once on failure. A failed operation inside a pass
// is only collected in `state`, so the rest still run and the error is returned at the end.
SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<db::SyncOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress) {
  const db::DbPool& store = orchestrator.db();
  auto loaded = db::get_sync_pair(store, pair_id);
  if (!loaded) return fail(SyncError::not_found(loaded.error().message()));
  // The outer result says whether the read worked, the inner optional whether the pair exists;
  // both failures reach the caller as "not found".
  if (!*loaded) return fail(SyncError::not_found(fmt::format("Sync pair {}", pair_id)));
  const db::SyncPair& pair = **loaded;

  telemetry::PerfTimer run_timer("execute_batch");
  telemetry::log_perf_event("execute_batch_start", fmt::format("batch_id={}, ops={}", batch_id, operations.size()));

  const auto record = [&](std::string_view level, std::string title, std::optional<std::string> detail) {
    record_activity_event(store, level, "sync", pair.account_id, pair_id, std::move(title), std::move(detail),
                          batch_id);
  };

  std::size_t delete_count = 0;
  std::uint64_t batch_bytes = 0;
  for (const auto& op : operations) {
    if (op.operation_type == db::OperationType::Delete) {
      ++delete_count;
    } else {
      // A negative size counts as 0, and the sum stops at its maximum instead of wrapping: sizes
      // 10, -1 and 5 give 15.
      saturating_add(batch_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(op.file_size, 0)));
    }
  }

  if (delete_count > 0) {
    const std::uint64_t threshold = deletion_guard_threshold(store, pair);
    // The threshold itself is still allowed: with 10, a batch of 10 deletions runs and one of 11
    // is refused. This must stay ahead of both passes, so that a refused batch has changed no
    // file.
    if (delete_count > threshold) {
      std::string message =
          fmt::format("Deletion guard: {} deletions exceeds threshold of {}", delete_count, threshold);
      record("error", "Sync Blocked", message);
      run_timer.finish("execute_batch (blocked)");
      return fail(SyncError::config(std::move(message)));
    }
  }

  record("info", "Sync Started", fmt::format("Syncing {} files...", operations.size()));

  const TransferProfile profile = orchestrator.transfer_profile(pair);
  ResolvedPaths where;
  // The plan's own roots are preferred, so the batch acts on the folders it was planned for even
  // if the pair would resolve differently now.
  if (paths) {
    where = *paths;
  } else {
    auto resolved = resolve_pair_paths(orchestrator.rc(), pair.remote_path, pair.local_path);
    if (!resolved) return fail(resolved.error());
    where = std::move(*resolved);
  }

  // A missing folder shows up as an error in `code`. What an existing path is, a folder or
  // something else, is left to `pin_local_root`.
  std::error_code code;
  (void)fs::status(where.local_root, code);
  if (code) {
    fs::create_directories(where.local_root, code);
    if (code) {
      std::string message = fmt::format("Failed to create local dir: {}", code.message());
      record("error", "Sync Failed", message);
      run_timer.finish("execute_batch (failed)");
      return fail(SyncError::config(std::move(message)));
    }
    telemetry::info(kOrchestratorTarget, "Created local sync directory: {}", where.local_root);
  }

  // Comes after the creation, since only an existing folder can be opened, and before both passes,
  // which work through the pinned folder.
  auto pinned = pin_local_root(where);
  if (!pinned) {
    record("error", "Sync Failed", pinned.error().detail());
    run_timer.finish("execute_batch (failed)");
    return fail(pinned.error());
  }
  // Shared ownership keeps the folder pinned as long as any copy of the context refers to it.
  const auto local = std::make_shared<const platform::PinnedFolder>(std::move(*pinned));
  // rclone reaches the pinned folder itself, whatever its name points to later.
  const std::string rclone_local_root = local->path_for_child();
  FileTaskContext context{.rc = orchestrator.rc_client(),
                          .db = orchestrator.db_pool(),
                          .trash_root = orchestrator.trash_root(),
                          .tray = orchestrator.tray(),
                          .progress = progress,
                          .waits = orchestrator.apply_waits(),
                          .free_space = orchestrator.free_space(),
                          .local = local,
                          .baseline = load_baseline(store, pair_id),
                          .remote_snapshot = nullptr};

  // Capped before the cast to a signed count, so an oversized setting gives a very long wait and
  // never a negative one.
  const std::chrono::milliseconds poll_interval(static_cast<std::int64_t>(
      std::min<std::uint64_t>(profile.job_poll_interval_ms, std::numeric_limits<std::int32_t>::max())));
  RunState state;

  detail::DeletePassInput deletes;
  deletes.remote_fs = where.remote_fs;
  deletes.remote_path = where.remote_path;
  deletes.local_root = where.local_root;
  deletes.rclone_options = profile.rclone_options;
  deletes.poll_interval = poll_interval;
  deletes.trash_enabled = trash_enabled(store);
  deletes.context = context;
  // Stores pointers into `operations`, which therefore must neither change nor go away before the
  // delete pass returns.
  for (const auto& op : operations) {
    if (op.operation_type == db::OperationType::Delete) deletes.deletes.push_back(&op);
  }
  {
    telemetry::PerfTimer delete_timer("execute_batch.delete_pass");
    // An error here means the run was paused, so the copy pass is not started. Deletes that failed
    // on their own are in `state` and do not stop the copies.
    if (auto r = detail::run_delete_pass(orchestrator, deletes, state); !r) return fail(r.error());
  }

  {
    telemetry::PerfTimer copy_timer("execute_batch.copy_pass");
    // Looked at before any copy is marked in progress, so a pause found here leaves the copy rows
    // as they were. This function does not look again once the copies have started.
    if (orchestrator.is_paused()) {
      telemetry::warn(kOrchestratorTarget, "Sync paused during copy pass");
      return fail(SyncError::paused());
    }
    std::vector<FileTask> tasks;
    std::size_t remote_destinations = 0;
    for (const auto& op : operations) {
      if (op.operation_type == db::OperationType::Delete) continue;
      // All copies are marked while the tasks are built, before the first worker starts; a row in
      // progress can thus still be waiting for a thread.
      detail::mark_in_progress(store, op.id);
      if (op.direction == db::OperationDirection::ToRemote) ++remote_destinations;
      // Each task carries what it needs of the pair and the profile. `batch_bytes` is the total of
      // the whole batch, not of this file, and a negative version limit becomes 0.
      tasks.push_back(FileTask{op.id, op.operation_type, op.direction, op.source_path, op.target_path,
                               rclone_local_root, where.remote_fs, where.remote_path, batch_id, pair_id,
                               profile.rclone_options, poll_interval, pair.versioning_enabled,
                               static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                   pair.versioning_max_versions, 0, std::numeric_limits<std::uint32_t>::max())),
                               batch_bytes, op.created_at, op.file_size, op.file_hash});
    }
    // 32 uploads are still checked one by one; the 33rd makes one listing replace them. The
    // snapshot goes into the context before any worker starts, so the workers can read it without
    // a lock.
    if (remote_destinations > kStatPerOperationLimit) {
      auto snapshot = RemoteSnapshot::take(
          orchestrator.rc(), where.remote_fs, where.remote_path,
          profile.rclone_options.is_null() ? sidecar::RcOptions{} : sidecar::RcOptions{profile.rclone_options});
      if (snapshot) {
        context.remote_snapshot = std::make_shared<const RemoteSnapshot>(std::move(*snapshot));
      } else {
        telemetry::warn(kOrchestratorTarget, "Remote listing before the copy pass failed ({}); checking each file",
                        snapshot.error().message());
      }
    }
    if (!tasks.empty()) run_copy_pass(store, tasks, context, profile.transfers, state);
  }

  // Goes through the batch again to get the completed operations in batch order; the workers
  // finish in any order.
  std::vector<db::SyncOperation> completed;
  for (const auto& op : operations) {
    if (state.completed.contains(op.id)) completed.push_back(op);
  }
  // Runs before the failures are reported, so the files that did arrive get their baseline even
  // when others failed. If it cannot be saved, the files stay applied and only a warning is
  // recorded.
  if (!completed.empty() &&
      !update_file_metadata(store, orchestrator.rc(), pair_id, *local, where.remote_fs, where.remote_path, completed,
                            state.transferred)) {
    record("warning", "Sync metadata not saved",
           "Files were synced, but their metadata baseline could not be saved. The next sync may re-check or "
           "re-transfer these files.");
  }

  // One failed operation makes the whole run an error, and the account's last sync time is then
  // left untouched.
  if (state.failed) {
    std::string message =
        fmt::format("{} operation(s) failed: {}", state.failures.size(), fmt::join(state.failures, "; "));
    record("error", "Sync Failed", message);
    run_timer.finish("execute_batch (failed)");
    return fail(SyncError::rclone(std::move(message)));
  }
  (void)db::touch_account_last_sync(store, pair.account_id);
  // Reached only when no operation failed, which is why the counts can be taken from the planned
  // operations.
  record("info", fmt::format("Sync Applied: {} change(s)", operations.size()), summary_detail(operations, batch_bytes));
  run_timer.finish("execute_batch");
  return {};
}

}  // namespace tolvaren::sync_engine
