// Applying one stored batch of file operations.
#include "sync_engine/applying/apply.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/time.h"
#include "db/accounts.h"
#include "db/file_metadata.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "sidecar/rc_client.h"
#include "sync_engine/applying/apply_internal.h"
#include "sync_engine/applying/baseline.h"
#include "sync_engine/applying/batch_transfer.h"
#include "sync_engine/applying/work_beside.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/core/remote_paths.h"
#include "sync_engine/core/text_internal.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

using detail::RunState;

// Where the lists of files handed to rclone are written: the app data
// folder, which holds the databases.
fs::path list_folder(const db::DbPool& db) {
  const fs::path folder = db.sync_state_db_path().parent_path();
  if (!folder.empty()) return folder;
  std::error_code ignored;
  return fs::temp_directory_path(ignored);
}

bool trash_enabled(const db::DbPool& db) {
  return db::get_bool_setting(db, "safetyTrashEnabled", true, db::BoolSettingMatch::IgnoreCase);
}

// The summary detail of a successful run.
std::string summary_detail(const std::vector<PlannedOperation>& operations, std::uint64_t batch_bytes) {
  struct Side {
    std::uint64_t created = 0, updated = 0, deleted = 0, renamed = 0;
    std::vector<std::string> examples;
  };
  Side local, remote;
  for (const auto& op : operations) {
    Side* side = op.direction == db::OperationDirection::ToLocal    ? &local
                 : op.direction == db::OperationDirection::ToRemote ? &remote
                                                                    : nullptr;
    if (side == nullptr) continue;
    if (op.operation_type == db::OperationType::Create) ++side->created;
    if (op.operation_type == db::OperationType::Update) ++side->updated;
    if (op.operation_type == db::OperationType::Delete) ++side->deleted;
    if (op.operation_type == db::OperationType::Rename) ++side->renamed;
    if (side->examples.size() < 3) {
      side->examples.push_back(fmt::format("{} {} {}", side == &local ? "Local <- Remote:" : "Remote <- Local:",
                                           op.operation_type.text(), op.target_path));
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

// One finished copy task, as its worker hands it back.
struct Finished {
  FileTaskResult result{{}, {}, std::optional<std::string>(), std::nullopt};
  std::optional<std::string> panic;  // the task threw
};

// Batches with more copies to the remote than this check their destinations
// against one listing taken before the copy pass instead of a stat each, and
// read the baseline of more completed files than this from one listing.
constexpr std::size_t kStatPerOperationLimit = 32;

// Destinations that lie in at most this many folders are checked against a
// listing of each of those folders; in more, against one listing of the
// pair's whole remote folder. A folder's listing costs a request of a few
// milliseconds, the whole one a second or more per 10,000 files.
constexpr std::size_t kFoldersListedOneByOne = 64;

// The folder that holds `relative` ("" for the pair's own).
std::string_view parent_folder(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

// From this many uploads on, they go to rclone as one job: below it, a job
// per file costs about as much and fails with exact texts at once.
constexpr std::size_t kUploadBatchMinimum = 8;

// More uploads than this go to rclone in consecutive jobs of about this many:
// what a job holds for each of its files (its source as looked at, what it
// sent, the lists handed to rclone) is then held for one job at a time and
// its memory taken again by the next, instead of held for the whole batch.
// Each job ends with its listing, which the next job does not overlap: at
// 100,000 small files, jobs of 5,000 made the apply a third slower. The
// baseline rows of each job but the last are written while the next one runs.
constexpr std::size_t kUploadJobFiles = 25000;

// The rows an upload batch writes (in progress, completed, baseline) before a
// checkpoint beside its next part is worth it: some 150-300 pages of the
// database's log, against the 1,000 at which a commit checkpoints itself. A
// checkpoint waits for the disk, on ext4 also for the files written before it
// (the batch's uploads, for a remote on the same disk), and the run waits for
// it to end: after 100 uploads of 10 MB that was 0.2-0.6 s for a log of a few
// dozen pages, which a later commit copies as well.
constexpr std::size_t kRowsBeforeCheckpointBeside = 2048;

// The baseline rows of an upload job's listed parts are written once they
// are at least this share of the table's rows, and at the job's end. Every
// write commits each page it touched, and the rows' random ids give nearly
// each new row a page of its own in the id index (some 70 ids a page) once
// that index has more pages than the write has rows: written part by part, a
// first sync of 100,000 files wrote nearly every page of that index again with
// each of its 32 parts, and its baseline writes grew from 11 to 27 µs a row.
// An eighth keeps a write at eight rows or more per page of that index; a
// table of up to 10,000 rows is still written part by part, beside the
// listing of the next part.
constexpr std::uint64_t kBaselineWriteShareOfTable = 8;  // rows written at once >= table rows / this

// Batches of at most this many operations look up the baseline rows of their
// destinations one by one; larger ones read the pair's whole baseline.
constexpr std::size_t kBaselineLookupLimit = 1000;

// One copy task and the context it runs in.
struct QueuedTask {
  const FileTask* task;
  const FileTaskContext* context;
};

// Runs one task on a worker; nothing it throws leaves the worker.
Finished run_task(const FileTask& task, const FileTaskContext& context) {
  Finished done;
  try {
    done.result = run_file_operation(task, context);
  } catch (const std::exception& e) {
    done.result.operation_id = task.operation.id;
    done.result.operation_index = task.operation_index;
    done.panic = e.what();
  } catch (...) {
    done.result.operation_id = task.operation.id;
    done.result.operation_index = task.operation_index;
    done.panic = "unknown panic payload";
  }
  return done;
}

// Writes one task's outcome: its status, and what the run collects of it.
void take_result(const db::DbPool& db, Finished done, RunState& state) {
  if (done.panic) {
    telemetry::error(kOrchestratorTarget, "File operation task panicked: {}", *done.panic);
    state.add_failure(fmt::format("(task panic): {}", *done.panic));
    return;
  }
  FileTaskResult& result = done.result;
  if (result.outcome) {
    // The version path goes in first: a completed row is what undo trusts.
    if (const auto& version = *result.outcome) detail::record_trash_path(db, result.operation_id, *version);
    detail::mark_completed(db, result.operation_id);
    state.complete(result.operation_index, std::move(result.transferred));
    return;
  }
  const SyncError& error = result.outcome.error();
  const std::string text = error.message();
  telemetry::error(kOrchestratorTarget, "File operation failed for {}: {}", result.source_path, text);
  // In the batch's one-line summary a refusal of our own checks (Config)
  // reads as what it is, not as a configuration fault.
  state.add_failure(
      fmt::format("{}: {}", result.source_path, error.kind() == SyncError::Kind::Config ? error.detail() : text));
  detail::mark_failed(db, result.operation_id, text);
}

// The copy pass: every non-delete operation as its own task, run by at most
// `transfers` worker threads, so a batch of any size needs no more threads
// than the profile allows transfers. This thread takes the results in
// finishing order and writes the statuses; the workers write nothing.
void run_copy_tasks(const db::DbPool& db, const std::vector<QueuedTask>& tasks, std::int64_t transfers,
                    RunState& state) {
  const std::size_t workers =
      std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(std::clamp<std::int64_t>(transfers, 1, 1024)));
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::deque<Finished> finished;      // guarded by mutex
  std::size_t next = 0;               // guarded by mutex: the next task to hand out
  std::vector<std::jthread> threads;  // declared last: joined before the state above goes

  const auto work = [&] {
    while (true) {
      const QueuedTask* queued = nullptr;
      {
        std::lock_guard lock(mutex);
        if (next == tasks.size()) return;
        queued = &tasks[next++];
      }
      Finished done = run_task(*queued->task, *queued->context);
      {
        std::lock_guard lock(mutex);
        finished.push_back(std::move(done));
      }
      finished_cv.notify_one();
    }
  };
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception& e) {
      // Fewer workers still finish every task; with none, nothing runs.
      if (!threads.empty()) break;
      for (std::size_t task = 0; task < tasks.size(); ++task) {
        telemetry::error(kOrchestratorTarget, "Task join error: {}", e.what());
        state.add_failure(fmt::format("(task cancelled): {}", e.what()));
      }
      return;
    }
  }

  for (std::size_t taken = 0; taken < tasks.size(); ++taken) {
    Finished done;
    {
      std::unique_lock lock(mutex);
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      done = std::move(finished.front());
      finished.pop_front();
    }
    take_result(db, std::move(done), state);
  }
}

// The pair's baseline as one map by path; empty when it cannot be read (every
// destination then has to be untouched since the plan).
std::shared_ptr<const BaselineMap> load_baseline(const db::DbPool& db, const std::string& pair_id,
                                                 const std::vector<PlannedOperation>& operations) {
  auto map = std::make_shared<BaselineMap>();
  // The checks read only the rows of the batch's destinations: a few changes
  // in a large pair look up theirs instead of reading the whole baseline.
  const auto rows = [&] {
    if (operations.size() > kBaselineLookupLimit) return db::list_file_metadata(db, pair_id);
    std::vector<std::string> targets;
    targets.reserve(operations.size());
    for (const auto& op : operations) targets.emplace_back(op.target_path);
    return db::get_file_metadata_by_paths(db, pair_id, targets);
  }();
  if (rows) {
    for (const db::FileMetadata& row : *rows) map->insert_or_assign(row.relative_path, row);
  } else {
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
  if (where.local_root_identity && pinned->identity() != *where.local_root_identity) {
    return fail(SyncError::config(
        fmt::format("The local folder was replaced after the plan; nothing was applied: {}", where.local_root)));
  }
  return std::move(*pinned);
}

// One run of a batch: what its steps share. Owned by the run's own thread.
struct BatchRun {
  BatchRun(const Orchestrator& owner, const std::string& batch, const std::vector<PlannedOperation>& batch_operations,
           const std::string& pair_key, db::SyncPair loaded_pair)
      : orchestrator(owner),
        store(owner.db()),
        batch_id(batch),
        operations(batch_operations),
        pair_id(pair_key),
        pair(std::move(loaded_pair)) {}

  const Orchestrator& orchestrator;
  const db::DbPool& store;
  const std::string& batch_id;
  const std::vector<PlannedOperation>& operations;  // in batch order
  const std::string& pair_id;
  const db::SyncPair pair;
  telemetry::PerfTimer timer{"execute_batch"};

  std::size_t delete_count = 0;
  std::uint64_t batch_bytes = 0;  // of every operation that is not a delete
  TransferProfile profile;
  ResolvedPaths where;
  std::shared_ptr<const platform::PinnedFolder> local;
  std::chrono::milliseconds poll_interval{0};
  FileTaskContext context;
  RunState state{operations.size()};
  std::optional<std::string> remote_hash_type;
  bool hash_type_known = false;
  // The baseline is written in steps (each part of an upload batch as it is
  // settled, the rest after the copy pass), all with one time of syncing.
  std::string synced_at;
  std::vector<bool> baseline_written = std::vector<bool>(operations.size(), false);
  bool baseline_saved = true;

  // The baseline's hash type, worked out once per run.
  const std::optional<std::string>& hash_type() {
    if (!hash_type_known) {
      remote_hash_type = baseline_hash_type(orchestrator.rc(), where.remote_fs, *local);
      hash_type_known = true;
    }
    return remote_hash_type;
  }

  void record(std::string_view level, std::string title, std::optional<std::string> detail) const {
    record_activity_event(store, level, "sync", pair.account_id, pair_id, std::move(title), std::move(detail),
                          batch_id);
  }

  // Records "Sync Failed" with the error's text and ends the run with it.
  SyncResult<void> failed(SyncError error) {
    record("error", "Sync Failed", error.detail());
    timer.finish("execute_batch (failed)");
    return fail(std::move(error));
  }
};

SyncResult<db::SyncPair> load_pair(const db::DbPool& store, const std::string& pair_id) {
  auto loaded = db::get_sync_pair(store, pair_id);
  if (!loaded) return fail(SyncError::not_found(loaded.error().message()));
  if (!*loaded) return fail(SyncError::not_found(fmt::format("Sync pair {}", pair_id)));
  return std::move(**loaded);
}

void count_operations(BatchRun& run) {
  for (const auto& op : run.operations) {
    if (op.operation_type == db::OperationType::Delete) {
      ++run.delete_count;
    } else {
      saturating_add(run.batch_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(op.file_size, 0)));
    }
  }
}

// Refuses a batch that deletes more than the pair allows; nothing is touched.
SyncResult<void> check_deletion_guard(BatchRun& run) {
  if (run.delete_count == 0) return {};
  const std::uint64_t threshold = deletion_guard_threshold(run.store, run.pair);
  if (run.delete_count <= threshold) return {};
  std::string message =
      fmt::format("Deletion guard: {} deletions exceeds threshold of {}", run.delete_count, threshold);
  run.record("error", "Sync Blocked", message);
  run.timer.finish("execute_batch (blocked)");
  return fail(SyncError::config(std::move(message)));
}

// The plan's paths, or the pair's worked out as planning does.
SyncResult<void> resolve_paths(BatchRun& run, const std::optional<ResolvedPaths>& paths) {
  if (paths) {
    run.where = *paths;
    return {};
  }
  auto resolved = resolve_pair_paths(run.orchestrator.rc(), run.pair.remote_path, run.pair.local_path);
  if (!resolved) return fail(resolved.error());
  run.where = std::move(*resolved);
  return {};
}

// Creates a missing local root, then pins it for the run.
SyncResult<void> prepare_local_root(BatchRun& run) {
  std::error_code code;
  (void)fs::status(run.where.local_root, code);
  if (code) {
    fs::create_directories(run.where.local_root, code);
    if (code) return run.failed(SyncError::config(fmt::format("Failed to create local dir: {}", code.message())));
    telemetry::info(kOrchestratorTarget, "Created local sync directory: {}", run.where.local_root);
  }
  auto pinned = pin_local_root(run.where);
  if (!pinned) return run.failed(pinned.error());
  run.local = std::make_shared<const platform::PinnedFolder>(std::move(*pinned));
  return {};
}

// What every task and check of the run reads: the pinned root, the baseline
// the plan was made against, and the orchestrator's services.
void build_context(BatchRun& run, std::shared_ptr<const BatchProgressCallback> progress) {
  const Orchestrator& o = run.orchestrator;
  run.context = FileTaskContext{.rc = o.rc_client(),
                                .db = o.db_pool(),
                                .trash_root = o.trash_root(),
                                .tray = o.tray(),
                                .progress = std::move(progress),
                                .waits = o.apply_waits(),
                                .free_space = o.free_space(),
                                .local = run.local,
                                .baseline = load_baseline(run.store, run.pair_id, run.operations),
                                .remote_snapshot = nullptr,
                                .finished_bytes = std::make_shared<std::atomic<std::uint64_t>>(0)};
  run.poll_interval = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(run.profile.job_poll_interval_ms, std::numeric_limits<std::int32_t>::max())));
}

