/*
 * Stores settings as text rows and turns them into numbers or switches on reading. The typed
 * getters fetch the text through `get_setting` and pass it to the parsers, which need no database.
 * Each database call holds its own pooled connection until it returns, so consecutive calls do not
 * form one transaction.
 */
#include "db/settings.h"

#include <limits>

#include "common/text.h"

namespace tolvaren::db {

std::optional<std::int64_t> parse_numeric_setting(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches an empty text and a lone sign, which would otherwise pass the loop and read as 0.
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side so that INT64_MIN fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates towards zero, which makes this bound exact. At -922337203685477580, a
    // next digit of 8 passes and gives INT64_MIN, while 9 is rejected before the multiplication
    // can overflow.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Without a minus sign this is 9223372036854775808, one above the largest value, and negating it
  // would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

bool parse_bool_setting(std::string_view text, BoolSettingMatch match) {
  switch (match) {
    case BoolSettingMatch::Exact:
      return text == "true";
    case BoolSettingMatch::IgnoreCase:
      return iequals_ascii(text, "true");
    case BoolSettingMatch::TrimmedIgnoreCase:
      return iequals_ascii(trim_ascii_space(text), "true");
  }
  return false;
}

DbResult<std::optional<std::string>> get_setting(const DbPool& db, std::string_view key) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto value = query_optional(**conn, "SELECT value FROM settings WHERE key = ?1", {std::string(key)},
                              [](const Statement& row) { return row.text(0); });
  // Every SQLite failure reads as a missing value: the caller falls back to its default.
  return value.value_or(std::nullopt);
}

DbResult<void> set_setting(const DbPool& db, std::string_view key, std::string_view value) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  // One upsert statement inserts or updates, so no other writer can come between a check for the
  // key and the write.
  auto r = (*conn)->execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
  if (!r) return fail(r.error());
  return {};
}

DbResult<std::optional<std::int64_t>> get_numeric_setting(const DbPool& db, std::string_view key) {
  auto value = get_setting(db, key);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<std::int64_t>{};
  // Malformed text gives the same none as a missing key, so the caller cannot tell them apart.
  return parse_numeric_setting(**value);
}

bool get_bool_setting(const DbPool& db, std::string_view key, bool when_missing, BoolSettingMatch match) {
  auto value = get_setting(db, key);
  // `when_missing` covers only an absent value or a failed check-out. A stored "yes" goes on to
  // the parser and reads as off, even when `when_missing` is true.
  if (!value || !*value) return when_missing;
  return parse_bool_setting(**value, match);
}

DbResult<SettingsMap> get_all_settings(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto rows = query_list(**conn, "SELECT key, value FROM settings ORDER BY key", {},
                         [](const Statement& row) -> std::optional<std::pair<std::string, std::string>> {
                           auto key = row.text(0), value = row.text(1);
                           if (!key || !value) return std::nullopt;
                           return std::pair{std::move(*key), std::move(*value)};
                         });
  if (!rows) return fail(rows.error());
  // The rows arrive sorted by key and the key is the table's primary key, so no entry displaces
  // another in the map.
  return SettingsMap(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

DbResult<void> reset_settings(const DbPool& db) {
  auto conn = db.sync_state();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->execute("DELETE FROM settings");
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tolvaren::db
