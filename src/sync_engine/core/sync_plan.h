#pragma once
// One planned sync of a pair: what `preview_sync` answers, and
// the pieces of planning that applying a batch shares (the deletion guard's
// threshold, the stored form of planned operations).
//
// A plan is stored as one batch: the `sync_operations` rows that share its
// `batchId`, every row "planned", the creates first, then the updates (renames
// included), then the deletes. Conflicts are not operations; they go to the
// conflicts store. When the deletion guard trips nothing is stored and the
// plan carries a fresh batch id that names no row.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "platform_base/pinned_folder.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/remote_paths.h"

namespace tolvaren::sync_engine {

struct SyncPlan {
  std::string batch_id;
  std::string sync_pair_id;
  std::vector<DiffEntry> creates;
  std::vector<DiffEntry> updates;  // renames are the entries with `source_path`
  std::vector<DiffEntry> deletes;
  std::vector<DiffEntry> conflicts;
  std::vector<std::string> new_conflicts;  // paths stored as conflicts for the first time
  std::uint64_t total_creates = 0;
  std::uint64_t total_updates = 0;
  std::uint64_t total_deletes = 0;
  std::uint64_t total_size_bytes = 0;
  bool deletion_guard_triggered = false;
  std::uint64_t ignored_files = 0;
  std::uint64_t ignored_folders = 0;
  // What the plan left out and why, as the activity log has it; not in the
  // JSON forms, since the page reads them from the log.
  std::vector<PlanWarning> warnings;
  // The remote and the two folders compared, which applying the batch uses
  // as they are rather than asking rclone again.
  ResolvedPaths paths;
};

// The keys, in this order: batchId, syncPairId, creates, updates, deletes,
// conflicts, newConflicts, totalCreates, totalUpdates, totalDeletes,
// totalSizeBytes, deletionGuardTriggered, ignoredFiles, ignoredFolders,
// remoteFs, resolvedRemotePath, resolvedLocalPath.
OrderedJson to_json(const SyncPlan& plan);
// The counts-only form: batchId, syncPairId, totalCreates, totalUpdates,
// totalDeletes, totalSizeBytes, deletionGuardTriggered, ignoredFiles,
// ignoredFolders.
OrderedJson to_counts_json(const SyncPlan& plan);

// The most deletes one batch of `pair` may hold: the smaller of the setting
// `globalMaxDeletionGuard` (50 when missing or unreadable) and the pair's
// `max_deletion_guard`, both read as unsigned, so a negative value never
// lowers it. Blocks on the database.
std::uint64_t deletion_guard_threshold(const db::DbPool& db, const db::SyncPair& pair);

// Stores a plan's operations as one new batch, in batch order: the creates,
// then the updates ("rename" for an entry with `source_path`, else
// "update"), then the deletes, each with the entry's direction, size, hash
// and what it saw at its destination, a new id, status "planned" and its own
// creation time (each later than the one before). The rows are made one at a
// time as they are written, so a plan of 100,000 files is never held a second
// time as rows. Answers the batch id, which exists also when there is nothing
// to store (no row then carries it), or the store's error, in which case no
// row was stored. Blocks on the database.
db::DbResult<std::string> create_planned_operations(const db::DbPool& db, const std::string& pair_id,
                                                    const std::vector<DiffEntry>& creates,
                                                    const std::vector<DiffEntry>& updates,
                                                    const std::vector<DiffEntry>& deletes);

}  // namespace tolvaren::sync_engine
