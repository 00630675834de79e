#pragma once
// How a sync's outcome reaches the user: activity entries, desktop
// notifications governed by per-kind settings, and the short texts that
// describe a finished batch. Nothing here fails its caller.
//
// All functions may be called from any thread; they share only the state
// store and the shell's notification and event services.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_events/app_handle.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/sync_plan.h"

namespace tolvaren::sync_engine {

inline constexpr std::string_view kOrchestratorTarget = "tolvaren_lib::sync_engine::orchestrator";
inline constexpr std::string_view kCommandsSyncTarget = "tolvaren_lib::commands::sync";

// Notification setting keys with their defaults.
inline constexpr std::string_view kNotifyOnSyncComplete = "notifyOnSyncComplete";  // "inapp"
inline constexpr std::string_view kNotifyOnSyncError = "notifyOnSyncError";        // "both"
inline constexpr std::string_view kNotifyOnConflict = "notifyOnConflict";          // "both"

// True for the modes that show a desktop notification: exactly "both" or "system".
bool notification_mode_shows(std::string_view mode);

// Reads the mode stored under `key` (`default_mode` when missing or unreadable)
// and, when it shows notifications, shows one through `app`. A null `app`
// (the command line) shows nothing; a failure to show is ignored.
void send_notification(app_events::AppHandle* app, const db::DbPool& db, std::string_view key,
                       std::string_view default_mode, const std::string& title, const std::string& body);

// The engine's recorder: one activity entry with a fresh id and the current
// time. A failed insert is logged as "Failed to insert activity log: {}".
void record_activity_event(const db::DbPool& db, std::string_view level, std::string_view category,
                           const std::optional<std::string>& account_id, const std::optional<std::string>& pair_id,
                           std::string title, std::optional<std::string> detail, std::optional<std::string> batch_id);

// The sync commands' recorder: the same entry without a batch; a failed insert
// is logged as the warning "Failed to insert activity event: {}".
void record_sync_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                          const std::optional<std::string>& account_id, const std::optional<std::string>& pair_id,
                          std::string title, std::optional<std::string> detail);

// "uploaded", "downloaded", "deleted" or "renamed" when exactly one of these
// kinds occurs in the batch (whatever the statuses), else "synced".
std::string_view batch_activity_verb(const std::vector<db::SyncOperation>& operations);

// The last component of a "/"-separated path, trailing slashes ignored; none
// for a path without one ("", "/", ".."). The batch callers name a pair by
// the last component of its local folder.
std::optional<std::string> path_file_name(std::string_view path);

// The last path components of the first `limit` creates, updates and deletes.
std::vector<std::string> collect_example_paths(const std::vector<db::SyncOperation>& operations, std::size_t limit);

// The one-line summary of a batch, e.g. "Work — 3 files uploaded" or
// "Work · a.txt, b.txt +3 more — uploaded".
std::string format_sync_summary(std::string_view name, std::string_view fallback_name,
                                const std::vector<std::string>& examples, std::size_t files_changed,
                                std::string_view verb);

// "Google Drive" for "drive" and so on; other ids unchanged, "" as "Tolvaren".
std::string provider_display_name(std::string_view provider_id);

// The last path components of the plan's first `limit` conflicts, in order.
std::vector<std::string> conflict_file_names(const SyncPlan& plan, std::size_t limit);

// Records the warning entry for a plan's unresolved conflicts, emits
// "activity:changed" with {"source": source} and sends the conflict
// notification. Never fails.
void notify_unresolved_conflicts(app_events::AppHandle* app, const db::DbPool& db, const std::string& pair_id,
                                 const SyncPlan& plan, const std::string& title, const std::string& source);

}  // namespace tolvaren::sync_engine
