#pragma once
// Undoing an applied batch on the local side: completed downloads, local
// deletes, local updates and local renames are reversed, newest first. Only
// the local file system is touched; uploads and remote changes are left alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "platform/free_space.h"

namespace tolvaren::safety {

struct UndoResult {
  std::string batch_id;
  std::uint64_t operations_reversed = 0;  // marked "rolled_back"
  std::uint64_t operations_failed = 0;
  std::vector<std::string> errors;  // "{target path}: {error}" per failure

  // {"batch_id","operations_reversed","operations_failed","errors"} in this order.
  OrderedJson to_json() const;
  bool operator==(const UndoResult&) const = default;
};

// The local folder that a pair's relative paths are below, or why it cannot be
// told. Applying resolves it with rclone (a single-file pair's folder is the
// file's parent), so undo takes the same rule from its caller.
using LocalRootResolver = std::function<Result<std::filesystem::path, std::string>(const db::SyncPair&)>;

// Reverses the batch's completed "to_local" operations from the last to the
// first and marks each reversed one "rolled_back"; a rename that put a file
// aside into the version history gets that file back too. Fails as a whole
// only with the store's error text, "Empty batch", "Sync pair not found" or
// the resolver's error; a failed reversal goes into `errors` and the undo goes
// on. Nothing outside the pair's folder is touched, a stored trash or version
// path outside the trash root is refused, and no file is ever replaced: a
// restore onto an occupied path fails instead. Blocking.
Result<UndoResult, std::string> undo_batch(const db::DbPool& db, const std::filesystem::path& trash_root,
                                           const platform::FreeSpaceProbe& free_space, const std::string& batch_id,
                                           const LocalRootResolver& local_root);

// True when the batch has a completed download, local delete, update or
// rename, and every such delete and update still has its saved file. Never
// fails: every error answers false.
bool can_undo_batch(const db::DbPool& db, const std::string& batch_id);

// The batch the window offers to undo: the most recently applied batch that
// changed local files, when `can_undo_batch` accepts it. None when there is
// no such batch or it cannot be undone (its saved files are gone, or an
// update saved no previous version): an older batch never stands in for it,
// since undoing that one would move files the newer sync wrote. The store's
// error text when the batches cannot be read. Blocking.
Result<std::optional<db::LocalChangeBatch>, std::string> latest_undoable_batch(const db::DbPool& db);

}  // namespace tolvaren::safety