SyncResult<void> delete_pass(BatchRun& run) {
  telemetry::PerfTimer delete_timer("execute_batch.delete_pass");
  detail::DeletePassInput deletes;
  deletes.remote_fs = run.where.remote_fs;
  deletes.remote_path = run.where.remote_path;
  deletes.local_root = run.where.local_root;
  deletes.rclone_options = run.profile.rclone_options;
  deletes.poll_interval = run.poll_interval;
  deletes.trash_enabled = trash_enabled(run.store);
  deletes.context = run.context;
  deletes.operations = &run.operations;
  for (std::size_t i = 0; i < run.operations.size(); ++i) {
    if (run.operations[i].operation_type == db::OperationType::Delete) deletes.deletes.push_back(i);
  }
  return detail::run_delete_pass(run.orchestrator, deletes, run.state);
}

std::vector<std::string_view> copy_ids(const BatchRun& run) {
  std::vector<std::string_view> ids;
  ids.reserve(run.operations.size() - run.delete_count);
  for (const auto& op : run.operations) {
    if (op.operation_type != db::OperationType::Delete) ids.push_back(op.id);
  }
  return ids;
}

// Gives every copy operation its task.
std::vector<FileTask> copy_tasks(const BatchRun& run) {
  // rclone reaches the pinned folder itself, whatever its name points to later.
  const std::string rclone_local_root = run.local->path_for_child();
  const auto max_versions = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(run.pair.versioning_max_versions, 0, std::numeric_limits<std::uint32_t>::max()));
  const auto shared = std::make_shared<const FileTaskRun>(FileTaskRun{
      rclone_local_root, run.where.remote_fs, run.where.remote_path, run.batch_id, run.pair_id,
      run.profile.rclone_options, run.poll_interval, run.pair.versioning_enabled, max_versions, run.batch_bytes});
  std::vector<FileTask> tasks;
  tasks.reserve(run.operations.size() - run.delete_count);
  for (std::size_t i = 0; i < run.operations.size(); ++i) {
    if (run.operations[i].operation_type == db::OperationType::Delete) continue;
    tasks.push_back(task_of(run.operations[i], shared, i));
  }
  return tasks;
}

