/*
 * Holds the state that syncs share and hands pair reservation and profile lookup to free
 * functions, supplying its own set, tray and power probe.
 */
#include "sync_engine/orchestrator.h"

#include <mutex>

#include "platform/power.h"

namespace tolvaren::sync_engine {

// An empty probe is replaced by the platform's own, so on_battery_ always has a target to call.
Orchestrator::Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                           std::filesystem::path trash_root, std::shared_ptr<TrayStatus> tray, BatteryProbe on_battery)
    : db_(std::move(db)),
      rc_(std::move(rc)),
      trash_root_(std::move(trash_root)),
      active_pairs_(std::make_shared<ActivePairs>()),
      tray_(std::move(tray)),
      on_battery_(on_battery ? std::move(on_battery) : BatteryProbe([] { return platform::is_on_battery(); })) {}

std::vector<std::string> Orchestrator::active_pair_ids() const {
  // The ids are copied under the lock, so the list may be out of date once returned.
  std::shared_lock lock(active_pairs_->mutex);
  return {active_pairs_->ids.begin(), active_pairs_->ids.end()};
}

void Orchestrator::set_paused(bool paused) {
  std::unique_lock lock(paused_mutex_);
  paused_ = paused;
}

bool Orchestrator::is_paused() const {
  std::shared_lock lock(paused_mutex_);
  return paused_;
}

std::optional<PairSyncGuard> Orchestrator::try_begin_pair_sync(std::string pair_id) const {
  // The qualifier is needed: unqualified, the name would find this member, not the free function.
  return sync_engine::try_begin_pair_sync(std::move(pair_id), active_pairs_, tray_);
}

TransferProfile Orchestrator::transfer_profile(const db::SyncPair& pair) const {
  return resolve_performance_profile(*db_, pair, on_battery_);
}

}  // namespace tolvaren::sync_engine
