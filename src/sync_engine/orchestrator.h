#pragma once
// The sync engine's one shared object: what every sync needs (the state store,
// the rclone remote-control client, the trash root, the optional tray hook)
// and the state that coordinates syncs across the process: the global pause
// flag and the set of pairs syncing now.
//
// Thread-safe. Built once by the shell (or once per command on the command
// line) and shared for the whole run.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app_events/tray_status.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "platform/free_space.h"
#include "sync_engine/apply.h"
#include "sync_engine/ignore_rules.h"
#include "sync_engine/sync_error.h"
#include "sync_engine/sync_plan.h"
#include "sync_engine/transfer_profile.h"

namespace tolvaren::sidecar {
class RcClient;
}

namespace tolvaren::sync_engine {

// The pairs that hold a guard now, behind a plain read/write lock held only
// for one insert, one removal or one copy.
struct ActivePairs {
  std::shared_mutex mutex;
  std::set<std::string> ids;  // guarded by mutex
};

// Proof that one pair is syncing: its id is in the active set exactly while
// the guard exists. Move-only; releasing it (destruction) removes the id and
// turns the tray icon idle.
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

class Orchestrator {
 public:
  // Cannot fail. `tray` may be null (the command line shows no tray and no
  // notifications). `on_battery` answers the power state for the transfer
  // profile and `free_space` the trash's volume: the application's battery
  // monitor and the platform's probe, or a test's fakes. Plans compile their
  // ignore patterns through `ignore_rules`, the application's cache.
  Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc, std::filesystem::path trash_root,
               std::shared_ptr<app_events::TrayStatus> tray, BatteryProbe on_battery,
               platform::FreeSpaceProbe free_space, std::shared_ptr<IgnoreRuleCache> ignore_rules);

  db::DbPool& db() const { return *db_; }
  const std::shared_ptr<db::DbPool>& db_pool() const { return db_; }
  sidecar::RcClient& rc() const { return *rc_; }
  const std::shared_ptr<sidecar::RcClient>& rc_client() const { return rc_; }
  const std::filesystem::path& trash_root() const { return trash_root_; }
  const platform::FreeSpaceProbe& free_space() const { return free_space_; }
  const std::shared_ptr<app_events::TrayStatus>& tray() const { return tray_; }
  const std::shared_ptr<ActivePairs>& active_pairs() const { return active_pairs_; }

  // The ids of the pairs syncing now, in no meaningful order.
  std::vector<std::string> active_pair_ids() const;

  // Applies one stored batch of `pair_id` (its rows in batch order): the
  // deletes one by one, then every copy and rename as its own task, at most
  // the profile's transfer count at once, then the baseline of the completed
  // operations and the outcome entry. Without `paths` the pair's paths are
  // resolved as planning does. The caller holds the pair's sync guard and the
  // keep-awake hold. Fails with NotFound (pair), Config (deletion guard, bad
  // remote path, local folder not creatable), Paused, or Rclone "{n}
  // operation(s) failed: ..." after every other operation was still applied.
  // Blocks the calling thread for the whole batch; the copies run on threads
  // of their own, so the caller may be any thread. `progress` may be null.
  SyncResult<void> execute_batch(const std::optional<ResolvedPaths>& paths, const std::string& batch_id,
                                 const std::vector<db::SyncOperation>& operations, const std::string& pair_id,
                                 std::shared_ptr<const BatchProgressCallback> progress) const;

  // The waits between job polls and before retries (real sleeps unless a
  // test set others before sharing the orchestrator).
  const ApplyWaits& apply_waits() const { return apply_waits_; }
  void set_apply_waits(ApplyWaits waits) { apply_waits_ = std::move(waits); }

  // The global pause flag; nothing is persisted here.
  void set_paused(bool paused);
  bool is_paused() const;

  // Shorthand for try_begin_pair_sync with this orchestrator's set and tray.
  std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id) const;

  // The transfer profile of a run of `pair`, with this orchestrator's power
  // state. Blocks on the database; never fails.
  TransferProfile transfer_profile(const db::SyncPair& pair) const;

  // Plans one pair, or only `path` (a file or folder relative to its roots),
  // and stores the plan as one batch of "planned" operations; see
  // sync_plan.h. Fails with Paused before anything is read while the global
  // pause is set; NotFound for an unknown pair; Config for a remote path
  // without a colon; Diff when the diff fails (an unreadable local folder of a
  // pair that has synced before included); Journal when the batch cannot be
  // stored. When the deletion guard trips nothing is stored and the answer
  // carries a fresh batch id. Conflicts are reconciled in every case that
  // reaches them. Does not take the pair's sync guard. Blocks on the
  // database, the disk and rclone; callable from any thread.
  SyncResult<SyncPlan> preview_sync(const std::string& pair_id, const std::optional<std::string>& path) const;

 private:
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::filesystem::path trash_root_;
  platform::FreeSpaceProbe free_space_;
  std::shared_ptr<IgnoreRuleCache> ignore_rules_;
  ApplyWaits apply_waits_ = ApplyWaits::real();
  mutable std::shared_mutex paused_mutex_;
  bool paused_ = false;  // guarded by paused_mutex_
  std::shared_ptr<ActivePairs> active_pairs_;
  std::shared_ptr<app_events::TrayStatus> tray_;
  BatteryProbe on_battery_;
};

}  // namespace tolvaren::sync_engine