// For many uploads, a listing in place of a stat per destination: of the
// folders that hold them when they are few, so that some dozens of renames in
// a pair of 100,000 files read those folders and not the whole pair; of the
// pair's whole remote folder otherwise. Without it each destination is
// stat'ed.
void take_remote_snapshot(BatchRun& run, const std::vector<FileTask>& tasks, const std::vector<bool>& in_batch) {
  std::size_t uploads = 0;
  std::set<std::string_view> folders;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (in_batch[i] || tasks[i].operation.direction != db::OperationDirection::ToRemote) continue;
    ++uploads;
    if (folders.size() <= kFoldersListedOneByOne) folders.insert(parent_folder(tasks[i].operation.target_path));
  }
  if (uploads <= kStatPerOperationLimit) return;
  const Json& options = run.profile.rclone_options;
  const sidecar::RcOptions rc_options = options.is_null() ? sidecar::RcOptions{} : sidecar::RcOptions{options};
  auto snapshot =
      folders.size() <= kFoldersListedOneByOne
          ? RemoteSnapshot::take_folders(run.orchestrator.rc(), run.where.remote_fs, run.where.remote_path,
                                         std::vector<std::string>(folders.begin(), folders.end()), rc_options)
          : RemoteSnapshot::take(run.orchestrator.rc(), run.where.remote_fs, run.where.remote_path, rc_options);
  if (snapshot) {
    run.context.remote_snapshot = std::make_shared<const RemoteSnapshot>(std::move(*snapshot));
  } else {
    telemetry::warn(kOrchestratorTarget, "Remote listing before the copy pass failed ({}); checking each file",
                    snapshot.error().message());
  }
}

