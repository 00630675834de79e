/*
 * Reads and writes `sync_pairs` rows and converts whole pairs and partial updates between JSON,
 * structs and SQL. One column list serves both the selects and the insert, and the row reader
 * picks columns by their position in it, so those places must change together. An edit goes from
 * JSON into a SyncPairUpdate, where an unset field means "leave alone", and from there into an
 * UPDATE that names just the set columns. Each database function checks out its own sync-state
 * connection, and the two that remove a pair's dependent rows run their deletes inside one
 * transaction.
 */
#include "db/sync_pairs.h"

#include <fmt/format.h>

#include "common/time.h"

namespace tolvaren::db {
namespace {

// The order is a contract: read_pair reads these columns by index 0 to 20 and insert_sync_pair
// binds 21 values in the same sequence. A column added in the middle shifts every later index;
// today `is_active` is 7, `versioning_enabled` 17 and `created_at` 19.
constexpr const char* kColumns =
    "id, account_id, local_path, remote_path, sync_mode, deletion_policy, change_detection, is_active, "
    "max_deletion_guard, conflict_resolution, sync_interval_seconds, performance_profile, custom_transfers, "
    "custom_checkers, custom_tps_limit, custom_bw_limit, custom_buffer_size, versioning_enabled, "
    "versioning_max_versions, created_at, updated_at";

// `tail` is glued straight onto the table name, so it must start with a space. It is pasted in as
// SQL, so values belong in placeholders, not in the text.
std::string select_sql(const char* tail) { return std::string("SELECT ") + kColumns + " FROM sync_pairs" + tail; }

// Reads a nullable column: none for NULL, an error marker when of another type.
template <class T>
bool read_optional(const Statement& row, int col, std::optional<T>& out) {
  // Testing for NULL first keeps two empty outcomes apart: after NULL the result is true with
  // `out` empty, after a failed read it is false with `out` empty.
  if (row.is_null(col)) {
    out.reset();
    return true;
  }
  // Every T other than std::string takes the integer branch, so a field of another kind needs a
  // branch of its own.
  if constexpr (std::is_same_v<T, std::string>) {
    out = row.text(col);
  } else {
    out = row.integer(col);
  }
  return out.has_value();
}

// Gives none as soon as one column other than 17 and 18 cannot be read. get_sync_pair relies on
// that to tell a damaged row from an absent one.
std::optional<SyncPair> read_pair(const Statement& row) {
  SyncPair p;
  // `out` is generic because the same helper fills plain strings and the choice fields, such as
  // `sync_mode`, that are built from their stored text.
  auto text = [&](int col, auto& out) {
    auto v = row.text(col);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  auto integer = [&](int col, std::int64_t& out) {
    auto v = row.integer(col);
    if (v) out = *v;
    return v.has_value();
  };
  std::int64_t active = 0;
  // The chain stops at the first unreadable column and leaves `p` half filled, which is why `p` is
  // dropped when `ok` is false. Indexes 17 and 18 are skipped on purpose and read below.
  const bool ok = text(0, p.id) && text(1, p.account_id) && text(2, p.local_path) && text(3, p.remote_path) &&
                  text(4, p.sync_mode) && text(5, p.deletion_policy) && text(6, p.change_detection) &&
                  integer(7, active) && integer(8, p.max_deletion_guard) && text(9, p.conflict_resolution) &&
                  integer(10, p.sync_interval_seconds) && read_optional(row, 11, p.performance_profile) &&
                  read_optional(row, 12, p.custom_transfers) && read_optional(row, 13, p.custom_checkers) &&
                  read_optional(row, 14, p.custom_tps_limit) && read_optional(row, 15, p.custom_bw_limit) &&
                  read_optional(row, 16, p.custom_buffer_size) && text(19, p.created_at) && text(20, p.updated_at);
  if (!ok) return std::nullopt;
  // Any nonzero integer counts as active, not just 1.
  p.is_active = active != 0;
  // The two newest columns fall back rather than hiding the whole pair.
  p.versioning_enabled = row.integer(17).value_or(0) != 0;
  // The fallback of 5 is also the default sync_pair_from_json passes for `versioningMaxVersions`;
  // keep the two equal.
  p.versioning_max_versions = row.integer(18).value_or(5);
  return p;
}

// An empty optional becomes an explicit null, so its key still appears in the output.
template <class T>
OrderedJson optional_json(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Appends a placeholder and its value in the same step, which keeps the nth `?` matched with the
// nth parameter whatever mix of fields is set.
template <class T>
void add_assignment(UpdateStatement& out, const char* column, const std::optional<T>& field) {
  if (!field) return;
  out.sql += ", ";
  out.sql += column;
  out.sql += " = ?";
  out.params.push_back(sql_value(*field));
}

// Handles columns that may be NULL, with three outcomes. For `custom_transfers`, an unset field
// leaves the column out, Clear writes NULL, and a value of 8 writes 8.
template <class T>
void add_assignment(UpdateStatement& out, const char* column, const TriState<T>& field) {
  if (!field) return;
  out.sql += ", ";
  out.sql += column;
  out.sql += " = ?";
  if (std::holds_alternative<Clear>(*field)) {
    // Clear must push a parameter too: its `?` is already in the text, and without one each later
    // value would land one column early.
    out.params.emplace_back(std::monostate{});
  } else {
    out.params.push_back(sql_value(std::get<T>(*field)));
  }
}

// The reader's answer has two layers: the outer one tells failure from success, the inner one
// whether there was a value. An empty inner value leaves the field unset and is no error.
template <class T>
Result<void, std::string> read_into(const RecordReader& r, const char* key, std::optional<T>& out) {
  auto v = r.optional<T>(key);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

// Sets the field just when a value was read, so this overload never produces Clear;
// sync_pair_update_from_command_json adds that afterwards.
template <class T>
Result<void, std::string> read_into(const RecordReader& r, const char* key, TriState<T>& out) {
  auto v = r.optional<T>(key);
  if (!v) return fail(v.error());
  if (*v) out = std::variant<Clear, T>(std::move(**v));
  return {};
}

}  // namespace

// The keys are the ones sync_pair_from_json reads back, so renaming one here means renaming it
// there. Choice fields go out as their text rather than as enum numbers.
OrderedJson to_json(const SyncPair& p) {
  OrderedJson j;
  j["id"] = p.id;
  j["accountId"] = p.account_id;
  j["localPath"] = p.local_path;
  j["remotePath"] = p.remote_path;
  j["syncMode"] = p.sync_mode.text();
  j["deletionPolicy"] = p.deletion_policy;
  j["changeDetection"] = p.change_detection.text();
  j["isActive"] = p.is_active;
  j["maxDeletionGuard"] = p.max_deletion_guard;
  j["conflictResolution"] = p.conflict_resolution.text();
  j["syncIntervalSeconds"] = p.sync_interval_seconds;
  j["performanceProfile"] = optional_json(p.performance_profile);
  j["customTransfers"] = optional_json(p.custom_transfers);
  j["customCheckers"] = optional_json(p.custom_checkers);
  j["customTpsLimit"] = optional_json(p.custom_tps_limit);
  j["customBwLimit"] = optional_json(p.custom_bw_limit);
  j["customBufferSize"] = optional_json(p.custom_buffer_size);
  j["versioningEnabled"] = p.versioning_enabled;
  j["versioningMaxVersions"] = p.versioning_max_versions;
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  return j;
}

Result<SyncPair, std::string> sync_pair_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "struct SyncPair");
  if (!reader) return fail(reader.error());
  const RecordReader& r = *reader;
  SyncPair p;
  // Fields are read in declaration order so that the first missing one is named.
#define TOLVAREN_READ(expr, target)   \
  do {                                \
    auto v_ = (expr);                 \
    if (!v_) return fail(v_.error()); \
    target = std::move(*v_);          \
  } while (0)
  // Each TOLVAREN_READ can return from this whole function with the reader's error, which a helper
  // function could not do; that is the reason for a macro. A partly filled `p` is then discarded.
  TOLVAREN_READ(r.required<std::string>("id"), p.id);
  TOLVAREN_READ(r.required<std::string>("accountId"), p.account_id);
  TOLVAREN_READ(r.required<std::string>("localPath"), p.local_path);
  TOLVAREN_READ(r.required<std::string>("remotePath"), p.remote_path);
  TOLVAREN_READ(r.required<std::string>("syncMode"), p.sync_mode);
  TOLVAREN_READ(r.required<std::string>("deletionPolicy"), p.deletion_policy);
  TOLVAREN_READ(r.required<std::string>("changeDetection"), p.change_detection);
  TOLVAREN_READ(r.required<bool>("isActive"), p.is_active);
  TOLVAREN_READ(r.required<std::int64_t>("maxDeletionGuard"), p.max_deletion_guard);
  TOLVAREN_READ(r.defaulted<std::string>("conflictResolution", "newest"), p.conflict_resolution);
  TOLVAREN_READ(r.defaulted<std::int64_t>("syncIntervalSeconds", 0), p.sync_interval_seconds);
  TOLVAREN_READ(r.optional<std::string>("performanceProfile"), p.performance_profile);
  TOLVAREN_READ(r.optional<std::int64_t>("customTransfers"), p.custom_transfers);
  TOLVAREN_READ(r.optional<std::int64_t>("customCheckers"), p.custom_checkers);
  TOLVAREN_READ(r.optional<std::int64_t>("customTpsLimit"), p.custom_tps_limit);
  TOLVAREN_READ(r.optional<std::string>("customBwLimit"), p.custom_bw_limit);
  TOLVAREN_READ(r.optional<std::string>("customBufferSize"), p.custom_buffer_size);
  TOLVAREN_READ(r.defaulted<bool>("versioningEnabled", false), p.versioning_enabled);
  TOLVAREN_READ(r.defaulted<std::int64_t>("versioningMaxVersions", 5), p.versioning_max_versions);
  TOLVAREN_READ(r.required<std::string>("createdAt"), p.created_at);
  TOLVAREN_READ(r.required<std::string>("updatedAt"), p.updated_at);
#undef TOLVAREN_READ
  return p;
}

Result<SyncPairUpdate, std::string> sync_pair_update_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "struct SyncPairUpdate");
  if (!reader) return fail(reader.error());
  const RecordReader& r = *reader;
  SyncPairUpdate u;
  // The braced list is evaluated in full, left to right, before the loop body first runs. All
  // fields are therefore read even if an early one fails, and the loop then returns the first
  // error in list order: with both `syncMode` and `isActive` malformed, the one for `syncMode` is
  // reported.
  for (auto step : {
           read_into(r, "localPath", u.local_path),
           read_into(r, "remotePath", u.remote_path),
           read_into(r, "syncMode", u.sync_mode),
           read_into(r, "deletionPolicy", u.deletion_policy),
           read_into(r, "changeDetection", u.change_detection),
           read_into(r, "isActive", u.is_active),
           read_into(r, "maxDeletionGuard", u.max_deletion_guard),
           read_into(r, "conflictResolution", u.conflict_resolution),
           read_into(r, "syncIntervalSeconds", u.sync_interval_seconds),
           read_into(r, "performanceProfile", u.performance_profile),
           read_into(r, "customTransfers", u.custom_transfers),
           read_into(r, "customCheckers", u.custom_checkers),
           read_into(r, "customTpsLimit", u.custom_tps_limit),
           read_into(r, "customBwLimit", u.custom_bw_limit),
           read_into(r, "customBufferSize", u.custom_buffer_size),
           read_into(r, "versioningEnabled", u.versioning_enabled),
           read_into(r, "versioningMaxVersions", u.versioning_max_versions),
       }) {
    if (!step) return fail(step.error());
  }
  return u;
}

