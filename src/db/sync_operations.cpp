#include "db/sync_operations.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.h"
#include "db/store_internal.h"

namespace tolvaren::db {
namespace {

std::optional<SyncOperation> read_operation(const Statement& row) {
  SyncOperation op;
  detail::RowReader r(row);
  r.text(op.id)
      .text(op.batch_id)
      .text(op.sync_pair_id)
      .text(op.operation_type)
      .text(op.direction)
      .text(op.source_path)
      .text(op.target_path)
      .integer(op.file_size)
      .optional_text(op.file_hash)
      .text(op.status)
      .optional_text(op.error_message)
      .optional_text(op.trash_path)
      .text(op.created_at)
      .optional_text(op.executed_at);
  std::optional<std::int64_t> seen;
  std::optional<std::int64_t> seen_size;
  std::optional<std::string> seen_time;
  std::optional<std::string> seen_hash;
  r.optional_integer(seen).optional_integer(seen_size).optional_text(seen_time).optional_text(seen_hash);
  if (!r.ok()) return std::nullopt;
  if (seen) {
    op.destination =
        SeenDestination{*seen != 0, seen_size.value_or(0), seen_time.value_or(std::string()), std::move(seen_hash)};
  }
  return op;
}

// Runs a one-row UPDATE keyed by the operation id; NotFound when it changed nothing.
DbResult<void> update_one(const DbPool& db, std::string_view sql, const std::vector<SqlValue>& params,
                          const std::string& operation_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute(sql, params);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(DbError::not_found("SyncOperation " + operation_id));
  return {};
}

// The rows of one status statement of a pass over a batch: enough that the
// statements cost little beside their rows, few enough that what a statement
// keeps until it ends stays small.
constexpr std::int64_t kRowsPerStatusStatement = 128;
// Rows of the batch the pass reads for what one update by id costs.
constexpr std::size_t kPassRowsPerIdUpdate = 2;

// Rowids that cut the batch's rows into runs of `kRowsPerStatusStatement`, in
// order: each run goes from one bound up to the next one, the last bound one
// past the batch's last row. Read from the batch's index alone.
DbResult<std::vector<std::int64_t>> batch_rowid_bounds(Connection& conn, const std::string& batch_id) {
  std::vector<std::int64_t> bounds;
  std::int64_t rows = 0;
  std::int64_t last = 0;
  auto read = query_each(
      conn, "SELECT rowid FROM sync_operations WHERE batch_id = ?1 ORDER BY rowid", {batch_id},
      [](const Statement& row) { return row.integer(0); },
      [&](std::int64_t rowid) {
        if (rows++ % kRowsPerStatusStatement == 0) bounds.push_back(rowid);
        last = rowid;
      });
  if (!read) return fail(read.error());
  if (!bounds.empty()) bounds.push_back(last + 1);
  return bounds;
}

// Whether the batch has more than `limit` rows, reading no more of its index
// than that: each listed part of a large upload batch asks, and counting all
// 100,000 rows of the batch each time took some 18 ms a part.
DbResult<bool> batch_has_more_rows_than(Connection& conn, const std::string& batch_id, std::size_t limit) {
  auto counted = query_optional(
      conn, "SELECT COUNT(*) FROM (SELECT 1 FROM sync_operations WHERE batch_id = ?1 LIMIT ?2)",
      {batch_id, static_cast<std::int64_t>(limit) + 1}, [](const Statement& row) { return row.integer(0); });
  if (!counted) return fail(counted.error());
  return counted->value_or(0) > static_cast<std::int64_t>(limit);
}

// Writes the named rows of the batch that lie in the runs of rowids between
// consecutive `bounds`, one statement a run; answers how many it wrote.
DbResult<std::size_t> update_named_in_runs(Connection& conn, const std::string& batch_id,
                                           const std::vector<std::int64_t>& bounds,
                                           const std::vector<std::string_view>& ids, const std::string& text,
                                           const std::string& executed_at) {
  const detail::TextSetFunction named(conn, "tolvaren_named_operation", ids);
  auto update = conn.prepare(
      "UPDATE sync_operations SET status = ?1, error_message = NULL, executed_at = ?2 "
      "WHERE batch_id = ?3 AND rowid >= ?4 AND rowid < ?5 AND tolvaren_named_operation(id)");
  if (!update) return fail(update.error());
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (auto r = update->bind_values(text, executed_at, batch_id, bounds[i], bounds[i + 1]); !r) return fail(r.error());
    if (auto r = update->run(); !r) return fail(r.error());
    changed += static_cast<std::size_t>(conn.changes());
    (void)update->reset();
  }
  return changed;
}

// Writes the named rows over the stretch of the batch's rowids from the
// first named operation to the last, when that stretch holds few other rows;
// answers whether every named row was written so (when not, the caller
// writes them by id; the stretch may have written some already). A listed
// part of an upload job names operations that follow each other in the
// batch, and they lie together in the table: written so, they cost half of
// what an update by each of their random ids does.
DbResult<bool> update_named_stretch(Connection& conn, const std::string& batch_id,
                                    const std::vector<std::string_view>& operation_ids,
                                    const std::vector<std::string_view>& ids, const std::string& text,
                                    const std::string& executed_at) {
  auto lookup = conn.prepare("SELECT rowid FROM sync_operations WHERE id = ?1 AND batch_id = ?2");
  if (!lookup) return fail(lookup.error());
  // The rowid of `id` in the batch; none when it is no row of the batch.
  const auto rowid_of = [&](std::string_view id) -> DbResult<std::optional<std::int64_t>> {
    if (auto r = lookup->bind_values(id, batch_id); !r) return fail(r.error());
    auto found = lookup->step();
    if (!found) return fail(found.error());
    const auto rowid = *found ? lookup->integer(0) : std::nullopt;
    (void)lookup->reset();
    return rowid;
  };
  auto front = rowid_of(operation_ids.front());
  if (!front) return fail(front.error());
  auto back = rowid_of(operation_ids.back());
  if (!back) return fail(back.error());
  if (!*front || !*back) return false;  // the updates by id name what is missing
  const auto [first, last] = std::minmax(**front, **back);
  const std::int64_t end = last + 1;
  if (end - first > static_cast<std::int64_t>(ids.size() * kPassRowsPerIdUpdate)) return false;
  std::vector<std::int64_t> bounds;
  for (std::int64_t from = first; from < end; from += kRowsPerStatusStatement) bounds.push_back(from);
  bounds.push_back(end);
  auto changed = update_named_in_runs(conn, batch_id, bounds, ids, text, executed_at);
  if (!changed) return fail(changed.error());
  return *changed == ids.size();
}

// Writes the named rows of the batch in passes over rows that lie together;
// answers false when the caller is to write them by id instead. Every pass
// here touches each page once, the batch's index too, so a small cache
// serves it: with the connection's own, the pages it read once stayed held,
// some 1 MB for the in-progress marks of 10,000 operations, on each
// connection that wrote a batch's statuses.
DbResult<bool> update_named_rows_in_passes(Connection& conn, const std::string& batch_id,
                                           const std::vector<std::string_view>& operation_ids,
                                           const std::vector<std::string_view>& ids, const std::string& text,
                                           const std::string& executed_at) {
  const auto cache = detail::BulkWriteCache::for_ordered_pass(conn);
  auto few = batch_has_more_rows_than(conn, batch_id, ids.size() * kPassRowsPerIdUpdate);
  if (!few) return fail(few.error());
  // A few rows of a large batch (a listed part of an upload job) over their
  // stretch of the table, else by their ids: a pass over all 100,000 rows
  // for each part of 3,125 took 75-110 ms, some 3 s of the apply. A stretch
  // that lacks a named row leaves it to the updates by id, which write the
  // rest again with the same values and name the one that is missing.
  if (*few) return update_named_stretch(conn, batch_id, operation_ids, ids, text, executed_at);
  // Otherwise one pass over the batch's rows, which lie together in the
  // table: 100,000 updates by a random id each cost twice as long. The pass
  // is cut into statements of a few hundred rows: inside a transaction, a
  // statement keeps the old content of every page it changes until it ends
  // (in memory with temp_store MEMORY, some 320 bytes a row), and no
  // conflict clause spares it that once a function of ours is in its WHERE.
  auto bounds = batch_rowid_bounds(conn, batch_id);
  if (!bounds) return fail(bounds.error());
  auto changed = update_named_in_runs(conn, batch_id, *bounds, ids, text, executed_at);
  if (!changed) return fail(changed.error());
  if (*changed == ids.size()) return true;
  // Some id is no row of the batch: name the first one, in the caller's order.
  auto stmt = conn.prepare("SELECT 1 FROM sync_operations WHERE id = ?1 AND batch_id = ?2");
  if (!stmt) return fail(stmt.error());
  for (std::string_view id : operation_ids) {
    if (auto r = stmt->bind_values(id, batch_id); !r) return fail(r.error());
    auto found = stmt->step();
    if (!found) return fail(found.error());
    if (!*found) return fail(DbError::not_found("SyncOperation " + std::string(id)));
    (void)stmt->reset();
  }
  return fail(DbError::not_found("SyncOperation"));
}

}  // namespace

