/*
 * Opens pools in temporary folders and checks the files they leave, the limits on connections and
 * the texts of errors. Files are read back through separate connections by the query helpers,
 * while per-connection settings have to be asked of a pooled connection. The timeout tests run in
 * real time, so the ten-second wait of a checkout is really spent here.
 */
#include "db/pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/sqlite_helpers.h"
#include "test_support/temp_dir.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TempDir;

TEST(DbPool, FreshFolderGetsBothSchemasInWalModeWithPrivateModes) {
  TempDir dir;
  const auto folder = dir / "app" / "com.tolvaren.client";
  auto db = DbPool::open(folder);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const auto state = folder / "sync-state.db";
  const auto logs = folder / "logs.db";
  EXPECT_EQ(query_file(state, "SELECT version FROM schema_version"), (std::vector<std::vector<std::string>>{{"6"}}));
  EXPECT_EQ(query_file(logs, "SELECT version FROM schema_version"), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(query_one(state, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_one(logs, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ((*db)->logs_db_path(), logs);

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& file : {state, logs}) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST(DbPool, ConnectionsEnforceForeignKeysOnSyncStateOnly) {
  TempDir dir;
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value());
  // SQLite keeps foreign_keys per connection and not in the file, so query_file, which opens its
  // own connection, could not show what the pool sets.
  auto state = (*db)->sync_state();
  ASSERT_TRUE(state.has_value());
  auto fk = (*state)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && fk->step().value());
  EXPECT_EQ(fk->integer(0), 1);
  auto logs = (*db)->logs();
  ASSERT_TRUE(logs.has_value());
  auto fk_logs = (*logs)->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk_logs && fk_logs->step().value());
  EXPECT_EQ(fk_logs->integer(0), 0);
}

TEST(DbPool, ThirdUserWaitsThenTimesOut) {
  TempDir dir;
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value());
  auto first = (*db)->sync_state();
  auto second = (*db)->sync_state();
  ASSERT_TRUE(first && second);

  // A waiter is served as soon as a connection comes back.
  auto waiter = std::async(std::launch::async, [&] {
    const auto asked = std::chrono::steady_clock::now();
    auto served = (*db)->sync_state();
    // A failed checkout reports an hour, so it breaks the two-second bound below instead of
    // passing for a quick answer.
    return served ? std::chrono::steady_clock::now() - asked : std::chrono::hours(1);
  });
  // Gives the waiter time to start and block while both connections are held. The release after
  // this pause should end its wait at roughly 200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  { auto released = std::move(*first); }
  // get() returns after the lambda has ended and `served` is destroyed, so the connection is free
  // again for `third`.
  EXPECT_LT(waiter.get(), std::chrono::seconds(2));

  auto third = (*db)->sync_state();  // holds the freed connection
  ASSERT_TRUE(third.has_value());
  const auto start = std::chrono::steady_clock::now();
  // `second` and `third` now hold both connections and nobody returns one, so this call runs into
  // the time limit.
  auto fourth = (*db)->sync_state();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().message(), "Pool error: timed out waiting for connection");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(12));
}

TEST(DbPool, FileThatIsNotADatabaseTimesOutWithTheLastAttemptsText) {
  TempDir dir;
  tolvaren::testing::write_file(dir / "sync-state.db", std::string(8192, 'x'));
  auto db = DbPool::open(dir.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "Pool error: timed out waiting for connection: SQLite error: file is not a database");
  EXPECT_EQ(tolvaren::testing::read_file(dir / "sync-state.db"), std::string(8192, 'x')) << "left untouched";
}

TEST(DbPool, FolderThatCannotBeCreatedIsAMigrationError) {
  TempDir dir;
  tolvaren::testing::write_file(dir / "blocker", "a file, not a folder");
  // The parent is a regular file, so creating the folder fails with ENOTDIR whatever rights the
  // test runs with.
  auto db = DbPool::open(dir / "blocker" / "app");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "Migration error: Not a directory");
}

TEST(DbError, DisplayAndDiagnosticForms) {
  EXPECT_EQ(DbError::not_found("Account 42").message(), "Not found: Account 42");
  EXPECT_EQ(DbError::sqlite("x").message(), "SQLite error: x");
  EXPECT_EQ(DbError::migration("x").message(), "Migration error: x");
  EXPECT_EQ(DbError::io("x").message(), "IO error: x");
  EXPECT_EQ(DbError::pool("x").message(), "Pool error: x");
  EXPECT_EQ(DbError::not_found("Account 42").diagnostic(), "NotFound(Account 42)");
}

}  // namespace
}  // namespace tolvaren::db
