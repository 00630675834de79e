/*
 * Keeps the activity log in the logs database: inserting, filtered reading, deleting and pruning
 * by file size. Single and batched inserts meet in one row writer, which redacts the title and
 * detail before they are bound. Reads first build the SQL text and its parameters together, then
 * run them and map each row back to an event. Pruning deletes old entries and then compacts the
 * file, in that order, on one connection.
 */
#include "db/activity_log.h"

#include <filesystem>

#include "common/redaction.h"
#include "db/store_internal.h"

namespace tolvaren::db {
namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::uint64_t kBytesPerMib = 1024 * 1024;

std::optional<ActivityEvent> read_event(const Statement& row) {
  ActivityEvent e;
  // The reader takes the columns in sequence, so this chain must keep the order of the SELECT in
  // `build_activity_query`. One check of `ok()` at the end covers all the fields.
  detail::RowReader r(row);
  r.text(e.id)
      .text(e.timestamp)
      .text(e.level)
      .text(e.category)
      .optional_text(e.account_id)
      .optional_text(e.sync_pair_id)
      .text(e.title)
      .optional_text(e.detail)
      .optional_text(e.related_batch_id);
  if (!r.ok()) return std::nullopt;
  return e;
}

OrderedJson optional_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

}  // namespace

OrderedJson to_json(const ActivityEvent& e) {
  OrderedJson j;
  j["id"] = e.id;
  j["timestamp"] = e.timestamp;
  j["level"] = e.level;
  j["category"] = e.category;
  j["accountId"] = optional_json(e.account_id);
  j["syncPairId"] = optional_json(e.sync_pair_id);
  j["title"] = e.title;
  j["detail"] = optional_json(e.detail);
  j["relatedBatchId"] = optional_json(e.related_batch_id);
  return j;
}

ActivityStatement build_activity_query(const ActivityQuery& q) {
  ActivityStatement out;
  std::string conditions;
  // The value is added first, so the new size of `params` is its placeholder number. Column names
  // come from the literals below, while filter values are only bound and never become part of the
  // SQL text.
  auto add = [&](const char* column, const std::optional<std::string>& value) {
    if (!value) return;
    if (!conditions.empty()) conditions += " AND ";
    out.params.emplace_back(*value);
    conditions += column;
    conditions += " = ?" + std::to_string(out.params.size());
  };
  add("level", q.level);
  add("account_id", q.account_id);
  add("sync_pair_id", q.sync_pair_id);
  add("category", q.category);
  const std::string filter = conditions.empty() ? "" : "WHERE " + conditions;
  // With only `level` and `category` set, this gives "WHERE level = ?1 AND category = ?2", then
  // "LIMIT ?3 OFFSET ?4".
  out.sql =
      "SELECT id, timestamp, level, category, account_id, sync_pair_id, title, detail, related_batch_id "
      "FROM activity_events " +
      filter + " ORDER BY timestamp DESC LIMIT ?" + std::to_string(out.params.size() + 1) + " OFFSET ?" +
      std::to_string(out.params.size() + 2);
  // Limit and offset are added only after the SQL is built, because its text counts on them being
  // the next two parameters. Adding them earlier would shift the placeholder numbers.
  out.params.emplace_back(q.limit.value_or(kDefaultLimit));
  out.params.emplace_back(q.offset.value_or(0));
  return out;
}

namespace {

// The texts are redacted here, where every entry passes: a remote path or an
// rclone message quoted into one may carry a password or a signed address.
DbResult<void> insert_row(Connection& conn, const ActivityEvent& e) {
  // An absent detail stays absent and is stored as null, not as an empty text.
  const std::optional<std::string> detail = e.detail ? std::optional(redact_secrets(*e.detail)) : std::nullopt;
  auto r = conn.execute(
      "INSERT INTO activity_events (id, timestamp, level, category, account_id, sync_pair_id, title, detail, "
      "related_batch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {e.id, e.timestamp, e.level, e.category, sql_value(e.account_id), sql_value(e.sync_pair_id),
       redact_secrets(e.title), sql_value(detail), sql_value(e.related_batch_id)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

DbResult<void> insert_activity_event(const DbPool& db, const ActivityEvent& e) {
  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  return insert_row(**conn, e);
}

DbResult<void> insert_activity_events(const DbPool& db, const std::vector<ActivityEvent>& events) {
  // Returns before taking the logs connection, so an empty batch neither waits for it nor opens a
  // transaction.
  if (events.empty()) return {};
  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  return in_transaction(**conn, [&]() -> DbResult<void> {
    for (const ActivityEvent& e : events) {
      // Uses the connection already held. Calling `insert_activity_event` here would ask the pool
      // for the single logs connection a second time and wait until the time-out.
      if (auto r = insert_row(**conn, e); !r) return r;
    }
    return {};
  });
}

DbResult<std::vector<ActivityEvent>> query_activity_events(const DbPool& db, const ActivityQuery& query) {
  const ActivityStatement stmt = build_activity_query(query);
  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  return query_list(**conn, stmt.sql, stmt.params, read_event);
}

DbResult<void> delete_activity_event(const DbPool& db, const std::string& id) {
  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  if (auto r = (*conn)->execute("DELETE FROM activity_events WHERE id = ?1", {id}); !r) return fail(r.error());
  return {};
}

DbResult<void> clear_activity_events(const DbPool& db) {
  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  if (auto r = (*conn)->execute("DELETE FROM activity_events"); !r) return fail(r.error());
  return {};
}

DbResult<void> prune_activity_log(const DbPool& db, std::uint64_t limit_mib) {
  const std::filesystem::path& path = db.logs_db_path();
  // An in-memory database has no file whose size could be read.
  if (path.string() == ":memory:") return {};
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail(DbError::io(ec.message()));
  // Whole MiB are compared: with a limit of 10, a file of 9.9 MiB counts as 9 and is left alone,
  // while 10.0 MiB is pruned. A limit of 0 never returns here.
  if (size / kBytesPerMib < limit_mib) return {};

  auto conn = db.logs();
  if (!conn) return fail(conn.error());
  auto count = query_optional(**conn, "SELECT COUNT(*) FROM activity_events", {},
                              [](const Statement& row) { return row.integer(0); });
  if (!count) return fail(count.error());
  // The query ran but gave no readable count, so the error is taken from the connection.
  if (!*count) return fail((*conn)->last_error());
  if (**count == 0) return {};
  // A quarter, rounded down: 10 entries lose 2. With fewer than 4 nothing is deleted, but the
  // compaction below still runs.
  if (auto r = (*conn)->execute(
          "DELETE FROM activity_events WHERE id IN (SELECT id FROM activity_events ORDER BY timestamp ASC LIMIT ?1)",
          {**count / 4});
      !r) {
    return fail(r.error());
  }
  // SQLite refuses VACUUM inside a transaction, so the delete above cannot be wrapped in one
  // together with it.
  if (auto r = (*conn)->execute_batch("VACUUM"); !r) return r;
  // In WAL mode VACUUM writes the compacted pages to the write-ahead log; the
  // main file only shrinks once they are copied back. Without this the file
  // would keep its size and the log would grow by the whole database.
  return (*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace tolvaren::db
