#pragma once
// The safety commands: undoing an applied batch, the trash that receives the
// local files a sync deletes, and the version history of overwritten files.
//
// Every handler runs on the thread that dispatches it, blocks on the local
// file system (undo also on one rclone stat) and answers a JSON value or one
// error text, given in the functions' comments. Action lines go to the
// target "action"; no app event and no activity entry is written.
#include <memory>
#include <string>

#include "automation/pair_runs.h"
#include "commands/command_env.h"
#include "db/pool.h"

namespace tolvaren::commands {

// Whether the batch has something to undo whose saved files are still there;
// false for every error.
CommandResult safety_can_undo(std::shared_ptr<db::DbPool> db, const std::string& batch_id);

// The batch the window offers to undo (`safety::latest_undoable_batch`), as
// {"batchId", "timestamp", "addedCount", "deletedCount", "modifiedCount"}:
// its local-side changes that undo would reverse (a rename counts as
// modified) and when the last of them completed; null when there is none.
// Fails with the store's error text.
CommandResult safety_last_batch(std::shared_ptr<db::DbPool> db);

// Reverses the batch's completed local changes and answers the undo record
// (failed reversals are in it; the command still succeeds). It holds the
// pair's sync guard meanwhile, so it never runs beside a sync of that pair,
// and the watcher ignores the pair until a moment after its moves, and then
// the paths it put back while they stay as it left them. Fails with
// the store's error text, "Empty batch", "Sync pair {} is already syncing",
// "Sync pair not found" or the engine's refusal.
CommandResult safety_undo_batch(std::shared_ptr<SharedOrchestrator> orchestrator,
                                std::shared_ptr<automation::PairRuns> runs, const std::string& batch_id);

// The files directly inside the trash's dated folders (and the version
// history's top), in folder order; "IO error: {}" when a folder cannot be read.
CommandResult safety_trash_list(std::shared_ptr<TrashRoot> trash);

// Moves one file of the trash back to `original_path`, creating its parent
// folders. Only a regular file inside the trash moves, only to a place inside
// a sync pair's folder, and never onto an existing file: the refusals of
// `safety::check_restore_request`, "Trash path not found: {}", "IO error: {}",
// or the store's error text when the pairs cannot be read.
CommandResult safety_trash_restore(std::shared_ptr<TrashRoot> trash, std::shared_ptr<db::DbPool> db,
                                   const std::string& trash_path, const std::string& original_path);

// {"path", "sizeBytes"}: the trash root and the size of what the trash list
// shows (0 when it cannot be listed). Never fails.
CommandResult safety_trash_info(std::shared_ptr<TrashRoot> trash);
// {"path", "sizeBytes"}: the version-history folder and the size of its files
// at every depth, links not followed (0 when missing or unreadable). Never fails.
CommandResult safety_version_history_info(std::shared_ptr<TrashRoot> trash);

// Create the folder when missing and open it in the desktop's file manager;
// the I/O error's text, or the opener's ("Failed to start xdg-open: {}").
CommandResult safety_open_trash_folder(std::shared_ptr<TrashRoot> trash);
CommandResult safety_open_version_history_folder(std::shared_ptr<TrashRoot> trash);

}  // namespace tolvaren::commands
