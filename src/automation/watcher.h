#pragma once
// The file watcher: watches the local root of every active sync pair, turns
// each local change into one "file_change" entry of the activity log and
// (re)starts that pair's debounce timer; when a timer runs out, the
// registered automatic-sync trigger runs for the pair.
//
// A change belongs to the pair whose root is the changed path itself or a
// folder above it (a root followed by a separator: a pair on /d/photos never
// sees /d/photos2/x); the longest such root wins, and every pair on that one
// root gets the change. Dropped without a trace: platform noise files
// (".DS_Store", "Thumbs.db", "desktop.ini", "~$..." and dot files), anything
// under ".git/", paths the ignore rules match (logged at debug), symbolic
// links (logged as a warning), changes of suppressed pairs, and changes that
// leave a path exactly as the pair's last apply wrote it.
//
// Suppression is counted: two runs of one pair may overlap (the second then
// fails as already syncing), and the one that ends first must not let the
// watcher see the pair while the other still writes to it.
//
// Thread-safe: every public function may be called from any thread. Changes
// are handled on the platform watcher's delivery thread; timers run out on
// the watcher's own timer thread and the trigger runs as a blocking task on
// the runtime. Lock order: `roots_mutex_` inside `platform_mutex_`;
// `pending_mutex_` before `settings_mutex_`; every other lock is taken alone.
//
// Typical use (set-up):
//   auto watcher = FileWatcher::create({.db = pool, .app = app, .tasks = host.tasks, .ignore_cache = cache});
//   if (!watcher) fatal("Failed to create file watcher", watcher.error());
//   (*watcher)->set_auto_sync_trigger([...](AutoSyncRequest request) { run(request); });
//   (*watcher)->watch_path(pair.id, pair.local_path);
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_events/app_handle.h"
#include "common/result.h"
#include "db/activity_log.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "platform/change_watcher.h"
#include "platform_base/file_system.h"
#include "runtime/task_runtime.h"
#include "runtime/timers.h"
#include "sync_engine/planning/ignore_rules.h"

namespace tolvaren::automation {

// The interval of the pair timers when `watcherDebounceSecs` is missing or
// not a whole number of seconds of zero or more.
inline constexpr std::uint64_t kDefaultDebounceSecs = 40;

// A pair's debounce timer ran out: what the automatic run of the pair needs.
struct AutoSyncRequest {
  std::shared_ptr<app_events::AppHandle> app;
  std::string pair_id;
  // Relative to the pair's root; none: the whole pair. Set only when every
  // change that restarted the timer named this one path.
  std::optional<std::string> path;
  std::uint64_t delay_secs = 0;  // how long the timer ran
  std::uint64_t timer_id = 0;
};
using AutoSyncTrigger = std::function<void(AutoSyncRequest)>;

// What the owner of the pairs' runs drives of the file watcher; `FileWatcher`
// is the product's, tests put a fake in its place.
class PairWatcher {
 public:
  virtual ~PairWatcher() = default;
  virtual Result<void, std::string> watch_path(const std::string& pair_id, const std::string& local_path) = 0;
  // Also cancels the pair's pending timer, whatever the outcome.
  virtual Result<void, std::string> unwatch_path(const std::string& pair_id, const std::string& local_path) = 0;
  virtual void suppress_pair(const std::string& pair_id) = 0;
  virtual void unsuppress_pair(const std::string& pair_id) = 0;
  virtual void remember_batch_writes(const std::string& pair_id, const std::vector<db::SyncOperation>& operations) = 0;
  virtual void schedule_debounce(const std::string& pair_id, std::optional<std::string> path) = 0;
  virtual std::map<std::string, std::uint64_t> debounce_countdowns() const = 0;
  virtual void stop() = 0;
};

struct FileWatcherParts {
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<app_events::AppHandle> app;
  // Runs the trigger; must outlive the watcher or see `stop()` first.
  runtime::TaskRuntime& tasks;
  std::shared_ptr<sync_engine::IgnoreRuleCache> ignore_cache;
  platform::DebounceTiming timing{};  // the platform's debouncing; 5 s and 5 s
};

class FileWatcher final : public PairWatcher, public std::enable_shared_from_this<FileWatcher> {
 public:
  // Reads `watcherDebounceSecs` and the ignore rules, listens for
  // "settings:changed" and starts the platform watcher; registers no folder.
  // Fails with "Failed to create file watcher debouncer: {}".
  static Result<std::shared_ptr<FileWatcher>, std::string> create(FileWatcherParts parts);
  ~FileWatcher() override;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Ends the platform watcher and every pending timer; later changes and
  // timers do nothing. Blocks until a batch being handled is done.
  void stop() override;

  // Starts watching `local_path` for `pair_id`, replacing the pair's earlier
  // root. A folder is watched itself, a file (or a missing path) through its
  // folder; a root folder removed later is watched again, and its pair synced
  // whole, once it is made again. Fails with "Cannot watch root file: {}",
  // "Path (or parent) does not exist: {}" or "Failed to watch path {}: {}"
  // (folder, system's text; the limit of watches is named there). Logs
  // "Started watching: {} (via target {})".
  Result<void, std::string> watch_path(const std::string& pair_id, const std::string& local_path) override;
  // Stops watching `local_path` for `pair_id` and cancels the pair's pending
  // timer; another pair on the same folder keeps it watched. Succeeds for a
  // root that is not watched ("Stopped watching: {} (was not watched)");
  // fails with "Failed to unwatch path {}: {}".
  Result<void, std::string> unwatch_path(const std::string& pair_id, const std::string& local_path) override;

