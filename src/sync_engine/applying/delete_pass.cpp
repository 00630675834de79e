// The first pass of applying a batch: its deletes, one at a time in batch order.
#include <fmt/format.h>

#include "safety/local_files.h"
#include "safety/trash.h"
#include "sidecar/job_wait.h"
#include "sidecar/rc_client.h"
#include "sync_engine/applying/apply_internal.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/applying/transfer_retry.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/core/outcome.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine::detail {
namespace fs = std::filesystem;

namespace {

// One attempt of a remote delete: done when the file is gone, including when
// rclone's own answer for this job says it was not there.
AttemptOutcome delete_once(const Orchestrator& orchestrator, const DeletePassInput& input, const std::string& remote) {
  // Null options are replaced by a default `RcOptions`, so a JSON null is not wrapped and sent on
  // as if it were a set of options.
  const sidecar::RcClient& rc = orchestrator.rc();
  const sidecar::RcOptions options =
      input.rclone_options.is_null() ? sidecar::RcOptions{} : sidecar::RcOptions{input.rclone_options};
  auto job = rc.start_delete_file(input.remote_fs, remote, options);
  if (!job) return AttemptOutcome::failed(job.error().message());
  // Blocks until the job ends or `kDeleteJobDeadline` is reached. The same deadline goes to
  // `job_outcome` below, so both calls must keep using one value.
  const sidecar::JobEnd end = sidecar::await_job(
      rc, *job, job_polling(rc, *job, kDeleteJobDeadline, input.poll_interval, orchestrator.apply_waits()));
  // Tested before `job_outcome`, so that a missing file counts as success. It also settles a retry
  // whose earlier attempt removed the file but was reported as failed.
  if (end.kind == sidecar::JobEnd::Kind::NotFound) return AttemptOutcome::done();
  auto outcome = sidecar::job_outcome(end, *job, kDeleteJobDeadline);
  if (!outcome) return AttemptOutcome::failed(outcome.error().message());
  return AttemptOutcome::done();
}

// The operation as the destination checks read it.
FileTask check_task(const DeletePassInput& input, const PlannedOperation& op) {
  // Only the remote side and the rclone options are filled in; the other fields of the run keep
  // their defaults. A destination check that starts to read another field needs it set here too.
  auto run = std::make_shared<FileTaskRun>();
  run->remote_fs = input.remote_fs;
  run->remote_path = input.remote_path;
  run->rclone_options = input.rclone_options;
  return task_of(op, std::move(run));
}

// Ok, or the error display for the status and the failure list.
Result<void, std::string> delete_remote(const Orchestrator& orchestrator, const DeletePassInput& input,
                                        const PlannedOperation& op) {
  // The planned path is resolved against the pair's remote folder first; when that fails, the
  // operation ends before rclone is asked to delete anything.
  auto inside = remote_path_inside(input.remote_path, op.target_path);
  if (!inside) return fail(inside.error().detail());
  const std::string& remote = *inside;
  // The remote has no trash: a file edited after the plan stays.
  if (auto seen = check_remote_destination(check_task(input, op), input.context, remote); !seen) {
    return fail(seen.error().detail());
  }
  // Only the delete job is retried. A bad path or a failed destination check has already returned
  // above, without using up attempts.
  auto deleted = retry_transfer("Delete", remote, orchestrator.apply_waits(),
                                [&](int) { return delete_once(orchestrator, input, remote); });
  if (!deleted) return fail(deleted.error().message());
  return {};
}

// `out_of_space` is set when the trash lacked room, for the notification
// that follows the failure.
Result<void, std::string> delete_local(const Orchestrator& orchestrator, const DeletePassInput& input,
                                       const PlannedOperation& op, bool& out_of_space) {
  // Only a file that is not there is already deleted; one that cannot be
  // examined stays and the operation fails.
  auto state = local_state_at(input.context, op.target_path);
  if (!state) return fail(state.error().detail());
  // A missing file is a success with no trash path recorded, since nothing was moved.
  if (!state->exists) return {};
  // The check and the unlink below both work on this one entry, so what is examined and what is
  // removed are named the same way.
  auto file = local_entry(input.context, op.target_path);
  if (!file) return fail(file.error().detail());
  if (auto seen = check_local_destination(check_task(input, op), input.context, *file); !seen) {
    return fail(seen.error().detail());
  }
  // With the trash off, the file is unlinked for good and no trash path is stored. A non-zero
  // error code is the failure; zero falls through to success.
  if (!input.trash_enabled) {
    if (const std::error_code code = platform::unlink_beneath(*file)) return fail(code.message());
    return {};
  }
  auto trashed = safety::move_to_trash(orchestrator.trash_root(), orchestrator.free_space(), file->path());
  if (trashed) {
    // The file has already moved by now, so a failed write of its trash path is only logged and
    // the delete still counts as done.
    record_trash_path(orchestrator.db(), op.id, trashed->string());
    return {};
  }
  const safety::TrashError& error = trashed.error();
  // Other trash errors keep their own text and leave `out_of_space` false, so they fail the
  // operation without a notification.
  if (error.kind() != safety::TrashError::Kind::InsufficientSpace) return fail(error.message());
  out_of_space = true;
  return fail(fmt::format("Insufficient storage space for trash backup (needed: {}, available: {})", error.needed(),
                          error.available()));
}

void notify_trash_full(const Orchestrator& orchestrator, const PlannedOperation& op) {
  const auto& tray = orchestrator.tray();
  // Both the tray and its app may be absent; the failure is then still stored and listed, just not
  // shown as a notification.
  if (!tray || !tray->app) return;
  send_notification(tray->app.get(), orchestrator.db(), kNotifyOnSyncError, "both", "Tolvaren: Insufficient Storage",
                    fmt::format("Could not delete '{}' because there is not enough free space on the drive for the "
                                "safety trash backup.",
                                op.target_path));
}

}  // namespace

