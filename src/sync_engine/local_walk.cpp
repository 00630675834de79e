#include "sync_engine/local_walk.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "common/time.h"
#include "platform/file_system.h"
#include "sync_engine/hasher.h"
#include "sync_engine/local_paths.h"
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

// One walk: the entry list and counters it appends to, and the matcher.
struct Walker {
  const IgnoreMatcher& matcher;
  WalkResult& result;
  const LocalEntrySink* sink = nullptr;  // where the entries go instead of `result.entries`

  void record(LocalFileEntry entry) {
    if (sink) {
      (*sink)(std::move(entry));
    } else {
      result.entries.push_back(std::move(entry));
    }
  }

  // `dir` is the open folder; `path` its file-system path for messages;
  // `relative` its path relative to the root. Fails only when this folder
  // itself cannot be listed; what fails below it is left out and noted.
  Result<void, DiffError> walk_directory(platform::OpenFolder& dir, const std::string& path,
                                         const std::string& relative) {
    // A folder that can be listed but not searched would list names whose
    // files cannot be looked at: the folder is what cannot be read.
    if (auto searchable = dir.check_searchable(); !searchable) return fail(io_failure(path, searchable.error()));
    auto listed = sorted_entries(dir);
    if (!listed) return fail(io_failure(path, listed.error()));
    for (const platform::OpenFolder::Entry& entry : *listed) {
      const std::string& name = entry.name;
      if (!is_valid_utf8(name)) {
        telemetry::warn(kDifferTarget, "Skipped local entry whose name is not valid UTF-8: {}",
                        lossy_utf8(path + "/" + name));
        result.not_utf8.add(lossy_utf8(join(relative, name)));
        continue;
      }
      std::string child_relative = join(relative, name);
      auto kind = entry_kind(dir, entry);
      if (!kind) {
        leave_out(std::move(child_relative), kind.error());
        continue;
      }
      if (*kind == Kind::Link || *kind == Kind::Other) continue;
      if (is_ignored(matcher, child_relative)) {
        saturating_add(*kind == Kind::Directory ? result.ignored_folders : result.ignored_files, 1);
        continue;
      }
      if (is_unsyncable_name(name)) {
        telemetry::warn(kDifferTarget, "Skipped local entry whose name rclone cannot sync intact: {}", child_relative);
        result.unsyncable.add(child_relative);
        continue;
      }
      if (*kind == Kind::Directory) {
        auto child = dir.open_subfolder(name);
        if (!child) {
          leave_out(std::move(child_relative), child.error());
          continue;
        }
        const std::size_t listed_before = result.entries.size();
        auto walked = walk_directory(*child, path + "/" + name, child_relative);
        if (!walked) {
          // What was listed of it before the failure goes too: the folder
          // counts as one entry that could not be read.
          if (!sink) result.entries.resize(listed_before);
          leave_out(std::move(child_relative), walked.error().code());
        }
      } else {
        auto status = dir.entry_status(name, platform::Links::Follow);
        if (!status) {
          leave_out(std::move(child_relative), status.error());
          continue;
        }
        record(entry_of(std::move(child_relative), *status));
      }
    }
    return {};
  }

  // An entry that vanished since the folder was listed is simply not there;
  // any other failure is noted so that the plan leaves the path out.
  void leave_out(std::string relative_path, std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return;
    telemetry::warn(kDifferTarget, "Left out local entry that cannot be read: {}: {}", relative_path, error.message());
    result.unreadable.push_back({std::move(relative_path), error.message()});
  }

  static DiffError io_failure(const std::string& path, std::error_code error) {
    telemetry::warn(kDifferTarget, "Local walk failed at {}: {}", lossy_utf8(path), error.message());
    // The error text itself stays the system's; the path goes to the log.
    return DiffError::io(error);
  }

 private:
  enum class Kind { Directory, File, Link, Other };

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

  static Result<Kind, std::error_code> entry_kind(const platform::OpenFolder& dir,
                                                  const platform::OpenFolder::Entry& entry) {
    platform::FileKind kind = platform::FileKind::Other;
    if (entry.kind) {
      kind = *entry.kind;
    } else {
      // Some file systems do not report types in the listing.
      auto status = dir.entry_status(entry.name, platform::Links::Own);
      if (!status) return fail(status.error());
      kind = status->kind;
    }
    switch (kind) {
      case platform::FileKind::Symlink:
        return Kind::Link;
      case platform::FileKind::Directory:
        return Kind::Directory;
      case platform::FileKind::Regular:
        return Kind::File;
      case platform::FileKind::Other:
        return Kind::Other;
    }
    return Kind::Other;
  }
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
  Walker walker{matcher, result, sink};
  if (!dir) return fail(Walker::io_failure(scan_root.string(), dir.error()));
  auto walked = walker.walk_directory(*dir, scan_root.string(), relative);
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
