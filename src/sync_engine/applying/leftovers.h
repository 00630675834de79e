#pragma once
// What interrupted runs leave in the app data folder, removed when the
// application starts: the lists of files an upload batch hands rclone (a run
// that ends removes its own; a killed one cannot), and the lock files of
// pairs that no longer exist (a lock file outlives its pair by design, see
// file_lock.h).
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "db/pool.h"

namespace tolvaren::sync_engine {

struct RemovedLeftovers {
  std::size_t transfer_lists = 0;
  std::size_t pair_locks = 0;
};

// A transfer list at least this old is no longer read by anyone: rclone reads
// it once, as its job starts. A younger one may belong to a command-line sync
// running beside the starting application.
inline constexpr std::chrono::minutes kTransferListAge{10};

// Removes the transfer lists in `app_data` older than `kTransferListAge`,
// and under `lock_folder` the lock files of pairs the store does not hold,
// each only while this call holds its lock (one in use stays). Nothing of a
// pair is touched when the pairs cannot be read. Never fails: what cannot be
// removed stays and is logged. Blocks on the disk and the database.
RemovedLeftovers remove_leftovers(const db::DbPool& db, const std::filesystem::path& app_data,
                                  const std::filesystem::path& lock_folder);

}  // namespace tolvaren::sync_engine
