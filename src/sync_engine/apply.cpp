// Applying one stored batch of file operations.
#include "sync_engine/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>

#include "db/accounts.h"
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

namespace op_type = db::operation_type;
using detail::RunState;

bool trash_enabled(const db::DbPool& db) {
  auto stored = db::get_setting(db, "safetyTrashEnabled");
  if (!stored || !*stored) return true;
  return detail::iequals_ascii(**stored, "true");
}

// The summary detail of a successful run.
std::string summary_detail(const std::vector<db::SyncOperation>& operations, std::uint64_t batch_bytes) {
  struct Side {
    std::uint64_t created = 0, updated = 0, deleted = 0, renamed = 0;
    std::vector<std::string> examples;
  };
  Side local, remote;
  for (const auto& op : operations) {
    Side* side = op.direction == db::direction::kToLocal    ? &local
                 : op.direction == db::direction::kToRemote ? &remote
                                                            : nullptr;
    if (side == nullptr) continue;
    if (op.operation_type == op_type::kCreate) ++side->created;
    if (op.operation_type == op_type::kUpdate) ++side->updated;
    if (op.operation_type == op_type::kDelete) ++side->deleted;
    if (op.operation_type == op_type::kRename) ++side->renamed;
    if (side->examples.size() < 3) {
      side->examples.push_back(fmt::format(
          "{} {} {}", side == &local ? "Local <- Remote:" : "Remote <- Local:", op.operation_type, op.target_path));
    }
  }
  std::vector<std::string> lines{fmt::format("Local side: +{} created, ~{} updated, -{} deleted, r{} renamed",
                                             local.created, local.updated, local.deleted, local.renamed),
                                 fmt::format("Remote side: +{} created, ~{} updated, -{} deleted, r{} renamed",
                                             remote.created, remote.updated, remote.deleted, remote.renamed),
                                 fmt::format("Transferred bytes: {}", batch_bytes)};
  if (!local.examples.empty()) lines.push_back(fmt::format("Examples: {}", fmt::join(local.examples, " | ")));
  if (!remote.examples.empty()) lines.push_back(fmt::format("Examples: {}", fmt::join(remote.examples, " | ")));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// One finished copy task, as its thread hands it back.
struct Finished {
  FileTaskResult result{{}, {}, std::optional<std::string>()};
  std::optional<std::string> panic;      // the task threw
  std::optional<std::string> cancelled;  // the task could not run at all
};

// The copy pass: every non-delete operation as its own task on a thread of
// its own, at most `permits` doing file work at once. This thread hands out
// the permits and takes the results in finishing order, so it never waits on
// a pool that the tasks need.
void run_copy_pass(const db::DbPool& db, const std::vector<FileTask>& tasks, const FileTaskContext& context,
                   std::int64_t transfers, RunState& state) {
  const std::ptrdiff_t permits = static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(transfers, 1, 1 << 20));
  std::counting_semaphore<> semaphore(permits);
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<Finished> finished;      // guarded by mutex
  std::vector<std::jthread> threads;  // declared last: joined before the state above goes
  threads.reserve(tasks.size());

  const auto hand_back = [&](Finished done) {
    {
      std::lock_guard lock(mutex);
      finished.push_back(std::move(done));
    }
    finished_cv.notify_one();
  };

  std::size_t next = 0;
  std::size_t running = 0;
  while (next < tasks.size() || running > 0) {
    while (next < tasks.size() && semaphore.try_acquire()) {
      const FileTask& task = tasks[next++];
      ++running;
      try {
        threads.emplace_back([&, &task = task] {
          Finished done;
          try {
            done.result = run_file_operation(task, context);
          } catch (const std::exception& e) {
            done.result.operation_id = task.operation_id;
            done.panic = e.what();
          } catch (...) {
            done.result.operation_id = task.operation_id;
            done.panic = "unknown panic payload";
          }
          // The permit goes back before the result is seen, so the hand-out
          // loop always finds it free when it wakes.
          semaphore.release();
          hand_back(std::move(done));
        });
      } catch (const std::exception& e) {
        semaphore.release();
        Finished done;
        done.result.operation_id = task.operation_id;
        done.cancelled = e.what();
        hand_back(std::move(done));
      }
    }

    Finished done;
    {
      std::unique_lock lock(mutex);
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      done = std::move(finished.front());
      finished.pop_front();
    }
    --running;

    if (done.panic) {
      telemetry::error(kOrchestratorTarget, "File operation task panicked: {}", *done.panic);
      state.add_failure(fmt::format("(task panic): {}", *done.panic));
      continue;
    }
    if (done.cancelled) {
      telemetry::error(kOrchestratorTarget, "Task join error: {}", *done.cancelled);
      state.add_failure(fmt::format("(task cancelled): {}", *done.cancelled));
      continue;
    }
    const FileTaskResult& result = done.result;
    if (result.outcome) {
      detail::mark_completed(db, result.operation_id);
      if (const auto& version = *result.outcome) detail::record_trash_path(db, result.operation_id, *version);
      state.completed.insert(result.operation_id);
    } else {
      const std::string text = result.outcome.error().message();
      telemetry::error(kOrchestratorTarget, "File operation failed for {}: {}", result.source_path, text);
      state.add_failure(fmt::format("{}: {}", result.source_path, text));
      detail::mark_failed(db, result.operation_id, text);
    }
  }
}

}  // namespace

SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<db::SyncOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress) {
  const db::DbPool& store = orchestrator.db();
  auto loaded = db::get_sync_pair(store, pair_id);
  if (!loaded) return fail(SyncError::not_found(loaded.error().message()));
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
    if (op.operation_type == op_type::kDelete) {
      ++delete_count;
    } else {
      saturating_add(batch_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(op.file_size, 0)));
    }
  }

  if (delete_count > 0) {
    const std::uint64_t threshold = deletion_guard_threshold(store, pair);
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
  if (paths) {
    where = *paths;
  } else {
    auto resolved = resolve_pair_paths(orchestrator.rc(), pair.remote_path, pair.local_path);
    if (!resolved) return fail(resolved.error());
    where = std::move(*resolved);
  }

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
  for (const auto& op : operations) {
    if (op.operation_type == op_type::kDelete) deletes.deletes.push_back(&op);
  }
  {
    telemetry::PerfTimer delete_timer("execute_batch.delete_pass");
    if (auto r = detail::run_delete_pass(orchestrator, deletes, state); !r) return fail(r.error());
  }

  {
    telemetry::PerfTimer copy_timer("execute_batch.copy_pass");
    if (orchestrator.is_paused()) {
      telemetry::warn(kOrchestratorTarget, "Sync paused during copy pass");
      return fail(SyncError::paused());
    }
    std::vector<FileTask> tasks;
    for (const auto& op : operations) {
      if (op.operation_type == op_type::kDelete) continue;
      detail::mark_in_progress(store, op.id);
      tasks.push_back(FileTask{op.id, op.operation_type, op.direction, op.source_path, op.target_path, where.local_root,
                               where.remote_fs, where.remote_path, batch_id, pair_id, profile.rclone_options,
                               poll_interval, pair.versioning_enabled,
                               static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                                   pair.versioning_max_versions, 0, std::numeric_limits<std::uint32_t>::max())),
                               batch_bytes});
    }
    if (!tasks.empty()) {
      const FileTaskContext context{
          orchestrator.rc_client(),  orchestrator.db_pool(), orchestrator.trash_root(), orchestrator.tray(), progress,
          orchestrator.apply_waits()};
      run_copy_pass(store, tasks, context, profile.transfers, state);
    }
  }

  std::vector<db::SyncOperation> completed;
  for (const auto& op : operations) {
    if (state.completed.contains(op.id)) completed.push_back(op);
  }
  if (!completed.empty() && !update_file_metadata(store, orchestrator.rc(), pair_id, where.local_root, where.remote_fs,
                                                  where.remote_path, completed)) {
    record("warning", "Sync metadata not saved",
           "Files were synced, but their metadata baseline could not be saved. The next sync may re-check or "
           "re-transfer these files.");
  }

  if (state.failed) {
    std::string message =
        fmt::format("{} operation(s) failed: {}", state.failures.size(), fmt::join(state.failures, "; "));
    record("error", "Sync Failed", message);
    run_timer.finish("execute_batch (failed)");
    return fail(SyncError::rclone(std::move(message)));
  }
  (void)db::touch_account_last_sync(store, pair.account_id);
  record("info", fmt::format("Sync Applied: {} change(s)", operations.size()), summary_detail(operations, batch_bytes));
  run_timer.finish("execute_batch");
  return {};
}

}  // namespace tolvaren::sync_engine
