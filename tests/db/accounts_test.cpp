/*
 * Exercises the account store against a test database: insert, lookup, listing, updates, removal
 * and the JSON form. Most tests open their own database, change rows through the store functions
 * and read them back to compare whole records. Lookups separate an absent row, which is a success
 * holding nothing, from an error. Removing an account that has history takes two calls in a fixed
 * order.
 */
#include "db/accounts.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "test_support/db_fixture.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::sample_account;
using tolvaren::testing::TestDb;

TEST(Accounts, InsertGetListOldestFirst) {
  TestDb t;
  Account later = sample_account("b");
  later.created_at = "2026-02-01T00:00:00+00:00";
  Account earlier = sample_account("a");
  earlier.created_at = "2026-01-01T00:00:00.5+00:00";
  // The newer account goes in first, so insertion order alone would give the wrong list.
  ASSERT_TRUE(insert_account(t.db(), later));
  ASSERT_TRUE(insert_account(t.db(), earlier));
  EXPECT_EQ(get_account(t.db(), later.id).value(), later);
  EXPECT_EQ(get_account(t.db(), "no-such-id").value(), std::nullopt);
  EXPECT_EQ(list_accounts(t.db()).value(), (std::vector<Account>{earlier, later}));
}

TEST(Accounts, RemoteNameIsUnique) {
  TestDb t;
  ASSERT_TRUE(insert_account(t.db(), sample_account("same")));
  auto second = insert_account(t.db(), sample_account("same"));
  ASSERT_FALSE(second.has_value());
  // The full message is compared, so it pins both the error prefix and the column that carries the
  // constraint.
  EXPECT_EQ(second.error().message(), "SQLite error: UNIQUE constraint failed: accounts.rclone_remote_name");
}

TEST(Accounts, UpdatesOfAMissingRowAreNotFoundButDeleteIsNot) {
  TestDb t;
  EXPECT_EQ(rename_account(t.db(), "ghost", "x").error().message(), "Not found: Account ghost");
  EXPECT_EQ(set_account_status(t.db(), "ghost", "paused").error().message(), "Not found: Account ghost");
  EXPECT_EQ(touch_account_last_sync(t.db(), "ghost").error().message(), "Not found: Account ghost");
  // Deleting is idempotent: a missing row already is the wanted outcome, while the updates above
  // have nothing to change and say so.
  EXPECT_TRUE(delete_account(t.db(), "ghost").has_value());
}

TEST(Accounts, RenameStatusAndLastSync) {
  TestDb t;
  const Account a = t.add_account("r");
  ASSERT_TRUE(rename_account(t.db(), a.id, "Renamed"));
  ASSERT_TRUE(set_account_status(t.db(), a.id, "paused"));
  ASSERT_TRUE(touch_account_last_sync(t.db(), a.id));
  const Account stored = get_account(t.db(), a.id).value().value();
  EXPECT_EQ(stored.name, "Renamed");
  EXPECT_EQ(stored.status, "paused");
  ASSERT_TRUE(stored.last_sync_at.has_value());
  EXPECT_TRUE(stored.last_sync_at->ends_with("+00:00"));
}

TEST(Accounts, RemovalPurgesHistoryThenCascades) {
  TestDb t;
  const Account a = t.add_account();
  const SyncPair p = t.add_pair(a.id, "/l", "r:x");
  t.add_history(p.id);
  EXPECT_FALSE(delete_account(t.db(), a.id).has_value()) << "history blocks the cascade";
  // The purge has to come before the delete. The history row hangs on the pair, and while it
  // exists the cascade from account to pair fails and the account stays.
  ASSERT_TRUE(purge_account_history(t.db(), a.id));
  ASSERT_TRUE(delete_account(t.db(), a.id));
  EXPECT_EQ(list_accounts(t.db()).value().size(), 0u);
  EXPECT_EQ(get_sync_pair(t.db(), p.id).value(), std::nullopt);
}

TEST(Accounts, JsonFormInFieldOrderWithNullLastSync) {
  // Filled by position, so the values follow the declaration order of the members.
  Account a{"id1", "Name", "drive", "gd", "idle", std::nullopt, "2026-01-01T00:00:00+00:00"};
  EXPECT_EQ(to_json(a).dump(), R"({"id":"id1","name":"Name","provider":"drive","rcloneRemoteName":"gd",)"
                               R"("status":"idle","lastSyncAt":null,"createdAt":"2026-01-01T00:00:00+00:00"})");
  a.last_sync_at = "2026-01-02T00:00:00+00:00";
  EXPECT_EQ(to_json(a)["lastSyncAt"], "2026-01-02T00:00:00+00:00");
}

TEST(Accounts, UnreadableRowIsLeftOutOfLists) {
  TestDb t;
  const Account good = t.add_account();
  {
    // A blob where a text belongs keeps its type under the column's affinity.
    auto conn = t.db().sync_state();
    ASSERT_TRUE(
        (*conn)->execute_batch("INSERT INTO accounts (id, name, provider, rclone_remote_name, created_at) VALUES "
                               "('bad', X'07', 'x', 'y', 'z')"));
  }
  // The damaged row is skipped without failing the call, so one bad account does not hide the
  // others; a lookup by its id reads as absent.
  EXPECT_EQ(list_accounts(t.db()).value(), std::vector<Account>{good});
  EXPECT_EQ(get_account(t.db(), "bad").value(), std::nullopt);
}

}  // namespace
}  // namespace tolvaren::db
