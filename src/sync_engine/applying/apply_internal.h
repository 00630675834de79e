#pragma once
// Pieces of applying a batch shared by its passes; not for use outside the engine.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "platform_base/pinned_folder.h"
#include "sync_engine/applying/baseline.h"
#include "sync_engine/applying/destination_check.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/core/sync_error.h"

namespace tolvaren::sync_engine {
class Orchestrator;
}

namespace tolvaren::sync_engine::detail {

// What one run collects; owned by the run's own thread. Operations are named
// by their index in batch order: a batch of 100,000 files then keeps one
// slot each instead of a hash entry per operation.
struct RunState {
  explicit RunState(std::size_t operations = 0)
      : completed(operations, false), transferred(operations), remote(operations) {}

  std::vector<std::string> failures;                        // one entry per failed operation, in finishing order
  std::vector<bool> completed;                              // the operations that ended completed
  std::vector<std::optional<TransferredFile>> transferred;  // what a completed copy moved
  // Its remote file, as a listing saw it; null when none did. A pointer, not
  // the record: only the files of the part being settled hold one, and it
  // goes once their baseline is written.
  std::vector<std::unique_ptr<RemoteFileRecord>> remote;
  bool failed = false;

  void add_failure(std::string entry) {
    failures.push_back(std::move(entry));
    failed = true;
  }
  void complete(std::size_t index, std::optional<TransferredFile> sent) {
    completed[index] = true;
    transferred[index] = std::move(sent);
  }
};

// Status writes of the run; a failed write is logged as a warning and the run goes on.
void mark_in_progress(const db::DbPool& db, std::string_view operation_id);
void mark_completed(const db::DbPool& db, std::string_view operation_id);
// Marks many operations of the batch in progress or completed at once.
void mark_all(const db::DbPool& db, const std::string& batch_id, const std::vector<std::string_view>& operation_ids,
              db::OperationStatus status);
void mark_failed(const db::DbPool& db, std::string_view operation_id, const std::string& error);
void record_trash_path(const db::DbPool& db, std::string_view operation_id, const std::string& trash_path);

struct DeletePassInput {
  const std::vector<PlannedOperation>* operations = nullptr;  // the batch, in batch order
  std::vector<std::size_t> deletes;                           // indexes of its deletes
  std::string remote_fs;
  std::string remote_path;
  std::string local_root;
  Json rclone_options;
  std::chrono::milliseconds poll_interval{8000};
  bool trash_enabled = true;
  FileTaskContext context;  // the pinned root and the baseline the checks read
};

// --- Local entries and destination checks, shared by both passes.

// The entry at `relative` below the pinned root, or the refusal "Refusing path
// outside the sync folder: {}" for a malformed path or a link on the way.
SyncResult<platform::BeneathPath> local_entry(const FileTaskContext& context, std::string_view relative,
                                              bool create_parents = false);
// What is at `relative` now: nothing (a missing parent included), or the file's
// state. A link there is refused; a path that cannot be examined fails.
SyncResult<FileState> local_state_at(const FileTaskContext& context, std::string_view relative);
// The destination's state when it is still what the plan saw of it; otherwise
// Config "The local file changed after the plan and was left alone: {}".
SyncResult<FileState> check_local_destination(const FileTask& task, const FileTaskContext& context,
                                              const platform::BeneathPath& entry);
// The same for the remote destination at `remote`; also fails when the remote
// cannot be looked at. With `sending`, the local file a copy sends, a
// destination that already looks like it (its size, its time as the remote
// keeps it) passes too: what an earlier attempt of the same copy delivered.
SyncResult<void> check_remote_destination(const FileTask& task, const FileTaskContext& context,
                                          std::string_view remote,
                                          const platform::FileStatus* sending = nullptr);

// What an upload sent, as the baseline records it: the plan's digest when the
// source is still as the plan saw it, else read now; with `hash_type`, also
// that digest of the same bytes ("type:digest"), from the same read. Nothing
// when the file changed while it was read.
struct UploadedContent {
  std::optional<TransferredFile> file;
  std::optional<std::string> typed_hash;
};
UploadedContent uploaded_content(const FileTask& task, const platform::BeneathPath& source,
                                 const platform::FileStatus& before,
                                 const std::optional<std::string>& hash_type = std::nullopt);

// Runs the deletes one after another. Fails only with Paused, when the pause
// flag is found set before an operation; that and later ones stay "planned".
SyncResult<void> run_delete_pass(const Orchestrator& orchestrator, const DeletePassInput& input, RunState& state);

}  // namespace tolvaren::sync_engine::detail
