#pragma once
// Applying one stored batch of a pair's file operations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sync_operations.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/core/orchestrator.h"
#include "sync_engine/core/remote_paths.h"
#include "sync_engine/core/sync_error.h"

namespace tolvaren::sync_engine {

// Applies one stored batch of `pair_id` (its rows in batch order): the
// deletes one by one, then every copy and rename as its own task on at most
// the profile's transfer count of threads, then the baseline of what the
// completed operations transferred and the outcome entry. The local folder is
// pinned for the run (a link or another folder under its name, or one other
// than the plan walked, is refused before anything is touched), and a
// destination that is no longer what the plan saw is left alone and its
// operation failed. Without `paths` the pair's paths are resolved as planning
// does. The caller holds the pair's sync guard and the keep-awake hold
// (sync_run.h takes both). Fails with NotFound (pair), Config (deletion guard,
// bad remote path, local folder not creatable, swapped or a link), Paused, or
// Operations "{n} operation(s) failed: ..." (the first 10, then "and {m}
// more") after every other operation was still applied. Blocks the calling thread for the whole batch; the copies run
// on threads of their own, so the caller may be any thread. `progress` may be null.
SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<PlannedOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress);

// The same for rows as the store lists them, each read as the apply keeps it.
SyncResult<void> execute_batch(const Orchestrator& orchestrator, const std::optional<ResolvedPaths>& paths,
                               const std::string& batch_id, const std::vector<db::SyncOperation>& operations,
                               const std::string& pair_id, std::shared_ptr<const BatchProgressCallback> progress);

// The batch's operations that are still "planned", in batch order, read row
// by row into what the apply keeps of them: no full row of a large batch is
// held. Fails as the store's list does.
db::DbResult<PlannedBatch> list_planned_operations(const db::DbPool& db, const std::string& batch_id);

}  // namespace tolvaren::sync_engine
