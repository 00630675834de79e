// The change watcher over inotify: one inotify instance for every
// registration, a reader thread that turns the kernel's events into changes
// (pairing the two halves of a rename by cookie, registering new folders as
// they appear) and holds them in the debouncer, and a delivery thread that
// hands on what has been quiet long enough, once per tick.
//
// The reader never waits for the handler: a handler that writes to a database
// must not make the kernel's queue overflow during a large copy.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/change_watcher.h"
#include "platform_base/unique_fd.h"
#include "telemetry/logger.h"

namespace tolvaren::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "tolvaren_lib::platform::change_watcher";

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The kernel writes the two halves of a rename one after the other; a first
// half still alone after this long was a move out of the trees.
constexpr auto kMovePairing = std::chrono::milliseconds(20);

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string system_text(int error) { return std::strerror(error); }

// Holds changes per path until they have been quiet for the debounce time,
// merging what happened to one path meanwhile. Not thread-safe; the watcher
// guards it.
class Debouncer {
 public:
  void add(ChangeEvent event, Clock::time_point now) {
    if (event.paths.empty()) return;
    if (event.kind == ChangeKind::Modify && event.detail == ChangeDetail::Name && event.paths.size() >= 2) {
      add_rename(std::move(event), now);
      return;
    }
    const std::string key = event.paths.front().string();
    auto it = held_.find(key);
    if (it == held_.end()) {
      held_.emplace(key, Held{std::move(event), now, next_order_++});
      return;
    }
    Held& held = it->second;
    held.last = now;
    const ChangeKind before = held.event.kind;
    switch (event.kind) {
      case ChangeKind::Create:
        // Gone and back within the debounce time: the same path now holds other content.
        held.event = before == ChangeKind::Remove ? ChangeEvent{ChangeKind::Modify, ChangeDetail::Any, event.paths}
                                                  : std::move(event);
        break;
      case ChangeKind::Modify:
        if (before == ChangeKind::Create || is_rename(held.event)) break;
        if (before == ChangeKind::Modify && held.event.detail == ChangeDetail::Data) break;
        held.event = std::move(event);
        break;
      case ChangeKind::Remove:
        if (before == ChangeKind::Create) {
          held_.erase(it);  // never there as far as anyone needs to know
        } else if (is_rename(held.event)) {
          held.event = ChangeEvent{ChangeKind::Remove, event.detail, {held.event.paths.front()}};
        } else {
          held.event = std::move(event);
        }
        break;
      default:
        held.event = std::move(event);
    }
  }

