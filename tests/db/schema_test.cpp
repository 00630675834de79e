/*
 * Checks the schema of new files and the migrations that bring older ones up to date. Most tests
 * prepare a database file, close their own connection, open a DbPool on the folder, which runs the
 * migrations, and then read the file back from outside. The order matters: a preparing connection
 * lives in an inner scope so that its locks are gone before the pool starts. Older files come from
 * a version-3 fixture or are made by undoing a step by hand.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include "db/pool.h"
#include "db/sqlite_helpers.h"
#include "db/sync_operations.h"
#include "test_support/temp_dir.h"

namespace tolvaren::db {
namespace {

using tolvaren::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The target name is the one the pool looks for in its folder, so the pool finds the copy and
// migrates it. The copy may inherit a read-only mode from the fixture, and migrations have to
// write, so the owner's read and write rights are set explicitly.
std::filesystem::path copy_fixture(const TempDir& dir, const char* name) {
  const auto target = dir / "sync-state.db";
  std::filesystem::copy_file(std::filesystem::path(TOLVAREN_DB_FIXTURES) / name, target);
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return target;
}

// Goes past the pool, so no migration runs: tests can shape a file at an old or odd version and
// read it in that state.
Connection open(const std::filesystem::path& file) { return std::move(Connection::open(file.string()).value()); }

TEST(Schema, SyncPairsHasTheTwentyOneColumnsWithTheirDefaults) {
  TempDir dir;
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  const Rows columns = query_file(dir / "sync-state.db",
                                  "SELECT name, type, \"notnull\", dflt_value, pk "
                                  "FROM pragma_table_info('sync_pairs')");
  // Each row is name, type, not-null flag, default and key position. Defaults are reported as SQL
  // text, so string defaults keep their quotes and datetime('now') stands unevaluated. "NULL" is
  // how query_file renders a column without a default. The id shows 0 for not-null because SQLite
  // does not imply NOT NULL for a TEXT primary key.
  const Rows expected = {
      {"id", "TEXT", "0", "NULL", "1"},
      {"account_id", "TEXT", "1", "NULL", "0"},
      {"local_path", "TEXT", "1", "NULL", "0"},
      {"remote_path", "TEXT", "1", "NULL", "0"},
      {"sync_mode", "TEXT", "1", "'bidirectional'", "0"},
      {"deletion_policy", "TEXT", "1", "'archive'", "0"},
      {"change_detection", "TEXT", "1", "'safe'", "0"},
      {"is_active", "INTEGER", "1", "1", "0"},
      {"max_deletion_guard", "INTEGER", "1", "50", "0"},
      {"created_at", "TEXT", "1", "datetime('now')", "0"},
      {"updated_at", "TEXT", "1", "datetime('now')", "0"},
      {"conflict_resolution", "TEXT", "1", "'newest'", "0"},
      {"sync_interval_seconds", "INTEGER", "1", "0", "0"},
      {"performance_profile", "TEXT", "0", "NULL", "0"},
      {"custom_transfers", "INTEGER", "0", "NULL", "0"},
      {"custom_checkers", "INTEGER", "0", "NULL", "0"},
      {"custom_tps_limit", "INTEGER", "0", "NULL", "0"},
      {"custom_bw_limit", "TEXT", "0", "NULL", "0"},
      {"custom_buffer_size", "TEXT", "0", "NULL", "0"},
      {"versioning_enabled", "BOOLEAN", "1", "0", "0"},
      {"versioning_max_versions", "INTEGER", "1", "5", "0"},
  };
  EXPECT_EQ(columns, expected);
}

TEST(Schema, NamedIndexesExistInBothFiles) {
  TempDir dir;
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  // The name pattern leaves out the indexes SQLite makes itself for keys, whose names begin with
  // sqlite_autoindex. The sort makes the result comparable as a list.
  const char* sql = "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name";
  EXPECT_EQ(
      query_file(dir / "sync-state.db", sql),
      (Rows{
          {"idx_file_metadata_pair"}, {"idx_file_metadata_status"}, {"idx_sync_ops_batch"}, {"idx_sync_ops_status"}}));
  EXPECT_EQ(query_file(dir / "logs.db", sql),
            (Rows{{"idx_events_account"}, {"idx_events_level"}, {"idx_events_timestamp"}}));
}

TEST(Migrations, VersionThreeFileIsBroughtToTheCurrentVersionKeepingItsRows) {
  TempDir dir;
  const auto file = copy_fixture(dir, "sync-state-v3.db");
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"6"}}));
  // 'keep_local' and 300 differ from the column defaults 'newest' and 0, so they show that the old
  // row's values survived. NULL, 0 and 5 are the defaults of their columns.
  EXPECT_EQ(query_file(file,
                       "SELECT id, conflict_resolution, sync_interval_seconds, performance_profile, "
                       "versioning_enabled, versioning_max_versions FROM sync_pairs"),
            (Rows{{"pair-1", "keep_local", "300", "NULL", "0", "5"}}));
  EXPECT_EQ(query_one(file, "SELECT value FROM settings WHERE key='debugLogEnabled'"), "true");
}

TEST(Migrations, AnOperationPlannedBeforeVersionSixReadsAsHavingNoSeenDestination) {
  TempDir dir;
  const auto file = dir / "sync-state.db";
  {
    // The pool builds a current file and is closed at the end of this scope, before the file is
    // turned back to version 5.
    auto db = DbPool::open(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  {
    // A version-5 file with a batch still planned.
    auto conn = open(file);
    // Removing these four columns undoes the step to version 6, so that step can run again on the
    // next open.
    for (const char* column : {"destination_seen", "destination_size", "destination_mod_time", "destination_hash"}) {
      ASSERT_TRUE(conn.execute_batch(std::string("ALTER TABLE sync_operations DROP COLUMN ") + column));
    }
    // Parents are inserted before children, so the rows are valid whether or not this connection
    // enforces foreign keys.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO accounts (id, name, provider, rclone_remote_name) VALUES ('acc', 'A', 'drive', 'r');"
        "INSERT INTO sync_pairs (id, account_id, local_path, remote_path) VALUES ('pair', 'acc', '/l', 'r:x');"
        "INSERT INTO sync_operations (id, batch_id, sync_pair_id, operation_type, direction, source_path, "
        "target_path, created_at) VALUES ('op', 'b', 'pair', 'update', 'to_local', 'a', 'a', "
        "'2026-01-01T00:00:00+00:00');"));
    // The version is lowered last. With 5 stored, the next open has just the step to version 6
    // left to apply.
    ASSERT_TRUE(set_schema_version(conn, 5));
  }
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"6"}}));
  auto rows = list_batch_operations(**db, "b");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].target_path, "a");
  // No destination at all means that none was recorded, which differs from an empty
  // SeenDestination, where the plan looked and found nothing.
  EXPECT_FALSE((*rows)[0].destination);
}

TEST(Migrations, SecondOpenAndNewerVersionsApplyNothing) {
  TempDir dir;
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  const auto file = dir / "sync-state.db";
  {
    auto conn = open(file);
    // Version 8 lies above the current 6, so the pool has to open the file as it is, neither
    // failing nor writing 6 over the 8.
    ASSERT_TRUE(set_schema_version(conn, 8).has_value());
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE from_the_future (x)").has_value());
  }
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"8"}}));
  EXPECT_EQ(query_one(file, "SELECT COUNT(*) FROM sqlite_master WHERE name='from_the_future'"), "1");
}

TEST(Migrations, HighestOfSeveralVersionRowsCountsAndOneRowRemains) {
  TempDir dir;
  const auto file = copy_fixture(dir, "sync-state-v3.db");
  {
    auto conn = open(file);
    // The table now holds 3, 1 and 2. Reading the first lower row, or the last one, would start
    // the migration too early and repeat finished steps; the highest, 3, is the true state.
    ASSERT_TRUE(conn.execute_batch("INSERT INTO schema_version VALUES (1); INSERT INTO schema_version VALUES (2);"));
    EXPECT_EQ(get_schema_version(conn).value(), 3);
  }
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"6"}}));
}

TEST(Migrations, FailingStepLeavesTheFileAtTheLastCompletedStep) {
  TempDir dir;
  const auto file = copy_fixture(dir, "sync-state-v3.db");
  {
    // Step 4 adds six columns; its third already exists, so the step fails.
    auto conn = open(file);
    ASSERT_TRUE(conn.execute_batch("ALTER TABLE sync_pairs ADD COLUMN custom_checkers INTEGER"));
  }
  auto db = DbPool::open(dir.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "SQLite error: duplicate column name: custom_checkers");
  // Each step commits together with its version number, so the file stays at 3 and the next start
  // tries step 4 again from its beginning.
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"3"}}));
  EXPECT_EQ(query_one(file,
                      "SELECT COUNT(*) FROM pragma_table_info('sync_pairs') WHERE name IN "
                      "('performance_profile', 'custom_transfers')"),
            "0")
      << "the columns added before the failure were rolled back with the step";
}

TEST(Migrations, InterruptedStepIsRedoneCleanlyOnTheNextStart) {
  TempDir dir;
  const auto file = copy_fixture(dir, "sync-state-v3.db");
  {
    // A crash inside step 4's transaction leaves nothing of it behind.
    auto conn = open(file);
    // The transaction is left open on purpose. Closing the connection rolls it back, so
    // performance_profile is absent again and step 4 can add it without a duplicate column error.
    ASSERT_TRUE(conn.execute_batch("BEGIN; ALTER TABLE sync_pairs ADD COLUMN performance_profile TEXT;"));
  }
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(query_file(file, "SELECT version FROM schema_version"), (Rows{{"6"}}));
}

TEST(Migrations, NoVersionTableMeansVersionZero) {
  TempDir dir;
  auto conn = open(dir / "empty.db");
  // Version 0 is read in two cases: here the table is missing, and below it exists but has no row.
  // The migration then has to run from the start although schema_version is already there.
  EXPECT_EQ(get_schema_version(conn).value(), 0);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
  EXPECT_EQ(get_schema_version(conn).value(), 0);
  ASSERT_TRUE(run_migrations(conn).has_value());
  EXPECT_EQ(get_schema_version(conn).value(), kSyncStateSchemaVersion);
}

TEST(LogsSchema, ExistingEventsWithoutVersionAreKeptAndVersionBecomesOne) {
  TempDir dir;
  {
    auto conn = open(dir / "logs.db");
    // The events table is there but no schema_version, so the file counts as unversioned. The
    // migration must accept the existing table; creating it anew would fail or lose the row
    // 'kept'.
    ASSERT_TRUE(conn.execute_batch(
        "CREATE TABLE activity_events (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL DEFAULT (datetime('now')), "
        "level TEXT NOT NULL, category TEXT NOT NULL, account_id TEXT, sync_pair_id TEXT, title TEXT NOT NULL, "
        "detail TEXT, related_batch_id TEXT);"
        "INSERT INTO activity_events (id, level, category, title) VALUES ('e1', 'info', 'sync', 'kept');"));
  }
  ASSERT_TRUE(DbPool::open(dir.path()).has_value());
  EXPECT_EQ(query_one(dir / "logs.db", "SELECT version FROM schema_version"), "1");
  EXPECT_EQ(query_one(dir / "logs.db", "SELECT title FROM activity_events"), "kept");
}

// Uses a pooled connection because foreign keys are enforced there. Pair p1 has a baseline row and
// p2 has an operation, so the two kinds of reference can be told apart.
TEST(ForeignKeys, AccountCascadesToPairsAndBaselineButHistoryBlocksAPair) {
  TempDir dir;
  auto db = DbPool::open(dir.path());
  ASSERT_TRUE(db.has_value());
  auto conn = (*db)->sync_state();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->execute_batch(
      "INSERT INTO accounts (id, name, provider, rclone_remote_name) VALUES ('a', 'A', 'drive', 'ra');"
      "INSERT INTO sync_pairs (id, account_id, local_path, remote_path) VALUES ('p1', 'a', '/l1', 'ra:r');"
      "INSERT INTO sync_pairs (id, account_id, local_path, remote_path) VALUES ('p2', 'a', '/l2', 'ra:r');"
      "INSERT INTO file_metadata (id, sync_pair_id, relative_path) VALUES ('m1', 'p1', 'x.txt');"
      "INSERT INTO sync_operations (id, batch_id, sync_pair_id, operation_type, direction, source_path, "
      "target_path) VALUES ('o1', 'b', 'p2', 'create', 'to_remote', 'x', 'x');"));

  // The operation o1 still refers to p2 and does not cascade, so the delete is refused.
  auto blocked = (*conn)->execute("DELETE FROM sync_pairs WHERE id = 'p2'");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "SQLite error: FOREIGN KEY constraint failed");
  auto orphan = (*conn)->execute(
      "INSERT INTO sync_pairs (id, account_id, local_path, remote_path) VALUES ('p3', 'nobody', '/l3', 'x:r')");
  EXPECT_FALSE(orphan.has_value());

  // The history has to go first: deleting the account cascades to p2, and o1 would block that as
  // it blocked the direct delete.
  ASSERT_TRUE((*conn)->execute("DELETE FROM sync_operations").has_value());
  ASSERT_TRUE((*conn)->execute("DELETE FROM accounts WHERE id = 'a'").has_value());
  auto count = [&](const char* table) {
    auto stmt = (*conn)->prepare(std::string("SELECT COUNT(*) FROM ") + table);
    (void)stmt->step();
    // A count that could not be read becomes -1, which cannot pass for the expected 0.
    return stmt->integer(0).value_or(-1);
  };
  EXPECT_EQ(count("sync_pairs"), 0);
  EXPECT_EQ(count("file_metadata"), 0);
}

}  // namespace
}  // namespace tolvaren::db
