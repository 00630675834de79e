/*
 * Stores the conflicts of sync pairs in one table and carries them between planning, the user's
 * choice and the front-end. A NULL resolution marks a row as open: reconcile_conflicts compares
 * the open rows with what planning found, and resolve_conflict closes a row by writing a text. The
 * reconcile step passes over closed rows, so a choice stays readable through
 * list_conflict_resolutions until delete_conflicts_by_paths removes it. Rows are read by column
 * position, which ties each SELECT list to its reader.
 */
#include "db/conflicts.h"

#include <set>
#include <string_view>

#include "common/time.h"
#include "db/store_internal.h"

namespace tolvaren::db {
namespace {

// The order matters twice: read_conflict takes the columns by position, and the INSERT in
// reconcile_conflicts numbers its values ?1 to ?12 to match. A column added or moved here has to
// change in both.
constexpr const char* kColumns =
    "id, sync_pair_id, relative_path, local_size, local_mod_time, local_hash, remote_size, remote_mod_time, "
    "remote_hash, resolution, detected_at, resolved_at";

std::optional<Conflict> read_conflict(const Statement& row) {
  Conflict c;
  detail::RowReader r(row);
  r.text(c.id)
      .text(c.sync_pair_id)
      .text(c.relative_path)
      .optional_integer(c.local_size)
      .optional_text(c.local_mod_time)
      .optional_text(c.local_hash)
      .optional_integer(c.remote_size)
      .optional_text(c.remote_mod_time)
      .optional_text(c.remote_hash)
      .optional_text(c.resolution)
      .text(c.detected_at)
      .optional_text(c.resolved_at);
  // Asked once, after the whole chain: a column that could not be read drops the row instead of
  // giving a half-filled Conflict.
  if (!r.ok()) return std::nullopt;
  return c;
}

// Answers a view into the argument's text, so that text must outlive the result. "//a/b/" gives
// "a/b"; "/" gives an empty view.
std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `scope` must be trimmed already and not empty. With scope "docs", the paths "docs" and
// "docs/a.txt" match but "docs2/a.txt" does not, because the character after the prefix has to be
// a slash. The size test comes first and keeps that index in range.
bool in_scope(std::string_view stored_path, std::string_view scope) {
  const std::string_view path = trim_slashes(stored_path);
  if (path == scope) return true;
  return path.size() > scope.size() && path.substr(0, scope.size()) == scope && path[scope.size()] == '/';
}

struct StoredConflict {
  std::string id;
  std::string detected_at;
};

}  // namespace

// The key order comes from the order of these assignments. An absent size and a real size of 0
// look alike in the result.
OrderedJson to_conflict_item(const Conflict& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["syncPairId"] = c.sync_pair_id;
  j["relativePath"] = c.relative_path;
  j["localSize"] = c.local_size.value_or(0);
  j["localModTime"] = c.local_mod_time.value_or("");
  j["localHash"] = c.local_hash.value_or("");
  j["remoteSize"] = c.remote_size.value_or(0);
  j["remoteModTime"] = c.remote_mod_time.value_or("");
  j["remoteHash"] = c.remote_hash.value_or("");
  j["detectedAt"] = c.detected_at;
  return j;
}

DbResult<std::vector<Conflict>> list_unresolved_conflicts(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return query_list(
      **conn, std::string("SELECT ") + kColumns + " FROM conflicts WHERE resolution IS NULL ORDER BY detected_at DESC",
      {}, read_conflict);
}

DbResult<void> resolve_conflict(const DbPool& db, const std::string& conflict_id, const std::string& resolution) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute("UPDATE conflicts SET resolution = ?1, resolved_at = ?2 WHERE id = ?3",
                                  {resolution, now_rfc3339(), conflict_id});
  if (!changed) return fail(changed.error());
  // The id alone selects the row, so one that already has a choice counts as changed too, even
  // when the text is the same. A count of 0 therefore means that the id is unknown.
  if (*changed == 0) return fail(DbError::not_found("Conflict " + conflict_id));
  return {};
}

DbResult<std::map<std::string, std::string>> list_conflict_resolutions(const DbPool& db,
                                                                       const std::string& sync_pair_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto rows =
      query_list(**conn,
                 "SELECT relative_path, resolution FROM conflicts WHERE sync_pair_id = ?1 "
                 "AND resolution IS NOT NULL AND resolution != ''",
                 {sync_pair_id}, [](const Statement& row) -> std::optional<std::pair<std::string, std::string>> {
                   auto path = row.text(0), resolution = row.text(1);
                   if (!path || !resolution) return std::nullopt;
                   return std::pair{std::move(*path), std::move(*resolution)};
                 });
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string> out;
  // The query has no ORDER BY, so which of several rows for a path comes last is left to SQLite.
  for (auto& [path, resolution] : *rows) out[std::move(path)] = std::move(resolution);
  return out;
}

