#pragma once
// The listing commands, straight from the databases of the data folder, so
// they work whether or not the application runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/outcome.h"
#include "db/pool.h"

namespace tolvaren::cli {

// The databases of `data_folder` (created when missing); none after printing
// "Failed to connect to local database.".
std::optional<std::shared_ptr<db::DbPool>> open_database(const std::filesystem::path& data_folder);

// A local path of more than 30 characters as "..." and its last 27; cut by
// characters (code points), never inside one.
std::string shortened_local_path(std::string_view path);

// The table of accounts (id, name, provider), oldest first. A failed read
// prints nothing; both are Failed then.
Outcome list_accounts(const std::filesystem::path& data_folder);
// The table of pairs (id, account, active, shortened local path), of one
// account when `account_id` is given.
Outcome list_pairs(const std::filesystem::path& data_folder, const std::optional<std::string>& account_id);

}  // namespace tolvaren::cli
