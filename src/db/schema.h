#pragma once
// Schema versions and the step-by-step migration of `sync-state.db`, and the
// one-time schema of `logs.db`. All work on one connection handed in by the
// caller; failures are DbError Sqlite.
#include <cstdint>

#include "db/sqlite.h"

namespace tolvaren::db {

inline constexpr std::int64_t kSyncStateSchemaVersion = 6;
inline constexpr std::int64_t kLogsSchemaVersion = 1;

// 0 when there is no `schema_version` table or it holds no row; the highest
// stored version otherwise.
DbResult<std::int64_t> get_schema_version(Connection& conn);

// Replaces the stored version rows with one row holding `version`.
DbResult<void> set_schema_version(Connection& conn, std::int64_t version);

// Brings `sync-state.db` to the current version. Each step runs together with
// its version write in one transaction, so a crash or a failing statement
// leaves the file at the last completed step, never half-way through one.
// A stored version at or above the current one is left untouched.
DbResult<void> run_migrations(Connection& conn);

// Creates the `logs.db` schema when its stored version is 0 or less.
DbResult<void> create_logs_schema(Connection& conn);

}  // namespace tolvaren::db
