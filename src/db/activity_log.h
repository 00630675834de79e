#pragma once
// The user-visible activity log: `ActivityEvent` rows of `activity_events` in
// `logs.db`. The recorders insert entries; the activity-log commands read,
// delete and clear them; the watchdog keeps the file's size in bounds.
//
// Every call that reaches the database takes the single logs connection for
// its whole run, so all calls are serialised; a call waits up to the pool's
// time-out (then Pool error). Calls block and may come from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "db/pool.h"

namespace tolvaren::db {

struct ActivityEvent {
  std::string id;
  std::string timestamp;  // UTC RFC 3339, set by the recorder
  std::string level;      // "info", "warning" or "error"
  std::string category;   // "sync", "account" or "file_change"
  std::optional<std::string> account_id;
  std::optional<std::string> sync_pair_id;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> related_batch_id;

  bool operator==(const ActivityEvent&) const = default;
};

// "id", "timestamp", "level", "category", "accountId", "syncPairId", "title",
// "detail", "relatedBatchId" in this order, absent values as null.
OrderedJson to_json(const ActivityEvent& event);

// Filters of `query_activity_events`: each present text must equal its column.
struct ActivityQuery {
  std::optional<std::string> level = std::nullopt;
  std::optional<std::string> account_id = std::nullopt;
  std::optional<std::string> sync_pair_id = std::nullopt;
  std::optional<std::string> category = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;   // 100 when absent
  std::optional<std::int64_t> offset = std::nullopt;  // 0 when absent
};

DbResult<void> insert_activity_event(const DbPool& db, const ActivityEvent& event);
// All of `events` in one transaction, or none of them: a burst of entries
// costs one commit.
DbResult<void> insert_activity_events(const DbPool& db, const std::vector<ActivityEvent>& events);

// Matching entries, newest first, after skipping `offset` of them. Entries with
// the same timestamp come in no defined order. Unreadable rows are left out.
DbResult<std::vector<ActivityEvent>> query_activity_events(const DbPool& db, const ActivityQuery& query);

// An id without a row is not an error.
DbResult<void> delete_activity_event(const DbPool& db, const std::string& id);
DbResult<void> clear_activity_events(const DbPool& db);

// When `logs.db` has reached `limit_mib` whole MiB, deletes the oldest quarter
// of the entries (rounded down) and compacts the file so that it shrinks on
// disk. Nothing happens below the limit, for an in-memory database, or when
// the log is empty. Io error when the file's size cannot be read; entries
// deleted stay deleted when the compaction fails.
DbResult<void> prune_activity_log(const DbPool& db, std::uint64_t limit_mib);

// The SELECT of `query_activity_events` with its parameters, in binding order.
struct ActivityStatement {
  std::string sql;
  std::vector<SqlValue> params;
};
ActivityStatement build_activity_query(const ActivityQuery& query);

}  // namespace tolvaren::db