// Adds a meaning for null on the six nullable columns: {"customTransfers": null} empties that
// column, while {} leaves it as stored. Errors from the plain parse are passed on unchanged.
Result<SyncPairUpdate, std::string> sync_pair_update_from_command_json(const Json& value) {
  auto update = sync_pair_update_from_json(value);
  if (!update) return update;
  const auto clear_when_null = [&](const char* key, auto& field) {
    // Looks at the raw JSON again because the parsed update no longer tells a null from an absent
    // key.
    if (const auto it = value.find(key); it != value.end() && it->is_null()) field.emplace(Clear{});
  };
  clear_when_null("performanceProfile", update->performance_profile);
  clear_when_null("customTransfers", update->custom_transfers);
  clear_when_null("customCheckers", update->custom_checkers);
  clear_when_null("customTpsLimit", update->custom_tps_limit);
  clear_when_null("customBwLimit", update->custom_bw_limit);
  clear_when_null("customBufferSize", update->custom_buffer_size);
  return update;
}

// With just `local_path` set this gives "UPDATE sync_pairs SET updated_at = ?, local_path = ?
// WHERE id = ?" and the parameters time, path, id. An update with no field set is still valid SQL
// and moves only `updated_at`.
UpdateStatement build_sync_pair_update(const std::string& id, const SyncPairUpdate& u, const std::string& updated_at) {
  UpdateStatement out;
  // Starting with a column that is always written lets every add_assignment begin with a comma.
  out.sql = "updated_at = ?";
  out.params.push_back(updated_at);
  add_assignment(out, "local_path", u.local_path);
  add_assignment(out, "remote_path", u.remote_path);
  add_assignment(out, "sync_mode", u.sync_mode);
  add_assignment(out, "deletion_policy", u.deletion_policy);
  add_assignment(out, "change_detection", u.change_detection);
  add_assignment(out, "is_active", u.is_active);
  add_assignment(out, "max_deletion_guard", u.max_deletion_guard);
  add_assignment(out, "conflict_resolution", u.conflict_resolution);
  add_assignment(out, "sync_interval_seconds", u.sync_interval_seconds);
  add_assignment(out, "performance_profile", u.performance_profile);
  add_assignment(out, "custom_transfers", u.custom_transfers);
  add_assignment(out, "custom_checkers", u.custom_checkers);
  add_assignment(out, "custom_tps_limit", u.custom_tps_limit);
  add_assignment(out, "custom_bw_limit", u.custom_bw_limit);
  add_assignment(out, "custom_buffer_size", u.custom_buffer_size);
  add_assignment(out, "versioning_enabled", u.versioning_enabled);
  add_assignment(out, "versioning_max_versions", u.versioning_max_versions);
  out.sql = "UPDATE sync_pairs SET " + out.sql + " WHERE id = ?";
  // The placeholders are unnumbered and bind by position, so the id goes last, after all assigned
  // values.
  out.params.push_back(id);
  return out;
}

