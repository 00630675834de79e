#include "sync_engine/orchestrator.h"

#include <mutex>

#include "platform/free_space.h"

namespace tolvaren::sync_engine {

PairSyncGuard::PairSyncGuard(std::string pair_id, std::shared_ptr<ActivePairs> active,
                             std::shared_ptr<app_events::TrayStatus> tray)
    : pair_id_(std::move(pair_id)), active_pairs_(std::move(active)), tray_(std::move(tray)) {}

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
    if (!active_pairs->ids.insert(pair_id).second) return std::nullopt;
  }
  if (tray) app_events::update_tray_icon(*tray, true);
  return PairSyncGuard(std::move(pair_id), std::move(active_pairs), std::move(tray));
}

Orchestrator::Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                           std::filesystem::path trash_root, std::shared_ptr<app_events::TrayStatus> tray,
                           BatteryProbe on_battery, platform::FreeSpaceProbe free_space,
                           std::shared_ptr<IgnoreRuleCache> ignore_rules)
    : db_(std::move(db)),
      rc_(std::move(rc)),
      trash_root_(std::move(trash_root)),
      free_space_(std::move(free_space)),
      ignore_rules_(std::move(ignore_rules)),
      active_pairs_(std::make_shared<ActivePairs>()),
      tray_(std::move(tray)),
      on_battery_(std::move(on_battery)) {}

std::vector<std::string> Orchestrator::active_pair_ids() const {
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
  return sync_engine::try_begin_pair_sync(std::move(pair_id), active_pairs_, tray_);
}

TransferProfile Orchestrator::transfer_profile(const db::SyncPair& pair) const {
  return resolve_performance_profile(*db_, pair, on_battery_);
}

}  // namespace tolvaren::sync_engine
