/*
 * Reads and writes the baseline rows of sync pairs in `file_metadata`. Reads come as whole lists,
 * as single lookups by path, or row by row through a callback that sees views instead of copies.
 * Both upsert functions end in upsert_rounds, which runs one prepared statement for all rows
 * inside one transaction. The readers take columns by position, so a SELECT list and its reader
 * have to change together.
 */
#include "db/file_metadata.h"

#include <algorithm>

#include "db/store_internal.h"

namespace tolvaren::db {
namespace {

// The columns from `relative_path` on, in table order, into a FileMetadata or
// a FileBaselineRow.
template <class Row>
void read_values(detail::RowReader& r, Row& m) {
  // Three SELECT lists below depend on this order from relative_path on. Two of them put id and
  // sync_pair_id in front, which the caller must have read from `r` first.
  r.text(m.relative_path)
      .optional_text(m.local_hash)
      .optional_text(m.remote_hash)
      .integer(m.local_size)
      .integer(m.remote_size)
      .optional_text(m.local_mod_time)
      .optional_text(m.remote_mod_time)
      .optional_text(m.synced_at)
      .text(m.status);
}

std::optional<FileMetadata> read_file_metadata(const Statement& row) {
  FileMetadata m;
  detail::RowReader r(row);
  r.text(m.id).text(m.sync_pair_id);
  read_values(r, m);
  if (!r.ok()) return std::nullopt;
  return m;
}

// The views in the result point at texts of the statement's current row, which SQLite may discard
// at the next step. The row has to be used or copied before then.
std::optional<FileBaselineRow> read_file_baseline(const Statement& row) {
  FileBaselineRow m;
  detail::RowReader r(row);
  read_values(r, m);
  if (!r.ok()) return std::nullopt;
  return m;
}

}  // namespace

// The values are matched to the members by position. Neighbours such as local_hash and remote_hash
// share a type, so a swap would compile without a complaint.
FileBaselineRow FileBaselineRow::of(const FileMetadata& row) {
  return FileBaselineRow{row.relative_path, row.local_hash,      row.remote_hash, row.local_size, row.remote_size,
                         row.local_mod_time, row.remote_mod_time, row.synced_at,   row.status};
}

DbResult<void> for_each_file_baseline(const DbPool& db, const std::string& sync_pair_id,
                                      const std::function<void(const FileBaselineRow&)>& on_row) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // `on_row` runs while the statement is open and the connection is checked out. A slow callback
  // keeps that connection from others, and one that asks for a sync-state connection itself needs
  // a second one from the same small pool.
  return query_each(**conn,
                    "SELECT relative_path, local_hash, remote_hash, local_size, remote_size, local_mod_time, "
                    "remote_mod_time, synced_at, status FROM file_metadata WHERE sync_pair_id = ?1 "
                    "ORDER BY relative_path",
                    {sync_pair_id}, read_file_baseline, on_row);
}

namespace {

// For queries that give one number in one row. A negative number is raised to 0 before the cast,
// since -1 would otherwise become the largest 64-bit value.
DbResult<std::uint64_t> count_rows(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  auto count = query_optional(conn, sql, params, [](const Statement& row) { return row.integer(0); });
  if (!count) return fail(count.error());
  // An aggregate without GROUP BY gives one row even for an empty table, so having no value here
  // points to a failed step, and the connection's last error tells why.
  if (!*count) return fail(conn.last_error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(**count, 0));
}

// The largest rowid of the table: a bound on how many rows it holds, over
// every pair, without a count.
DbResult<std::uint64_t> rows_bound(Connection& conn) {
  // MAX over an empty table is NULL; COALESCE turns that into 0, so an empty table is not taken
  // for a failure.
  return count_rows(conn, "SELECT COALESCE(MAX(rowid), 0) FROM file_metadata", {});
}

}  // namespace

DbResult<std::uint64_t> count_file_metadata(const DbPool& db, const std::string& sync_pair_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return count_rows(**conn, "SELECT COUNT(*) FROM file_metadata WHERE sync_pair_id = ?1", {sync_pair_id});
}

DbResult<BaselineMark> baseline_mark(const DbPool& db, const std::string& sync_pair_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // One statement gives both values, so the count and the latest time belong to the same state of
  // the table. Two queries could have a write between them and make a mark that never was true.
  auto mark = query_optional(**conn, "SELECT COUNT(*), MAX(synced_at) FROM file_metadata WHERE sync_pair_id = ?1",
                             {sync_pair_id}, [](const Statement& row) -> std::optional<BaselineMark> {
                               return BaselineMark{
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(0).value_or(0), 0)),
                                   row.text(1)};
                             });
  if (!mark) return fail(mark.error());
  if (!*mark) return fail((*conn)->last_error());
  return std::move(**mark);
}

DbResult<std::uint64_t> file_metadata_rows_bound(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return rows_bound(**conn);
}