// A failed status write is logged and not returned, here and in the other writers below, so the
// store cannot stop a pass halfway.
void mark_in_progress(const db::DbPool& db, std::string_view operation_id) {
  if (auto r = db::update_operation_status(db, std::string(operation_id), db::OperationStatus::InProgress); !r) {
    telemetry::warn(kOrchestratorTarget, "Failed to mark operation {} as in_progress: {}", operation_id,
                    r.error().message());
  }
}

// Pass only InProgress or Completed: the fallback below writes Completed for any status other than
// InProgress.
void mark_all(const db::DbPool& db, const std::string& batch_id, const std::vector<std::string_view>& operation_ids,
              db::OperationStatus status) {
  if (operation_ids.empty()) return;
  // One statement for a whole pass; when it fails, each write is tried and
  // logged on its own.
  if (db::update_operation_statuses(db, batch_id, operation_ids, status)) return;
  // Reached only when the single statement failed. With three ids, a failure on the second is
  // logged and the third is still written.
  for (std::string_view id : operation_ids) {
    if (status == db::OperationStatus::InProgress) {
      mark_in_progress(db, id);
    } else {
      mark_completed(db, id);
    }
  }
}

void mark_completed(const db::DbPool& db, std::string_view operation_id) {
  if (auto r = db::update_operation_status(db, std::string(operation_id), db::OperationStatus::Completed); !r) {
    telemetry::warn(kOrchestratorTarget, "Failed to mark operation {} completed: {}", operation_id,
                    r.error().message());
  }
}

void mark_failed(const db::DbPool& db, std::string_view operation_id, const std::string& error) {
  if (auto r = db::update_operation_status(db, std::string(operation_id), db::OperationStatus::Failed, error); !r) {
    telemetry::warn(kOrchestratorTarget, "Failed to mark operation {} failed: {}", operation_id, r.error().message());
  }
}

void record_trash_path(const db::DbPool& db, std::string_view operation_id, const std::string& trash_path) {
  if (auto r = db::set_operation_trash_path(db, std::string(operation_id), trash_path); !r) {
    telemetry::warn(kOrchestratorTarget, "Failed to set trash path for {}: {}", operation_id, r.error().message());
  }
}

// Returns an error only for a pause. A delete that fails is recorded in `state` and in the store,
// and the loop goes on to the next one.
SyncResult<void> run_delete_pass(const Orchestrator& orchestrator, const DeletePassInput& input, RunState& state) {
  const db::DbPool& db = orchestrator.db();
  for (std::size_t index : input.deletes) {
    // `deletes` holds positions in `operations`, used without a range check, so both must come
    // from the same plan.
    const PlannedOperation* op = &(*input.operations)[index];
    // Asked before the operation is marked, so a delete that has begun is finished first. With
    // deletes {4, 7, 9} and a pause during 4, operation 4 is settled while 7 and 9 keep their
    // earlier status.
    if (orchestrator.is_paused()) {
      telemetry::warn(kOrchestratorTarget, "Sync paused during delete pass");
      return fail(SyncError::paused());
    }
    mark_in_progress(db, op->id);
    Result<void, std::string> outcome;
    bool out_of_space = false;
    if (op->direction == db::OperationDirection::ToRemote) {
      outcome = delete_remote(orchestrator, input, *op);
      if (!outcome) state.add_failure(fmt::format("{} (delete to_remote): {}", op->target_path, outcome.error()));
    } else if (op->direction == db::OperationDirection::ToLocal) {
      outcome = delete_local(orchestrator, input, *op, out_of_space);
      if (!outcome) state.add_failure(fmt::format("{} (delete to_local): {}", op->target_path, outcome.error()));
    } else {
      // A direction that is neither of the two fails the operation without touching a file on
      // either side.
      outcome = fail(fmt::format("Unknown delete direction: {}", op->direction.text()));
      state.add_failure(fmt::format("{}: {}", op->target_path, outcome.error()));
    }
    if (outcome) {
      mark_completed(db, op->id);
      // Takes the position in `operations`, not in `deletes`: for deletes {4, 7} the second
      // success reports 7, not 1.
      state.complete(index, std::nullopt);
    } else {
      // The store gets the bare error text, while the failure list above has the path put in front
      // of it.
      mark_failed(db, op->id, outcome.error());
      if (out_of_space) notify_trash_full(orchestrator, *op);
    }
  }
  return {};
}

}  // namespace tolvaren::sync_engine::detail
