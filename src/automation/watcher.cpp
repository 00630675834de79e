/*
 * Turns pair roots into folder registrations at the platform watcher, and debounce timers into
 * automatic-sync requests. `watch_path` and `unwatch_path` keep `roots_` and the registrations in
 * step, so pairs with the same target share one. `schedule_debounce` stores a timer with a fresh
 * id in `pending_`; `timer_ran_out` checks that id, removes the entry and hands a request to the
 * trigger on `tasks_`. After an apply, `remember_batch_writes` records what is on disk, and
 * `left_by_apply` later compares a path with that record. `stop` moves the platform watcher and
 * the timers out of their locks before destroying them.
 */
#include "automation/watcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/settings.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::automation {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "tolvaren_lib::sync_engine::watcher";
constexpr std::string_view kDebounceSetting = "watcherDebounceSecs";
// Longer than anyone waits; keeps now + interval far from overflowing.
constexpr std::uint64_t kMaxDebounceSecs = 10ull * 365 * 24 * 3600;
// What an apply left is trusted this long; a platform delivery is never later.
constexpr auto kApplyWritesKept = std::chrono::hours(1);

// The stored interval, or none when it is missing, unreadable, not a number
// or negative (a negative count of seconds means nothing).
std::optional<std::uint64_t> read_debounce_secs(const db::DbPool& db) {
  const auto value = db::get_numeric_setting(db, kDebounceSetting);
  // The sign is tested before the cast, because an unsigned count cannot hold a negative value. A
  // stored 400000000 passes and is then capped at 315360000.
  if (!value || !*value || **value < 0) return std::nullopt;
  return std::min(static_cast<std::uint64_t>(**value), kMaxDebounceSecs);
}