DbResult<void> insert_sync_operations(const DbPool& db, const std::vector<SyncOperation>& operations) {
  return insert_sync_operations(db, operations.size(),
                                [&](std::size_t i) -> const SyncOperation& { return operations[i]; });
}

DbResult<void> insert_sync_operations(const DbPool& db, std::size_t count,
                                      const std::function<const SyncOperation&(std::size_t)>& row_at) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return in_transaction(**conn, [&]() -> DbResult<void> {
    auto stmt = (*conn)->prepare(
        "INSERT INTO sync_operations (id, batch_id, sync_pair_id, operation_type, direction, source_path, "
        "target_path, file_size, file_hash, status, error_message, trash_path, created_at, executed_at, "
        "destination_seen, destination_size, destination_mod_time, destination_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
    if (!stmt) return fail(stmt.error());
    for (std::size_t i = 0; i < count; ++i) {
      const SyncOperation& op = row_at(i);
      const SeenDestination* seen = op.destination ? &*op.destination : nullptr;
      const auto seen_file = [&]() -> const SeenDestination* { return seen && seen->exists ? seen : nullptr; };
      if (auto r = stmt->bind_values(op.id, op.batch_id, op.sync_pair_id, op.operation_type.text(), op.direction.text(),
                                     op.source_path, op.target_path, op.file_size, op.file_hash, op.status.text(),
                                     op.error_message, op.trash_path, op.created_at, op.executed_at,
                                     seen ? std::optional<std::int64_t>(seen->exists ? 1 : 0) : std::nullopt,
                                     seen_file() ? std::optional<std::int64_t>(seen->size) : std::nullopt,
                                     seen_file() ? std::optional<std::string>(seen->mod_time) : std::nullopt,
                                     seen_file() ? seen->hash : std::nullopt);
          !r) {
        return r;
      }
      if (auto r = stmt->run(); !r) return r;
      (void)stmt->reset();
    }
    return {};
  });
}

