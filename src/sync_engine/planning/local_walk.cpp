#include "sync_engine/planning/local_walk.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "common/time.h"
#include "platform_base/file_system.h"
#include "sync_engine/planning/data_parallel_pool.h"
#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_paths.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

LocalFileEntry entry_of(std::string relative_path, const platform::FileStatus& status) {
  return {std::move(relative_path), local_mod_time(status), status.size};
}

std::string join(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  out.append(prefix).append("/").append(name);
  return out;
}

// A listed folder, shared by the findings that name its entries: its
// descriptor stays open until the last of them has been looked at.
struct ListedFolder {
  platform::OpenFolder dir;
  std::string path;      // its file-system path, for messages
  std::string relative;  // relative to the local root
  std::vector<platform::OpenFolder::Entry> entries;  // name order; never changed once listed
};

// What the walk found at one entry of a folder. Entries that are folders get
// their outcome from the walk as it meets them (it must know whether to go
// in); the others are `Pending` until their round looks at them.
struct Finding {
  enum class Outcome {
    Pending,        // not yet looked at
    Listed,         // `relative`, `mod_time`, `size`
    Skipped,        // a link or something other than a file: neither listed nor counted
    NotUtf8,        // the entry's name is not valid UTF-8
    IgnoredFile,
    IgnoredFolder,
    Unsyncable,     // `relative`
    Unreadable,     // `relative`, `error`
    FolderFailed,   // a folder that could be opened but not listed: `relative`, `error`
  };

  std::shared_ptr<const ListedFolder> folder;
  std::uint32_t index = 0;  // of the entry in `folder->entries`
  platform::FileKind kind = platform::FileKind::Other;
  Outcome outcome = Outcome::Pending;
  std::string relative;
  std::string mod_time;
  std::uint64_t size = 0;
  std::error_code error;

  const std::string& name() const { return folder->entries[index].name; }
};

// One walk. It goes through the folders depth first in name order, as a
// recursive walk would, but in rounds: while the pool looks at the files of
// one round (the ignore rules, then a stat each, which is most of a walk's
// time), one of its threads lists the folders of the next round and another
// hands on the findings of the one before, in walk order. Every count,
// warning and entry then comes out as from one thread walking alone.
class Walker {
 public:
  Walker(const IgnoreMatcher& matcher, WalkResult& result, const LocalEntrySink* sink)
      : matcher_(matcher), result_(result), sink_(sink) {}

  void record(LocalFileEntry entry) {
    if (sink_) {
      (*sink_)(std::move(entry));
    } else {
      result_.entries.push_back(std::move(entry));
    }
  }

  // Walks the folder `dir` at `path` (`relative` below the local root). Fails
  // only when that folder itself cannot be listed; what fails below it is
  // left out and noted.
  Result<void, DiffError> walk(platform::OpenFolder dir, const std::string& path, const std::string& relative) {
    auto listed = list_folder(std::move(dir), path, relative);
    if (!listed) return fail(io_failure(path, listed.error()));
    pending_.push_back({std::move(*listed), 0});
    std::vector<Finding> current = next_round();
    if (pending_.empty() && current.size() <= kLookedAtInline) {
      look_at(current, 0, current.size());
      hand_on(current);
      return {};
    }
    std::vector<Finding> previous;
    while (!current.empty() || !previous.empty()) {
      std::vector<Finding> next;
      const std::size_t slices = (current.size() + kSlice - 1) / kSlice;
      DataParallelPool::shared().for_each_index(2 + slices, [&](std::size_t task) {
        if (task == 0) {
          next = next_round();
        } else if (task == 1) {
          hand_on(previous);
        } else {
          const std::size_t first = (task - 2) * kSlice;
          look_at(current, first, std::min(current.size(), first + kSlice));
        }
      });
      previous = std::move(current);
      current = std::move(next);
    }
    return {};
  }

  static DiffError io_failure(const std::string& path, std::error_code error) {
    telemetry::warn(kDifferTarget, "Local walk failed at {}: {}", lossy_utf8(path), error.message());
    // The error text itself stays the system's; the path goes to the log.
    return DiffError::io(error);
  }

 private:
  // Findings per round: enough to spread over the pool, few enough that the
  // three rounds in flight stay small beside the walk's map.
  static constexpr std::size_t kRoundFindings = 1024;
  // Folders whose entries a round names at most: each holds a descriptor
  // until its round has been looked at, and three rounds are in flight.
  static constexpr std::size_t kRoundFolders = 64;
  static constexpr std::size_t kSlice = 64;  // findings one task of the pool looks at
  // A walk that fits in one round this small is done on the calling thread.
  static constexpr std::size_t kLookedAtInline = 256;

