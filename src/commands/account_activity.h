#pragma once
// The "account" entries of the activity log, written by adding, renaming and
// removing accounts. Recording is best effort: a failed insert is logged and
// never turns a finished account change into an error.
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace tolvaren::commands {

inline constexpr std::string_view kCommandsAccountsTarget = "tolvaren_lib::commands::accounts";

void record_account_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                             const std::optional<std::string>& account_id, std::string title, std::string detail);

}  // namespace tolvaren::commands
