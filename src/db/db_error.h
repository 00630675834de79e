#pragma once
// The state store's error. `message()` is the display text that callers log or
// hand to the front-end; `diagnostic()` is the variant name with its content.
#include <string>

#include "common/result.h"

namespace tolvaren::db {

class DbError {
 public:
  // In display order of the store's documentation.
  enum class Kind { Sqlite, Migration, NotFound, Io, Pool };

  static DbError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
  static DbError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
  // `what` names the missing row, e.g. "Account 1234".
  static DbError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static DbError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static DbError pool(std::string text) { return {Kind::Pool, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "SQLite error: {}", "Migration error: {}", "Not found: {}", "IO error: {}", "Pool error: {}".
  std::string message() const;
  // "Sqlite(...)", "NotFound(...)", ...
  std::string diagnostic() const;

  bool operator==(const DbError&) const = default;

 private:
  DbError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using DbResult = Result<T, DbError>;

}  // namespace tolvaren::db