  // What has been quiet for `debounce`, in the order it first happened.
  std::vector<ChangeEvent> take_ripe(Clock::time_point now, Clock::duration debounce) {
    std::vector<std::pair<std::uint64_t, ChangeEvent>> ripe;
    for (auto it = held_.begin(); it != held_.end();) {
      if (now - it->second.last >= debounce) {
        ripe.emplace_back(it->second.order, std::move(it->second.event));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(ripe.begin(), ripe.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ChangeEvent> events;
    events.reserve(ripe.size());
    for (auto& [order, event] : ripe) events.push_back(std::move(event));
    return events;
  }

  bool empty() const { return held_.empty(); }

 private:
  struct Held {
    ChangeEvent event;
    Clock::time_point last;
    std::uint64_t order;
  };

  static bool is_rename(const ChangeEvent& event) {
    return event.kind == ChangeKind::Modify && event.detail == ChangeDetail::Name && event.paths.size() >= 2;
  }

  void add_rename(ChangeEvent event, Clock::time_point now) {
    std::uint64_t order = next_order_++;
    if (auto old = held_.find(event.paths[0].string()); old != held_.end()) {
      order = old->second.order;
      // Created and renamed within the debounce time: only the new name ever counted.
      if (old->second.event.kind == ChangeKind::Create) {
        event = ChangeEvent{ChangeKind::Create, old->second.event.detail, {event.paths[1]}};
      }
      held_.erase(old);
    }
    const std::string key = event.paths.back().string();
    auto [it, inserted] = held_.try_emplace(key, Held{event, now, order});
    if (!inserted) it->second = Held{std::move(event), now, std::min(order, it->second.order)};
  }

  std::unordered_map<std::string, Held> held_;
  std::uint64_t next_order_ = 0;
};

class InotifyWatcher final : public ChangeWatcher {
 public:
  InotifyWatcher(UniqueFd inotify, UniqueFd wake, DebounceTiming timing, ChangeHandler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), timing_(timing), handler_(std::move(handler)) {
    reader_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
    delivery_ = std::jthread([this](std::stop_token stop) { deliver_loop(stop); });
  }

  ~InotifyWatcher() override {
    reader_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    delivery_.request_stop();
    reader_.join();
    delivery_.join();
  }

  Result<void, std::string> watch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    if (std::find(targets_.begin(), targets_.end(), folder) != targets_.end()) return {};
    std::vector<int> added;
    if (auto ok = add_tree(folder, nullptr, &added); !ok) {
      for (const int wd : added) forget_folder(wd, true);
      return ok;
    }
    targets_.push_back(folder);
    return {};
  }

  Result<void, std::string> unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    const auto it = std::find(targets_.begin(), targets_.end(), folder);
    if (it == targets_.end()) return fail(fmt::format("{} is not watched", folder.string()));
    targets_.erase(it);
    std::vector<int> unused;
    for (auto entry = wds_.lower_bound(folder); entry != wds_.end() && is_within(entry->first, folder); ++entry) {
      if (!covered(entry->first)) unused.push_back(entry->second);
    }
    for (const int wd : unused) forget_folder(wd, true);
    return {};
  }

  std::size_t watched_folder_count() const override {
    std::lock_guard lock(mutex_);
    return wds_.size();
  }

 private:
  using FolderMap = std::map<fs::path, int>;

  bool is_target(const fs::path& path) const {
    return std::find(targets_.begin(), targets_.end(), path) != targets_.end();
  }

  bool covered(const fs::path& path) const {
    return std::any_of(targets_.begin(), targets_.end(), [&](const fs::path& t) { return is_within(path, t); });
  }

  // Watches `folder` and every folder beneath it, each watched before it is
  // listed so that nothing created meanwhile slips through. With `report`,
  // what the listing finds is reported as created (a new folder's contents).
  // Fails only for the folder itself or when the watch limit is reached.
  Result<void, std::string> add_tree(const fs::path& folder, std::vector<ChangeEvent>* report,
                                     std::vector<int>* added) {
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
      fs::path current = std::move(stack.back());
      stack.pop_back();
      const int wd = ::inotify_add_watch(inotify_.get(), current.c_str(), kFolderMask);
      if (wd < 0) {
        const int error = errno;
        if (error == ENOSPC) {
          return fail(fmt::format(
              "Failed to watch {}: the system's limit of watched folders is reached (raise "
              "fs.inotify.max_user_watches)",
              current.string()));
        }
        if (current == folder) return fail(system_text(error));
        telemetry::debug(kLog, "Skipping folder {}: {}", current.string(), system_text(error));
        continue;
      }
      if (!folders_.contains(wd)) {
        const auto [entry, inserted] = wds_.insert_or_assign(current, wd);
        folders_.insert_or_assign(wd, entry);
        if (added) added->push_back(wd);
      }
      std::error_code ec;
      for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        const bool is_link = it->is_symlink(kind_error);
        const bool is_folder = !is_link && it->is_directory(kind_error);
        if (report) {
          report->push_back({ChangeKind::Create, is_folder ? ChangeDetail::Folder : ChangeDetail::File, {it->path()}});
        }
        if (is_folder) stack.push_back(it->path());
      }
    }
    return {};
  }

  void forget_folder(int wd, bool remove_watch) {
    const auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    if (remove_watch) ::inotify_rm_watch(inotify_.get(), wd);
    wds_.erase(it->second);
    folders_.erase(it);
  }

  void forget_tree(const fs::path& folder) {
    std::vector<int> gone;
    for (auto entry = wds_.lower_bound(folder); entry != wds_.end() && is_within(entry->first, folder); ++entry) {
      gone.push_back(entry->second);
    }
    for (const int wd : gone) forget_folder(wd, true);
  }

  // A folder renamed inside the trees keeps its watches; only their paths change.
  void rebase_tree(const fs::path& from, const fs::path& to) {
    std::vector<fs::path> moved;
    for (auto entry = wds_.lower_bound(from); entry != wds_.end() && is_within(entry->first, from); ++entry) {
      moved.push_back(entry->first);
    }
    for (const fs::path& old_path : moved) {
      auto node = wds_.extract(old_path);
      const fs::path below = old_path.lexically_relative(from);
      node.key() = below == "." ? to : to / below;
      const int wd = node.mapped();
      const auto result = wds_.insert(std::move(node));
      folders_.insert_or_assign(wd, result.position);
    }
  }

  struct PendingMove {
    std::uint32_t cookie;
    fs::path from;
    bool folder;
  };

  void flush_moves(Clock::time_point now) {
    for (PendingMove& move : moves_) {
      if (move.folder) forget_tree(move.from);
      debouncer_.add({ChangeKind::Remove, move.folder ? ChangeDetail::Folder : ChangeDetail::File, {move.from}}, now);
    }
    moves_.clear();
  }

  void handle(const inotify_event& event, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
      overflowed_ = true;
      return;
    }
    const auto folder = folders_.find(event.wd);
    if (folder == folders_.end()) return;
    if (event.mask & IN_IGNORED) {
      forget_folder(event.wd, false);
      return;
    }
    const fs::path base = folder->second->first;
    if (event.mask & IN_DELETE_SELF) {
      // A sub-folder's removal is reported by its parent; only a registered folder itself is news.
      if (is_target(base)) debouncer_.add({ChangeKind::Remove, ChangeDetail::Folder, {base}}, now);
      return;
    }
    if (event.mask & IN_MOVE_SELF) {
      // A sub-folder's move is reported by its parents, and its watches follow
      // it there. A registered folder moved away is gone from its path: its
      // watches would report the folder's new place under the old path.
      if (is_target(base)) {
        forget_tree(base);
        debouncer_.add({ChangeKind::Remove, ChangeDetail::Folder, {base}}, now);
      }
      return;
    }
    const fs::path path = event.len > 0 ? base / event.name : base;
    const bool is_folder = (event.mask & IN_ISDIR) != 0;
    const ChangeDetail file_or_folder = is_folder ? ChangeDetail::Folder : ChangeDetail::File;

    if (event.mask & IN_MOVED_TO) {
      const auto from = std::find_if(moves_.begin(), moves_.end(),
                                     [&](const PendingMove& m) { return m.cookie == event.cookie; });
      if (from != moves_.end()) {
        const fs::path old_path = from->from;
        moves_.erase(from);
        if (is_folder) rebase_tree(old_path, path);
        debouncer_.add({ChangeKind::Modify, ChangeDetail::Name, {old_path, path}}, now);
        return;
      }
      debouncer_.add({ChangeKind::Create, file_or_folder, {path}}, now);
      if (is_folder) add_new_folder(path, false, now);
      return;
    }
    flush_moves(now);
    if (event.mask & IN_MOVED_FROM) {
      moves_.push_back({event.cookie, path, is_folder});
    } else if (event.mask & IN_CREATE) {
      debouncer_.add({ChangeKind::Create, file_or_folder, {path}}, now);
      if (is_folder) add_new_folder(path, true, now);
    } else if (event.mask & IN_DELETE) {
      debouncer_.add({ChangeKind::Remove, file_or_folder, {path}}, now);
    } else if (event.mask & IN_MODIFY) {
      debouncer_.add({ChangeKind::Modify, ChangeDetail::Data, {path}}, now);
    } else if (event.mask & IN_ATTRIB) {
      debouncer_.add({ChangeKind::Modify, ChangeDetail::Metadata, {path}}, now);
    }
  }

  void add_new_folder(const fs::path& path, bool report_contents, Clock::time_point now) {
    std::vector<ChangeEvent> found;
    if (auto ok = add_tree(path, report_contents ? &found : nullptr, nullptr); !ok) {
      errors_.push_back(ok.error());
    }
    for (ChangeEvent& event : found) debouncer_.add(std::move(event), now);
  }

  // A registered folder that was removed or moved away has no watch of its
  // own, and nothing else tells when a folder of that name is made again:
  // once one is there, it is watched as a new folder would be, and reported
  // as created with what it holds.
  void watch_returned_targets(Clock::time_point now) {
    for (const fs::path& target : targets_) {
      if (wds_.contains(target)) continue;
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(target, ec))) continue;
      std::vector<ChangeEvent> found;
      if (auto ok = add_tree(target, &found, nullptr); !ok) {
        telemetry::debug(kLog, "Registered folder {} is back but cannot be watched yet: {}", target.string(),
                         ok.error());
        continue;
      }
      debouncer_.add({ChangeKind::Create, ChangeDetail::Folder, {target}}, now);
      for (ChangeEvent& event : found) debouncer_.add(std::move(event), now);
    }
  }

  void read_loop(const std::stop_token& stop) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    while (!stop.stop_requested()) {
      std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      bool moves_waiting = false;
      {
        std::lock_guard lock(mutex_);
        moves_waiting = !moves_.empty();
      }
      const int timeout = moves_waiting ? static_cast<int>(kMovePairing.count()) : -1;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        report_error(fmt::format("Failed to wait for file changes: {}", system_text(errno)));
        return;
      }
      if (stop.stop_requested()) return;
      const auto now = Clock::now();
      if (ready == 0) {
        std::lock_guard lock(mutex_);
        flush_moves(now);
        continue;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t length = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (length <= 0) continue;
      bool overflow = false;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t offset = 0; offset < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          handle(*event, now);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        overflow = overflowed_ || !errors_.empty();
      }
      if (overflow) wake_delivery();
    }
  }

  void report_error(std::string text) {
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(std::move(text));
    }
    wake_delivery();
  }

  void wake_delivery() {
    std::lock_guard lock(mutex_);
    urgent_ = true;
    delivery_wake_.notify_all();
  }

  void deliver_loop(const std::stop_token& stop) {
    auto next_tick = Clock::now() + timing_.tick;
    while (!stop.stop_requested()) {
      ChangeBatch urgent_batch;
      std::vector<ChangeEvent> ripe;
      {
        std::unique_lock lock(mutex_);
        delivery_wake_.wait_until(lock, stop, next_tick, [&] { return urgent_; });
        if (stop.stop_requested()) return;
        urgent_ = false;
        if (overflowed_) {
          overflowed_ = false;
          urgent_batch.rescan = targets_;
        }
        urgent_batch.errors = std::exchange(errors_, {});
        const auto now = Clock::now();
        if (now >= next_tick) {
          watch_returned_targets(now);
          ripe = debouncer_.take_ripe(now, timing_.debounce);
          next_tick = now + timing_.tick;
        }
      }
      if (!urgent_batch.errors.empty()) handler_(ChangeBatch{{}, std::move(urgent_batch.errors), {}});
      if (!urgent_batch.rescan.empty()) handler_(ChangeBatch{{}, {}, std::move(urgent_batch.rescan)});
      if (!ripe.empty()) handler_(ChangeBatch{std::move(ripe), {}, {}});
    }
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  const DebounceTiming timing_;
  const ChangeHandler handler_;

  mutable std::mutex mutex_;
  std::condition_variable_any delivery_wake_;
  FolderMap wds_;                                         // guarded by mutex_
  std::unordered_map<int, FolderMap::iterator> folders_;  // guarded by mutex_; wd to its entry in wds_
  std::vector<fs::path> targets_;                         // guarded by mutex_
  std::vector<PendingMove> moves_;                        // guarded by mutex_; first halves of renames
  Debouncer debouncer_;                                   // guarded by mutex_
  std::vector<std::string> errors_;                       // guarded by mutex_
  bool overflowed_ = false;                               // guarded by mutex_
  bool urgent_ = false;                                   // guarded by mutex_

  std::jthread reader_;
  std::jthread delivery_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatcher>, std::string> make_change_watcher(DebounceTiming timing, ChangeHandler handler) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) return fail(system_text(errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return fail(system_text(errno));
  return std::unique_ptr<ChangeWatcher>(
      std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), timing, std::move(handler)));
}

}  // namespace tolvaren::platform
