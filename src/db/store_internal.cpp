#include "db/store_internal.h"

#include <sqlite3.h>

#include <algorithm>

namespace tolvaren::db::detail {

RowReader& RowReader::integer(std::int64_t& out) {
  auto v = row_.integer(col_++);
  if (v) {
    out = *v;
  } else {
    ok_ = false;
  }
  return *this;
}

RowReader& RowReader::optional_integer(std::optional<std::int64_t>& out) {
  const int col = col_++;
  out = row_.integer(col);
  if (!out && !row_.is_null(col)) ok_ = false;
  return *this;
}

namespace {

// Measured at 100,000 rows of the baseline: 2 MiB of cache write them in
// 1.6-2.0 s, 8 MiB in 1.0-1.3 s, 16 MiB in 1.0 s. The cache counts in the
// process's memory, so the middle: about 80 bytes a row, at most 16 MiB.
constexpr std::int64_t kCacheBytesPerRow = 80;
constexpr std::int64_t kMinBulkCacheKiB = 256;
constexpr std::int64_t kMaxBulkCacheKiB = 16 * 1024;

// The cache size in KiB that PRAGMA cache_size's value means: negative values
// are KiB, positive ones pages.
std::int64_t cache_kib(Connection& conn, std::int64_t value) {
  if (value < 0) return -value;
  auto page = query_optional(conn, "PRAGMA page_size", {}, [](const Statement& row) { return row.integer(0); });
  const std::int64_t page_size = page && *page && **page > 0 ? **page : 4096;
  return value * page_size / 1024;
}

// The cache that holds the index pages of `rows` rows.
std::int64_t cache_kib_for_rows(std::size_t rows) {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(rows) * kCacheBytesPerRow / 1024, kMinBulkCacheKiB,
                                  kMaxBulkCacheKiB);
}

}  // namespace

BulkWriteCache::BulkWriteCache(Connection& conn, std::size_t rows, std::size_t table_rows)
    : BulkWriteCache(conn, KiB{cache_kib_for_rows(rows)}, KiB{cache_kib_for_rows(std::max(rows, table_rows))}) {}

BulkWriteCache::BulkWriteCache(Connection& conn, KiB raised, KiB lowered) : conn_(conn) {
  auto current = query_optional(conn, "PRAGMA cache_size", {}, [](const Statement& row) { return row.integer(0); });
  if (!current || !*current) return;
  const std::int64_t now = cache_kib(conn, **current);
  const std::int64_t kib = lowered.value < now ? lowered.value : std::max(raised.value, now);
  if (kib == now) return;
  if (conn.execute_batch("PRAGMA cache_size = -" + std::to_string(kib))) restore_ = **current;
}

BulkWriteCache::~BulkWriteCache() {
  // A smaller cache frees the pages beyond it at once.
  if (restore_) (void)conn_.execute_batch("PRAGMA cache_size = " + std::to_string(*restore_));
}

namespace {

void is_member(sqlite3_context* context, int, sqlite3_value** args) {
  const auto& members = *static_cast<const std::vector<std::string_view>*>(sqlite3_user_data(context));
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_int(context, 0);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const std::string_view value(text, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  sqlite3_result_int(context, std::binary_search(members.begin(), members.end(), value) ? 1 : 0);
}

}  // namespace

TextSetFunction::TextSetFunction(Connection& conn, const char* name, const std::vector<std::string_view>& members)
    : conn_(conn), name_(name) {
  ok_ = sqlite3_create_function_v2(conn.raw(), name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   const_cast<std::vector<std::string_view>*>(&members), is_member, nullptr,
                                   nullptr, nullptr) == SQLITE_OK;
}

TextSetFunction::~TextSetFunction() {
  // The connection goes back to the pool: no later statement may reach the set.
  if (ok_) sqlite3_create_function_v2(conn_.raw(), name_, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string numbered_placeholders(int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += '?';
    out += std::to_string(first + static_cast<int>(i));
  }
  return out;
}

DbResult<void> delete_pair_rows_by_paths(Connection& conn, std::string_view table, const std::string& pair_id,
                                         const std::vector<std::string>& paths) {
  return in_transaction(conn, [&]() -> DbResult<void> {
    for (std::size_t start = 0; start < paths.size(); start += kMaxPathsPerStatement) {
      const std::size_t n = std::min(kMaxPathsPerStatement, paths.size() - start);
      std::string sql = "DELETE FROM ";
      sql += table;
      sql += " WHERE sync_pair_id = ?1 AND relative_path IN (" + numbered_placeholders(2, n) + ")";
      std::vector<SqlValue> params;
      params.reserve(n + 1);
      params.emplace_back(pair_id);
      for (std::size_t i = start; i < start + n; ++i) params.emplace_back(paths[i]);
      if (auto r = conn.execute(sql, params); !r) return fail(r.error());
    }
    return {};
  });
}

}  // namespace tolvaren::db::detail
