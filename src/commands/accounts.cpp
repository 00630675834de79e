// The account commands and the removal of an account.
#include "commands/accounts.h"

#include <fmt/format.h>

#include "auth_session/auth_session.h"
#include "commands/account_activity.h"
#include "db/sync_pairs.h"
#include "sync_engine/core/sync_error.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::commands {

namespace {

constexpr std::string_view kTarget = "tolvaren_lib::commands::accounts";

Json account_context(const std::string& id) { return Json{{"accountId", id}}; }

// Shared by pause and resume. It writes the new status without reading the old one, and it neither
// stops a running sync nor starts one.
CommandResult set_status(std::string_view action, db::DbPool& db, const std::string& id, std::string_view status) {
  const Json context = account_context(id);
  telemetry::log_action_start(action, context);
  if (auto stored = db::set_account_status(db, id, std::string(status)); !stored) {
    const std::string text = stored.error().message();
    telemetry::log_action_error(action, text, context);
    return fail(text);
  }
  telemetry::log_action_success(action, context);
  return OrderedJson(nullptr);
}

// The guards of every pair of the account, or the first pair that is syncing
// now (the guards taken so far are released on return).
Result<std::vector<sync_engine::PairSyncGuard>, std::string> reserve_pairs(const AccountRemoval& removal,
                                                                           const std::vector<db::SyncPair>& pairs) {
  // All or nothing: each guard marks its pair as syncing for as long as it lives. With three pairs
  // and the second one busy, the early return destroys the vector and so frees the first; the
  // third is never tried.
  std::vector<sync_engine::PairSyncGuard> guards;
  guards.reserve(pairs.size());
  for (const auto& pair : pairs) {
    // No tray: a removal is not a sync, and the icon must not flicker busy.
    auto guard = sync_engine::try_begin_pair_sync(pair.id, removal.active_pairs, nullptr);
    if (!guard) return fail(sync_engine::SyncError::already_syncing(pair.id).message());
    guards.push_back(std::move(*guard));
  }
  return guards;
}

// The pairs are about to go: no more change entries, and no timer left to
// start a sync of a pair that no longer exists.
void stop_watching(const AccountRemoval& removal, const std::vector<db::SyncPair>& pairs) {
  // Null on the command line, where no folder is watched and there is nothing to stop.
  if (!removal.runs) return;
  for (const auto& pair : pairs) {
    // A failed unwatch still cancels the pair's timer.
    if (auto unwatched = removal.runs->unwatch_pair(pair.id, pair.local_path); !unwatched) {
      telemetry::warn(kCommandsAccountsTarget, "Failed to unwatch pair {}: {}", pair.id, unwatched.error());
    }
  }
}

}  // namespace

// Tries the daemon first and the command line second; success by either counts.
Result<void, std::string> delete_rclone_remote(const sidecar::RcClient& rc, const sidecar::ConfigSecurity& security,
                                               const std::string& name) {
  auto deleted = rc.delete_remote(name);
  if (deleted) return {};
  // Kept because the final error joins both causes, the daemon's and the command line's.
  const std::string rc_error = deleted.error().message();
  telemetry::warn(kCommandsAccountsTarget, "Failed to delete rclone remote '{}': {}", name, rc_error);
  // "--" ends the options: a remote name is never read as a flag.
  auto cli = run_rclone_config_command(security, {"config", "delete", "--", name}, "config delete");
  if (!cli) return fail(fmt::format("Failed to delete rclone remote '{}': {}; {}", name, rc_error, cli.error()));
  telemetry::info(kCommandsAccountsTarget, "Deleted rclone remote '{}' with the rclone command line", name);
  return {};
}