DbResult<std::vector<SyncOperation>> list_batch_operations(const DbPool& db, const std::string& batch_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_list(**conn,
                    "SELECT id, batch_id, sync_pair_id, operation_type, direction, source_path, target_path, "
                    "file_size, file_hash, status, error_message, trash_path, created_at, executed_at, "
                    "destination_seen, destination_size, destination_mod_time, destination_hash "
                    "FROM sync_operations WHERE batch_id = ?1 ORDER BY created_at",
                    {batch_id}, read_operation);
}

DbResult<void> for_each_planned_batch_operation(const DbPool& db, const std::string& batch_id,
                                                const std::function<void(std::size_t)>& expect,
                                                const std::function<void(SyncOperation&&)>& take) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // Sorted by time, SQLite would hold every row of the batch before handing
  // over the first (some 250 bytes a row, in memory with temp_store MEMORY).
  // A batch is written oldest first, so the table's own order is plan order
  // and needs no sort; the pass that counts the rows makes sure of that.
  std::size_t rows = 0;
  bool oldest_first = true;
  std::string previous;
  auto counted = query_each(
      **conn, "SELECT created_at FROM sync_operations WHERE batch_id = ?1 AND status = 'planned' ORDER BY rowid",
      {batch_id}, [](const Statement& row) { return row.text(0); },
      [&](std::string&& created_at) {
        if (rows++ > 0 && created_at < previous) oldest_first = false;
        previous = std::move(created_at);
      });
  if (!counted) return fail(counted.error());
  expect(rows);
  // One pass over rows that lie together: a full cache would only keep pages
  // the pass never reads again, some 2 MB held beside the batch it returns.
  const auto cache = detail::BulkWriteCache::for_ordered_pass(**conn);
  constexpr std::string_view kPlanned =
      "SELECT id, batch_id, sync_pair_id, operation_type, direction, source_path, target_path, file_size, file_hash, "
      "status, error_message, trash_path, created_at, executed_at, "
      "destination_seen, destination_size, destination_mod_time, destination_hash "
      "FROM sync_operations WHERE batch_id = ?1 AND status = 'planned' ORDER BY ";
  const std::string sql = std::string(kPlanned) + (oldest_first ? "rowid" : "created_at");
  return query_each(**conn, sql, {batch_id}, read_operation, take);
}

