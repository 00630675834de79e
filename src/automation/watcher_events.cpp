// The file watcher's handling of the platform's debounced changes: filter,
// find the pair, write the user's "file_change" entry, restart the timer.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "automation/watcher.h"
#include "common/time.h"
#include "common/uuid.h"
#include "db/activity_log.h"
#include "telemetry/logger.h"

namespace tolvaren::automation {

namespace {

namespace fs = std::filesystem;
using platform::ChangeDetail;
using platform::ChangeKind;

constexpr std::string_view kLog = "tolvaren_lib::sync_engine::watcher";

// A copy of one watched root taken under the lock, so that matching can go on after the lock is
// released.
struct Root {
  std::string text;
  std::string pair_id;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The root itself, or a path beneath it: a root followed by a separator.
bool inside(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  // The size test comes before the index, so `path[root.size()]` stays in range. Root "/a/b" holds
  // "/a/b" and "/a/b/c" but not "/a/bc"; a root that already ends in a separator, such as "C:\",
  // needs no further one.
  return path.size() == root.size() || (!root.empty() && is_separator(root.back())) || is_separator(path[root.size()]);
}

// The pairs a path belongs to: those on the longest root that holds it.
std::vector<Root> match_pairs(const std::vector<Root>& roots, std::string_view path, std::string_view other = {}) {
  // Two passes: the first finds the greatest length among the roots that hold either path, the
  // second collects the roots of that length. For "/a/docs/x" with roots "/a" and "/a/docs", only
  // the latter matches; pairs that share one root are all returned.
  std::size_t longest = 0;
  bool found = false;
  for (const Root& root : roots) {
    if (inside(path, root.text) || (!other.empty() && inside(other, root.text))) {
      if (!found || root.text.size() > longest) longest = root.text.size();
      found = true;
    }
  }
  std::vector<Root> matched;
  if (!found) return matched;
  for (const Root& root : roots) {
    if (root.text.size() == longest && (inside(path, root.text) || (!other.empty() && inside(other, root.text)))) {
      matched.push_back(root);
    }
  }
  return matched;
}

// Empty for the root itself. A path outside the root loses only its leading separators, so callers
// must check `inside` before they treat the result as relative.
std::string relative_to(std::string_view path, std::string_view root) {
  if (path.starts_with(root)) path.remove_prefix(root.size());
  while (!path.empty() && is_separator(path.front())) path.remove_prefix(1);
  return std::string(path);
}

// The comparison is case-sensitive and sees the last name only: ".cache" is noise, while "x"
// inside ".cache" is not. Renames do not pass through this test.
bool is_noise_name(const std::string& name) {
  static constexpr std::array<std::string_view, 3> kNames{".DS_Store", "Thumbs.db", "desktop.ini"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  return name.starts_with("~$") || name.starts_with(".");
}

struct Wording {
  std::string_view noun;
  std::string_view verb;
};

// A Modify event with detail Name and a single path also ends up here, since it cannot be told as
// a rename; it reads "item changed".
Wording wording(ChangeKind kind, ChangeDetail detail) {
  switch (kind) {
    case ChangeKind::Create:
      return {detail == ChangeDetail::File ? "file" : detail == ChangeDetail::Folder ? "folder" : "item", "created"};
    case ChangeKind::Modify:
      if (detail == ChangeDetail::Data) return {"file", "updated"};
      if (detail == ChangeDetail::Metadata) return {"item", "updated"};
      return {"item", "changed"};
    case ChangeKind::Remove:
      return {detail == ChangeDetail::File ? "file" : detail == ChangeDetail::Folder ? "folder" : "item", "deleted"};
    default:
      return {"item", "changed"};
  }
}

// Guesses from the name alone, without a disk lookup: "a.txt" counts as having one, "Makefile" and
// ".profile" do not, and a folder called "v1.2" does.
bool has_extension(const fs::path& path) { return !path.filename().extension().empty(); }

// Compares the paths as written. "/a/x" to "/a/y" stays in one folder, "/a/x" to "/b/x" does not;
// two bare names count as the same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  const bool a_has = a.has_parent_path();
  const bool b_has = b.has_parent_path();
  if (!a_has || !b_has) return a_has == b_has;
  return a.parent_path() == b.parent_path();
}

}  // namespace

// The events' handlers only queue entries in `batch_entries_`, which has no lock here, so batches
// must be handled one at a time. Timers are started as the events are handled, before the insert,
// so a failed insert costs log entries but no sync.
void FileWatcher::handle_batch(platform::ChangeBatch batch) {
  for (const std::string& error : batch.errors) telemetry::error(kLog, "Watch error: {}", error);
  if (!batch.rescan.empty()) handle_rescan(batch.rescan);
  for (const platform::ChangeEvent& event : batch.events) handle_event(event);
  // One commit for the whole batch: a large copy delivers thousands at once,
  // and a commit each would hold the watcher for minutes.
  if (auto inserted = db::insert_activity_events(*db_, batch_entries_); !inserted) {
    telemetry::error(kLog, "Failed to log file watch event: {}", inserted.error().message());
  }
  // Cleared after a failed insert too: those entries are dropped, not carried into the next batch.
  batch_entries_.clear();
}

void FileWatcher::handle_event(const platform::ChangeEvent& event) {
  if (event.kind == ChangeKind::Any || event.kind == ChangeKind::Access) return;
  // Only a rename that names both ends is taken as one change, old path first. With fewer paths it
  // falls through and each path is handled on its own.
  if (event.kind == ChangeKind::Modify && event.detail == ChangeDetail::Name && event.paths.size() >= 2) {
    handle_rename(event.paths[0], event.paths[1]);
    return;
  }
  for (const fs::path& path : event.paths) handle_single_change(event, path);
}

namespace {

// Holds the mutex just for the copy, so the suppression, ignore and disk checks that follow run
// without it. A pair removed meanwhile may still be handled from the copy.
std::vector<Root> snapshot(std::mutex& mutex, const auto& roots) {
  std::lock_guard lock(mutex);
  std::vector<Root> copy;
  copy.reserve(roots.size());
  for (const auto& [pair_id, entry] : roots) copy.push_back({entry.local_path, pair_id});
  return copy;
}

}  // namespace

void FileWatcher::handle_single_change(const platform::ChangeEvent& event, const fs::path& path) {
  const std::string text = path.string();
  if (path.has_filename() && is_noise_name(path.filename().string())) return;
  // Matches what lies beneath a ".git" folder; the folder itself has already been dropped by its
  // leading dot.
  if (text.find("/.git/") != std::string::npos || text.find("\\.git\\") != std::string::npos) return;
  // A failed lookup or a path with no status lets the event go on. Deletions depend on this, as
  // their path is usually gone by now.
  if (const auto status = platform::file_status(path, platform::Links::Own);
      status && *status && (*status)->kind == platform::FileKind::Symlink) {
    telemetry::warn(kLog, "Ignored symlink event: {}", text);
    return;
  }
  const Wording words = wording(event.kind, event.detail);
  for (const Root& root : match_pairs(snapshot(roots_mutex_, roots_), text)) {
    if (is_suppressed(root.pair_id)) continue;
    const std::string relative = relative_to(text, root.text);
    // An empty relative path is the root itself, which is not put to the ignore rules.
    if (!relative.empty() && is_ignored(relative)) {
      telemetry::debug(kLog, "Watcher: ignoring change to ignored path '{}'", relative);
      continue;
    }
    // Without this check, a sync's own writes would be logged as local changes and would restart
    // the timer for another sync.
    if (left_by_apply(root.pair_id, relative, path)) {
      telemetry::debug(kLog, "Watcher: '{}' is as the last sync left it", relative);
      continue;
    }
    record_change(root.pair_id, fmt::format("Local {} {}", words.noun, words.verb), relative);
    // The root itself changed: the whole pair is worth a look.
    schedule_debounce(root.pair_id, relative.empty() ? std::nullopt : std::optional(relative));
  }
}

void FileWatcher::handle_rename(const fs::path& from, const fs::path& to) {
  const std::string from_text = from.string();
  const std::string to_text = to.string();
  const std::string_view noun = has_extension(to) || has_extension(from) ? "file" : "item";
  // Either end may lie in the root, so a move across its border is still found. Each matched pair
  // then judges the rename from its own side.
  for (const Root& root : match_pairs(snapshot(roots_mutex_, roots_), to_text, from_text)) {
    if (is_suppressed(root.pair_id)) continue;
    const bool from_inside = inside(from_text, root.text);
    const bool to_inside = inside(to_text, root.text);
    const std::string old_relative = relative_to(from_text, root.text);
    const std::string new_relative = relative_to(to_text, root.text);
    const bool from_ignored = !old_relative.empty() && is_ignored(old_relative);
    const bool to_ignored = !new_relative.empty() && is_ignored(new_relative);

    std::string_view verb;
    std::string detail;
    std::optional<std::string> timer_path;
    bool dropped = false;
    bool own_write = false;
    // Seen from root "/r", "/r/a.txt" to "/tmp/a.txt" is a deletion of "a.txt", and the reverse is
    // a creation. Each case reads the ignore flag and the last sync's state for the end inside the
    // root only.
    if (from_inside && !to_inside) {
      verb = "deleted";
      detail = old_relative;
      timer_path = old_relative;
      dropped = from_ignored;
      own_write = left_by_apply(root.pair_id, old_relative, from);
    } else if (to_inside && !from_inside) {
      verb = "created";
      detail = new_relative;
      timer_path = new_relative;
      dropped = to_ignored;
      own_write = left_by_apply(root.pair_id, new_relative, to);
    } else {
      verb = same_folder(from, to) ? "renamed" : "moved";
      detail = fmt::format("from: {}\nto: {}", old_relative, new_relative);
      // Both ends must be ignored here: a rename from an ignored name to a normal one brings a
      // file into the sync, and the reverse takes one out. `timer_path` stays empty because two
      // paths changed, which asks for the whole pair.
      dropped = from_ignored && to_ignored;
      own_write = left_by_apply(root.pair_id, new_relative, to);
    }
    if (dropped) {
      telemetry::debug(kLog, "Watcher: skipping rename touching only ignored paths ({} -> {})", old_relative,
                       new_relative);
      continue;
    }
    if (own_write) continue;
    record_change(root.pair_id, fmt::format("Local {} {}", noun, verb), std::move(detail));
    schedule_debounce(root.pair_id, std::move(timer_path));
  }
}

// Lost notifications leave no paths to report, so the affected pairs get a timer for the whole
// pair and no activity entry.
void FileWatcher::handle_rescan(const std::vector<fs::path>& targets) {
  std::vector<std::string> pairs;
  {
    std::lock_guard lock(roots_mutex_);
    for (const auto& [pair_id, entry] : roots_) {
      // A pair is concerned when its target is one of the given folders or lies beneath one. Ids
      // are gathered under the lock and acted on after its release.
      const bool concerned = std::any_of(targets.begin(), targets.end(), [&](const fs::path& t) {
        return entry.target == t || inside(entry.target.string(), t.string());
      });
      if (concerned) pairs.push_back(pair_id);
    }
  }
  for (const std::string& pair_id : pairs) {
    if (is_suppressed(pair_id)) continue;
    telemetry::warn(kLog, "Watcher: change notifications were lost; pair {} will be synced whole", pair_id);
    schedule_debounce(pair_id, std::nullopt);
  }
}

// Only queues the entry; `handle_batch` stores it. The time is that of the handling, not of the
// commit.
void FileWatcher::record_change(const std::string& pair_id, std::string title, std::string detail) {
  batch_entries_.push_back(db::ActivityEvent{new_uuid_v4(), now_rfc3339(), "info", "file_change", std::nullopt, pair_id,
                                             std::move(title), std::move(detail), std::nullopt});
}

}  // namespace tolvaren::automation