  // A folder being gone through, and the next of its entries to meet.
  struct Level {
    std::shared_ptr<const ListedFolder> folder;
    std::size_t next = 0;
  };

  // A folder that can be listed but not searched would list names whose files
  // cannot be looked at: the folder is what cannot be read.
  static Result<std::shared_ptr<const ListedFolder>, std::error_code> list_folder(platform::OpenFolder dir,
                                                                                 std::string path,
                                                                                 std::string relative) {
    if (auto searchable = dir.check_searchable(); !searchable) return fail(searchable.error());
    auto entries = sorted_entries(dir);
    if (!entries) return fail(entries.error());
    // Without its buffer the folder costs only a descriptor while it waits;
    // should that fail, it keeps the buffer.
    (void)dir.end_listing();
    return std::make_shared<const ListedFolder>(
        ListedFolder{std::move(dir), std::move(path), std::move(relative), std::move(*entries)});
  }

  // The folder's entries in name order, the order in which rclone lists a
  // folder and the baseline is read: the planning passes then meet a path's
  // records on each side one after another in memory.
  static Result<std::vector<platform::OpenFolder::Entry>, std::error_code> sorted_entries(platform::OpenFolder& dir) {
    std::vector<platform::OpenFolder::Entry> entries;
    while (true) {
      auto entry = dir.next_entry();
      if (!entry) return fail(entry.error());
      if (!*entry) break;
      entries.push_back(std::move(**entry));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }

  // The findings of the next round in walk order, going into the folders met
  // on the way; empty once the walk is done. Touches only the walk's own
  // stack, so it may run beside the looking and the handing on.
  std::vector<Finding> next_round() {
    std::vector<Finding> round;
    std::size_t folders = 0;
    const ListedFolder* last_folder = nullptr;
    while (!pending_.empty() && round.size() < kRoundFindings && folders < kRoundFolders) {
      Level& level = pending_.back();
      if (level.next == level.folder->entries.size()) {
        pending_.pop_back();
        continue;
      }
      if (level.folder.get() != last_folder) {
        last_folder = level.folder.get();
        ++folders;
      }
      Finding found;
      found.folder = level.folder;
      found.index = static_cast<std::uint32_t>(level.next++);
      // May go into a folder, growing `pending_`: `level` is not used after it.
      if (meet_entry(found)) round.push_back(std::move(found));
    }
    return round;
  }

  // What the walk decides as it meets an entry: a folder's outcome, or going
  // into it (no finding); any other entry is left Pending for its round.
  // False when the entry gives no finding.
  bool meet_entry(Finding& found) {
    const ListedFolder& folder = *found.folder;
    const platform::OpenFolder::Entry& entry = folder.entries[found.index];
    if (entry.kind && *entry.kind != platform::FileKind::Directory) {
      found.kind = *entry.kind;
      return true;
    }
    if (!is_valid_utf8(entry.name)) {
      found.outcome = Finding::Outcome::NotUtf8;
      return true;
    }
    found.relative = join(folder.relative, entry.name);
    if (!entry.kind) {
      // Some file systems do not report types in the listing.
      auto status = folder.dir.entry_status(entry.name, platform::Links::Own);
      if (!status) return unreadable(found, status.error());
      found.kind = status->kind;
      if (found.kind != platform::FileKind::Directory) return true;
    }
    if (is_ignored(matcher_, found.relative)) {
      found.outcome = Finding::Outcome::IgnoredFolder;
      return true;
    }
    if (is_unsyncable_name(entry.name)) {
      found.outcome = Finding::Outcome::Unsyncable;
      return true;
    }
    auto child = folder.dir.open_subfolder(entry.name);
    if (!child) return unreadable(found, child.error());
    auto listed = list_folder(std::move(*child), folder.path + "/" + entry.name, found.relative);
    if (!listed) {
      found.outcome = Finding::Outcome::FolderFailed;
      found.error = listed.error();
      return true;
    }
    pending_.push_back({std::move(*listed), 0});
    return false;
  }

  static bool unreadable(Finding& found, std::error_code error) {
    found.outcome = Finding::Outcome::Unreadable;
    found.error = error;
    return true;
  }

  // Looks at the Pending findings in [first, end): what the ignore rules say
  // and, for a file they keep, its metadata. Reads only the findings' own
  // folders and the matcher, so slices of one round may run side by side.
  void look_at(std::vector<Finding>& round, std::size_t first, std::size_t end) const {
    for (std::size_t i = first; i < end; ++i) {
      Finding& found = round[i];
      if (found.outcome != Finding::Outcome::Pending) continue;
      const std::string& name = found.name();
      if (!is_valid_utf8(name)) {
        found.outcome = Finding::Outcome::NotUtf8;
        continue;
      }
      if (found.kind != platform::FileKind::Regular) {
        found.outcome = Finding::Outcome::Skipped;
        continue;
      }
      found.relative = join(found.folder->relative, name);
      if (is_ignored(matcher_, found.relative)) {
        found.outcome = Finding::Outcome::IgnoredFile;
        continue;
      }
      if (is_unsyncable_name(name)) {
        found.outcome = Finding::Outcome::Unsyncable;
        continue;
      }
      auto status = found.folder->dir.entry_status(name, platform::Links::Follow);
      if (!status) {
        unreadable(found, status.error());
        continue;
      }
      found.outcome = Finding::Outcome::Listed;
      found.mod_time = local_mod_time(*status);
      found.size = status->size;
    }
  }

  // Hands on a round's findings in walk order: the entries, the counts, the
  // warnings. The round is left empty, its folders released.
  void hand_on(std::vector<Finding>& round) {
    for (Finding& found : round) {
      switch (found.outcome) {
        case Finding::Outcome::Pending:
        case Finding::Outcome::Skipped:
          break;
        case Finding::Outcome::Listed:
          record({std::move(found.relative), std::move(found.mod_time), found.size});
          break;
        case Finding::Outcome::NotUtf8:
          telemetry::warn(kDifferTarget, "Skipped local entry whose name is not valid UTF-8: {}",
                          lossy_utf8(found.folder->path + "/" + found.name()));
          result_.not_utf8.add(lossy_utf8(join(found.folder->relative, found.name())));
          break;
        case Finding::Outcome::IgnoredFile:
          saturating_add(result_.ignored_files, 1);
          break;
        case Finding::Outcome::IgnoredFolder:
          saturating_add(result_.ignored_folders, 1);
          break;
        case Finding::Outcome::Unsyncable:
          telemetry::warn(kDifferTarget, "Skipped local entry whose name rclone cannot sync intact: {}",
                          found.relative);
          result_.unsyncable.add(found.relative);
          break;
        case Finding::Outcome::FolderFailed:
          (void)io_failure(found.folder->path + "/" + found.name(), found.error);
          leave_out(std::move(found.relative), found.error);
          break;
        case Finding::Outcome::Unreadable:
          leave_out(std::move(found.relative), found.error);
          break;
      }
    }
    round.clear();
  }

  // An entry that vanished since the folder was listed is simply not there;
  // any other failure is noted so that the plan leaves the path out.
  void leave_out(std::string relative_path, std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return;
    telemetry::warn(kDifferTarget, "Left out local entry that cannot be read: {}: {}", relative_path, error.message());
    result_.unreadable.push_back({std::move(relative_path), error.message()});
  }

  const IgnoreMatcher& matcher_;
  WalkResult& result_;
  const LocalEntrySink* sink_;  // where the entries go instead of `result_.entries`
  std::vector<Level> pending_;  // the folders being gone through, innermost last
};

}  // namespace