DbResult<std::vector<SyncOperation>> list_planned_batch_operations(const DbPool& db, const std::string& batch_id) {
  std::vector<SyncOperation> out;
  auto done = for_each_planned_batch_operation(
      db, batch_id, [&](std::size_t rows) { out.reserve(rows); },
      [&](SyncOperation&& op) { out.push_back(std::move(op)); });
  if (!done) return fail(done.error());
  return out;
}

DbResult<std::optional<std::string>> batch_pair_id(const DbPool& db, const std::string& batch_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_optional(**conn,
                        "SELECT sync_pair_id FROM sync_operations WHERE batch_id = ?1 ORDER BY created_at LIMIT 1",
                        {batch_id}, [](const Statement& row) { return row.text(0); });
}

DbResult<std::vector<std::string>> list_pending_batch_ids(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_list(**conn,
                    "SELECT DISTINCT batch_id FROM sync_operations WHERE status NOT IN ('completed', 'failed') "
                    "ORDER BY created_at",
                    {}, [](const Statement& row) { return row.text(0); });
}

DbResult<std::optional<LocalChangeBatch>> latest_local_change_batch(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // Every time is written in one form (`now_rfc3339`), so the text order is
  // the time order.
  return query_optional(
      **conn,
      "SELECT batch_id, MAX(COALESCE(executed_at, created_at)) AS applied_at, SUM(operation_type = 'create'), "
      "SUM(operation_type = 'delete'), SUM(operation_type = 'update'), SUM(operation_type IN ('rename', 'move')) "
      "FROM sync_operations WHERE status = 'completed' AND direction = 'to_local' "
      "GROUP BY batch_id ORDER BY applied_at DESC, MAX(rowid) DESC LIMIT 1",
      {}, [](const Statement& row) -> std::optional<LocalChangeBatch> {
        LocalChangeBatch batch;
        detail::RowReader r(row);
        r.text(batch.batch_id)
            .text(batch.applied_at)
            .integer(batch.created)
            .integer(batch.deleted)
            .integer(batch.updated)
            .integer(batch.renamed);
        if (!r.ok()) return std::nullopt;
        return batch;
      });
}

