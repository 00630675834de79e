/*
 * Turns the result of a sync into what the user sees: activity log entries, desktop notifications
 * and short summary texts. The text helpers work only on their arguments, while the recorders and
 * notifiers go through the database pool, and notifications also need the app handle. Database and
 * display failures stop here: they are logged, replaced by a default or dropped, so a sync's
 * result does not depend on them. Conflict reporting ties the parts together, since it looks up
 * the pair, builds the texts, records an entry, emits an event and then notifies.
 */
#include "sync_engine/core/outcome.h"

#include <fmt/format.h>

#include <utility>

#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "db/settings.h"
#include "db/sync_pairs.h"
#include "sync_engine/core/providers.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

// Hands the insert's result back instead of logging it, because the two recorders below report a
// failure at different levels and under different targets.
db::DbResult<void> insert_event(const db::DbPool& db, std::string_view level, std::string_view category,
                                const std::optional<std::string>& account_id, const std::optional<std::string>& pair_id,
                                std::string title, std::optional<std::string> detail,
                                std::optional<std::string> batch_id) {
  // The fields are filled by position, and several neighbours share a type, so a swapped pair
  // would still compile.
  db::ActivityEvent event{new_uuid_v4(), now_rfc3339(),    std::string(level), std::string(category), account_id,
                          pair_id,       std::move(title), std::move(detail),  std::move(batch_id)};
  return db::insert_activity_event(db, event);
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  // Without a slash the whole path is the name. "/home/me/Work//" is first cut to "/home/me/Work"
  // and then gives "Work".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

namespace {

// Falls back to the whole path, so "/" is listed as "/" and an entry is never lost from a list of
// names.
std::string last_component(const std::string& path) { return path_file_name(path).value_or(path); }

bool is_transfer(const db::SyncOperation& op) {
  return op.operation_type == db::OperationType::Create || op.operation_type == db::OperationType::Update;
}

}  // namespace

bool notification_mode_shows(std::string_view mode) { return mode == "both" || mode == "system"; }

void send_notification(app_events::AppHandle* app, const db::DbPool& db, std::string_view key,
                       std::string_view default_mode, const std::string& title, const std::string& body) {
  // Checked first, so a run without an app does not read the setting either.
  if (app == nullptr) return;
  std::string mode(default_mode);
  // The default survives both a failed read and a missing key. Any stored text replaces it, so an
  // unknown mode shows nothing.
  if (auto stored = db::get_setting(db, key); stored && *stored) mode = **stored;
  if (!notification_mode_shows(mode)) return;
  (void)app->show_notification(title, body);
}

void record_activity_event(const db::DbPool& db, std::string_view level, std::string_view category,
                           const std::optional<std::string>& account_id, const std::optional<std::string>& pair_id,
                           std::string title, std::optional<std::string> detail, std::optional<std::string> batch_id) {
  auto r =
      insert_event(db, level, category, account_id, pair_id, std::move(title), std::move(detail), std::move(batch_id));
  if (!r) telemetry::error(kOrchestratorTarget, "Failed to insert activity log: {}", r.error().message());
}

void record_sync_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                          const std::optional<std::string>& account_id, const std::optional<std::string>& pair_id,
                          std::string title, std::optional<std::string> detail) {
  auto r = insert_event(db, level, category, account_id, pair_id, std::move(title), std::move(detail), std::nullopt);
  if (!r) telemetry::warn(kCommandsSyncTarget, "Failed to insert activity event: {}", r.error().message());
}

std::string_view batch_activity_verb(const std::vector<db::SyncOperation>& operations) {
  bool uploaded = false, downloaded = false, deleted = false, renamed = false;
  for (const auto& op : operations) {
    if (is_transfer(op) && op.direction == db::OperationDirection::ToRemote) uploaded = true;
    if (is_transfer(op) && op.direction == db::OperationDirection::ToLocal) downloaded = true;
    if (op.operation_type == db::OperationType::Delete) deleted = true;
    if (op.operation_type == db::OperationType::Rename || op.operation_type == db::OperationType::Move) renamed = true;
  }
  // Each flag counts as 0 or 1, so the sum is the number of different kinds, not of operations.
  // Three uploads give 1 and "uploaded"; three uploads and a delete give 2 and "synced", as does
  // an empty batch with 0.
  if (uploaded + downloaded + deleted + renamed != 1) return "synced";
  if (uploaded) return "uploaded";
  if (downloaded) return "downloaded";
  if (deleted) return "deleted";
  return "renamed";
}

