#pragma once
// Cloud accounts: one row per rclone remote the user connected. Every function
// checks out one sync-state connection for the whole call (Pool error after
// the connection time-out) and blocks.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/pool.h"

namespace tolvaren::db {

struct Account {
  std::string id;
  std::string name;
  std::string provider;            // rclone backend type of the remote
  std::string rclone_remote_name;  // unique over all accounts
  std::string status;              // "idle" or "paused"
  std::optional<std::string> last_sync_at;
  std::string created_at;

  bool operator==(const Account&) const = default;
};

// {"id","name","provider","rcloneRemoteName","status","lastSyncAt","createdAt"}
// in this order; "lastSyncAt" is null when absent.
OrderedJson to_json(const Account& account);

// None when there is no such row or it cannot be read; an error only when no
// connection is free or the statement cannot be prepared.
DbResult<std::optional<Account>> get_account(const DbPool& db, const std::string& id);
// Oldest first; unreadable rows are left out.
DbResult<std::vector<Account>> list_accounts(const DbPool& db);
// Fails on the UNIQUE constraint for a second account of the same remote.
DbResult<void> insert_account(const DbPool& db, const Account& account);
// NotFound "Account {id}" when no row changed.
DbResult<void> rename_account(const DbPool& db, const std::string& id, const std::string& name);
DbResult<void> set_account_status(const DbPool& db, const std::string& id, const std::string& status);
DbResult<void> touch_account_last_sync(const DbPool& db, const std::string& id);
// Removes the account and, through the schema's cascade, its pairs and their
// baselines. A missing row is not an error. Call `purge_account_history` first:
// operations and conflicts of its pairs would otherwise block the cascade.
DbResult<void> delete_account(const DbPool& db, const std::string& id);
// Deletes the sync operations, then the conflicts, of the account's pairs.
DbResult<void> purge_account_history(const DbPool& db, const std::string& account_id);

}  // namespace tolvaren::db