// Writes the baseline of the completed operations at `indices` (in batch
// order) that no earlier step wrote.
void write_baseline(BatchRun& run, const std::vector<std::size_t>& indices) {
  std::vector<CompletedOperation> completed;
  completed.reserve(indices.size());
  for (std::size_t i : indices) {
    if (!run.state.completed[i] || run.baseline_written[i]) continue;
    const auto& sent = run.state.transferred[i];
    completed.push_back(CompletedOperation{&run.operations[i], sent ? &*sent : nullptr, run.state.remote[i].get()});
    run.baseline_written[i] = true;
  }
  if (completed.empty()) return;
  if (run.synced_at.empty()) run.synced_at = now_rfc3339();
  if (!update_file_metadata(run.store, run.orchestrator.rc(), run.pair_id, *run.local, run.where.remote_fs,
                            run.where.remote_path, completed, run.hash_type(), run.synced_at)) {
    run.baseline_saved = false;
  }
  // Nothing reads a written file's remote record again.
  for (std::size_t i : indices) {
    if (run.baseline_written[i]) run.state.remote[i].reset();
  }
}

// Into `chosen`, the next `count` tasks from `first` on that the upload batch
// carries; `first` moves past them.
void next_batchable(const std::vector<FileTask>& tasks, std::size_t& first, std::size_t count,
                    std::vector<std::size_t>& chosen) {
  chosen.clear();
  for (; first < tasks.size() && chosen.size() < count; ++first) {
    if (detail::batchable_upload(tasks[first])) chosen.push_back(first);
  }
}