std::vector<std::string> collect_example_paths(const std::vector<db::SyncOperation>& operations, std::size_t limit) {
  std::vector<std::string> names;
  for (const auto& op : operations) {
    if (names.size() >= limit) break;
    // Renames and moves are passed over without using up the limit.
    if (!is_transfer(op) && op.operation_type != db::OperationType::Delete) continue;
    names.push_back(last_component(op.source_path));
  }
  return names;
}

std::string format_sync_summary(std::string_view name, std::string_view fallback_name,
                                const std::vector<std::string>& examples, std::size_t files_changed,
                                std::string_view verb) {
  // With nothing changed, the fallback name, examples and verb are all ignored.
  if (files_changed == 0) {
    return name.empty() ? std::string("Already up to date") : fmt::format("{} \u2014 already up to date", name);
  }
  const std::string_view shown = name.empty() ? fallback_name : name;
  if (examples.empty()) {
    return fmt::format("{} \u2014 {} file{} {}", shown, files_changed, files_changed == 1 ? "" : "s", verb);
  }
  // The comparison also protects the unsigned subtraction, which would wrap to a huge number if
  // there were more examples than files. Five files with two examples give " +3 more".
  const std::string more =
      files_changed > examples.size() ? fmt::format(" +{} more", files_changed - examples.size()) : std::string();
  return fmt::format("{} \u00b7 {}{} \u2014 {}", shown, fmt::join(examples, ", "), more, verb);
}

std::string provider_display_name(std::string_view provider_id) {
  if (provider_id.empty()) return "Tolvaren";
  if (const auto provider = find_provider(provider_id)) return std::string(provider->display_name);
  return std::string(provider_id);
}

std::vector<std::string> conflict_file_names(const SyncPlan& plan, std::size_t limit) {
  std::vector<std::string> names;
  for (const auto& entry : plan.conflicts) {
    if (names.size() >= limit) break;
    names.push_back(last_component(entry.relative_path));
  }
  return names;
}

void notify_unresolved_conflicts(app_events::AppHandle* app, const db::DbPool& db, const std::string& pair_id,
                                 const SyncPlan& plan, const std::string& title, const std::string& source) {
  std::optional<std::string> account_id;
  std::string display_name = pair_id;
  // If the pair cannot be read or no longer exists, the conflict is still reported, with the pair
  // id as its name and no account.
  if (auto pair = db::get_sync_pair(db, pair_id); pair && *pair) {
    account_id = (*pair)->account_id;
    if (auto name = path_file_name((*pair)->local_path)) display_name = *name;
  }
  // The count covers every conflict, while at most three are named below it.
  std::string detail = fmt::format("Unresolved conflicts: {}", plan.conflicts.size());
  if (auto names = conflict_file_names(plan, 3); !names.empty()) {
    detail += fmt::format("\nConflicting files: {}", fmt::join(names, ", "));
  }
  // Recorded before the event goes out, so a listener that reads the log in response can find the
  // new entry.
  record_sync_activity(db, "warning", "sync", account_id, pair_id, title, std::move(detail));
  if (app != nullptr) (void)app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", source}});
  // The caller's title appears only in the activity entry; the notification has its own fixed
  // title.
  send_notification(
      app, db, kNotifyOnConflict, "both", "Sync conflict needs resolution",
      fmt::format("{} \u2014 {} file(s) changed on both sides. Open Activity \u25b8 Conflicts to resolve.",
                  display_name, plan.conflicts.size()));
}

}  // namespace tolvaren::sync_engine
