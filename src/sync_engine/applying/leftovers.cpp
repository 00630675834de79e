/*
 * Sweeps two folders one after the other, without descending into subfolders, and picks files by
 * name plus a further test: age for transfer lists, absence from the store and an obtained lock
 * for pair locks. Both sweeps delete through one helper and add up its answers, so the totals
 * count only files that really went. A folder that cannot be opened gives an empty walk and a
 * count of zero.
 */
#include "sync_engine/applying/leftovers.h"

#include <set>
#include <string>
#include <system_error>

#include "db/sync_pairs.h"
#include "platform_base/file_lock.h"
#include "sync_engine/applying/batch_transfer.h"
#include "sync_engine/core/pair_sync_guard.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";

bool remove_file(const fs::path& path) {
  std::error_code code;
  // A file that is already gone yields false with no error code, so it is neither counted nor
  // logged.
  if (fs::remove(path, code)) return true;
  if (code) telemetry::warn(kTarget, "Failed to remove leftover {}: {}", path.string(), code.message());
  return false;
}

std::size_t remove_old_transfer_lists(const fs::path& app_data) {
  std::size_t removed = 0;
  std::error_code code;
  const auto oldest_kept = fs::file_time_type::clock::now() - kTransferListAge;
  for (const auto& entry : fs::directory_iterator(app_data, code)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(detail::kTransferListPrefix) || !entry.is_regular_file(code)) continue;
    const auto written = entry.last_write_time(code);
    // An unreadable time keeps the file. With a start at 12:00 the limit is 11:50: a list written
    // at 11:49 goes, one from 11:51 stays.
    if (code || written > oldest_kept) continue;
    removed += remove_file(entry.path());
  }
  return removed;
}

std::size_t remove_orphan_pair_locks(const db::DbPool& db, const fs::path& lock_folder) {
  const auto pairs = db::list_sync_pairs(db);
  // Going on with an empty list would make every pair's lock look orphaned.
  if (!pairs) {
    telemetry::warn(kTarget, "Pair locks left as they are: {}", pairs.error().message());
    return 0;
  }
  std::set<fs::path> kept;
  // Bare file names are compared, so the spelling of the folder's path does not matter.
  for (const db::SyncPair& pair : *pairs) kept.insert(pair_lock_path(lock_folder, pair.id).filename());
  std::size_t removed = 0;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(lock_folder, code)) {
    const fs::path name = entry.path().filename();
    if (!name.string().starts_with("pair-") || name.extension() != ".lock" || kept.contains(name)) continue;
    // Held while it goes, so a lock in use is never pulled from its holder.
    auto lock = platform::FileLock::try_lock(entry.path());
    if (!lock || !*lock) continue;
    removed += remove_file(entry.path());
  }
  return removed;
}

}  // namespace

RemovedLeftovers remove_leftovers(const db::DbPool& db, const fs::path& app_data, const fs::path& lock_folder) {
  RemovedLeftovers removed{remove_old_transfer_lists(app_data), remove_orphan_pair_locks(db, lock_folder)};
  if (removed.transfer_lists + removed.pair_locks > 0) {
    telemetry::info(kTarget, "Removed {} leftover transfer list(s) and {} lock file(s) of removed pairs",
                    removed.transfer_lists, removed.pair_locks);
  }
  return removed;
}

}  // namespace tolvaren::sync_engine