DbResult<std::optional<SyncPair>> get_sync_pair(const DbPool& db, const std::string& id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->prepare(select_sql(" WHERE id = ?1"));
  if (!stmt) return fail(stmt.error());
  if (!stmt->bind_all({id})) return std::optional<SyncPair>{};
  auto row = stmt->step();
  if (!row || !*row) return std::optional<SyncPair>{};
  // A row that is there but cannot be read is no missing pair: saying "not
  // found" would send the user looking for a pair that exists.
  auto pair = read_pair(*stmt);
  if (!pair) {
    return fail(DbError::sqlite(fmt::format("cannot read sync pair {}: a column holds a value of the wrong type", id)));
  }
  return pair;
}

// Without an account id the pairs of all accounts are listed. `created_at` is compared as stored,
// so the order follows time only while its texts share one format.
DbResult<std::vector<SyncPair>> list_sync_pairs(const DbPool& db, const std::optional<std::string>& account_id) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  if (account_id)
    return query_list(**conn, select_sql(" WHERE account_id = ?1 ORDER BY created_at"), {*account_id}, read_pair);
  return query_list(**conn, select_sql(" ORDER BY created_at"), {}, read_pair);
}

// Both timestamps are stored as the caller set them; nothing is stamped here, unlike in
// update_sync_pair. The values below must follow kColumns one for one.
DbResult<void> insert_sync_pair(const DbPool& db, const SyncPair& p) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->execute(
      std::string("INSERT INTO sync_pairs (") + kColumns +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
      {p.id,
       p.account_id,
       p.local_path,
       p.remote_path,
       p.sync_mode.text(),
       p.deletion_policy,
       p.change_detection.text(),
       sql_value(p.is_active),
       p.max_deletion_guard,
       p.conflict_resolution.text(),
       p.sync_interval_seconds,
       sql_value(p.performance_profile),
       sql_value(p.custom_transfers),
       sql_value(p.custom_checkers),
       sql_value(p.custom_tps_limit),
       sql_value(p.custom_bw_limit),
       sql_value(p.custom_buffer_size),
       sql_value(p.versioning_enabled),
       p.versioning_max_versions,
       p.created_at,
       p.updated_at});
  if (!r) return fail(r.error());
  return {};
}