// Many uploads go to rclone in consecutive jobs of about `kUploadJobFiles`.
// What a job settles is written here; the rest is left for the one-file path
// (`queue`), checked against the listing its job took (kept in `contexts`).
// `mark_in_progress` marks every copy in progress, once however often it is
// called; each status written here waits for it.
void upload_in_jobs(BatchRun& run, const std::vector<FileTask>& tasks, const std::function<void()>& mark_in_progress,
                    std::vector<bool>& in_batch, std::vector<QueuedTask>& queue,
                    std::deque<FileTaskContext>& contexts) {
  const auto batchable = static_cast<std::size_t>(std::count_if(tasks.begin(), tasks.end(), detail::batchable_upload));
  if (batchable < kUploadBatchMinimum) return;
  const detail::UploadBatchSettings settings{run.batch_id, run.batch_bytes, run.hash_type(), list_folder(run.store)};
  // The uploads that arrived are written completed a part of the listing
  // after the job at a time, after their "in progress", while rclone lists
  // the next part, and their baseline rows after that (in the last job as
  // often as `kBaselineWriteShareOfTable` allows, in the others while the
  // next job runs); the others as any task's outcome.
  std::vector<std::string_view> arrived;
  std::vector<std::size_t> arrived_indices;
  // What the parts before wrote is copied from the database's log into its
  // file beside each part's own writes: left to the writes, every few parts
  // would wait for the disk. One copy at a time; a part that finds one still
  // running leaves its pages to the next, and so does one after only a few
  // rows (the copies' in-progress marks count from the start).
  std::size_t rows_unchecked = tasks.size();
  std::atomic<bool> checkpointing = false;
  std::optional<detail::WorkBeside> checkpoint;
  const auto checkpoint_beside = [&] {
    if (rows_unchecked < kRowsBeforeCheckpointBeside) return;
    if (checkpointing.exchange(true)) return;
    rows_unchecked = 0;
    checkpoint.reset();
    checkpoint.emplace([&] {
      if (auto done = db::checkpoint_sync_state(run.store); !done) {
        telemetry::debug(kOrchestratorTarget, "Checkpoint beside the upload batch failed: {}", done.error().message());
      }
      checkpointing = false;
    });
  };
  const auto on_arrived = [&](const FileTask& task) {
    arrived.push_back(task.operation.id);
    arrived_indices.push_back(task.operation_index);
    run.state.completed[task.operation_index] = true;
  };
  std::uint64_t table_rows = db::file_metadata_rows_bound(run.store).value_or(0);
  const auto write_arrived_baseline = [&](bool job_ended) {
    if (arrived_indices.empty()) return;
    if (!job_ended && arrived_indices.size() * kBaselineWriteShareOfTable < table_rows) return;
    write_baseline(run, arrived_indices);
    table_rows += arrived_indices.size();
    rows_unchecked += arrived_indices.size();
    arrived_indices.clear();
  };
  // Only the last job's rows are written as its parts are settled. Those of
  // the jobs before it wait for the next job, and are written while it runs,
  // when this thread only waits for rclone: written as each job was settled,
  // they held up the next job by some 0.5 s of every 25,000 files.
  bool last_job = false;
  const auto on_part_settled = [&] {
    mark_in_progress();
    checkpoint_beside();
    detail::mark_all(run.store, run.batch_id, arrived, db::OperationStatus::Completed);
    rows_unchecked += arrived.size();
    arrived.clear();
    if (last_job) write_arrived_baseline(false);
  };
  const std::function<void()> while_job_runs = [&] {
    mark_in_progress();
    write_arrived_baseline(true);
  };
  // The last job takes what would leave a small one after it.
  const std::size_t job_files = std::max<std::size_t>(1, run.orchestrator.upload_job_files().value_or(kUploadJobFiles));
  const std::size_t jobs = std::max<std::size_t>(1, batchable / job_files);
  const std::size_t per_job = (batchable + jobs - 1) / jobs;
  std::vector<std::size_t> chosen;
  chosen.reserve(per_job);
  std::size_t next = 0;
  for (std::size_t job = 0; job < jobs; ++job) {
    // The uploads left go to the one-file path, which ends them at once.
    if (run.context.waits.stopping()) break;
    last_job = job + 1 == jobs;
    next_batchable(tasks, next, per_job, chosen);
    detail::UploadBatchOutcome outcome = detail::upload_in_one_job(tasks, chosen, run.context, settings, run.state,
                                                                   on_arrived, on_part_settled, while_job_runs);
    mark_in_progress();
    for (std::size_t i : chosen) in_batch[i] = true;
    for (FileTaskResult& result : outcome.refused) {
      Finished done;
      done.result = std::move(result);
      take_result(run.store, std::move(done), run.state);
    }
    if (outcome.one_by_one.empty()) continue;
    FileTaskContext& fallback = contexts.emplace_back(run.context);
    if (outcome.checked) fallback.remote_snapshot = outcome.checked;
    for (std::size_t i : outcome.one_by_one) queue.push_back(QueuedTask{&tasks[i], &fallback});
  }
  // The last job's rows, and those of a job before it when the last never started.
  write_arrived_baseline(true);
  checkpoint.reset();
}

