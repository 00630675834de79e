/*
 * Stores and reads the cloud account rows of the sync-state database. Each database function
 * checks out a connection, runs its statements on it and passes any error back as a value. Both
 * reads share one column list and one row reader, and the three single-column updates share one
 * helper that turns "no row changed" into NotFound. Before an account is deleted, the history of
 * its pairs has to be purged.
 */
#include "db/accounts.h"

#include "common/time.h"

namespace tolvaren::db {
namespace {

// The column order is fixed: `read_account` picks the columns by index.
constexpr const char* kSelect =
    "SELECT id, name, provider, rclone_remote_name, status, last_sync_at, created_at FROM accounts";

std::optional<Account> read_account(const Statement& row) {
  auto id = row.text(0), name = row.text(1), provider = row.text(2), remote = row.text(3), status = row.text(4),
       created = row.text(6);
  if (!id || !name || !provider || !remote || !status || !created) return std::nullopt;
  // Only `last_sync_at` may be null. A value that is there but cannot be read makes the whole row
  // unreadable, rather than passing for "never synced".
  if (!row.is_null(5) && !row.text(5)) return std::nullopt;
  return Account{*id, *name, *provider, *remote, *status, row.text(5), *created};
}

// Runs one UPDATE of the account `id`; NotFound when it changed no row.
DbResult<void> update_account(const DbPool& db, const char* sql, const std::string& value, const std::string& id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // Every statement passed in must use ?1 for the new value and ?2 for the id, since they are
  // bound in this order.
  auto changed = (*conn)->execute(sql, {value, id});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(DbError::not_found("Account " + id));
  return {};
}

}  // namespace

OrderedJson to_json(const Account& a) {
  OrderedJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["provider"] = a.provider;
  j["rcloneRemoteName"] = a.rclone_remote_name;
  j["status"] = a.status;
  j["lastSyncAt"] = a.last_sync_at ? OrderedJson(*a.last_sync_at) : OrderedJson(nullptr);
  j["createdAt"] = a.created_at;
  return j;
}

DbResult<std::optional<Account>> get_account(const DbPool& db, const std::string& id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_optional(**conn, std::string(kSelect) + " WHERE id = ?1", {id}, read_account);
}

DbResult<std::vector<Account>> list_accounts(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // `created_at` is compared as text, so "oldest first" depends on the stored times sharing one
  // UTC format.
  return query_list(**conn, std::string(kSelect) + " ORDER BY created_at", {}, read_account);
}

DbResult<void> insert_account(const DbPool& db, const Account& a) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->execute(
      "INSERT INTO accounts (id, name, provider, rclone_remote_name, status, last_sync_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {a.id, a.name, a.provider, a.rclone_remote_name, a.status, sql_value(a.last_sync_at), a.created_at});
  if (!r) return fail(r.error());
  return {};
}

DbResult<void> rename_account(const DbPool& db, const std::string& id, const std::string& name) {
  return update_account(db, "UPDATE accounts SET name = ?1 WHERE id = ?2", name, id);
}

DbResult<void> set_account_status(const DbPool& db, const std::string& id, const std::string& status) {
  return update_account(db, "UPDATE accounts SET status = ?1 WHERE id = ?2", status, id);
}

DbResult<void> touch_account_last_sync(const DbPool& db, const std::string& id) {
  // The time is taken before the wait for a connection, so it marks the call and not the write.
  const std::string now = now_rfc3339();
  return update_account(db, "UPDATE accounts SET last_sync_at = ?1 WHERE id = ?2", now, id);
}

DbResult<void> delete_account(const DbPool& db, const std::string& id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // The number of deleted rows is ignored, which is why a missing account counts as success.
  auto r = (*conn)->execute("DELETE FROM accounts WHERE id = ?1", {id});
  if (!r) return fail(r.error());
  return {};
}

// Must run while the account's `sync_pairs` rows still exist: both statements find their rows
// through them and would match nothing once the cascade has removed the pairs.
DbResult<void> purge_account_history(const DbPool& db, const std::string& account_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  for (const char* sql : {
           "DELETE FROM sync_operations WHERE sync_pair_id IN (SELECT id FROM sync_pairs WHERE account_id = ?1)",
           "DELETE FROM conflicts WHERE sync_pair_id IN (SELECT id FROM sync_pairs WHERE account_id = ?1)",
       }) {
    // The first failure ends the loop, so the conflicts are left alone when deleting the
    // operations fails.
    if (auto r = (*conn)->execute(sql, {account_id}); !r) return fail(r.error());
  }
  return {};
}

}  // namespace tolvaren::db
