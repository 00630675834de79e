#pragma once
// The account commands (list, pause, resume, rename, remove), the removal
// that the command line shares, and the names of the remotes in rclone's
// configuration.
//
// Every function blocks its caller; the dispatcher answers list, pause,
// resume and rename at once and runs the removal as a task, since it waits on
// rclone. Failures are one text, shown to the user as it stands: the store's
// error text unless a comment says otherwise. Action lines go to the target
// "action", warnings to "tolvaren_lib::commands::accounts".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/pair_runs.h"
#include "commands/command_env.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "sidecar/config_security.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/pair_sync_guard.h"

namespace tolvaren::commands {

// Every account, oldest first.
CommandResult account_list(std::shared_ptr<db::DbPool> db);
// Only the status changes ("paused", "idle"); "Not found: Account {}" for an
// unknown id.
CommandResult account_pause(std::shared_ptr<db::DbPool> db, const std::string& id);
CommandResult account_resume(std::shared_ptr<db::DbPool> db, const std::string& id);
// Stores the name as sent, records "Account renamed" and emits
// "activity:changed"; "Not found: Account {}" for an unknown id, with no entry
// and no event.
CommandResult account_rename(const CommandEnv& env, std::shared_ptr<db::DbPool> db, const std::string& id,
                             const std::string& new_name);

// Opens a sign-in page that the page was given, in the user's browser,
// without waiting for it: only https and loopback http addresses, judged on
// their parsed host, are opened, and the log shows the address without its
// query (it carries the sign-in's state). `callback_scheme` is the scheme the
// page expects the sign-in to return to; it is logged, nothing more. Fails
// with "Failed to open auth URL: {}" (the refusal or the opener's text).
CommandResult open_auth_session(const std::string& url, const std::optional<std::string>& callback_scheme);

// What removing an account reaches besides the store.
struct AccountRemoval {
  const db::DbPool& db;
  const sidecar::RcClient& rc;
  // For `rclone config delete` when the remote-control server cannot delete.
  const sidecar::ConfigSecurity& security;
  // The pairs syncing now: the removal reserves each of the account's pairs
  // for its whole run, so that no sync starts on a pair being deleted.
  std::shared_ptr<sync_engine::ActivePairs> active_pairs;
  // The owner of the pairs' runs, which watches their local folders; null
  // when nothing watches them (the command line).
  automation::PairRuns* runs = nullptr;
};

// Removes the account: its rclone remote (keys and tokens included), the
// watches of its pairs with their pending timers, its pairs with their
// baselines, operations and conflicts, then its row, and records "Account
// removed". Answers the removed account, or none when no
// account has the id (nothing is touched then). Writes no start or success
// action line, so the command line can call it directly.
//
// Fails, with the account and its pairs left in place, with
// "Sync pair {} is already syncing" while one of its pairs applies a batch,
// or with "Failed to delete rclone remote '{}': {}" when neither the
// remote-control server nor the rclone command line could delete the remote.
// A store failure after the remote is gone keeps the row too; removing again
// then completes the removal.
Result<std::optional<db::Account>, std::string> remove_account(const AccountRemoval& removal, const std::string& id);

// `remove_account` with the action lines, and "activity:changed" when an
// account was removed.
CommandResult account_remove(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                             std::shared_ptr<sidecar::RcClient> rc, std::shared_ptr<sidecar::ConfigSecurity> security,
                             std::shared_ptr<SharedOrchestrator> orchestrator,
                             std::shared_ptr<automation::PairRuns> runs, const std::string& id);

// The names of the remotes in rclone's configuration, in rclone's order.
// Asks the remote-control server; when that fails for any reason, logs
// "RC listremotes failed ({}), falling back to rclone CLI" and runs
// `rclone listremotes` instead, which fails with the texts of
// `run_rclone_config_command`.
Result<std::vector<std::string>, std::string> list_rclone_remotes(const sidecar::RcClient& rc,
                                                                  const sidecar::ConfigSecurity& security);

// Deletes remote `name` from rclone's configuration through the remote-control
// server, else with the rclone command line, so that its keys and tokens never
// outlive the account that used them. Fails with
// "Failed to delete rclone remote '{}': {}; {}" (both errors) when neither can.
Result<void, std::string> delete_rclone_remote(const sidecar::RcClient& rc, const sidecar::ConfigSecurity& security,
                                               const std::string& name);

// Each name without white space at either end and without the colons at its
// end; names left empty are dropped; order and duplicates stay.
std::vector<std::string> trim_remote_names(const std::vector<std::string>& names);

// Runs `rclone --ask-password=false {args}` (the program of
// `rclone_command_path`) with the configuration password and waits for its
// end; its standard output. Fails, `label` naming the command, with
// "rclone security is not initialized" (nothing started), "Failed to run
// rclone {label}: {}", "rclone {label} failed: {}" (its trimmed standard
// error) or "rclone {label} failed with unknown error". No time limit: the
// commands it runs only read or write the configuration file.
Result<std::string, std::string> run_rclone_config_command(const sidecar::ConfigSecurity& security,
                                                           std::vector<std::string> args, std::string_view label);

}  // namespace tolvaren::commands
