#include "automation/pair_runs.h"

#include <thread>

#include "telemetry/logger.h"

namespace tolvaren::automation {

namespace {

// When a writer hands its pair back.
struct HandBackRule {
  Writer writer;
  std::chrono::milliseconds settle;
  // The settle time is waited on a thread of its own, so that the writer (a
  // command answering the page) goes on at once.
  bool beside;
};

// The platform hands a write's events on seconds after it, so a writer that
// cannot be sure all its events are dropped as remembered writes waits them
// out. The watcher-triggered run hands back at once: it has already waited
// for the platform once, and what it wrote is remembered.
constexpr HandBackRule kHandBack[] = {
    {Writer::ApplyCommand, kSettleTime, false},
    {Writer::WatcherRun, std::chrono::milliseconds(0), false},
    {Writer::Undo, kSettleTime, true},
};

const HandBackRule& rule_of(Writer writer) {
  for (const HandBackRule& rule : kHandBack) {
    if (rule.writer == writer) return rule;
  }
  return kHandBack[0];
}

class SteadyRunsClock final : public RunsClock {
 public:
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<const RunsClock> steady_runs_clock() { return std::make_shared<SteadyRunsClock>(); }

PairWrite::PairWrite(std::shared_ptr<const PairRuns> runs, std::string pair_id, Writer writer)
    : runs_(std::move(runs)), pair_id_(std::move(pair_id)), writer_(writer) {}

PairWrite::PairWrite(PairWrite&& other) noexcept
    : runs_(std::move(other.runs_)), pair_id_(std::move(other.pair_id_)), writer_(other.writer_) {
  other.runs_ = nullptr;
}

PairWrite::~PairWrite() {
  if (runs_) runs_->watcher_->unsuppress_pair(pair_id_);
}

void PairWrite::remember(const std::vector<db::SyncOperation>& operations) {
  if (runs_) runs_->watcher_->remember_batch_writes(pair_id_, operations);
}

void PairWrite::hand_back() {
  if (!runs_) return;
  const auto runs = std::move(runs_);
  runs_ = nullptr;
  runs->hand_back(pair_id_, writer_);
}

PairRuns::PairRuns(PairRunsParts parts)
    : db_(std::move(parts.db)),
      watcher_(std::move(parts.watcher)),
      tasks_(parts.tasks),
      schedule_(std::move(parts.schedule)),
      clock_(std::move(parts.clock)),
      pairs_check_(parts.pairs_check) {}

PairRuns::~PairRuns() {
  checks_.request_stop();
  if (checks_.joinable()) checks_.join();
}

PairWrite PairRuns::begin_write(std::string pair_id, Writer writer) {
  watcher_->suppress_pair(pair_id);
  return PairWrite(shared_from_this(), std::move(pair_id), writer);
}

void PairRuns::hand_back(const std::string& pair_id, Writer writer) const {
  const HandBackRule& rule = rule_of(writer);
  if (rule.settle.count() == 0) {
    watcher_->unsuppress_pair(pair_id);
    return;
  }
  if (!rule.beside) {
    clock_->sleep_for(rule.settle);
    watcher_->unsuppress_pair(pair_id);
    return;
  }
  const bool started = tasks_.spawn_blocking([watcher = watcher_, clock = clock_, settle = rule.settle, pair_id] {
    clock->sleep_for(settle);
    watcher->unsuppress_pair(pair_id);
  });
  // The runtime is shutting down: nothing is left to wait for.
  if (!started) watcher_->unsuppress_pair(pair_id);
}

void PairRuns::run_later(const std::string& pair_id, std::optional<std::string> path) {
  watcher_->schedule_debounce(pair_id, std::move(path));
}

Result<void, std::string> PairRuns::watch_pair(const std::string& pair_id, const std::string& local_path) {
  std::lock_guard lock(pairs_mutex_);
  known_.insert_or_assign(pair_id, local_path);
  return watcher_->watch_path(pair_id, local_path);
}

Result<void, std::string> PairRuns::unwatch_pair(const std::string& pair_id, const std::string& local_path) {
  std::lock_guard lock(pairs_mutex_);
  known_.erase(pair_id);
  return watcher_->unwatch_path(pair_id, local_path);
}

bool PairRuns::bring_in_step(const std::vector<db::SyncPair>& stored) {
  KnownPairs active;
  for (const db::SyncPair& pair : stored) {
    if (pair.is_active) active.emplace(pair.id, pair.local_path);
  }
  bool changed = false;
  for (auto known = known_.begin(); known != known_.end();) {
    const auto now = active.find(known->first);
    if (now != active.end() && now->second == known->second) {
      ++known;
      continue;
    }
    (void)watcher_->unwatch_path(known->first, known->second);
    known = known_.erase(known);
    changed = true;
  }
  for (const auto& [pair_id, local_path] : active) {
    if (known_.contains(pair_id)) continue;
    known_.emplace(pair_id, local_path);
    changed = true;
    if (auto watched = watcher_->watch_path(pair_id, local_path); !watched) {
      telemetry::error(kWatcherTarget, "Failed to watch pair {}: {}", pair_id, watched.error());
    }
  }
  return changed;
}

bool PairRuns::check_stored_pairs() {
  std::lock_guard lock(pairs_mutex_);
  auto pairs = db::list_sync_pairs(*db_);
  if (!pairs) {
    telemetry::error(kWatcherTarget, "Failed to list sync pairs to watch: {}", pairs.error().message());
    return false;
  }
  return bring_in_step(*pairs);
}

void PairRuns::follow_stored_pairs(std::function<void()> pairs_changed) {
  {
    std::lock_guard lock(pairs_mutex_);
    if (stopped_) return;
  }
  (void)check_stored_pairs();
  std::lock_guard lock(pairs_mutex_);
  if (stopped_) return;
  checks_ = std::jthread([this, pairs_changed = std::move(pairs_changed)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      (void)check_now_->wait_for(pairs_check_, stop);
      if (stop.stop_requested()) return;
      if (check_stored_pairs() && pairs_changed) pairs_changed();
    }
  });
}

void PairRuns::stop() {
  {
    std::lock_guard lock(pairs_mutex_);
    stopped_ = true;
    checks_.request_stop();
  }
  // Outside the lock, which each pass takes; no thread is started after this.
  if (checks_.joinable()) checks_.join();
  watcher_->stop();
}

}  // namespace tolvaren::automation
