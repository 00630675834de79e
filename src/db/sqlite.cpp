/*
 * Wraps SQLite's C handles in owning objects and turns its return codes into `DbResult` values. A
 * `Connection` prepares a `Statement`, which is bound, stepped and then read column by column
 * while it stands on a row. Statements must be destroyed before their connection, because
 * `sqlite3_close` refuses to close while one is still open.
 */
#include "db/sqlite.h"

namespace tolvaren::db {
namespace {
// SQLite keeps the message of the latest call on the connection, so this has to run before another
// call replaces it. The handle is null when SQLite could not allocate one.
DbError error_of(sqlite3* db) { return DbError::sqlite(db ? sqlite3_errmsg(db) : "out of memory"); }
}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing null does nothing, so moved-from statements need no special case. Without the
    // self-check, a self-move would keep a finalized handle.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

DbResult<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone before the first step,
    // as with the temporaries of `bind_values`.
    rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(error_of(sqlite3_db_handle(stmt_)));
  return {};
}

DbResult<void> Statement::bind_all(const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  }
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(sqlite3_db_handle(stmt_)));
}

DbResult<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

DbResult<void> Statement::reset() {
  // The return value only repeats the error of the last step, which `step` has already reported.
  // Clearing the bindings sets them to NULL, so all parameters must be bound again.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

std::optional<std::string> Statement::text(int col) const {
  auto view = text_view(col);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string_view> Statement::text_view(int col) const {
  // The type is checked before the text is fetched, because fetching could convert a number and
  // let it pass as text.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<std::string> Statement::as_text(int col) const {
  if (is_null(col)) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is read after the conversion and so measures the converted text: the integer 42
  // gives "42" and a length of 2.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

DbResult<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message, so the error is taken
    // before the handle is closed.
    DbError error = error_of(db);
    sqlite3_close(db);
    return fail(error);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close(db_); }

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length allows a view without a terminating zero. Only the first statement is
  // compiled; several need `execute_batch`.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_));
  }
  // Blank or comment-only SQL succeeds with a null handle, which could not be stepped.
  if (!stmt) return fail(DbError::sqlite("empty statement"));
  return Statement(stmt);
}

DbResult<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite and is copied before it is freed.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(DbError::sqlite(std::move(text)));
  }
  return {};
}

DbResult<std::int64_t> Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return fail(bound.error());
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE, so after another kind of
  // statement this is still the earlier count.
  return changes();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

DbError Connection::last_error() const { return error_of(db_); }

}  // namespace tolvaren::db
