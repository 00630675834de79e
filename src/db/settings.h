#pragma once
// The flat settings table of text keys and text values. Every reader names
// its key and supplies its own default at the moment of use. Every function
// checks out one sync-state connection for the call and blocks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace tolvaren::db {

using SettingsMap = std::map<std::string, std::string>;

// The value, or none when the key is missing or cannot be read. Only a pool
// failure is an error.
DbResult<std::optional<std::string>> get_setting(const DbPool& db, std::string_view key);
// Inserts the key or replaces its value.
DbResult<void> set_setting(const DbPool& db, std::string_view key, std::string_view value);
// The stored number, or none when missing or not a number: an optional "+" or
// "-" and one or more ASCII digits within the signed 64-bit range, nothing else.
// Negative numbers are returned as they are.
DbResult<std::optional<std::int64_t>> get_numeric_setting(const DbPool& db, std::string_view key);

// How a stored switch is compared with "true". Readers differ, and each keeps
// the rule its users have stored values under.
enum class BoolSettingMatch {
  Exact,              // "true" byte for byte
  IgnoreCase,         // "true" in any ASCII letter case, nothing around it
  TrimmedIgnoreCase,  // the same after removing ASCII white space at both ends
};

// Whether a stored switch is on: its text is "true" under `match`; any other
// text is off. A key that is missing or cannot be read, or no free
// connection, gives `when_missing`. Blocks.
bool get_bool_setting(const DbPool& db, std::string_view key, bool when_missing, BoolSettingMatch match);

DbResult<SettingsMap> get_all_settings(const DbPool& db);
// Removes every key; readers fall back to their defaults afterwards.
DbResult<void> reset_settings(const DbPool& db);

// The numeric form used by `get_numeric_setting`.
std::optional<std::int64_t> parse_numeric_setting(std::string_view text);
// The switch form used by `get_bool_setting`, for callers that hold the text.
bool parse_bool_setting(std::string_view text, BoolSettingMatch match);

}  // namespace tolvaren::db
