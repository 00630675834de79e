#pragma once
// The per-pair sync guard: proof that one pair is applying a batch, so that
// two runs of the same pair never overlap. Taking and releasing it switch the
// tray icon.
//
// Within one process the set of active pairs decides. When the set has a lock
// folder, the guard also holds a lock file per pair there, so that the
// application and a command-line sync (two processes on one rclone, one
// baseline) never apply the same pair at once either.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "app_events/tray_status.h"
#include "platform_base/file_lock.h"

namespace tolvaren::sync_engine {

// The pairs that hold a guard now, behind a plain read/write lock held only
// for one insert, one removal or one copy.
struct ActivePairs {
  std::shared_mutex mutex;
  std::set<std::string> ids;  // guarded by mutex
  // Where the cross-process lock files live (the app data folder's
  // "sync-locks", created when first needed); empty: this process only. Set
  // before the set is shared, never changed afterwards.
  std::filesystem::path lock_folder;
};

// The lock file of `pair_id` under `lock_folder`. An id that is not plain
// letters, digits, '-' and '_' is written in hexadecimal, so no id can name
// a file outside the folder.
std::filesystem::path pair_lock_path(const std::filesystem::path& lock_folder, const std::string& pair_id);

// Its pair's id is in the active set exactly while the guard exists.
// Move-only; releasing it (destruction) removes the id and turns the tray
// icon idle.
class PairSyncGuard {
 public:
  PairSyncGuard(PairSyncGuard&& other) noexcept;
  PairSyncGuard& operator=(PairSyncGuard&&) = delete;
  PairSyncGuard(const PairSyncGuard&) = delete;
  ~PairSyncGuard();

  const std::string& pair_id() const { return pair_id_; }
  // Whether the guard holds the pair's lock file too, so that no other
  // process can hold the pair while it lasts.
  bool holds_lock_file() const { return lock_.has_value(); }

 private:
  friend std::optional<PairSyncGuard> try_begin_pair_sync(std::string, std::shared_ptr<ActivePairs>,
                                                          std::shared_ptr<app_events::TrayStatus>);
  PairSyncGuard(std::string pair_id, std::shared_ptr<ActivePairs> active, std::shared_ptr<app_events::TrayStatus> tray,
                std::optional<platform::FileLock> lock);
  std::string pair_id_;
  std::shared_ptr<ActivePairs> active_pairs_;  // null once moved from
  std::shared_ptr<app_events::TrayStatus> tray_;
  std::optional<platform::FileLock> lock_;  // released after the id leaves the set
};

// Reserves `pair_id`; none when the pair is already syncing in this process
// or, with a lock folder, in another (the caller then reports
// SyncError::already_syncing). Two racing callers get exactly one guard. A
// lock file that cannot be created is logged and the guard is then held in
// this process only.
std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id, std::shared_ptr<ActivePairs> active_pairs,
                                                 std::shared_ptr<app_events::TrayStatus> tray);

}  // namespace tolvaren::sync_engine
