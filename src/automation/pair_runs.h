#pragma once
// The one owner of the sync pairs' runs in the running application. Every
// write of ours into a pair's local folder (the apply command's task, the
// watcher-triggered run, undo) and every change of what is watched (a pair
// added, changed or removed, an account removed) goes through it, and it owns
// the file watcher and the periodic scheduler's record. So a pair's state has
// one home: applying (the orchestrator's guard, which every writer takes
// first), suppressed and timer pending (the watcher), due (the record).
//
// The hand-back: a writer takes a `PairWrite` before it touches the folder;
// while any write of the pair is held the watcher drops the pair's changes.
// The writer tells the write what it wrote (`remember`: the batch's
// operations; the watcher then drops a late event of such a path while the
// path is still as the write left it) and hands the pair back. When the pair
// is handed back depends on the writer, in one table (`kHandBack` in the
// source): at once, or after `kSettleTime` on the writer's thread or on a
// thread of its own. A change the user makes inside that window is not seen.
//
// It also follows the pairs table: `follow_stored_pairs` watches every
// active stored pair, then every `pairs_check` picks up a pair that another
// process (the command line) added, changed or removed: watched, unwatched,
// and the scheduler woken so that it schedules or forgets the pair.
//
// Thread-safe. `pairs_mutex_` serialises the changes of what is watched
// (stored-pair checks included); it is taken before the watcher's locks and
// never held while a write waits.
//
// Typical use (set-up):
//   auto runs = std::make_shared<PairRuns>(PairRunsParts{.db = db, .watcher = watcher, .tasks = host.tasks});
//   runs->follow_stored_pairs([scheduler] { scheduler->wake(); });
//   ... a writer:
//   PairWrite write = runs->begin_write(pair_id, Writer::Undo);
//   write.remember(operations);
//   write.hand_back();
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/scheduler.h"
#include "automation/watcher.h"
#include "common/result.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "runtime/task_runtime.h"
#include "runtime/wake_signal.h"

namespace tolvaren::automation {

// How long a writer whose last writes the platform may still be delivering
// keeps the pair from the watcher after it ended.
inline constexpr std::chrono::milliseconds kSettleTime = std::chrono::seconds(3);

// The owner's clock: the settle time is waited on it, so tests need not wait
// it out.
class RunsClock {
 public:
  virtual ~RunsClock() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};
// Real time.
std::shared_ptr<const RunsClock> steady_runs_clock();

// Who writes into a pair's folder; each has its row of the hand-back table.
enum class Writer {
  ApplyCommand,  // `sync_execute`'s task: handed back after the settle time, on its own thread
  WatcherRun,    // the watcher-triggered run: its writes remembered, handed back at once
  Undo,          // undo of a batch: handed back after the settle time, beside the command
};

class PairRuns;

// One write of ours into a pair's folder, from `PairRuns::begin_write` until
// it is handed back. Move-only; not thread-safe itself. Destroyed without
// `hand_back` (a writer that never started), it hands the pair back at once.
class PairWrite {
 public:
  PairWrite(PairWrite&& other) noexcept;
  PairWrite& operator=(PairWrite&&) = delete;
  PairWrite(const PairWrite&) = delete;
  ~PairWrite();

  const std::string& pair_id() const { return pair_id_; }
  // What the write left in the folder: the operations of its batch as they
  // ended (the completed ones toward the local side count). Call it once the
  // writing is over, also after a failure: what was written is ours.
  void remember(const std::vector<db::SyncOperation>& operations);
  // Hands the pair back as the writer's row says. Blocks for the settle time
  // when the writer waits on its own thread; otherwise returns at once. Once
  // only; later calls do nothing.
  void hand_back();

