#pragma once
// The sync commands: planning a pair, applying a stored batch, the global
// pause, the pairs syncing now, and the conflicts left for the user.
//
// Every handler blocks its caller (the dispatcher runs these as tasks) and
// answers a JSON value or one error text; the texts are in the functions'
// comments. Events go to `env.app`; action lines go to the target "action".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/pair_runs.h"
#include "commands/command_env.h"
#include "db/pool.h"
#include "sidecar/rc_client.h"

namespace tolvaren::commands {

// Who asked for a scan. Automatic sources are matched byte for byte; every
// other text, "manual" included, is a manual scan.
enum class TriggerSource { Manual, PeriodicAuto, StartupAuto, WatcherAuto };
TriggerSource parse_trigger_source(std::string_view text);
// "periodic", "startup", "file-change"; none for a manual scan.
std::optional<std::string_view> trigger_label(TriggerSource source);

// Makes sure rclone runs: takes the supervisor for writing only for the check
// and the start. Fails with the start error's text ("Failed to start rclone: {}").
Result<void, std::string> ensure_rclone_running(SharedSidecar& sidecar);

// Plans the pair (or `path` inside it) and answers the whole plan. Emits
// "sync:scanning", records the scan's activity entry, warns about new
// conflicts and emits "activity:changed". Fails with the rclone start error,
// or with the user-facing text of a planning error.
CommandResult sync_start(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                         std::shared_ptr<SharedOrchestrator> orchestrator, std::shared_ptr<SharedSidecar> sidecar,
                         const std::string& pair_id, const std::optional<std::string>& path,
                         const std::optional<std::string>& trigger_source);
// The same scan, answering only the plan's totals.
CommandResult sync_start_counts(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                                std::shared_ptr<SharedOrchestrator> orchestrator,
                                std::shared_ptr<SharedSidecar> sidecar, const std::string& pair_id,
                                const std::optional<std::string>& path,
                                const std::optional<std::string>& trigger_source);

// Applies a stored batch in a background task and answers null at once; the
// task reports through "sync:start", "sync:progress", then "sync:complete" or
// "sync:error" (3 s after the run, when the watcher sees the pair again) and
// the notifications the settings allow. Fails before starting anything with
// the rclone start error, the store's error, "Empty batch" for a batch without
// operations, or "Batch {} has no planned operations left to apply".
CommandResult sync_execute(const CommandEnv& env, std::shared_ptr<SharedOrchestrator> orchestrator,
                           std::shared_ptr<automation::PairRuns> runs, std::shared_ptr<db::DbPool> db,
                           std::shared_ptr<SharedSidecar> sidecar, const std::string& batch_id);

// Sets or clears the global pause and stores it as `syncGlobalPaused`. A
// failed store is logged and answered with the store's error text; the flag
// in memory is changed all the same.
CommandResult sync_pause_all(std::shared_ptr<db::DbPool> db, std::shared_ptr<SharedOrchestrator> orchestrator);
CommandResult sync_resume_all(std::shared_ptr<db::DbPool> db, std::shared_ptr<SharedOrchestrator> orchestrator);
// Whether the global pause is stored as set; a missing or unreadable setting
// is no pause. The desktop restores it at start and the command line obeys it.
bool stored_global_pause(const db::DbPool& db);
// The ids of the pairs being applied now, as a JSON array of texts.
CommandResult sync_get_active_pairs(std::shared_ptr<SharedOrchestrator> orchestrator);

// Every unresolved conflict of all pairs, newest first; or the store's error.
CommandResult sync_list_conflicts(std::shared_ptr<db::DbPool> db);
// Stores the user's choice as sent and emits "activity:changed"; "Not found:
// Conflict {}" for an unknown id.
CommandResult sync_resolve_conflict(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                                    const std::string& conflict_id, const std::string& resolution);

// Browsing the remote side, one rclone call each, without planning anything.
// Neither starts rclone: while it is down both fail with "Connection error:
// {}"; every other failure is the rclone client's text ("API error: {}",
// "Parse error: {}") as well.
//
// The entries of one remote folder (not its sub-folders), in rclone's order,
// each with rclone's keys Path, Name, ID (null when none), Size, MimeType,
// ModTime, IsDir, Hashes. `remote` and `path` go to rclone as they came.
CommandResult sync_folder_tree(std::shared_ptr<sidecar::RcClient> rc, const std::string& remote,
                               const std::string& path);
// {"id", "isDir"} of the item at `path`, or null when there is none or the
// provider gives it no id.
CommandResult sync_resolve_remote_item_id(std::shared_ptr<sidecar::RcClient> rc, const std::string& remote,
                                          const std::string& path);

}  // namespace tolvaren::commands