DbResult<void> delete_conflicts_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                         const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return {};
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // Most pairs have no conflict rows: then the statements for every synced
  // path (a list of up to a thousand of them each, prepared anew) would find
  // nothing, and a batch of 100,000 files would prepare a hundred.
  // Only a clear "none" skips them: a look that fails leaves them to run.
  if (auto any = (*conn)->prepare("SELECT 1 FROM conflicts WHERE sync_pair_id = ?1 LIMIT 1");
      any && any->bind_all({sync_pair_id})) {
    // The outer test is for a step that worked, the inner one for the absence of a row.
    if (auto row = any->step(); row && !*row) return {};
  }
  return detail::delete_pair_rows_by_paths(**conn, "conflicts", sync_pair_id, relative_paths);
}

DbResult<std::vector<std::string>> reconcile_conflicts(const DbPool& db, const std::string& sync_pair_id,
                                                       const std::optional<std::string>& scope,
                                                       const std::vector<Conflict>& found) {
  std::optional<std::string_view> trimmed_scope;
  // The view points into `scope`, which outlives the transaction below. "/docs/" becomes "docs";
  // "/" trims to nothing and leaves the whole pair in scope.
  if (scope && !trim_slashes(*scope).empty()) trimmed_scope = trim_slashes(*scope);

  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  Connection& c = **conn;
  // Reading inside the transaction keeps the comparison and the writes on one state of the table.
  return in_transaction(c, [&]() -> DbResult<std::vector<std::string>> {
    auto rows =
        query_list(c,
                   "SELECT id, relative_path, detected_at FROM conflicts WHERE sync_pair_id = ?1 "
                   "AND resolution IS NULL",
                   {sync_pair_id}, [](const Statement& row) -> std::optional<std::pair<std::string, StoredConflict>> {
                     auto id = row.text(0), path = row.text(1), detected = row.text(2);
                     if (!id || !path || !detected) return std::nullopt;
                     return std::pair{std::move(*path), StoredConflict{std::move(*id), std::move(*detected)}};
                   });
    if (!rows) return fail(rows.error());
    // A later row with the same path replaces the earlier one: only the row
    // read last takes part.
    std::map<std::string, StoredConflict> stored;
    for (auto& [path, row] : *rows) {
      // Leaving rows outside the scope out of `stored` protects them from the deletion below.
      // `found` should hold paths within the scope: one outside it is missing from `stored` and
      // goes to the INSERT.
      if (trimmed_scope && !in_scope(path, *trimmed_scope)) continue;
      stored.insert_or_assign(path, std::move(row));
    }

    // Views into `found`, which does not change during the call, so no path is copied.
    std::set<std::string_view> found_paths;
    for (const Conflict& f : found) found_paths.insert(f.relative_path);
    // With a and b stored and b and c found, a is deleted here, b is updated below, and c is
    // inserted and answered.
    for (const auto& [path, row] : stored) {
      if (found_paths.count(path)) continue;
      if (auto r = c.execute("DELETE FROM conflicts WHERE id = ?1", {row.id}); !r) return fail(r.error());
    }

    std::vector<std::string> inserted;
    for (const Conflict& f : found) {
      if (auto it = stored.find(f.relative_path); it != stored.end()) {
        // id and detected_at are not in the SET list, so the row keeps both and f.id goes unused.
        auto r = c.execute(
            "UPDATE conflicts SET local_size = ?2, local_mod_time = ?3, local_hash = ?4, remote_size = ?5, "
            "remote_mod_time = ?6, remote_hash = ?7 WHERE id = ?1",
            {it->second.id, sql_value(f.local_size), sql_value(f.local_mod_time), sql_value(f.local_hash),
             sql_value(f.remote_size), sql_value(f.remote_mod_time), sql_value(f.remote_hash)});
        if (!r) return fail(r.error());
        continue;
      }
      auto r = c.execute(std::string("INSERT INTO conflicts (") + kColumns +
                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                         {f.id, f.sync_pair_id, f.relative_path, sql_value(f.local_size), sql_value(f.local_mod_time),
                          sql_value(f.local_hash), sql_value(f.remote_size), sql_value(f.remote_mod_time),
                          sql_value(f.remote_hash), sql_value(f.resolution), f.detected_at, sql_value(f.resolved_at)});
      if (!r) return fail(r.error());
      inserted.push_back(f.relative_path);
    }
    return inserted;
  });
}

}  // namespace tolvaren::db
