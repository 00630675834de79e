#pragma once
// A thin RAII binding over SQLite: one connection, prepared statements with
// typed binding and strictly typed column reads. Not thread-safe: a connection
// is used by one thread at a time (the pool hands it out exclusively).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db_error.h"

namespace tolvaren::db {

// A value bound to a statement parameter. monostate binds NULL.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

inline SqlValue sql_value(std::nullopt_t) { return std::monostate{}; }
inline SqlValue sql_value(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
inline SqlValue sql_value(std::int64_t v) { return v; }
inline SqlValue sql_value(int v) { return static_cast<std::int64_t>(v); }
inline SqlValue sql_value(double v) { return v; }
inline SqlValue sql_value(std::string v) { return v; }
inline SqlValue sql_value(std::string_view v) { return std::string(v); }
inline SqlValue sql_value(const char* v) { return std::string(v); }
template <class T>
SqlValue sql_value(const std::optional<T>& v) {
  return v ? sql_value(*v) : SqlValue{std::monostate{}};
}

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binds parameter `index` (1-based).
  DbResult<void> bind(int index, const SqlValue& value);
  // Binds every value in order, starting at parameter 1.
  DbResult<void> bind_all(const std::vector<SqlValue>& values);
  template <class... Args>
  DbResult<void> bind_values(Args&&... args) {
    return bind_all({sql_value(std::forward<Args>(args))...});
  }

  // Advances: true when a row is available, false when done.
  DbResult<bool> step();
  // Steps to completion, ignoring any rows.
  DbResult<void> run();
  DbResult<void> reset();

  // Strict column reads: none when the column does not hold that type
  // (a NULL is none too). `is_null` tells NULL apart.
  std::optional<std::string> text(int col) const;
  // As `text`, a view of the statement's own copy: valid until the next step
  // or reset, for a reader that keeps the text its own way.
  std::optional<std::string_view> text_view(int col) const;
  std::optional<std::int64_t> integer(int col) const;
  bool is_null(int col) const;
  int column_count() const;
  // Any column as SQLite's text form; none for NULL. For diagnostics and tests.
  std::optional<std::string> as_text(int col) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens read-write, creating the file when missing, URI names allowed,
  // without SQLite's own serialisation.
  static DbResult<Connection> open(const std::string& path);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  DbResult<Statement> prepare(std::string_view sql);
  // Runs a batch of statements separated by semicolons; stops at the first
  // failing one, leaving the ones before it applied.
  DbResult<void> execute_batch(const std::string& sql);
  // Prepares, binds and runs one statement; returns the number of rows changed.
  DbResult<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {});

  std::int64_t changes() const;
  DbError last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// The shape shared by the store's lookups: prepare, bind, then map the first
// row with `read` (which answers an optional record). Only a statement that
// cannot be prepared is an error; no row, a stepping error or an unreadable
// row give none.
template <class Read>
auto query_optional(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params, Read read)
    -> DbResult<decltype(read(std::declval<const Statement&>()))> {
  using Optional = decltype(read(std::declval<const Statement&>()));
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (!stmt->bind_all(params)) return Optional{};
  auto row = stmt->step();
  if (!row || !*row) return Optional{};
  return read(*stmt);
}

// The rows of a list query handed to `take` one by one, as they are stepped,
// so that a large list is never held whole: every row that `read` can map, in
// order; unreadable rows are left out and a stepping error ends the rows.
// Fails only when the statement cannot be prepared or bound.
template <class Read, class Take>
DbResult<void> query_each(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params, Read read,
                          Take take) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return fail(bound.error());
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto item = read(*stmt)) take(std::move(*item));
  }
  return {};
}

// The shape shared by the store's list queries: `query_each` gathered into a
// list.
template <class Read>
auto query_list(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params, Read read)
    -> DbResult<std::vector<typename decltype(read(std::declval<const Statement&>()))::value_type>> {
  using Item = typename decltype(read(std::declval<const Statement&>()))::value_type;
  std::vector<Item> out;
  auto done = query_each(conn, sql, params, read, [&out](Item&& item) { out.push_back(std::move(item)); });
  if (!done) return fail(done.error());
  return out;
}

// Runs `body` inside "BEGIN DEFERRED" ... "COMMIT"; on any error (of the body
// or the commit) rolls back and returns it.
template <class Body>
auto in_transaction(Connection& conn, Body&& body) -> decltype(body()) {
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) return fail(begun.error());
  auto result = body();
  if (result) {
    if (auto committed = conn.execute_batch("COMMIT"); !committed) {
      (void)conn.execute_batch("ROLLBACK");
      return fail(committed.error());
    }
    return result;
  }
  (void)conn.execute_batch("ROLLBACK");
  return result;
}

}  // namespace tolvaren::db
