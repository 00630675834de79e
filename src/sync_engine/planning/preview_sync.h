#pragma once
// Planning one pair into a stored batch.
#include <optional>
#include <string>

#include "sync_engine/core/orchestrator.h"
#include "sync_engine/core/sync_error.h"
#include "sync_engine/core/sync_plan.h"

namespace tolvaren::sync_engine {

// Plans one pair, or only `path` (a file or folder relative to its roots),
// and stores the plan as one batch of "planned" operations; see
// sync_plan.h. Fails with Paused before anything is read while the global
// pause is set; NotFound for an unknown pair; Config for a remote path
// without a colon; Diff when the diff fails (an unreadable local folder of a
// pair that has synced before included); Journal when the batch cannot be
// stored. When the deletion guard trips nothing is stored and the answer
// carries a fresh batch id. Conflicts are reconciled in every case that
// reaches them. Does not take the pair's sync guard. Blocks on the
// database, the disk and rclone; callable from any thread.
SyncResult<SyncPlan> preview_sync(const Orchestrator& orchestrator, const std::string& pair_id,
                                  const std::optional<std::string>& path);

}  // namespace tolvaren::sync_engine
