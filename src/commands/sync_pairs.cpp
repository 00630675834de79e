// The sync pair commands and their cores.
#include "commands/sync_pairs.h"
#include "sync_engine/core/pair_sync_guard.h"
#include "sync_engine/core/sync_error.h"

#include <fmt/format.h>

#include "db/accounts.h"
#include "sync_engine/core/outcome.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace {

using sync_engine::kCommandsSyncTarget;

// The event is a notice about something already done, so a missing app or a failed send is ignored
// and does not fail the command.
void announce(const CommandEnv& env, std::string_view source) {
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", source}});
}

std::string mapping_detail(const db::SyncPair& pair) {
  return fmt::format("Cloud path: {}\nLocal path: {}", strip_remote_prefix(pair.remote_path), pair.local_path);
}

// An empty option means the pair has no value of its own and is shown as "Global"; the two
// overloads let `option_changes` treat texts and numbers alike.
std::string or_global(const std::optional<std::string>& value) { return value ? *value : "Global"; }
std::string or_global(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "Global"; }

// The value a three-state field holds after the update.
template <class T>
std::optional<T> after(const db::TriState<T>& change) {
  // "Not carried" and "cleared" both come out empty here, so a caller that must tell them apart
  // has to test `change` first, as `tri` does below.
  if (!change || std::holds_alternative<db::Clear>(*change)) return std::nullopt;
  return std::get<T>(*change);
}

std::string status_text(bool active) { return active ? "Enabled" : "Paused"; }
// Zero and negative periods both read as "Global"; 300 reads as "300s".
std::string period_text(std::int64_t seconds) { return seconds > 0 ? fmt::format("{}s", seconds) : "Global"; }

// Every visible option the update carries whose shown value changes, in the
// order the user reads them.
std::vector<std::string> option_changes(const db::SyncPair& old, const db::SyncPairUpdate& u) {
  std::vector<std::string> lines;
  // An unset `now` means the update does not carry the field, so it adds no line; a carried but
  // equal value is dropped later by `push_option_change`.
  const auto text = [&](std::string_view label, const std::string& before, const std::optional<std::string>& now) {
    if (now) push_option_change(lines, label, before, *now);
  };
  text("Local path", old.local_path, u.local_path);
  if (u.remote_path) {
    push_option_change(lines, "Cloud path", strip_remote_prefix(old.remote_path), strip_remote_prefix(*u.remote_path));
  }
  text("Mode", old.sync_mode.text(), u.sync_mode);
  text("Deletion policy", old.deletion_policy, u.deletion_policy);
  text("Change detection", old.change_detection.text(), u.change_detection);
  if (u.is_active) push_option_change(lines, "Status", status_text(old.is_active), status_text(*u.is_active));
  if (u.max_deletion_guard) {
    push_option_change(lines, "Deletion guard", std::to_string(old.max_deletion_guard),
                       std::to_string(*u.max_deletion_guard));
  }
  text("Conflict resolution", old.conflict_resolution.text(), u.conflict_resolution);
  // Compared as shown, not as numbers: going from 0 to 300 gives "Global" to "300s", while going
  // from 0 to -1 adds no line.
  if (u.sync_interval_seconds) {
    push_option_change(lines, "Path sync period", period_text(old.sync_interval_seconds),
                       period_text(*u.sync_interval_seconds));
  }
  // Within this test an empty result of `after` can only mean a cleared field: 8 transfers, then
  // cleared, reads "Transfers: 8 → Global".
  const auto tri = [&](std::string_view label, const auto& before, const auto& change) {
    if (change) push_option_change(lines, label, or_global(before), or_global(after(change)));
  };
  tri("Performance Profile", old.performance_profile, u.performance_profile);
  tri("Transfers", old.custom_transfers, u.custom_transfers);
  tri("Checkers", old.custom_checkers, u.custom_checkers);
  tri("TPS Limit", old.custom_tps_limit, u.custom_tps_limit);
  tri("Bandwidth Limit", old.custom_bw_limit, u.custom_bw_limit);
  tri("Buffer Size", old.custom_buffer_size, u.custom_buffer_size);
  return lines;
}

