#pragma once
// The per-pair sync guard: proof that one pair is applying a batch, so that
// two runs of the same pair never overlap. Taking and releasing it switch the
// tray icon.
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "app_events/tray_status.h"

namespace tolvaren::sync_engine {

// The pairs that hold a guard now, behind a plain read/write lock held only
// for one insert, one removal or one copy.
struct ActivePairs {
  std::shared_mutex mutex;
  std::set<std::string> ids;  // guarded by mutex
};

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

 private:
  friend std::optional<PairSyncGuard> try_begin_pair_sync(std::string, std::shared_ptr<ActivePairs>,
                                                          std::shared_ptr<app_events::TrayStatus>);
  PairSyncGuard(std::string pair_id, std::shared_ptr<ActivePairs> active, std::shared_ptr<app_events::TrayStatus> tray);
  std::string pair_id_;
  std::shared_ptr<ActivePairs> active_pairs_;  // null once moved from
  std::shared_ptr<app_events::TrayStatus> tray_;
};

// Reserves `pair_id`; none when the pair is already syncing (the caller then
// reports SyncError::already_syncing). Two racing callers get exactly one guard.
std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id, std::shared_ptr<ActivePairs> active_pairs,
                                                 std::shared_ptr<app_events::TrayStatus> tray);

}  // namespace tolvaren::sync_engine
