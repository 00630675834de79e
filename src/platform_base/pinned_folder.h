#pragma once
// A folder held open for the length of a job, so that every path below it is
// resolved inside the folder that was checked, not inside whatever its name
// points to later: the folder's name swapped for a symbolic link or for
// another folder changes nothing for paths taken from the pinned folder.
//
// Paths below the folder are resolved by the kernel beneath the pinned
// descriptor without following any symbolic link and without ".." leaving it.
// The answers are "/proc/self/fd/..." paths, good for the calling process
// while the returned handle lives; `path_for_child` names the pinned folder
// itself for a child process of the same user (rclone).
//
// Thread-safe: every call works on the kernel's descriptors only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"
#include "platform_base/file_system.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

// Which folder a path named when it was looked at.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` without following a link in its last
// component; none when it is missing, a link or not a folder.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// One entry below a pinned folder: its parent folder held open, and its name.
class BeneathPath {
 public:
  BeneathPath(UniqueFd parent, std::string leaf) : parent_(std::move(parent)), leaf_(std::move(leaf)) {}
  int parent_fd() const { return parent_.get(); }
  const std::string& leaf() const { return leaf_; }
  // "/proc/self/fd/<parent>/<leaf>": the entry, for this process, while this object lives.
  std::filesystem::path path() const;
  // What the entry is (a link is reported, not followed); the system error,
  // ENOENT when nothing is there.
  Result<FileStatus, std::error_code> status() const;

 private:
  UniqueFd parent_;
  std::string leaf_;
};

class PinnedFolder {
 public:
  // Opens the folder at `path`. ELOOP when its last component is a symbolic
  // link, ENOTDIR when it is not a folder, the system error otherwise.
  static Result<PinnedFolder, std::error_code> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  FolderIdentity identity() const { return identity_; }
  // The pinned folder for a child process of this user: "/proc/<pid>/fd/<fd>".
  std::string path_for_child() const;

  // The entry at `relative` ("/"-separated; no empty, ".", ".." component,
  // not absolute, not empty) below the folder. Its parent folders must exist
  // and be real folders (no links on the way); with `create_parents` missing
  // ones are made. EINVAL for a malformed relative path, ELOOP or EXDEV for a
  // link or an escape on the way, the system error otherwise.
  Result<BeneathPath, std::error_code> beneath(std::string_view relative, bool create_parents = false) const;

  // Makes the folder this user's alone: EPERM when another user owns it;
  // otherwise its mode is narrowed to 0700 when it allows more. The system
  // error when it cannot be looked at or changed.
  std::error_code make_private() const;

  // Whether `relative` is well formed as above (a pure text check).
  static bool is_clean_relative(std::string_view relative);

 private:
  PinnedFolder(std::filesystem::path path, UniqueFd fd, FolderIdentity identity)
      : path_(std::move(path)), fd_(std::make_shared<UniqueFd>(std::move(fd))), identity_(identity) {}
  std::filesystem::path path_;
  std::shared_ptr<UniqueFd> fd_;  // shared so the pinned folder can be copied into tasks
  FolderIdentity identity_;
};

// Renames `from` to `to`, both below pinned folders. With `replace` false an
// existing `to` is never replaced (EEXIST). The system error.
std::error_code rename_beneath(const BeneathPath& from, const BeneathPath& to, bool replace);

// Creates the entry as a new owner-only (0600) file, open for reading and
// writing and not inherited by children. Never opens what is there already
// (EEXIST), a symbolic link included. The system error.
Result<UniqueFd, std::error_code> create_new_file_beneath(const BeneathPath& entry);

// Whether the entry (not followed when a link) is the file open as `fd`.
bool is_same_file(const BeneathPath& entry, const UniqueFd& fd);

// Removes the entry (a file, never a folder). The system error.
std::error_code unlink_beneath(const BeneathPath& entry);

}  // namespace tolvaren::platform