  // Changes of the pair are ignored from now on, until each `suppress_pair`
  // has had its `unsuppress_pair`.
  void suppress_pair(const std::string& pair_id) override;
  void unsuppress_pair(const std::string& pair_id) override;
  bool is_suppressed(const std::string& pair_id) const;

  // Remembers what an apply of the pair left in its folder: a later change
  // event of one of these paths is not reported while the path is still as
  // the batch left it (same size and modification time, still absent, still
  // a folder), however late the platform delivers it. Call it with the
  // batch's operations once the apply has ended; does nothing for a pair
  // that is not watched.
  void remember_batch_writes(const std::string& pair_id, const std::vector<db::SyncOperation>& operations) override;

  // The ignore test with the current rules, for a path relative to a root.
  bool is_ignored(const std::string& relative_path) const;

  // (Re)starts the pair's timer, cancelling a pending one; `path` survives
  // only when the pending timer named the same path.
  void schedule_debounce(const std::string& pair_id, std::optional<std::string> path) override;
  // Cancels the pair's pending timer; nothing when none is pending.
  void cancel_pending(const std::string& pair_id);
  // Pair id to whole seconds left (fractions dropped) of every pending timer
  // whose deadline lies ahead.
  std::map<std::string, std::uint64_t> debounce_countdowns() const override;

  // What runs when a pair's timer runs out (on the runtime, as a blocking
  // task). Without one the watcher logs the line and does nothing.
  void set_auto_sync_trigger(AutoSyncTrigger trigger);

  // Reads `watcherDebounceSecs` (kept when missing or invalid) and the ignore
  // rules again; what the "settings:changed" listener runs.
  void reload_settings();

  std::uint64_t debounce_secs() const;
  // Folders the platform watches now, over all roots.
  std::size_t watched_folder_count() const;

 private:
  explicit FileWatcher(FileWatcherParts parts);
  struct RootEntry {
    std::string local_path;
    std::filesystem::path target;
  };
  struct PendingTimer {
    std::optional<std::string> path;
    runtime::Clock::time_point deadline;
    runtime::TimerHandle timer;
    std::uint64_t timer_id = 0;
  };
  // A path as an apply left it: absent, a folder, or a file of this size and time.
  struct LeftByApply {
    std::optional<platform::FileKind> kind;
    std::uint64_t size = 0;
    TimePoint modified{};
    runtime::Clock::time_point noted;
  };

  // The change handling (watcher_events.cpp).
  void handle_batch(platform::ChangeBatch batch);
  void handle_event(const platform::ChangeEvent& event);
  void handle_single_change(const platform::ChangeEvent& event, const std::filesystem::path& path);
  void handle_rename(const std::filesystem::path& from, const std::filesystem::path& to);
  void handle_rescan(const std::vector<std::filesystem::path>& targets);
  bool left_by_apply(const std::string& pair_id, const std::string& relative_path, const std::filesystem::path& path);
  // Queues the pair's "file_change" entry; the batch writes them together.
  void record_change(const std::string& pair_id, std::string title, std::string detail);

  void timer_ran_out(const std::string& pair_id, std::uint64_t timer_id);
  bool target_in_use(const std::filesystem::path& target) const;

  const std::shared_ptr<db::DbPool> db_;
  const std::shared_ptr<app_events::AppHandle> app_;
  runtime::TaskRuntime& tasks_;
  const std::shared_ptr<sync_engine::IgnoreRuleCache> ignore_cache_;
  const platform::DebounceTiming timing_;

  mutable std::mutex platform_mutex_;
  std::unique_ptr<platform::ChangeWatcher> platform_;  // guarded by platform_mutex_

  mutable std::mutex roots_mutex_;
  std::map<std::string, RootEntry> roots_;  // guarded by roots_mutex_; pair id to its root

  mutable std::mutex pending_mutex_;
  std::map<std::string, PendingTimer> pending_;  // guarded by pending_mutex_; pair id to its timer
  std::unique_ptr<runtime::Timers> timers_;      // guarded by pending_mutex_; null once stopped
  AutoSyncTrigger trigger_;                      // guarded by pending_mutex_
  std::atomic<std::uint64_t> next_timer_id_{0};

  mutable std::mutex suppressed_mutex_;
  std::map<std::string, std::size_t> suppressed_;  // guarded by suppressed_mutex_; pair id to holders

  mutable std::mutex settings_mutex_;
  std::uint64_t debounce_secs_ = kDefaultDebounceSecs;  // guarded by settings_mutex_
  sync_engine::IgnoreMatcher ignore_rules_;             // guarded by settings_mutex_

  // The entries of the batch being handled; only the delivery thread uses it.
  std::vector<db::ActivityEvent> batch_entries_;

  mutable std::mutex applied_mutex_;
  // pair id to relative path to its state after the pair's last applies; guarded by applied_mutex_
  std::map<std::string, std::map<std::string, LeftByApply>> left_by_apply_;
};

}  // namespace tolvaren::automation
