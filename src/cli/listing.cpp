/*
 * Prints accounts and sync pairs as fixed-width tables read directly from the databases. Both
 * listings open the databases, run the query and only then print the heading, so a failed query
 * leaves no half-made table. A failed open is reported by open_database itself, and callers just
 * return Failed.
 */
#include "cli/listing.h"

#include <fmt/format.h>

#include "cli/console.h"
#include "db/accounts.h"
#include "db/sync_pairs.h"

namespace tolvaren::cli {

std::optional<std::shared_ptr<db::DbPool>> open_database(const std::filesystem::path& data_folder) {
  auto db = db::DbPool::open(data_folder);
  if (!db) {
    print_error("Failed to connect to local database.");
    return std::nullopt;
  }
  return std::move(*db);
}

std::string shortened_local_path(std::string_view path) {
  constexpr std::size_t kLongest = 30;
  constexpr std::size_t kKept = 27;
  std::size_t count = 0;
  // Counts characters by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. A
  // two-byte "é" therefore adds one.
  for (const char c : path) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (count <= kLongest) return std::string(path);
  // Walk back to the start of the 27th character from the end.
  std::size_t start = path.size();
  // For 31 ASCII characters, start stops at 4, and the dots plus 27 characters make exactly 30.
  // More than 30 characters were counted, so 27 can be found.
  for (std::size_t kept = 0; kept < kKept && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(path[start]) & 0xC0) != 0x80) ++kept;
  }
  return "..." + std::string(path.substr(start));
}

Outcome list_accounts(const std::filesystem::path& data_folder) {
  auto db = open_database(data_folder);
  if (!db) return Outcome::Failed;
  const auto accounts = db::list_accounts(**db);
  if (!accounts) return Outcome::Failed;
  print_line(fmt::format("{} | {} | Type", pad_right("ID", 40), pad_right("Name", 20)));
  print_line(std::string(80, '-'));
  for (const db::Account& account : *accounts) {
    print_line(fmt::format("{} | {} | {}", pad_right(account.id, 40), pad_right(account.name, 20), account.provider));
  }
  return Outcome::Done;
}

Outcome list_pairs(const std::filesystem::path& data_folder, const std::optional<std::string>& account_id) {
  auto db = open_database(data_folder);
  if (!db) return Outcome::Failed;
  const auto pairs = db::list_sync_pairs(**db, account_id);
  if (!pairs) return Outcome::Failed;
  print_line(fmt::format("{} | {} | {} | Local Path", pad_right("Pair ID", 40), pad_right("Account ID", 40),
                         pad_right("Active", 10)));
  print_line(std::string(110, '-'));
  for (const db::SyncPair& pair : *pairs) {
    // Only the printed path is shortened; the ids are passed whole to the padding.
    print_line(fmt::format("{} | {} | {} | {}", pad_right(pair.id, 40), pad_right(pair.account_id, 40),
                           pad_right(pair.is_active ? "true" : "false", 10), shortened_local_path(pair.local_path)));
  }
  return Outcome::Done;
}

}  // namespace tolvaren::cli