std::string local_mod_time(const platform::FileStatus& status) { return format_rfc3339(status.modified); }

std::string local_entry_path(const std::filesystem::path& local_root, const std::filesystem::path& path) {
  if (auto relative = local_relative_path(local_root, path)) return std::move(*relative);
  return path.string();
}

bool is_local_path_ignored(const std::filesystem::path& local_root, const std::filesystem::path& path,
                           const IgnoreMatcher& matcher) {
  return is_ignored(matcher, local_entry_path(local_root, path));
}

namespace {

Result<WalkResult, DiffError> scan_into(const std::filesystem::path& local_root, const std::filesystem::path& scan_root,
                                        const IgnoreMatcher& matcher, const LocalEntrySink* sink) {
  WalkResult result;
  const auto followed = platform::file_status(scan_root);
  if (!followed || !*followed) return result;  // Missing
  const auto own = platform::file_status(scan_root, platform::Links::Own);
  if (own && *own && (*own)->kind == platform::FileKind::Symlink) {
    telemetry::warn(kDifferTarget, "Ignored symlink target: {}", lossy_utf8(scan_root.string()));
    result.scan_root = ScanRoot::Link;
    return result;
  }
  const std::string relative = local_entry_path(local_root, scan_root);
  if ((*followed)->kind == platform::FileKind::Regular) {
    result.scan_root = ScanRoot::File;
    if (is_ignored(matcher, relative)) {
      result.ignored_files = 1;
    } else {
      Walker{matcher, result, sink}.record(entry_of(relative, **followed));
    }
    return result;
  }
  result.scan_root = ScanRoot::Directory;
  auto dir = platform::OpenFolder::open(scan_root);
  if (!dir) return fail(Walker::io_failure(scan_root.string(), dir.error()));
  auto walked = Walker{matcher, result, sink}.walk(std::move(*dir), scan_root.string(), relative);
  if (!walked) return fail(std::move(walked.error()));
  return result;
}

}  // namespace

