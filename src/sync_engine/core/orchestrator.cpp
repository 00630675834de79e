/*
 * Keeps the state that syncs share: the active pair set, the pause flag and the stop flag. The
 * pause flag and the pair set are read under their own locks, while the stop flag is atomic and
 * shared with the waits.
 */
#include "sync_engine/core/orchestrator.h"

#include <mutex>

#include "db/accounts.h"
#include "platform/free_space.h"

namespace tolvaren::sync_engine {

Orchestrator::Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
                           std::filesystem::path trash_root, std::shared_ptr<app_events::TrayStatus> tray,
                           BatteryProbe on_battery, platform::FreeSpaceProbe free_space,
                           std::shared_ptr<IgnoreRuleCache> ignore_rules, KeepAwake keep_awake)
    : db_(std::move(db)),
      rc_(std::move(rc)),
      trash_root_(std::move(trash_root)),
      free_space_(std::move(free_space)),
      ignore_rules_(std::move(ignore_rules)),
      active_pairs_(std::make_shared<ActivePairs>()),
      tray_(std::move(tray)),
      on_battery_(std::move(on_battery)),
      keep_awake_(std::move(keep_awake)) {}

// Returns a copy made under the lock; pairs may start or finish as soon as it is released.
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

void Orchestrator::set_apply_waits(ApplyWaits waits) {
  // Only a missing query is filled in; the given sleeps stay as they are, so a stop does not
  // shorten them. The lambda shares ownership of the flag and can outlive this object.
  if (!waits.stop_requested) waits.stop_requested = [stop = stop_requested_] { return stop->load(); };
  apply_waits_ = std::move(waits);
}

TransferProfile Orchestrator::transfer_profile(const db::SyncPair& pair) const {
  TransferProfile profile = resolve_performance_profile(*db_, pair, on_battery_);
  // When the account cannot be read the limit stays: throttled is slower, never wrong.
  const auto account = db::get_account(*db_, pair.account_id);
  // The outer result is empty when the read failed; a successful read that found no account goes
  // on with an empty provider name.
  if (!account) return profile;
  return fit_to_provider(std::move(profile), *account ? (*account)->provider : std::string());
}

}  // namespace tolvaren::sync_engine