CommandResult account_list(std::shared_ptr<db::DbPool> db) {
  constexpr std::string_view kAction = "account_list";
  telemetry::log_action_start(kAction, Json::object());
  auto accounts = db::list_accounts(*db);
  if (!accounts) {
    const std::string text = accounts.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  // Starts as an array, so that a store without accounts answers an empty list and not null.
  OrderedJson items = OrderedJson::array();
  for (const auto& account : *accounts) items.push_back(db::to_json(account));
  telemetry::log_action_success(kAction, Json{{"count", accounts->size()}});
  return items;
}

CommandResult account_pause(std::shared_ptr<db::DbPool> db, const std::string& id) {
  return set_status("account_pause", *db, id, "paused");
}

CommandResult account_resume(std::shared_ptr<db::DbPool> db, const std::string& id) {
  // "idle" is also the status a new account is stored with.
  return set_status("account_resume", *db, id, "idle");
}

CommandResult account_rename(const CommandEnv& env, std::shared_ptr<db::DbPool> db, const std::string& id,
                             const std::string& new_name) {
  constexpr std::string_view kAction = "account_rename";
  telemetry::log_action_start(kAction, Json{{"accountId", id}, {"newName", new_name}});
  // Read before the rename, since the activity entry shows the old name and the store no longer
  // has it afterwards.
  auto account = db::get_account(*db, id);
  if (!account) return fail(account.error().message());
  // An unknown id does not stop here; the rename below reports it. "Unknown" just keeps `old_name`
  // filled until then.
  const std::string old_name = *account ? (*account)->name : "Unknown";
  if (auto renamed = db::rename_account(*db, id, new_name); !renamed) {
    const std::string text = renamed.error().message();
    telemetry::log_action_error(kAction, text, account_context(id));
    return fail(text);
  }
  record_account_activity(*db, "info", "account", id, "Account renamed",
                          fmt::format("From: {}\nTo: {}", old_name, new_name));
  if (env.app) (void)env.app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", "account_rename"}});
  telemetry::log_action_success(kAction, account_context(id));
  return OrderedJson(nullptr);
}

CommandResult open_auth_session(const std::string& url, const std::optional<std::string>& callback_scheme) {
  telemetry::info(kTarget, "open_auth_session: url={}, scheme={}", auth_session::without_query(url),
                  callback_scheme.value_or("none"));
  if (auto opened = auth_session::open_auth_session_url(url); !opened) {
    return fail("Failed to open auth URL: " + opened.error());
  }
  return OrderedJson(nullptr);
}

// The order carries the guarantees: reserve the pairs, delete the remote, stop the watches, purge
// the history, delete the row. The row goes last because it holds the remote's name and is what a
// repeated removal starts from.
Result<std::optional<db::Account>, std::string> remove_account(const AccountRemoval& removal, const std::string& id) {
  auto found = db::get_account(removal.db, id);
  if (!found) return fail(found.error().message());
  // An empty value is a success with nothing to do, which callers can tell apart from a failure.
  if (!*found) return std::optional<db::Account>{};
  // Refers to the copy in `found`, not to the store, so the name and provider are still readable
  // for the activity entry once the row is gone.
  const db::Account& account = **found;

  auto pairs = db::list_sync_pairs(removal.db, id);
  if (!pairs) return fail(pairs.error().message());
  // Held in a local until the function returns, so the pairs stay reserved through the slow rclone
  // call and the store's deletions. Dropping it sooner would let a sync start on a pair that is
  // half removed.
  auto guards = reserve_pairs(removal, *pairs);
  if (!guards) return fail(guards.error());

  // Comes before any change to the store or the watches: if neither way can delete the remote, the
  // account is still whole and its folders are still watched.
  if (auto deleted = delete_rclone_remote(removal.rc, removal.security, account.rclone_remote_name); !deleted)
    return fail(deleted.error());
  // Must precede the purge, or a change in a local folder could still bring up a pair whose rows
  // are already gone.
  stop_watching(removal, *pairs);

  if (auto purged = db::purge_account_history(removal.db, id); !purged) {
    const std::string text = purged.error().message();
    telemetry::log_action_error("account_remove", text, account_context(id));
    return fail(text);
  }
  if (auto removed = db::delete_account(removal.db, id); !removed) return fail(removed.error().message());
  // Written after the purge of the account's history, so the purge cannot take this entry with it.
  record_account_activity(
      removal.db, "info", "account", id, "Account removed",
      fmt::format("Name: {}\nProvider: {}\nRemote: {}", account.name, account.provider, account.rclone_remote_name));
  return std::optional<db::Account>(account);
}

// Wraps `remove_account` for the page. The shared pointers are parameters, so the objects that
// `removal` refers to live until the removal has ended.
CommandResult account_remove(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                             std::shared_ptr<sidecar::RcClient> rc, std::shared_ptr<sidecar::ConfigSecurity> security,
                             std::shared_ptr<SharedOrchestrator> orchestrator,
                             std::shared_ptr<automation::PairRuns> runs, const std::string& id) {
  constexpr std::string_view kAction = "account_remove";
  const Json context = account_context(id);
  telemetry::log_action_start(kAction, context);
  // The read lock on the orchestrator is held by a temporary and ends with this statement. Just
  // the shared set of active pairs is kept, so others can use the orchestrator while the removal
  // waits on rclone.
  const AccountRemoval removal{.db = *db,
                               .rc = *rc,
                               .security = *security,
                               .active_pairs = orchestrator->read()->active_pairs(),
                               .runs = runs.get()};
  auto removed = remove_account(removal, id);
  if (!removed) {
    telemetry::log_action_error(kAction, removed.error(), context);
    return fail(removed.error());
  }
  // An unknown id removes nothing, so no event is sent, yet the action still ends as a success.
  if (*removed && env.app) {
    (void)env.app->emit_event(app_events::AppEvent::ActivityChanged, Json{{"source", "account_remove"}});
  }
  telemetry::log_action_success(kAction, context);
  return OrderedJson(nullptr);
}

}  // namespace tolvaren::commands