Result<WalkResult, DiffError> scan_local_tree(const std::filesystem::path& local_root,
                                              const std::filesystem::path& scan_root, const IgnoreMatcher& matcher) {
  return scan_into(local_root, scan_root, matcher, nullptr);
}

Result<WalkResult, DiffError> scan_local_tree(const std::filesystem::path& local_root,
                                              const std::filesystem::path& scan_root, const IgnoreMatcher& matcher,
                                              const LocalEntrySink& on_entry) {
  return scan_into(local_root, scan_root, matcher, &on_entry);
}

// Files hashed per round: enough to keep the pool's threads busy, few enough
// that the absolute paths and digests of a round stay small beside the walk.
constexpr std::size_t kHashRound = 4096;

Result<void, DiffError> hash_listed_files(const std::filesystem::path& local_root, LocalSide& side) {
  side.hashes.reserve(side.walk.entries.size());
  return hash_listed_files(local_root, side.walk, [&](const LocalFileEntry& entry, const Blake3Digest& digest) {
    side.hashes.insert_or_assign(entry.relative_path, to_hex(digest));
  });
}

Result<void, DiffError> hash_listed_files(
    const std::filesystem::path& local_root, WalkResult& walk,
    const std::function<void(const LocalFileEntry&, const Blake3Digest&)>& on_digest) {
  std::vector<std::string_view> paths;
  paths.reserve(walk.entries.size());
  for (const LocalFileEntry& entry : walk.entries) paths.push_back(entry.relative_path);
  std::vector<bool> left_out(walk.entries.size(), false);
  auto hashed = hash_relative_paths(
      local_root, paths, walk, [&](std::size_t i, const Blake3Digest& digest) { on_digest(walk.entries[i], digest); },
      [&](std::size_t i) { left_out[i] = true; });
  if (!hashed) return hashed;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < walk.entries.size(); ++i) {
    if (left_out[i]) continue;
    if (kept != i) walk.entries[kept] = std::move(walk.entries[i]);
    ++kept;
  }
  walk.entries.resize(kept);
  return {};
}

Result<void, DiffError> hash_relative_paths(const std::filesystem::path& local_root,
                                            const std::vector<std::string_view>& relative_paths, WalkResult& walk,
                                            const std::function<void(std::size_t, const Blake3Digest&)>& on_digest,
                                            const std::function<void(std::size_t)>& on_left_out) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t round = 0; round < relative_paths.size(); round += kHashRound) {
    const std::size_t end = std::min(relative_paths.size(), round + kHashRound);
    paths.clear();
    for (std::size_t i = round; i < end; ++i) paths.push_back(local_root / relative_paths[i]);
    std::vector<Result<Blake3Digest, HashError>> digests;
    try {
      digests = hash_each_file(paths);
    } catch (const std::exception& e) {
      return fail(DiffError::hash(std::string("Walk error: ") + e.what()));
    }
    for (std::size_t i = round; i < end; ++i) {
      auto& digest = digests[i - round];
      if (digest) {
        on_digest(i, *digest);
        continue;
      }
      // A file gone between the listing and its hash is simply not there.
      const std::error_code error = digest.error().code();
      if (error != std::errc::no_such_file_or_directory) {
        telemetry::warn(kDifferTarget, "Left out local file that cannot be read: {}: {}", relative_paths[i],
                        error.message());
        walk.unreadable.push_back({std::string(relative_paths[i]), error.message()});
      }
      on_left_out(i);
    }
  }
  return {};
}

Result<LocalSide, DiffError> walk_and_hash_task(const std::filesystem::path& local_root,
                                                const std::filesystem::path& scan_root, const IgnoreMatcher& matcher,
                                                bool hashing) {
  auto walk = scan_local_tree(local_root, scan_root, matcher);
  if (!walk) return fail(std::move(walk.error()));
  LocalSide side{std::move(*walk), {}};
  if (!hashing || side.walk.entries.empty()) return side;
  if (auto hashed = hash_listed_files(local_root, side); !hashed) return fail(std::move(hashed.error()));
  return side;
}

}  // namespace tolvaren::sync_engine