SyncResult<void> copy_pass(BatchRun& run) {
  telemetry::PerfTimer copy_timer("execute_batch.copy_pass");
  if (run.orchestrator.is_paused()) {
    telemetry::warn(kOrchestratorTarget, "Sync paused during copy pass");
    return fail(SyncError::paused());
  }
  const std::vector<FileTask> tasks = copy_tasks(run);
  // Every copy goes in progress once, on this thread, before any status after
  // it: while the first batch job runs, when there is one (rclone copies, and
  // this thread only waits for it; the marks of 100,000 copies take about a
  // second), else before the first copy. On a thread of their own beside the
  // job, the marks filled a second set of allocator pages and database caches
  // (some 0.5 MB for 1,000 to 10,000 copies).
  // One copy goes in progress before any job starts, so that a run killed
  // before the marks below land reads as applied (its destinations may hold
  // part of a file), never as a preview nobody applied.
  if (const auto first = std::find_if(run.operations.begin(), run.operations.end(),
                                      [](const PlannedOperation& op) {
                                        return op.operation_type != db::OperationType::Delete;
                                      });
      first != run.operations.end()) {
    detail::mark_all(run.store, run.batch_id, {first->id}, db::OperationStatus::InProgress);
  }
  bool marked = false;
  const std::function<void()> mark_in_progress = [&] {
    if (std::exchange(marked, true)) return;
    detail::mark_all(run.store, run.batch_id, copy_ids(run), db::OperationStatus::InProgress);
  };
  std::vector<bool> in_batch(tasks.size(), false);
  std::vector<QueuedTask> queue;
  std::deque<FileTaskContext> batch_contexts;  // what the batch's tasks in `queue` are checked against
  upload_in_jobs(run, tasks, mark_in_progress, in_batch, queue, batch_contexts);
  mark_in_progress();
  take_remote_snapshot(run, tasks, in_batch);

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!in_batch[i]) queue.push_back(QueuedTask{&tasks[i], &run.context});
  }
  // In batch order, as the tasks are.
  std::sort(queue.begin(), queue.end(), [](const QueuedTask& a, const QueuedTask& b) { return a.task < b.task; });
  if (!queue.empty()) run_copy_tasks(run.store, queue, run.profile.transfers, run.state);
  return {};
}

