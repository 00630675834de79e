/*
 * Opens a connection of its own for each query and hands every value back as text.
 */
#pragma once
// Direct reads of a database file, as an outside tool would see it.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tolvaren::db {

// A failure to open, prepare or step is not reported: the rows read so far come back, possibly
// none. SQL NULL becomes "NULL", like that very text.
inline std::vector<std::vector<std::string>> query_file(const std::filesystem::path& file, const std::string& sql) {
  auto conn = Connection::open(file.string());
  std::vector<std::vector<std::string>> rows;
  if (!conn) return rows;
  auto stmt = conn->prepare(sql);
  if (!stmt) return rows;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    std::vector<std::string> row;
    for (int c = 0; c < stmt->column_count(); ++c) row.push_back(stmt->as_text(c).value_or("NULL"));
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string query_one(const std::filesystem::path& file, const std::string& sql) {
  auto rows = query_file(file, sql);
  // No row and an empty value both give "".
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

}  // namespace tolvaren::db