DbResult<std::vector<SyncOperation>> list_unfinished_uploads(const DbPool& db, const std::string& pair_id,
                                                             const std::vector<std::string>& failed_reasons) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  std::vector<SqlValue> params{pair_id};
  std::string failed_like;
  for (const std::string& reason : failed_reasons) {
    params.push_back(reason);
    failed_like += fmt::format(" OR (o.status = 'failed' AND instr(o.error_message, ?{}) > 0)", params.size());
  }
  // A baseline row newer than the upload's plan means a later plan saw the
  // path settled (copied, or found the same on both sides): what is there now
  // is no longer the upload's leftover.
  return query_list(**conn,
                    "SELECT id, batch_id, sync_pair_id, operation_type, direction, source_path, target_path, "
                    "file_size, file_hash, status, error_message, trash_path, created_at, executed_at, "
                    "destination_seen, destination_size, destination_mod_time, destination_hash "
                    "FROM sync_operations o WHERE o.sync_pair_id = ?1 AND o.direction = 'to_remote' "
                    "AND o.operation_type IN ('create', 'update') "
                    "AND (o.status = 'in_progress'" +
                        failed_like +
                        ") "
                        "AND o.created_at = (SELECT MAX(p.created_at) FROM sync_operations p "
                        "WHERE p.sync_pair_id = o.sync_pair_id AND p.target_path = o.target_path "
                        "AND p.status <> 'planned') "
                        "AND NOT EXISTS (SELECT 1 FROM file_metadata m WHERE m.sync_pair_id = o.sync_pair_id "
                        "AND m.relative_path = o.target_path AND m.synced_at > o.created_at) "
                        "ORDER BY o.created_at",
                    params, read_operation);
}

DbResult<std::vector<OpenBatch>> list_in_progress_batches(const DbPool& db, const std::string& pair_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_list(
      **conn,
      "SELECT o.batch_id, (SELECT MIN(f.created_at) FROM sync_operations f WHERE f.batch_id = o.batch_id) "
      "AS planned FROM sync_operations o WHERE o.sync_pair_id = ?1 AND o.status = 'in_progress' "
      "GROUP BY o.batch_id ORDER BY planned",
      {pair_id}, [](const Statement& row) -> std::optional<OpenBatch> {
        auto batch_id = row.text(0);
        auto planned = row.text(1);
        if (!batch_id || !planned) return std::nullopt;
        return OpenBatch{std::move(*batch_id), std::move(*planned)};
      });
}

DbResult<std::int64_t> fail_open_batch_operations(const DbPool& db, const std::string& batch_id,
                                                  const std::string& reason) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return (*conn)->execute(
      "UPDATE sync_operations SET status = 'failed', error_message = ?1, executed_at = ?2 "
      "WHERE batch_id = ?3 AND status IN ('planned', 'in_progress')",
      {reason, now_rfc3339(), batch_id});
}

DbResult<void> update_operation_status(const DbPool& db, const std::string& operation_id, OperationStatus status,
                                       const std::optional<std::string>& error_message) {
  return update_one(db, "UPDATE sync_operations SET status = ?1, error_message = ?2, executed_at = ?3 WHERE id = ?4",
                    {sql_value(choice_text(status)), sql_value(error_message), now_rfc3339(), operation_id},
                    operation_id);
}

DbResult<void> update_operation_statuses(const DbPool& db, const std::string& batch_id,
                                         const std::vector<std::string_view>& operation_ids, OperationStatus status) {
  if (operation_ids.empty()) return {};
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  const std::string executed_at = now_rfc3339();
  const std::string text(choice_text(status));
  std::vector<std::string_view> ids(operation_ids.begin(), operation_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return in_transaction(**conn, [&]() -> DbResult<void> {
    auto in_passes = update_named_rows_in_passes(**conn, batch_id, operation_ids, ids, text, executed_at);
    if (!in_passes) return fail(in_passes.error());
    if (*in_passes) return {};
    // By their ids, with the connection's own cache: they look their rows up
    // all over the id index.
    auto one = (*conn)->prepare(
        "UPDATE sync_operations SET status = ?1, error_message = NULL, executed_at = ?2 "
        "WHERE id = ?3 AND batch_id = ?4");
    if (!one) return fail(one.error());
    for (std::string_view id : operation_ids) {
      if (auto r = one->bind_values(text, executed_at, id, batch_id); !r) return r;
      if (auto r = one->run(); !r) return r;
      if ((*conn)->changes() == 0) return fail(DbError::not_found("SyncOperation " + std::string(id)));
      (void)one->reset();
    }
    return {};
  });
}

DbResult<void> set_operation_trash_path(const DbPool& db, const std::string& operation_id,
                                        const std::string& trash_path) {
  return update_one(db, "UPDATE sync_operations SET trash_path = ?1 WHERE id = ?2", {trash_path, operation_id},
                    operation_id);
}

}  // namespace tolvaren::db
