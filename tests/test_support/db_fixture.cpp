/*
 * Gives tests a database in a temporary folder and rows to put in it. The `sample_` functions only
 * build values in memory; the `add_` methods of `TestDb` insert such values and hand accounts and
 * pairs back, so that an account's id can go into a pair and the pair's id into its history. Store
 * errors become std::runtime_error, which ends a test's set-up at the failing step.
 */
#include "test_support/db_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/time.h"
#include "common/uuid.h"

namespace tolvaren::testing {

TestDb::TestDb() : dir_("tolvaren-db") {
  auto pool = db::DbPool::open(dir_.path());
  if (!pool) throw std::runtime_error("DbPool::open: " + pool.error().message());
  pool_ = *pool;
}

db::Account sample_account(const std::string& remote_name) {
  return db::Account{new_uuid_v4(), "Account " + remote_name, "local", remote_name, "idle", std::nullopt,
                     now_rfc3339()};
}

db::SyncPair sample_pair(const std::string& account_id, const std::string& local_path, const std::string& remote_path) {
  db::SyncPair p;
  p.id = new_uuid_v4();
  p.account_id = account_id;
  p.local_path = local_path;
  p.remote_path = remote_path;
  p.sync_mode = "bidirectional";
  p.deletion_policy = "archive";
  p.change_detection = "safe";
  p.created_at = now_rfc3339();
  // Copied, not read from the clock again, so the two times are equal.
  p.updated_at = p.created_at;
  return p;
}

db::SyncOperation sample_operation(const std::string& batch_id, const std::string& pair_id, std::string type,
                                   std::string direction, std::string source, std::string target) {
  // Shared by all callers in the process and atomic, so operations may be made from several
  // threads.
  static std::atomic<std::int64_t> sequence{0};
  db::SyncOperation op;
  op.id = new_uuid_v4();
  op.batch_id = batch_id;
  op.sync_pair_id = pair_id;
  op.operation_type = std::move(type);
  op.direction = std::move(direction);
  op.source_path = std::move(source);
  op.target_path = std::move(target);
  op.status = "planned";
  // The nth operation is stamped n milliseconds ahead of the clock. Two made at the same instant
  // T, as the first and second, get T+1 ms and T+2 ms, so their times differ and rise in the order
  // of creation.
  op.created_at = format_rfc3339(now() + std::chrono::milliseconds(++sequence));
  return op;
}

db::Account TestDb::add_account(const std::string& remote_name, const std::string& provider) {
  static std::atomic<int> counter{0};
  // Without a name, accounts become "remote1", "remote2" and so on. The counter runs across every
  // `TestDb` in the process, and a given name does not advance it.
  auto account = sample_account(remote_name.empty() ? "remote" + std::to_string(++counter) : remote_name);
  // Replaces the sample's "local" before the insert, so the stored row and the returned value
  // agree.
  account.provider = provider;
  auto r = db::insert_account(*pool_, account);
  if (!r) throw std::runtime_error("insert_account: " + r.error().message());
  return account;
}

db::SyncPair TestDb::add_pair(const std::string& account_id, const std::string& local_path,
                              const std::string& remote_path) {
  auto pair = sample_pair(account_id, local_path, remote_path);
  auto r = db::insert_sync_pair(*pool_, pair);
  if (!r) throw std::runtime_error("insert_sync_pair: " + r.error().message());
  return pair;
}

// Adds one operation and one conflict for the pair, each with fresh ids; columns not named in the
// statements are left to the schema.
void TestDb::add_history(const std::string& pair_id) {
  auto conn = pool_->sync_state();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto ops = (*conn)->execute(
      "INSERT INTO sync_operations (id, batch_id, sync_pair_id, operation_type, direction, source_path, "
      "target_path) VALUES (?1, ?2, ?3, 'create', 'to_remote', 'x', 'x')",
      {new_uuid_v4(), new_uuid_v4(), pair_id});
  auto conflicts = (*conn)->execute("INSERT INTO conflicts (id, sync_pair_id, relative_path) VALUES (?1, ?2, 'x')",
                                    {new_uuid_v4(), pair_id});
  // Checked after both statements, so the second is tried even when the first failed.
  if (!ops || !conflicts) throw std::runtime_error("add_history failed");
}

}  // namespace tolvaren::testing
