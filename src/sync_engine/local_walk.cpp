#include "sync_engine/local_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "common/time.h"
#include "sync_engine/hasher.h"
#include "sync_engine/local_paths.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

LocalFileEntry entry_of(std::string relative_path, const struct stat& st) {
  return {std::move(relative_path), local_mod_time(st), static_cast<std::uint64_t>(st.st_size)};
}

std::string join(const std::string& prefix, const char* name) {
  if (prefix.empty()) return name;
  std::string out;
  out.reserve(prefix.size() + 1 + std::char_traits<char>::length(name));
  out.append(prefix).append("/").append(name);
  return out;
}

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// One walk: the entry list and counters it appends to, and the matcher.
struct Walker {
  const IgnoreMatcher& matcher;
  WalkResult& result;

  // `fd` is an open directory (ownership passes to the listing); `path` its
  // file-system path for messages; `relative` its path relative to the root.
  // Fails only when this folder itself cannot be listed; what fails below it
  // is left out and noted.
  Result<void, DiffError> walk_directory(int fd, const std::string& path, const std::string& relative) {
    Directory dir(::fdopendir(fd));
    if (!dir.get()) {
      const auto error = last_error();
      ::close(fd);
      return fail(io_failure(path, error));
    }
    // A folder that can be listed but not searched would list names whose
    // files cannot be looked at: the folder is what cannot be read.
    struct stat self {};
    if (::fstatat(dirfd(dir.get()), ".", &self, 0) != 0) return fail(io_failure(path, last_error()));
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return fail(io_failure(path, last_error()));
        return {};
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!is_valid_utf8(name)) {
        telemetry::warn(kDifferTarget, "Skipped local entry whose name is not valid UTF-8: {}",
                        lossy_utf8(path + "/" + name));
        result.not_utf8.add(lossy_utf8(join(relative, name)));
        continue;
      }
      std::string child_relative = join(relative, name);
      auto kind = entry_kind(dirfd(dir.get()), entry);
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
        const int child = ::openat(dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          leave_out(std::move(child_relative), last_error());
          continue;
        }
        const std::size_t listed_before = result.entries.size();
        auto walked = walk_directory(child, path + "/" + name, child_relative);
        if (!walked) {
          // What was listed of it before the failure goes too: the folder
          // counts as one entry that could not be read.
          result.entries.resize(listed_before);
          leave_out(std::move(child_relative), walked.error().code());
        }
      } else {
        struct stat st {};
        if (::fstatat(dirfd(dir.get()), name, &st, 0) != 0) {
          leave_out(std::move(child_relative), last_error());
          continue;
        }
        result.entries.push_back(entry_of(std::move(child_relative), st));
      }
    }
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

  static Result<Kind, std::error_code> entry_kind(int dir_fd, const dirent* entry) {
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not report types in the listing.
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    switch (type) {
      case DT_LNK:
        return Kind::Link;
      case DT_DIR:
        return Kind::Directory;
      case DT_REG:
        return Kind::File;
      default:
        return Kind::Other;
    }
  }
};

}  // namespace

std::string local_mod_time(const struct stat& st) {
  return format_rfc3339(
      TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string local_entry_path(const std::filesystem::path& local_root, const std::filesystem::path& path) {
  if (auto relative = local_relative_path(local_root, path)) return std::move(*relative);
  return path.string();
}

bool is_local_path_ignored(const std::filesystem::path& local_root, const std::filesystem::path& path,
                           const IgnoreMatcher& matcher) {
  return is_ignored(matcher, local_entry_path(local_root, path));
}

Result<WalkResult, DiffError> scan_local_tree(const std::filesystem::path& local_root,
                                              const std::filesystem::path& scan_root, const IgnoreMatcher& matcher) {
  WalkResult result;
  struct stat followed {};
  if (::stat(scan_root.c_str(), &followed) != 0) return result;  // Missing
  struct stat own {};
  if (::lstat(scan_root.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    telemetry::warn(kDifferTarget, "Ignored symlink target: {}", lossy_utf8(scan_root.string()));
    result.scan_root = ScanRoot::Link;
    return result;
  }
  const std::string relative = local_entry_path(local_root, scan_root);
  if (S_ISREG(followed.st_mode)) {
    result.scan_root = ScanRoot::File;
    if (is_ignored(matcher, relative)) {
      result.ignored_files = 1;
    } else {
      result.entries.push_back(entry_of(relative, followed));
    }
    return result;
  }
  result.scan_root = ScanRoot::Directory;
  const int fd = ::open(scan_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Walker walker{matcher, result};
  if (fd < 0) return fail(Walker::io_failure(scan_root.string(), last_error()));
  auto walked = walker.walk_directory(fd, scan_root.string(), relative);
  if (!walked) return fail(std::move(walked.error()));
  return result;
}

Result<void, DiffError> hash_listed_files(const std::filesystem::path& local_root, LocalSide& side) {
  WalkResult& walk = side.walk;
  std::vector<std::filesystem::path> paths;
  paths.reserve(walk.entries.size());
  for (const LocalFileEntry& entry : walk.entries) paths.push_back(local_root / entry.relative_path);
  std::vector<Result<std::string, HashError>> digests;
  try {
    digests = hash_each_file(paths);
  } catch (const std::exception& e) {
    return fail(DiffError::hash(std::string("Walk error: ") + e.what()));
  }
  paths = {};
  LocalHashMap& hashes = side.hashes;
  hashes.reserve(digests.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    LocalFileEntry& entry = walk.entries[i];
    if (!digests[i]) {
      // A file gone between the listing and its hash is simply not there.
      const std::error_code error = digests[i].error().code();
      if (error != std::errc::no_such_file_or_directory) {
        telemetry::warn(kDifferTarget, "Left out local file that cannot be read: {}: {}", entry.relative_path,
                        error.message());
        walk.unreadable.push_back({entry.relative_path, error.message()});
      }
      continue;
    }
    hashes.insert_or_assign(entry.relative_path, std::move(*digests[i]));
    if (kept != i) walk.entries[kept] = std::move(entry);
    ++kept;
  }
  walk.entries.resize(kept);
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