DbResult<void> update_sync_pair(const DbPool& db, const std::string& id, const SyncPairUpdate& update) {
  // Built before the connection is taken, so a pooled connection is not held while the text is put
  // together.
  const UpdateStatement stmt = build_sync_pair_update(id, update, now_rfc3339());
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto changed = (*conn)->execute(stmt.sql, stmt.params);
  if (!changed) return fail(changed.error());
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no row has this id.
  if (*changed == 0) return fail(DbError::not_found("SyncPair " + id));
  return {};
}

namespace {

// Runs the statements in the given order, each with the pair id as its single parameter `?1`. The
// first failure is returned out of the callback, so later statements do not run and in_transaction
// learns of it.
DbResult<void> execute_for_pair(const DbPool& db, const std::string& id, std::initializer_list<const char*> statements) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  return in_transaction(**conn, [&]() -> DbResult<void> {
    for (const char* sql : statements) {
      if (auto r = (*conn)->execute(sql, {id}); !r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace

// Keeps the pair itself and its journal of work already taken up: of 3 "planned" and 2 "completed"
// operations, the 2 remain. The literal 'planned' must stay equal to the text of
// OperationStatus::Planned.
DbResult<void> clear_pair_sync_state(const DbPool& db, const std::string& id) {
  return execute_for_pair(db, id,
                          {
                              "DELETE FROM conflicts WHERE sync_pair_id = ?1",
                              "DELETE FROM sync_operations WHERE sync_pair_id = ?1 AND status = 'planned'",
                              "DELETE FROM file_metadata WHERE sync_pair_id = ?1",
                          });
}

// Removes the journal whatever its status. The pair's own row goes last, so no step leaves rows
// that name a pair already deleted. An unknown id matches nothing and still succeeds, where
// update_sync_pair would answer NotFound.
DbResult<void> delete_sync_pair(const DbPool& db, const std::string& id) {
  return execute_for_pair(db, id,
                          {
                              "DELETE FROM conflicts WHERE sync_pair_id = ?1",
                              "DELETE FROM sync_operations WHERE sync_pair_id = ?1",
                              "DELETE FROM file_metadata WHERE sync_pair_id = ?1",
                              "DELETE FROM sync_pairs WHERE id = ?1",
                          });
}

}  // namespace tolvaren::db