// Brings the watcher from the state in `old` to the one the update leaves. It must get the row as
// it was before the update, since the old path is needed to stop the old watch.
void keep_watcher_in_step(automation::PairRuns& runs, const db::SyncPair& old, const db::SyncPairUpdate& u) {
  const bool active_after = u.is_active.value_or(old.is_active);
  // A new path is handled first and returns, because the code below works with the old path. A
  // paused pair at /a that is moved to /b and activated in one update is unwatched at /a, watched
  // at /b, and never reaches the activation branch.
  if (u.local_path && *u.local_path != old.local_path) {
    (void)runs.unwatch_pair(old.id, old.local_path);
    if (!active_after) return;
    // The update is already stored at this point, so a watch that cannot start is logged and does
    // not turn the update into a failure.
    if (auto watched = runs.watch_pair(old.id, *u.local_path); !watched) {
      telemetry::warn(kCommandsSyncTarget, "Failed to re-watch '{}' after path change: {}", *u.local_path,
                      watched.error());
    }
    return;
  }
  // An unset `is_active` equals neither true nor false, so both branches are skipped. So is a
  // repeated value: activating an active pair does not watch it twice.
  if (u.is_active == true && !old.is_active) {
    if (auto watched = runs.watch_pair(old.id, old.local_path); !watched) {
      telemetry::warn(kCommandsSyncTarget, "Failed to start watching '{}' after activation: {}", old.local_path,
                      watched.error());
    }
  } else if (u.is_active == false && old.is_active) {
    (void)runs.unwatch_pair(old.id, old.local_path);
  }
}

}  // namespace

std::string strip_remote_prefix(std::string_view remote_path) {
  // Cuts at the first colon only: "remote:a:b" becomes "a:b". A text without a colon comes back
  // whole.
  const auto colon = remote_path.find(':');
  return std::string(colon == std::string_view::npos ? remote_path : remote_path.substr(colon + 1));
}

// The data folder is taken from where the logs database lies, so the reserved folder follows the
// database if that is placed elsewhere.
ReservedFolders reserved_folders(const db::DbPool& db, const std::filesystem::path& trash) {
  return ReservedFolders{.app_data = db.logs_db_path().parent_path(), .trash = trash};
}

// Refuses before it writes: the pair's fields and its account are judged first, then the row is
// stored, and after that come the watcher and the activity entry. A returned error therefore means
// that no watch was started and no entry recorded.
Result<db::SyncPair, std::string> add_sync_pair(const db::DbPool& db, automation::PairRuns* runs,
                                                const ReservedFolders& reserved, const db::SyncPair& pair) {
  if (auto checked = check_new_pair(pair, reserved); !checked) return fail(checked.error());
  // Said before the store's foreign key would refuse it in its own words.
  auto account = db::get_account(db, pair.account_id);
  // Two layers: an error means the account could not be read, an empty value that there is none.
  if (!account) return fail(account.error().message());
  if (!*account) return fail(fmt::format("Account not found: {}", pair.account_id));
  if (auto stored = db::insert_sync_pair(db, pair); !stored) return fail(stored.error().message());
  // A paused pair is stored unwatched; `keep_watcher_in_step` starts the watch once an update
  // activates it. A failed watch is logged, and the add still succeeds because the row exists.
  if (runs && pair.is_active) {
    if (auto watched = runs->watch_pair(pair.id, pair.local_path); !watched) {
      telemetry::error(kCommandsSyncTarget, "Failed to start watching {}: {}", pair.local_path, watched.error());
    }
  }
  sync_engine::record_sync_activity(db, "info", "sync", pair.account_id, pair.id, "Sync mapping added",
                                    mapping_detail(pair));
  return pair;
}