// Holds all the pair's rows in memory at once, with texts of their own; for_each_file_baseline
// gives the same order without that cost.
DbResult<std::vector<FileMetadata>> list_file_metadata(const DbPool& db, const std::string& sync_pair_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_list(**conn,
                    "SELECT id, sync_pair_id, relative_path, local_hash, remote_hash, local_size, remote_size, "
                    "local_mod_time, remote_mod_time, synced_at, status FROM file_metadata WHERE sync_pair_id = ?1 "
                    "ORDER BY relative_path",
                    {sync_pair_id}, read_file_metadata);
}

DbResult<std::vector<FileMetadata>> get_file_metadata_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                                               const std::vector<std::string>& relative_paths) {
  std::vector<FileMetadata> rows;
  if (relative_paths.empty()) return rows;
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // A path given twice gives its row twice. The lookups share a connection but no transaction, so
  // a write made elsewhere can fall between two of them.
  for (const std::string& path : relative_paths) {
    auto found = query_list(**conn,
                            "SELECT id, sync_pair_id, relative_path, local_hash, remote_hash, local_size, remote_size, "
                            "local_mod_time, remote_mod_time, synced_at, status FROM file_metadata "
                            "WHERE sync_pair_id = ?1 AND relative_path = ?2",
                            {sync_pair_id, path}, read_file_metadata);
    if (!found) return fail(found.error());
    for (FileMetadata& row : *found) rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Writes `first`, then every round `more` (when given) fills, in one
// transaction. Committing each round on its own would write every index page
// it touched again, and in a large table those are most of its index pages.
DbResult<void> upsert_rounds(const DbPool& db, std::size_t expected_rows, const std::vector<FileMetadata>& first,
                             const FileMetadataRounds* more) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // The rows land on indexes over every pair's rows.
  auto held = rows_bound(**conn);
  if (!held) return fail(held.error());
  // Sized by the rows to write and by the table as it may be afterwards: with 100,000 held and
  // 5,000 expected, the second number is 105,000. Declared outside the transaction, it stays in
  // place until that has ended.
  const detail::BulkWriteCache cache(**conn, expected_rows, static_cast<std::size_t>(*held) + expected_rows);
  return in_transaction(**conn, [&]() -> DbResult<void> {
    // Prepared once and run for each row of each round. ON CONFLICT needs a unique index over
    // exactly (sync_pair_id, relative_path). `excluded` is the row that could not be inserted; its
    // id is not in the SET list, so the stored id stays.
    auto stmt = (*conn)->prepare(
        "INSERT INTO file_metadata (id, sync_pair_id, relative_path, local_hash, remote_hash, local_size, "
        "remote_size, local_mod_time, remote_mod_time, synced_at, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(sync_pair_id, relative_path) DO UPDATE SET local_hash = excluded.local_hash, "
        "remote_hash = excluded.remote_hash, local_size = excluded.local_size, "
        "remote_size = excluded.remote_size, local_mod_time = excluded.local_mod_time, "
        "remote_mod_time = excluded.remote_mod_time, synced_at = excluded.synced_at, status = excluded.status");
    if (!stmt) return fail(stmt.error());
    const auto write = [&](const std::vector<FileMetadata>& rows) -> DbResult<void> {
      for (const FileMetadata& m : rows) {
        if (auto r = stmt->bind_values(m.id, m.sync_pair_id, m.relative_path, m.local_hash, m.remote_hash,
                                       m.local_size, m.remote_size, m.local_mod_time, m.remote_mod_time, m.synced_at,
                                       m.status);
            !r) {
          return r;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to follow each run. Its result can be dropped because the run's own error has
        // been handled by then.
        if (auto r = stmt->run(); !r) return r;
        (void)stmt->reset();
      }
      return {};
    };
    if (auto r = write(first); !r) return r;
    // Success from the lambda ends the transaction with a commit; a single list is complete here.
    if (more == nullptr) return {};
    std::vector<FileMetadata> round;
    while (true) {
      auto filled = (*more)(round);
      if (!filled) return fail(filled.error());
      // Rows left in `round` by a call that answers false are not written.
      if (!*filled) return {};
      if (auto r = write(round); !r) return r;
      // Gives the next call the empty list it is promised; the vector keeps its storage, so later
      // rounds of similar size need not allocate it again.
      round.clear();
    }
  });
}

}  // namespace

DbResult<void> upsert_file_metadata(const DbPool& db, const std::vector<FileMetadata>& rows) {
  if (rows.empty()) return {};
  return upsert_rounds(db, rows.size(), rows, nullptr);
}

DbResult<void> upsert_file_metadata_rounds(const DbPool& db, std::size_t expected_rows,
                                           const FileMetadataRounds& next_round) {
  // `first` is empty, so all rows come from `next_round`. Passing its address is enough, as it is
  // called just while this call runs.
  return upsert_rounds(db, expected_rows, {}, &next_round);
}

DbResult<void> delete_file_metadata_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                             const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return {};
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // The same helper deletes conflict rows; it needs a table with the columns sync_pair_id and
  // relative_path.
  return detail::delete_pair_rows_by_paths(**conn, "file_metadata", sync_pair_id, relative_paths);
}

}  // namespace tolvaren::db
