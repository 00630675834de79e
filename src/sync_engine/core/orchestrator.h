#pragma once
// The sync engine's one shared object: what every sync needs (the state store,
// the rclone remote-control client, the trash root, the optional tray hook)
// and the state that coordinates syncs across the process: the global pause
// flag and the set of pairs syncing now. Planning (preview_sync.h) and
// applying (apply.h) are steps that take it; a whole run is sync_run.h.
//
// Thread-safe. Built once by the shell (or once per command on the command
// line) and shared for the whole run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app_events/tray_status.h"
#include "db/pool.h"
#include "db/sync_pairs.h"
#include "platform/free_space.h"
#include "platform/sleep_guard.h"
#include "sync_engine/core/apply_waits.h"
#include "sync_engine/core/pair_sync_guard.h"
#include "sync_engine/core/transfer_profile.h"

namespace tolvaren::sidecar {
class RcClient;
}

namespace tolvaren::sync_engine {

class IgnoreRuleCache;  // planning's; the orchestrator only hands it on

// Makes the keep-awake hold of one run.
using KeepAwake = std::function<platform::SleepGuard()>;

class Orchestrator {
 public:
  // Cannot fail. `tray` may be null (the command line shows no tray and no
  // notifications). `on_battery` answers the power state for the transfer
  // profile and `free_space` the trash's volume: the application's battery
  // monitor and the platform's probe, or a test's fakes. Plans compile their
  // ignore patterns through `ignore_rules`, the application's cache. A run
  // keeps the machine awake with `keep_awake` (over the application's system
  // bus) unless its caller hands in a hold of its own; when both are empty
  // the run holds nothing.
  Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc, std::filesystem::path trash_root,
               std::shared_ptr<app_events::TrayStatus> tray, BatteryProbe on_battery,
               platform::FreeSpaceProbe free_space, std::shared_ptr<IgnoreRuleCache> ignore_rules,
               KeepAwake keep_awake);

  db::DbPool& db() const { return *db_; }
  const std::shared_ptr<db::DbPool>& db_pool() const { return db_; }
  sidecar::RcClient& rc() const { return *rc_; }
  const std::shared_ptr<sidecar::RcClient>& rc_client() const { return rc_; }
  const std::filesystem::path& trash_root() const { return trash_root_; }
  const platform::FreeSpaceProbe& free_space() const { return free_space_; }
  IgnoreRuleCache& ignore_rules() const { return *ignore_rules_; }
  const KeepAwake& keep_awake() const { return keep_awake_; }
  const std::shared_ptr<app_events::TrayStatus>& tray() const { return tray_; }
  const std::shared_ptr<ActivePairs>& active_pairs() const { return active_pairs_; }

  // The ids of the pairs syncing now, in no meaningful order.
  std::vector<std::string> active_pair_ids() const;

  // The waits between job polls and before retries (real sleeps unless a
  // test set others before sharing the orchestrator).
  const ApplyWaits& apply_waits() const { return apply_waits_; }
  // A test's waits; the stop request reaches them too unless they answer it
  // themselves.
  void set_apply_waits(ApplyWaits waits);

  // Asks every run of this orchestrator to end at its next operation
  // boundary (the application is quitting): a running rclone job is stopped,
  // no transfer starts or is retried, and the operations left fail as
  // interrupted. Never undone; any thread.
  void request_stop() const { stop_requested_->store(true); }
  bool stop_requested() const { return stop_requested_->load(); }

  // In place of planning's own number of files in a pair's baseline from
  // which a safe-mode plan lists its remote folder through a second rclone
  // (`DiffRequest::streamed_listing_floor`); none keeps planning's. Tests set
  // 0 before sharing the orchestrator, to take that road with small trees.
  std::optional<std::uint64_t> streamed_listing_floor() const { return streamed_listing_floor_; }
  void set_streamed_listing_floor(std::uint64_t files) { streamed_listing_floor_ = files; }
  // Called by every plan, with the pair's id, between its local walk and its
  // read of the baseline; none by default. Tests set it, before planning, to
  // run another sync of the pair at that moment.
  using PlanningStep = std::function<void(const std::string& pair_id)>;
  const PlanningStep& before_baseline_read() const { return before_baseline_read_; }
  void set_before_baseline_read(PlanningStep step) { before_baseline_read_ = std::move(step); }

  // In place of the engine's own number of uploads one rclone job of a
  // large upload batch carries (about); none keeps the engine's. Tests set a
  // small one before sharing the orchestrator, to apply a batch in several
  // jobs.
  std::optional<std::size_t> upload_job_files() const { return upload_job_files_; }
  void set_upload_job_files(std::size_t files) { upload_job_files_ = files; }

  // Makes every pair guard of this orchestrator also hold a lock file under
  // `folder` (the app data folder's "sync-locks"), so that a sync of the same
  // pair in another process (the application, the command line) is refused.
  // Call before the orchestrator is shared.
  void set_pair_lock_folder(std::filesystem::path folder) { active_pairs_->lock_folder = std::move(folder); }

  // The global pause flag; nothing is persisted here.
  void set_paused(bool paused);
  bool is_paused() const;

  // Shorthand for try_begin_pair_sync with this orchestrator's set and tray.
  std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id) const;

  // The transfer profile of a run of `pair`, with this orchestrator's power
  // state, fitted to the provider of the pair's account (no request limit
  // where the provider counts none and the user set none). Blocks on the
  // database; never fails.
  TransferProfile transfer_profile(const db::SyncPair& pair) const;

 private:
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::filesystem::path trash_root_;
  platform::FreeSpaceProbe free_space_;
  std::shared_ptr<IgnoreRuleCache> ignore_rules_;
  std::shared_ptr<std::atomic<bool>> stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  ApplyWaits apply_waits_ = ApplyWaits::real(stop_requested_);
  std::optional<std::uint64_t> streamed_listing_floor_;
  PlanningStep before_baseline_read_;
  std::optional<std::size_t> upload_job_files_;
  mutable std::shared_mutex paused_mutex_;
  bool paused_ = false;  // guarded by paused_mutex_
  std::shared_ptr<ActivePairs> active_pairs_;
  std::shared_ptr<app_events::TrayStatus> tray_;
  BatteryProbe on_battery_;
  KeepAwake keep_awake_;
};

}  // namespace tolvaren::sync_engine