// Returns the pair as it was before removal, or nothing if none was found or it could not be read.
// `sync_pair_delete` uses that to decide whether to announce a change.
Result<std::optional<db::SyncPair>, std::string> remove_sync_pair(
    const db::DbPool& db, automation::PairRuns* runs, const std::string& pair_id,
    const std::shared_ptr<sync_engine::ActivePairs>& active_pairs) {
  // Declared outside the block so that the guard lives until the function returns, past the
  // deletion of the row.
  std::optional<sync_engine::PairSyncGuard> reserved;
  if (active_pairs) {
    // No tray: a removal is not a sync, and the icon must not flicker busy.
    auto guard = sync_engine::try_begin_pair_sync(pair_id, active_pairs, nullptr);
    if (!guard) return fail(sync_engine::SyncError::already_syncing(pair_id).message());
    reserved.emplace(std::move(*guard));
  }
  // An unreadable pair is treated as none: its rows still go.
  const std::optional<db::SyncPair> found = db::get_sync_pair(db, pair_id).value_or(std::nullopt);
  // The pair has to be read before its row is deleted: the watch is stopped by its local path, and
  // the activity entry below needs its account and both paths.
  if (found && runs) (void)runs->unwatch_pair(found->id, found->local_path);
  if (auto deleted = db::delete_sync_pair(db, pair_id); !deleted) return fail(deleted.error().message());
  if (found) {
    sync_engine::record_sync_activity(db, "info", "sync", found->account_id, found->id, "Sync mapping removed",
                                      mapping_detail(*found));
  }
  return found;
}

void push_option_change(std::vector<std::string>& lines, std::string_view label, const std::string& old_text,
                        const std::string& new_text) {
  // Equal texts add nothing, so callers can pass each carried field without comparing first. A
  // changed one reads like "Status: Enabled → Paused".
  if (old_text != new_text) lines.push_back(fmt::format("{}: {} \u2192 {}", label, old_text, new_text));
}

std::string folders_change_while_syncing_message(const std::string& pair_id) {
  return fmt::format("Sync pair {} is syncing: its folders can be changed once the sync has finished", pair_id);
}

// The result is true when at least one shown option changed and an activity entry was recorded,
// and false when there was nothing to show or no such pair. The row is read first because the
// checks, the folder comparison, the watcher and the entry all measure the update against it.
Result<bool, std::string> apply_sync_pair_update(const db::DbPool& db, automation::PairRuns* runs,
                                                 const ReservedFolders& reserved, const std::string& pair_id,
                                                 const db::SyncPairUpdate& update,
                                                 const std::shared_ptr<sync_engine::ActivePairs>& active_pairs) {
  auto stored = db::get_sync_pair(db, pair_id);
  if (!stored) return fail(stored.error().message());
  // Without a stored pair the checks get null and judge each field the update carries, even though
  // the update then ends with false.
  if (auto checked = check_pair_update(update, reserved, stored->has_value() ? &**stored : nullptr); !checked) {
    return fail(checked.error());
  }
  // The baseline describes the old folders: read against new ones, every
  // file it lists would look deleted and be deleted on the other side.
  const bool folders_changed = *stored && ((update.local_path && *update.local_path != (*stored)->local_path) ||
                                           (update.remote_path && *update.remote_path != (*stored)->remote_path));
  // A run of the pair writes baseline rows of the folders it started on after
  // the change has forgotten them; the next plan would then delete those files
  // from the new folders. So the pair is reserved until its state is cleared.
  std::optional<sync_engine::PairSyncGuard> held;
  // Only a change of folders needs the reservation; other options can be changed while the pair is
  // syncing. A path sent again unchanged does not count as a change.
  if (folders_changed && active_pairs) {
    auto guard = sync_engine::try_begin_pair_sync(pair_id, active_pairs, nullptr);
    if (!guard) return fail(folders_change_while_syncing_message(pair_id));
    held.emplace(std::move(*guard));
  }
  if (auto changed = db::update_sync_pair(db, pair_id, update); !changed) return fail(changed.error().message());
  if (!*stored) return false;
  // Still the values from before the update, since the row was read ahead of the write.
  const db::SyncPair& old = **stored;

  if (folders_changed) {
    if (auto cleared = db::clear_pair_sync_state(db, pair_id); !cleared) {
      telemetry::error(kCommandsSyncTarget, "Failed to forget the old folders' state of pair {}: {}", pair_id,
                       cleared.error().message());
      return fail(cleared.error().message());
    }
  }
  // Runs after the row is stored, so a refused or failed update leaves the watcher on the folder
  // the row still names.
  if (runs) keep_watcher_in_step(*runs, old, update);

  const std::vector<std::string> lines = option_changes(old, update);
  // An update that repeats the stored values ends here, without an activity entry.
  if (lines.empty()) return false;
  std::string detail =
      fmt::format("Path: {}\nChanged {} option(s)", strip_remote_prefix(old.remote_path), lines.size());
  // Two changes give "Changed 2 option(s)" followed by one line each, in the order set by
  // `option_changes`.
  for (const std::string& line : lines) detail += "\n" + line;
  sync_engine::record_sync_activity(db, "info", "sync", old.account_id, old.id, "Sync options updated",
                                    std::move(detail));
  return true;
}

