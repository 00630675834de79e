/*
 * Pins a folder by holding an O_PATH descriptor to it, so that later work reaches the same folder
 * even if its path is renamed or replaced. PinnedFolder::open takes the descriptor and records
 * device and inode; beneath then checks a relative name, opens the parent of its last component
 * and returns a BeneathPath of parent descriptor plus leaf name. The free functions at the end
 * create, rename, compare and unlink through that pair with the *at system calls, so no parent
 * folder is looked up by name again. Failures come back as errno values in an error_code.
 */
#include "platform_base/pinned_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform_base/file_status_linux.h"

namespace tolvaren::platform {
namespace fs = std::filesystem;

namespace {

// Must run before any other call that could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// openat2 beneath `dirfd`, following no link at all; falls back to a walk of
// single components with O_NOFOLLOW where the kernel predates openat2.
int open_beneath(int dirfd, const std::string& relative, int flags, mode_t mode = 0) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
  // Only ENOSYS leads on to the walk. Any other failure is final and returns -1 with errno still
  // set for the caller.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Components were already checked to be plain names, so one step at a time
  // with O_NOFOLLOW can neither climb out nor pass through a link.
  int current = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  std::size_t start = 0;
  // The loop closes the descriptor it stands on at every step, which is why it starts from a
  // duplicate and leaves dirfd open.
  while (current >= 0) {
    const std::size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // For "a/b/c", "a" and "b" are opened only as folders to step through; "c" gets the caller's
    // flags.
    const int step_flags = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int next = ::openat(current, part.c_str(), step_flags, mode);
    const int saved = errno;
    ::close(current);
    // close may change errno, and callers read it to tell ENOENT from other failures.
    errno = saved;
    if (last || next < 0) return next;
    current = next;
    start = slash + 1;
  }
  return -1;
}

}  // namespace

// lstat does not follow a final link, so a link to a folder gives nullopt, just like a missing
// path.
std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{st.st_dev, st.st_ino};
}

// Gives, say, /proc/self/fd/7/name for APIs that accept only paths. It resolves in this process
// alone, and only while the parent descriptor stays open.
fs::path BeneathPath::path() const { return fs::path("/proc/self/fd/" + std::to_string(parent_.get())) / leaf_; }

Result<FileStatus, std::error_code> BeneathPath::status() const {
  struct stat st {};
  if (::fstatat(parent_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
  return file_status_of(st);
}

Result<PinnedFolder, std::error_code> PinnedFolder::open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing; with
    // O_DIRECTORY the kernel answers ENOTDIR for it, so ask which it was.
    const std::error_code code = last_error();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return fail(code);
  }
  // Asks the descriptor rather than the path, so the identity belongs to the folder actually
  // opened.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  return PinnedFolder(path, std::move(fd), FolderIdentity{st.st_dev, st.st_ino});
}

// Spells out this process's id because /proc/self would mean the child there. The descriptor is
// close-on-exec, so the path works only while this process keeps it open.
std::string PinnedFolder::path_for_child() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_->get());
}

bool PinnedFolder::is_clean_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  std::size_t start = 0;
  // The <= lets a trailing slash be caught: for "a/", start reaches 2, equal to the size, and the
  // empty part there is refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<BeneathPath, std::error_code> PinnedFolder::beneath(std::string_view relative, bool create_parents) const {
  if (!is_clean_relative(relative)) return fail(std::make_error_code(std::errc::invalid_argument));
  const std::string text(relative);
  // "a/b/c.txt" splits into parent "a/b" and leaf "c.txt". The leaf itself is not opened and need
  // not exist.
  const std::size_t slash = text.rfind('/');
  std::string leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  if (slash == std::string::npos) {
    UniqueFd parent(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
    if (!parent.valid()) return fail(last_error());
    return BeneathPath(std::move(parent), std::move(leaf));
  }
  const std::string parent_path = text.substr(0, slash);
  UniqueFd parent(open_beneath(fd_->get(), parent_path, O_PATH | O_DIRECTORY));
  if (!parent.valid() && errno == ENOENT && create_parents) {
    // Make the missing folders one component at a time, each beneath the last.
    UniqueFd current(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (current.valid()) {
      const std::size_t end = parent_path.find('/', start);
      const std::string part = parent_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // EEXIST is fine, as the folder may be there already or have just been made by another
      // process. Opening it next with O_DIRECTORY and no links refuses a file or link of that
      // name.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_error());
      UniqueFd next(open_beneath(current.get(), part, O_PATH | O_DIRECTORY));
      if (!next.valid()) return fail(last_error());
      current = std::move(next);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    parent = std::move(current);
  }
  if (!parent.valid()) return fail(last_error());
  return BeneathPath(std::move(parent), std::move(leaf));
}

std::error_code rename_beneath(const BeneathPath& from, const BeneathPath& to, bool replace) {
  if (::renameat2(from.parent_fd(), from.leaf().c_str(), to.parent_fd(), to.leaf().c_str(),
                  replace ? 0u : RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int err = errno;
  // With replace set, or for an error that does not suggest a missing feature, the first answer
  // stands; EEXIST, for example, is returned as it is.
  if (replace || (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)) return {err, std::generic_category()};
  // File systems without no-replace renames: a hard link refuses an existing
  // name just the same.
  if (::linkat(from.parent_fd(), from.leaf().c_str(), to.parent_fd(), to.leaf().c_str(), 0) != 0) return last_error();
  // Both names refer to the file until this succeeds. If it fails, the new name is removed again
  // and the first error is the one reported.
  if (::unlinkat(from.parent_fd(), from.leaf().c_str(), 0) != 0) {
    const std::error_code code = last_error();
    ::unlinkat(to.parent_fd(), to.leaf().c_str(), 0);
    return code;
  }
  return {};
}

std::error_code PinnedFolder::make_private() const {
  struct stat st {};
  if (::fstat(fd_->get(), &st) != 0) return last_error();
  // Root could change the mode of another user's folder, so ownership is checked explicitly.
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  // 0755 leaves 0055 here and is tightened; 0700 leaves 0 and needs no change.
  if ((st.st_mode & 0077) == 0) return {};
  // The pinned descriptor is O_PATH, which cannot change a mode; open the
  // very same folder through it.
  UniqueFd folder(::openat(fd_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fchmod(folder.get(), 0700) != 0) return last_error();
  return {};
}

Result<UniqueFd, std::error_code> create_new_file_beneath(const BeneathPath& entry) {
  // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link.
  UniqueFd fd(
      ::openat(entry.parent_fd(), entry.leaf().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(last_error());
  return fd;
}

bool is_same_file(const BeneathPath& entry, const UniqueFd& fd) {
  struct stat named {};
  struct stat open {};
  // Inode numbers are unique only within one file system, hence the device comparison. If either
  // lookup fails the answer is false.
  return ::fstatat(entry.parent_fd(), entry.leaf().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd.get(), &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::error_code unlink_beneath(const BeneathPath& entry) {
  // Without AT_REMOVEDIR this refuses folders, and a link is removed rather than its target.
  if (::unlinkat(entry.parent_fd(), entry.leaf().c_str(), 0) != 0) return last_error();
  return {};
}

}  // namespace tolvaren::platform