// Gives each folder one spelling, since targets are compared as paths: "/d/photos/" and
// "/d/x/../photos" both become "/d/photos". A bare root such as "/" keeps its separator.
fs::path normal_folder(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (normal.filename().empty() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// The folder registered for a root: the root itself when it is a folder, else
// the folder that holds (or will hold) it.
Result<fs::path, std::string> choose_target(const std::string& local_path) {
  const fs::path root(local_path);
  std::error_code ec;
  if (fs::is_directory(root, ec)) return normal_folder(root);
  // Normalised first, because the parent of "/d/photos/" as written would be "/d/photos" itself
  // and not "/d".
  const fs::path parent = normal_folder(root).parent_path();
  if (fs::exists(root, ec)) {
    // A bare file name such as "notes.txt" has no parent to register.
    if (parent.empty()) return fail(fmt::format("Cannot watch root file: {}", local_path));
    return parent;
  }
  // Only one missing level is accepted: for "/d/a/b", the folder "/d/a" must already exist.
  if (!parent.empty() && fs::is_directory(parent, ec)) return parent;
  return fail(fmt::format("Path (or parent) does not exist: {}", local_path));
}

}  // namespace

FileWatcher::FileWatcher(FileWatcherParts parts)
    : db_(std::move(parts.db)),
      app_(std::move(parts.app)),
      tasks_(parts.tasks),
      ignore_cache_(std::move(parts.ignore_cache)),
      timing_(parts.timing),
      timers_(std::make_unique<runtime::Timers>()) {
  // No lock is needed here, as no other thread can know the object yet. The default applies only
  // at construction; `reload_settings` keeps the current interval instead.
  debounce_secs_ = read_debounce_secs(*db_).value_or(kDefaultDebounceSecs);
  ignore_rules_ = sync_engine::load_ignore_rules(*ignore_cache_, *db_);
}

Result<std::shared_ptr<FileWatcher>, std::string> FileWatcher::create(FileWatcherParts parts) {
  // The constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<FileWatcher> watcher(new FileWatcher(std::move(parts)));
  if (watcher->app_) {
    // The listener holds only a weak pointer, so it neither keeps the watcher alive nor calls into
    // one that has been destroyed.
    watcher->app_->listen_event(app_events::AppEvent::SettingsChanged,
                                [weak = std::weak_ptr<FileWatcher>(watcher)](const Json&) {
                                  if (auto alive = weak.lock()) alive->reload_settings();
                                });
  }
  // The watcher outlives its platform watcher (`stop` ends it first), so the
  // handler may use it directly.
  auto platform = platform::make_change_watcher(
      watcher->timing_, [raw = watcher.get()](platform::ChangeBatch batch) { raw->handle_batch(std::move(batch)); });
  if (!platform) return fail(fmt::format("Failed to create file watcher debouncer: {}", platform.error()));
  watcher->platform_ = std::move(*platform);
  return watcher;
}

FileWatcher::~FileWatcher() { stop(); }

// May be called again, as the destructor does after an explicit stop: the second call finds null
// pointers and empty maps.
void FileWatcher::stop() {
  std::unique_ptr<platform::ChangeWatcher> platform;
  {
    std::lock_guard lock(platform_mutex_);
    // Moved out so that the join below happens without the lock; a batch still being handled could
    // otherwise wait for this mutex while `stop` waits for the batch.
    platform = std::move(platform_);
  }
  platform.reset();  // joins the delivery thread: no change is handled after this
  std::unique_ptr<runtime::Timers> timers;
  AutoSyncTrigger trigger;
  {
    std::lock_guard lock(pending_mutex_);
    // Leaves `timers_` null, which is how `schedule_debounce` knows that the watcher has stopped.
    timers = std::move(timers_);
    pending_.clear();
    // The trigger's run usually holds this watcher: dropping it here ends
    // that cycle, so a stopped watcher is freed with its last user.
    trigger = std::move(trigger_);
    // A moved-from `std::function` has an unspecified value, so it is emptied explicitly.
    trigger_ = nullptr;
  }
  timers.reset();  // outside the lock: a timer running out takes it
}

// The caller must hold `roots_mutex_`. To learn whether other pairs need a target, erase the
// pair's own entry first, or it counts itself.
bool FileWatcher::target_in_use(const fs::path& target) const {
  return std::any_of(roots_.begin(), roots_.end(), [&](const auto& root) { return root.second.target == target; });
}

Result<void, std::string> FileWatcher::watch_path(const std::string& pair_id, const std::string& local_path) {
  auto target = choose_target(local_path);
  if (!target) return fail(target.error());
  std::lock_guard platform_lock(platform_mutex_);
  std::lock_guard roots_lock(roots_mutex_);
  if (!platform_) return fail(fmt::format("Failed to watch path {}: the watcher has stopped", target->string()));
  if (const auto old = roots_.find(pair_id); old != roots_.end()) {
    const fs::path old_target = old->second.target;
    roots_.erase(old);
    // The old registration goes only when the target changes and no other pair uses it. A failure
    // to remove it does not stop the new root from being watched.
    if (old_target != *target && !target_in_use(old_target)) (void)platform_->unwatch(old_target);
  }
  // Roots "/d/a.txt" and "/d/b.txt" both have the target "/d", so the second pair adds an entry
  // but no registration.
  if (!target_in_use(*target)) {
    if (auto ok = platform_->watch(*target); !ok) {
      const std::string text = fmt::format("Failed to watch path {}: {}", target->string(), ok.error());
      telemetry::error(kLog, "{}", text);
      return fail(text);
    }
  }
  roots_[pair_id] = RootEntry{local_path, *target};
  telemetry::info(kLog, "Started watching: {} (via target {})", local_path, target->string());
  return {};
}

Result<void, std::string> FileWatcher::unwatch_path(const std::string& pair_id, const std::string& local_path) {
  // Done before the checks below, so the timer is cancelled even when the root does not match or
  // the platform call fails. It also keeps `pending_mutex_` from being taken inside the other two
  // locks.
  cancel_pending(pair_id);
  std::lock_guard platform_lock(platform_mutex_);
  std::lock_guard roots_lock(roots_mutex_);
  const auto entry = roots_.find(pair_id);
  // The text must equal the one given to `watch_path`, so a late call for an earlier root leaves
  // the pair's present root alone.
  if (entry == roots_.end() || entry->second.local_path != local_path) {
    telemetry::info(kLog, "Stopped watching: {} (was not watched)", local_path);
    return {};
  }
  const fs::path target = entry->second.target;
  roots_.erase(entry);
  if (!target_in_use(target) && platform_) {
    if (auto ok = platform_->unwatch(target); !ok) {
      return fail(fmt::format("Failed to unwatch path {}: {}", target.string(), ok.error()));
    }
  }
  telemetry::info(kLog, "Stopped watching: {} (target {})", local_path, target.string());
  return {};
}

void FileWatcher::suppress_pair(const std::string& pair_id) {
  {
    std::lock_guard lock(suppressed_mutex_);
    ++suppressed_[pair_id];
  }
  telemetry::info(kLog, "Suppressed watcher events for pair {}", pair_id);
}

void FileWatcher::unsuppress_pair(const std::string& pair_id) {
  {
    std::lock_guard lock(suppressed_mutex_);
    const auto it = suppressed_.find(pair_id);
    // The entry goes at zero because `is_suppressed` only tests for presence. Two suppressions and
    // one release leave a count of 1, still suppressed; a release without an entry is ignored.
    if (it != suppressed_.end() && --it->second == 0) suppressed_.erase(it);
  }
  telemetry::info(kLog, "Unsuppressed watcher events for pair {}", pair_id);
}

bool FileWatcher::is_suppressed(const std::string& pair_id) const {
  std::lock_guard lock(suppressed_mutex_);
  return suppressed_.contains(pair_id);
}

void FileWatcher::remember_batch_writes(const std::string& pair_id, const std::vector<db::SyncOperation>& operations) {
  fs::path root;
  {
    std::lock_guard lock(roots_mutex_);
    const auto entry = roots_.find(pair_id);
    if (entry == roots_.end()) return;
    // Copied so that the file system is read below without holding `roots_mutex_`.
    root = entry->second.local_path;
  }
  const auto noted = runtime::Clock::now();
  std::map<std::string, LeftByApply> left;
  const auto note = [&](const std::string& relative) {
    const fs::path path = relative.empty() ? root : root / relative;
    const auto status = platform::file_status(path, platform::Links::Own);
    if (!status) return;  // unknown: report whatever comes
    // An empty kind stands for an absent path, the expected state after a delete or at the source
    // of a move.
    LeftByApply state{std::nullopt, 0, {}, noted};
    if (*status) state = {(*status)->kind, (*status)->size, (*status)->modified, noted};
    left.insert_or_assign(relative, state);
  };
  const auto note_folders_above = [&](const std::string& relative) {
    // For "a/b/c.txt" this notes "a/b" and then "a", and ends at the empty path, so the root
    // itself is not noted here.
    for (fs::path folder = fs::path(relative).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      note(folder.generic_string());
    }
  };
  for (const db::SyncOperation& operation : operations) {
    if (operation.status != db::OperationStatus::Completed) continue;
    if (operation.direction != db::OperationDirection::ToLocal) continue;
    if (operation.operation_type == db::OperationType::Rename || operation.operation_type == db::OperationType::Move) {
      note(operation.source_path);
    }
    note(operation.target_path);
    // Writing a target may have created the folders above it, so their events must be recognised
    // too.
    if (operation.operation_type != db::OperationType::Delete) note_folders_above(operation.target_path);
  }
  std::lock_guard lock(applied_mutex_);
  for (auto pair = left_by_apply_.begin(); pair != left_by_apply_.end();) {
    // Entries of all pairs expire here, whichever pair is being recorded, so the record of a pair
    // that no longer syncs does not stay for good.
    std::erase_if(pair->second, [&](const auto& entry) { return noted - entry.second.noted > kApplyWritesKept; });
    pair = pair->second.empty() ? left_by_apply_.erase(pair) : std::next(pair);
  }
  auto& kept = left_by_apply_[pair_id];
  for (auto& [path, state] : left) kept.insert_or_assign(path, state);
}

bool FileWatcher::left_by_apply(const std::string& pair_id, const std::string& relative_path, const fs::path& path) {
  std::lock_guard lock(applied_mutex_);
  const auto pair = left_by_apply_.find(pair_id);
  if (pair == left_by_apply_.end()) return false;
  const auto entry = pair->second.find(relative_path);
  if (entry == pair->second.end()) return false;
  const LeftByApply& left = entry->second;
  const auto status = platform::file_status(path, platform::Links::Own);
  // Stays false when the status cannot be read, so the change is reported. A file recorded with
  // 1200 bytes and saved again at the same size still differs by its modification time. A matching
  // entry is kept, as one write may cause several events.
  bool same = false;
  if (status) {
    if (!*status) {
      same = !left.kind;
    } else if (left.kind == (*status)->kind) {
      same = left.kind == platform::FileKind::Directory ||
             (left.size == (*status)->size && left.modified == (*status)->modified);
    }
  }
  // Once the user has changed the path, later events of it are theirs.
  if (!same) pair->second.erase(entry);
  return same;
}

bool FileWatcher::is_ignored(const std::string& relative_path) const {
  std::lock_guard lock(settings_mutex_);
  return sync_engine::is_ignored(ignore_rules_, relative_path);
}

void FileWatcher::schedule_debounce(const std::string& pair_id, std::optional<std::string> path) {
  std::lock_guard lock(pending_mutex_);
  if (!timers_) return;
  std::optional<std::string> kept_path = path;
  if (const auto old = pending_.find(pair_id); old != pending_.end()) {
    old->second.timer.cancel();
    // With changes "a.txt", "a.txt", "b.txt", the path is kept through the second and dropped at
    // the third. A further "b.txt" does not bring it back, because the pending entry no longer has
    // a path; the whole pair is then synced.
    if (!(old->second.path && path && *old->second.path == *path)) kept_path.reset();
  }
  std::uint64_t delay_secs = 0;
  {
    std::lock_guard settings_lock(settings_mutex_);
    delay_secs = debounce_secs_;
  }
  const auto delay = std::chrono::seconds(delay_secs);
  telemetry::log_perf_event("watcher.schedule_debounce", fmt::format("pair_id={}, delay_sec={}", pair_id, delay_secs));
  const std::uint64_t timer_id = next_timer_id_.fetch_add(1);
  // With a delay of 0 the timer may run out at once, but `timer_ran_out` then waits for
  // `pending_mutex_`, held here until the entry is stored. Capturing `this` relies on `stop`
  // destroying the timers before the watcher goes.
  auto timer = timers_->after(delay, [this, pair_id, timer_id] { timer_ran_out(pair_id, timer_id); });
  pending_.insert_or_assign(pair_id,
                            PendingTimer{std::move(kept_path), runtime::Clock::now() + delay, timer, timer_id});
}

void FileWatcher::cancel_pending(const std::string& pair_id) {
  std::lock_guard lock(pending_mutex_);
  const auto entry = pending_.find(pair_id);
  if (entry == pending_.end()) return;
  // The callback may already be under way; erasing the entry makes it find nothing and return.
  entry->second.timer.cancel();
  pending_.erase(entry);
}

void FileWatcher::timer_ran_out(const std::string& pair_id, std::uint64_t timer_id) {
  AutoSyncRequest request{app_, pair_id, std::nullopt, 0, timer_id};
  AutoSyncTrigger trigger;
  {
    std::lock_guard lock(pending_mutex_);
    const auto entry = pending_.find(pair_id);
    // A newer timer owns the pair, or it was cancelled meanwhile.
    if (entry == pending_.end() || entry->second.timer_id != timer_id) return;
    request.path = entry->second.path;
    pending_.erase(entry);
    // Copied, not moved: later timers need it too, and it must not run under the lock.
    trigger = trigger_;
  }
  {
    std::lock_guard lock(settings_mutex_);
    request.delay_secs = debounce_secs_;
  }
  if (!trigger) {
    telemetry::info(kLog, "Debounce timer of pair {} ran out; no automatic sync is registered", pair_id);
    return;
  }
  // Run as a task because a sync on the timer thread would hold up the timers of other pairs.
  if (!tasks_.spawn_blocking(
          [trigger = std::move(trigger), request = std::move(request)]() mutable { trigger(std::move(request)); })) {
    telemetry::info(kLog, "Debounce timer of pair {} ran out while the application shuts down", pair_id);
  }
}

std::map<std::string, std::uint64_t> FileWatcher::debounce_countdowns() const {
  std::lock_guard lock(pending_mutex_);
  const auto now = runtime::Clock::now();
  std::map<std::string, std::uint64_t> left;
  for (const auto& [pair_id, entry] : pending_) {
    // An entry whose time is up can remain briefly until `timer_ran_out` removes it. With 12.9
    // seconds left the result is 12, and with 0.4 it is 0.
    if (entry.deadline <= now) continue;
    left.emplace(pair_id, static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::seconds>(entry.deadline - now).count()));
  }
  return left;
}

void FileWatcher::set_auto_sync_trigger(AutoSyncTrigger trigger) {
  std::lock_guard lock(pending_mutex_);
  trigger_ = std::move(trigger);
}

void FileWatcher::reload_settings() {
  // Both are read before locking, so `is_ignored` and the timers do not wait for the database.
  // Timers already pending keep their deadline.
  const auto secs = read_debounce_secs(*db_);
  sync_engine::IgnoreMatcher rules = sync_engine::load_ignore_rules(*ignore_cache_, *db_);
  std::lock_guard lock(settings_mutex_);
  if (secs) debounce_secs_ = *secs;
  ignore_rules_ = std::move(rules);
}

std::uint64_t FileWatcher::debounce_secs() const {
  std::lock_guard lock(settings_mutex_);
  return debounce_secs_;
}

std::size_t FileWatcher::watched_folder_count() const {
  std::lock_guard lock(platform_mutex_);
  return platform_ ? platform_->watched_folder_count() : 0;
}

}  // namespace tolvaren::automation