CommandResult sync_pair_list(std::shared_ptr<db::DbPool> db, const std::optional<std::string>& account_id) {
  constexpr std::string_view kAction = "sync_pair_list";
  // A missing account filter is logged as null, so the log shows that the list was asked for
  // without one.
  telemetry::log_action_start(kAction, Json{{"accountId", account_id ? Json(*account_id) : Json(nullptr)}});
  auto pairs = db::list_sync_pairs(*db, account_id);
  if (!pairs) {
    const std::string text = pairs.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  OrderedJson items = OrderedJson::array();
  for (const db::SyncPair& pair : *pairs) items.push_back(db::to_json(pair));
  telemetry::log_action_success(kAction, Json{{"count", pairs->size()}});
  return items;
}

CommandResult sync_pair_create(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const TrashRoot& trash,
                               const db::SyncPair& pair) {
  constexpr std::string_view kAction = "sync_pair_create";
  telemetry::log_action_start(kAction,
                              Json{{"pairId", pair.id}, {"localPath", pair.local_path}, {"active", pair.is_active}});
  // The core does the checking and storing; the command around it adds the log entries and the
  // event. `runs` may be null, and the pair is then stored without a watch.
  auto added = add_sync_pair(*db, runs.get(), reserved_folders(*db, trash.path), pair);
  if (!added) {
    telemetry::log_action_error(kAction, added.error(), Json::object());
    return fail(added.error());
  }
  // Announced once the pair is stored, so a listener that reads the list in response finds it.
  announce(env, "sync_pair_create");
  telemetry::log_action_success(kAction, Json{{"pairId", pair.id}});
  return db::to_json(*added);
}

CommandResult sync_pair_delete(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const std::string& pair_id,
                               std::shared_ptr<SharedOrchestrator> orchestrator) {
  constexpr std::string_view kAction = "sync_pair_delete";
  const Json context{{"pairId", pair_id}};
  telemetry::log_action_start(kAction, context);
  // The access from `read()` is a temporary that ends with this statement; the shared pointer
  // keeps the set of active pairs alive for the removal. Without an orchestrator it is null, and
  // nothing is reserved.
  const auto active_pairs = orchestrator ? orchestrator->read()->active_pairs() : nullptr;
  auto removed = remove_sync_pair(*db, runs.get(), pair_id, active_pairs);
  if (!removed) {
    telemetry::log_action_error(kAction, removed.error(), context);
    return fail(removed.error());
  }
  // Deleting a pair that is not found succeeds without an event, so a repeated delete is harmless
  // to the caller.
  if (*removed) announce(env, "sync_pair_delete");
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

CommandResult sync_pair_update(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const TrashRoot& trash,
                               const std::string& pair_id, const db::SyncPairUpdate& update,
                               std::shared_ptr<SharedOrchestrator> orchestrator) {
  constexpr std::string_view kAction = "sync_pair_update";
  const Json context{{"pairId", pair_id}};
  telemetry::log_action_start(kAction, context);
  // Passed on so that a change of folders can be refused while the pair is syncing; null skips
  // that reservation.
  const auto active_pairs = orchestrator ? orchestrator->read()->active_pairs() : nullptr;
  auto applied =
      apply_sync_pair_update(*db, runs.get(), reserved_folders(*db, trash.path), pair_id, update, active_pairs);
  if (!applied) {
    telemetry::log_action_error(kAction, applied.error(), context);
    return fail(applied.error());
  }
  // False is still a success: the update went through, but no shown option changed, so there is
  // nothing to announce.
  if (*applied) announce(env, "sync_pair_update");
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