 private:
  friend class PairRuns;
  PairWrite(std::shared_ptr<const PairRuns> runs, std::string pair_id, Writer writer);
  std::shared_ptr<const PairRuns> runs_;  // null once handed back or moved from
  std::string pair_id_;
  Writer writer_;
};

struct PairRunsParts {
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<PairWatcher> watcher;
  // Runs the hand-backs that wait beside their writer; must outlive the owner
  // or see `stop()` first.
  runtime::TaskRuntime& tasks;
  std::shared_ptr<SyncSchedulerState> schedule = std::make_shared<SyncSchedulerState>();
  std::shared_ptr<const RunsClock> clock = steady_runs_clock();
  // How often the pairs table is read again for another process's changes.
  std::chrono::milliseconds pairs_check{2000};
};

class PairRuns : public std::enable_shared_from_this<PairRuns> {
 public:
  explicit PairRuns(PairRunsParts parts);
  // Ends the stored-pair checks; `stop` ends the watcher too.
  ~PairRuns();
  PairRuns(const PairRuns&) = delete;
  PairRuns& operator=(const PairRuns&) = delete;

  // The watcher drops the pair's changes until the write is handed back.
  // Call it only while the pair's guard is held or about to be taken by the
  // writer (a writer that finds the pair applying still hands back).
  PairWrite begin_write(std::string pair_id, Writer writer);

  // A watcher-triggered run found the pair applying: its change waits for
  // the pair's next timer instead of being dropped.
  void run_later(const std::string& pair_id, std::optional<std::string> path);

  // What is watched follows the pairs: a pair stored active (or switched on,
  // or moved to a new folder) is watched, one removed (or switched off, or
  // moved away from the folder) is not. The watcher's error text on failure;
  // a failed unwatch still forgets the pair and cancels its timer.
  Result<void, std::string> watch_pair(const std::string& pair_id, const std::string& local_path);
  Result<void, std::string> unwatch_pair(const std::string& pair_id, const std::string& local_path);

  // Watches every active stored pair now (logging "Failed to watch pair {}:
  // {}" for one that cannot be watched and going on), then, on a thread of
  // its own, reads the pairs table again every `pairs_check` and brings the
  // watcher in step with what another process changed there, calling
  // `pairs_changed` (may be empty) after each such change. Blocks for the
  // first pass. Called once; nothing after `stop`.
  void follow_stored_pairs(std::function<void()> pairs_changed);
  // One such pass; true when it changed what is watched. Blocks on the store
  // and the watcher.
  bool check_stored_pairs();

  // Pair id to whole seconds left of every pending debounce timer.
  std::map<std::string, std::uint64_t> debounce_countdowns() const { return watcher_->debounce_countdowns(); }
  const std::shared_ptr<SyncSchedulerState>& schedule() const { return schedule_; }

  // Ends the stored-pair checks and the watcher; later changes and timers do
  // nothing. Writes still held hand back as usual.
  void stop();

 private:
  friend class PairWrite;
  // What the owner last saw of a watched pair: its folder as stored.
  using KnownPairs = std::map<std::string, std::string>;  // pair id to local path
  void hand_back(const std::string& pair_id, Writer writer) const;
  bool bring_in_step(const std::vector<db::SyncPair>& stored);

  const std::shared_ptr<db::DbPool> db_;
  const std::shared_ptr<PairWatcher> watcher_;
  runtime::TaskRuntime& tasks_;
  const std::shared_ptr<SyncSchedulerState> schedule_;
  const std::shared_ptr<const RunsClock> clock_;
  const std::chrono::milliseconds pairs_check_;

  std::mutex pairs_mutex_;
  // Guarded by pairs_mutex_: the pairs watched (or tried) and their folders;
  // a pair whose watch failed is tried again only once its row changes.
  KnownPairs known_;
  bool stopped_ = false;  // guarded by pairs_mutex_

  const std::shared_ptr<runtime::WakeSignal> check_now_ = std::make_shared<runtime::WakeSignal>();
  std::jthread checks_;  // last: it uses everything above
};

}  // namespace tolvaren::automation
