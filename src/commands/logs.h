#pragma once
// The activity-log and debug-log commands: reading the activity log page by
// page, deleting one entry or all, writing an export the front-end formatted,
// copying `debug.log`, and its size.
//
// Every handler runs on the thread that dispatches it, blocks on the logs
// database or the disk, and answers a JSON value or one error text. None
// emits an app event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_env.h"
#include "commands/save_dialog_choices.h"
#include "db/pool.h"

namespace tolvaren::commands {

// The entries matching `level` and `account_id`, newest first, `limit` (100
// when none; negative: all) after `offset` (0 when none); the store's error text.
CommandResult logs_query(std::shared_ptr<db::DbPool> db, const std::optional<std::string>& level,
                         const std::optional<std::string>& account_id, const std::optional<std::int64_t>& limit,
                         const std::optional<std::int64_t>& offset);
// An id without an entry succeeds too.
CommandResult logs_delete(std::shared_ptr<db::DbPool> db, const std::string& id);
// Empties `debug.log` (a failure there is only logged) and the activity log.
CommandResult logs_clear(std::shared_ptr<db::DbPool> db);

// Writes `content` as the whole file at `path`, creating missing folders, in
// one step (the old file or the new one, never a torn one). A `path` that the
// save dialog did not answer in this run is refused before anything is made:
// "Refusing to export to {}: it was not chosen in the save dialog"; so is one
// that is a symbolic link or anything but a regular file:
// "Refusing to export to {}: it is a symbolic link" / "...: it is not a regular file".
// Otherwise the system's error text.
CommandResult logs_export(const SaveDialogChoices& choices, const std::string& path, const std::string& content);
// Copies `debug.log` to `path` with the same rules; "Debug log path is not
// initialized" before the logger is installed.
CommandResult logs_export_debug(const SaveDialogChoices& choices, const std::string& path);
// {"currentLogFileSizeBytes"}: 0 when `debug.log` cannot be measured.
CommandResult logs_stats();

}  // namespace tolvaren::commands
