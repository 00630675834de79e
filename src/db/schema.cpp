/*
 * Sets up the tables of the two databases and moves older sync-state files forward.
 * `run_migrations` reads the stored version and applies the scripts of `kSteps` that come after
 * it, one transaction per step, while `create_logs_schema` applies a single script. Both depend on
 * a `schema_version` table in the file they work on, which `get_schema_version` reads and
 * `set_schema_version` rewrites. The first script for either file creates that table, so it has to
 * run before a version can be written.
 */
#include "db/schema.h"

#include <array>
#include <string>

namespace tolvaren::db {
namespace {

// Existing tables and indexes are skipped, so this step can run on a file whose version reads as 0
// without losing rows. Where foreign keys are enforced, deleting a sync pair also deletes its
// `file_metadata` rows, but is refused while `sync_operations` or `conflicts` rows still point to
// it.
constexpr const char* kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider TEXT NOT NULL,
    rclone_remote_name TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'idle',
    last_sync_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_pairs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    local_path TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    sync_mode TEXT NOT NULL DEFAULT 'bidirectional',
    deletion_policy TEXT NOT NULL DEFAULT 'archive',
    change_detection TEXT NOT NULL DEFAULT 'safe',
    is_active INTEGER NOT NULL DEFAULT 1,
    max_deletion_guard INTEGER NOT NULL DEFAULT 50,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(local_path, remote_path)
);
CREATE TABLE IF NOT EXISTS file_metadata (
    id TEXT PRIMARY KEY,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    local_hash TEXT,
    remote_hash TEXT,
    local_size INTEGER NOT NULL DEFAULT 0,
    remote_size INTEGER NOT NULL DEFAULT 0,
    local_mod_time TEXT,
    remote_mod_time TEXT,
    synced_at TEXT,
    status TEXT NOT NULL DEFAULT 'synced',
    UNIQUE(sync_pair_id, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_file_metadata_pair ON file_metadata(sync_pair_id);
CREATE INDEX IF NOT EXISTS idx_file_metadata_status ON file_metadata(status);
CREATE TABLE IF NOT EXISTS sync_operations (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id),
    operation_type TEXT NOT NULL,
    direction TEXT NOT NULL,
    source_path TEXT NOT NULL,
    target_path TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    file_hash TEXT,
    status TEXT NOT NULL DEFAULT 'planned',
    error_message TEXT,
    trash_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    executed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_ops_batch ON sync_operations(batch_id);
CREATE INDEX IF NOT EXISTS idx_sync_ops_status ON sync_operations(status);
CREATE TABLE IF NOT EXISTS conflicts (
    id TEXT PRIMARY KEY,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id),
    relative_path TEXT NOT NULL,
    local_size INTEGER,
    local_mod_time TEXT,
    local_hash TEXT,
    remote_size INTEGER,
    remote_mod_time TEXT,
    remote_hash TEXT,
    resolution TEXT,
    detected_at TEXT NOT NULL DEFAULT (datetime('now')),
    resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Entry i brings the file from version i to i + 1. Literals with no comma between them join into
// one script, so entry 3 adds six columns as a single step, and a lost comma would merge two
// steps. ADD COLUMN fails if the column exists, so a step must not be applied twice. NOT NULL
// columns need a default here because SQLite has to fill the rows already stored. Raising the
// version constant without adding a script would leave a null entry at the end.
constexpr std::array<const char*, kSyncStateSchemaVersion> kSteps = {
    kStep1,
    "ALTER TABLE sync_pairs ADD COLUMN conflict_resolution TEXT NOT NULL DEFAULT 'newest';",
    "ALTER TABLE sync_pairs ADD COLUMN sync_interval_seconds INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE sync_pairs ADD COLUMN performance_profile TEXT;"
    "ALTER TABLE sync_pairs ADD COLUMN custom_transfers INTEGER;"
    "ALTER TABLE sync_pairs ADD COLUMN custom_checkers INTEGER;"
    "ALTER TABLE sync_pairs ADD COLUMN custom_tps_limit INTEGER;"
    "ALTER TABLE sync_pairs ADD COLUMN custom_bw_limit TEXT;"
    "ALTER TABLE sync_pairs ADD COLUMN custom_buffer_size TEXT;",
    "ALTER TABLE sync_pairs ADD COLUMN versioning_enabled BOOLEAN NOT NULL DEFAULT 0;"
    "ALTER TABLE sync_pairs ADD COLUMN versioning_max_versions INTEGER NOT NULL DEFAULT 5;",
    // What the plan saw at each operation's destination. Rows planned before
    // keep NULL in `destination_seen` and are checked as they always were.
    "ALTER TABLE sync_operations ADD COLUMN destination_seen INTEGER;"
    "ALTER TABLE sync_operations ADD COLUMN destination_size INTEGER;"
    "ALTER TABLE sync_operations ADD COLUMN destination_mod_time TEXT;"
    "ALTER TABLE sync_operations ADD COLUMN destination_hash TEXT;",
};

// The account and pair ids are plain text without REFERENCES: those tables live in the other
// database file, which a SQLite foreign key cannot reach.
constexpr const char* kLogsSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS activity_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    level TEXT NOT NULL,
    category TEXT NOT NULL,
    account_id TEXT,
    sync_pair_id TEXT,
    title TEXT NOT NULL,
    detail TEXT,
    related_batch_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON activity_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_level ON activity_events(level);
CREATE INDEX IF NOT EXISTS idx_events_account ON activity_events(account_id);
)sql";

}  // namespace

DbResult<std::int64_t> get_schema_version(Connection& conn) {
  // Asking `sqlite_master` first lets a new file answer 0, where selecting from the absent table
  // would fail to prepare. An error in this query is still reported.
  auto exists = conn.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (!exists) return fail(exists.error());
  auto row = exists->step();
  if (!row) return fail(row.error());
  if (!*row || exists->integer(0).value_or(0) == 0) return 0;

  // An unreadable version table counts as version 0.
  auto max = conn.prepare("SELECT MAX(version) FROM schema_version");
  if (!max) return 0;
  auto max_row = max->step();
  if (!max_row || !*max_row) return 0;
  // MAX over an empty table yields one row holding NULL, which `integer` reads as none and this
  // turns into 0.
  return max->integer(0).value_or(0);
}

DbResult<void> set_schema_version(Connection& conn, std::int64_t version) {
  // Between the two statements the table is empty and would read as version 0. No transaction is
  // opened here, so a caller that needs both or neither must supply one, as `run_migrations` does.
  if (auto r = conn.execute("DELETE FROM schema_version"); !r) return fail(r.error());
  if (auto r = conn.execute("INSERT INTO schema_version (version) VALUES (?1)", {version}); !r) {
    return fail(r.error());
  }
  return {};
}

DbResult<void> run_migrations(Connection& conn) {
  auto version = get_schema_version(conn);
  if (!version) return fail(version.error());
  // With 3 stored, steps 4, 5 and 6 run, using entries 3 to 5 of `kSteps`. With 6 stored, `first`
  // is 7 and the loop is skipped.
  const std::int64_t first = *version <= 0 ? 1 : *version + 1;
  for (std::int64_t step = first; step <= kSyncStateSchemaVersion; ++step) {
    auto applied = in_transaction(conn, [&]() -> DbResult<void> {
      if (auto r = conn.execute_batch(kSteps[static_cast<std::size_t>(step - 1)]); !r) return r;
      // SQLite rolls back schema changes too, so the new columns and the new version appear
      // together. Written outside the transaction, the version could lag behind after a crash, and
      // the next start would fail on a duplicate column.
      return set_schema_version(conn, step);
    });
    // Later steps build on earlier ones, so the first failure ends the run; the next call resumes
    // at the failed step.
    if (!applied) return applied;
  }
  return {};
}

DbResult<void> create_logs_schema(Connection& conn) {
  auto version = get_schema_version(conn);
  if (!version) return fail(version.error());
  if (*version > 0) return {};
  if (auto r = conn.execute_batch(kLogsSchema); !r) return r;
  // No transaction surrounds the script and this write. If the write is not reached, the version
  // stays 0 and the next call repeats the script, which skips what is already there.
  return set_schema_version(conn, kLogsSchemaVersion);
}

}  // namespace tolvaren::db
