/*
 * Reserves a pair by inserting its id into a shared set and frees it when the guard is destroyed.
 */
#include "sync_engine/pair_sync_guard.h"

#include <mutex>

namespace tolvaren::sync_engine {

PairSyncGuard::PairSyncGuard(std::string pair_id, std::shared_ptr<ActivePairs> active, std::shared_ptr<app_events::TrayStatus> tray)
    : pair_id_(std::move(pair_id)), active_pairs_(std::move(active)), tray_(std::move(tray)) {}

// Moving leaves the source's active_pairs_ null, so its destructor returns early and does not free
// the pair the new guard holds.
PairSyncGuard::PairSyncGuard(PairSyncGuard&& other) noexcept
    : pair_id_(std::move(other.pair_id_)),
      active_pairs_(std::move(other.active_pairs_)),
      tray_(std::move(other.tray_)) {}

PairSyncGuard::~PairSyncGuard() {
  if (!active_pairs_) return;
  {
    std::unique_lock lock(active_pairs_->mutex);
    active_pairs_->ids.erase(pair_id_);
  }
  // Every release turns the icon idle, also while other pairs still sync.
  if (tray_) app_events::update_tray_icon(*tray_, false);
}

std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id, std::shared_ptr<ActivePairs> active_pairs,
                                                 std::shared_ptr<app_events::TrayStatus> tray) {
  {
    std::unique_lock lock(active_pairs->mutex);
    // Test and insert are one step under the lock: with "a" already present, second is false and
    // neither set nor tray changes.
    if (!active_pairs->ids.insert(pair_id).second) return std::nullopt;
  }
  if (tray) app_events::update_tray_icon(*tray, true);
  return PairSyncGuard(std::move(pair_id), std::move(active_pairs), std::move(tray));
}

}  // namespace tolvaren::sync_engine