// Many completed files that no listing of the copy pass saw are read from
// one listing of their remote paths, not a stat each.
void list_completed_files(BatchRun& run) {
  const std::optional<std::string>& hash_type = run.hash_type();
  std::unordered_map<std::string_view, std::size_t> unseen;  // target path, operation index
  for (std::size_t i = 0; i < run.operations.size(); ++i) {
    const PlannedOperation& op = run.operations[i];
    if (!run.state.completed[i] || run.baseline_written[i] || run.state.remote[i] ||
        op.operation_type == db::OperationType::Delete) {
      continue;
    }
    if (detail::listable_path(op.target_path)) unseen.insert_or_assign(op.target_path, i);
  }
  if (unseen.size() <= kStatPerOperationLimit) return;
  std::vector<std::string_view> paths;
  paths.reserve(unseen.size());
  for (const auto& [path, index] : unseen) paths.push_back(path);
  auto listed = detail::list_named_files(
      run.orchestrator.rc(), detail::folder_fs(run.where.remote_fs, run.where.remote_path), paths, hash_type,
      run.profile.rclone_options, list_folder(run.store), [&](sidecar::ListItem&& item) {
        if (const auto it = unseen.find(item.path); it != unseen.end()) {
          run.state.remote[it->second] = std::make_unique<RemoteFileRecord>(remote_record(item, hash_type));
        }
      });
  if (!listed) {
    telemetry::warn(kOrchestratorTarget, "Remote listing for the baseline failed ({}); checking each file",
                    listed.error());
  }
}

// The baseline of the completed operations that no step wrote yet, in batch
// order; one entry when any step could not save its part.
void save_baseline(BatchRun& run) {
  telemetry::PerfTimer baseline_timer("execute_batch.baseline");
  std::vector<std::size_t> unwritten;
  for (std::size_t i = 0; i < run.operations.size(); ++i) {
    if (run.state.completed[i] && !run.baseline_written[i]) unwritten.push_back(i);
  }
  if (!unwritten.empty()) {
    list_completed_files(run);
    write_baseline(run, unwritten);
  }
  if (run.baseline_saved) return;
  run.record("warning", "Sync metadata not saved",
             "Files were synced, but their metadata baseline could not be saved. The next sync may re-check or "
             "re-transfer these files.");
}

// "{n} operation(s) failed: " and the first few entries, so that a batch where
// thousands failed alike still reads as one line.
std::string failed_operations_message(const std::vector<std::string>& failures) {
  constexpr std::size_t kNamed = 10;
  const std::size_t named = std::min(failures.size(), kNamed);
  std::string message =
      fmt::format("{} operation(s) failed: {}", failures.size(),
                  fmt::join(failures.begin(), failures.begin() + static_cast<std::ptrdiff_t>(named), "; "));
  if (failures.size() > named) message += fmt::format("; and {} more", failures.size() - named);
  return message;
}

// The outcome entry: the failures, or the summary of a run that applied everything.
SyncResult<void> report(BatchRun& run) {
  if (run.state.failed) {
    std::string message = failed_operations_message(run.state.failures);
    run.record("error", "Sync Failed", message);
    run.timer.finish("execute_batch (failed)");
    return fail(SyncError::operations(std::move(message)));
  }
  (void)db::touch_account_last_sync(run.store, run.pair.account_id);
  run.record("info", fmt::format("Sync Applied: {} change(s)", run.operations.size()),
             summary_detail(run.operations, run.batch_bytes));
  run.timer.finish("execute_batch");
  return {};
}

}  // namespace

SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<PlannedOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress) {
  auto pair = load_pair(orchestrator.db(), pair_id);
  if (!pair) return fail(pair.error());
  BatchRun run(orchestrator, batch_id, operations, pair_id, std::move(*pair));
  telemetry::log_perf_event("execute_batch_start", fmt::format("batch_id={}, ops={}", batch_id, operations.size()));

  count_operations(run);
  if (auto guarded = check_deletion_guard(run); !guarded) return guarded;
  run.record("info", "Sync Started", fmt::format("Syncing {} files...", operations.size()));
  run.profile = orchestrator.transfer_profile(run.pair);
  if (auto resolved = resolve_paths(run, paths); !resolved) return resolved;
  if (auto pinned = prepare_local_root(run); !pinned) return pinned;
  build_context(run, std::move(progress));
  if (auto deleted = delete_pass(run); !deleted) return deleted;
  if (auto copied = copy_pass(run); !copied) return copied;
  save_baseline(run);
  return report(run);
}

SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<db::SyncOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress) {
  PlannedBatch planned;
  planned.operations.reserve(operations.size());
  for (const db::SyncOperation& row : operations) planned.operations.push_back(planned_operation(row, planned.texts));
  return execute_batch(orchestrator, paths, batch_id, planned.operations, pair_id, std::move(progress));
}

db::DbResult<PlannedBatch> list_planned_operations(const db::DbPool& db, const std::string& batch_id) {
  PlannedBatch planned;
  auto read = db::for_each_planned_batch_operation(
      db, batch_id, [&](std::size_t rows) { planned.operations.reserve(rows); },
      [&](db::SyncOperation&& row) { planned.operations.push_back(planned_operation(row, planned.texts)); });
  if (!read) return fail(read.error());
  return planned;
}

}  // namespace tolvaren::sync_engine
