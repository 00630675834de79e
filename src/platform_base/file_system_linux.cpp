// Local files on Linux: stat(2), getdents through opendir(3), renameat2(2)
// and fsync(2).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform_base/file_status_linux.h"
#include "platform_base/file_system.h"

namespace tolvaren::platform {
namespace {

// The generic category marks the number as a POSIX errno value, so callers can compare it with
// `std::errc` constants.
std::error_code error_of(int error) { return {error, std::generic_category()}; }
std::error_code last_error() { return error_of(errno); }

// A rename is durable only once the folder that holds the new name is on
// disk too; a folder that cannot be opened leaves the rename as it is.
void sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder; opening an
  // empty name would fail with ENOENT.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    // A short write keeps its progress: if 60 of 100 bytes were accepted, the next turn offers the
    // remaining 40. Empty content makes no system call.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// `content` into the new file `fd`, owner-only (0600) whatever the umask.
Result<void, std::error_code> write_owner_only(int fd, std::string_view content) {
  // The mode passed at creation is cut by the umask (0600 under umask 0200 gives 0400), while
  // fchmod sets it exactly. It runs before the content is written.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(last_error());
  return write_all(fd, content);
}

}  // namespace

FileKind kind_of_mode(mode_t mode) {
  // Symlink can only come from a record taken without following links. FIFOs, sockets and devices
  // fall through to Other.
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::Symlink;
  return FileKind::Other;
}

FileStatus file_status_of(const struct stat& st) {
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky: 0100644 becomes
  // 0644.
  return FileStatus{kind_of_mode(st.st_mode), static_cast<std::uint64_t>(st.st_size), to_time_point(st.st_mtim),
                    static_cast<std::uint32_t>(st.st_mode & 07777)};
}

TimePoint to_time_point(const std::timespec& time) {
  return TimePoint(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

std::timespec to_timespec(TimePoint time) {
  // Floor, so that times before 1970 keep a nanosecond part in [0, 1e9).
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::timespec out{};
  out.tv_sec = static_cast<std::time_t>(seconds.time_since_epoch().count());
  // A quarter second before 1970 floors to -1 s, leaving 750,000,000 ns; rounding toward zero
  // would give 0 s and a negative remainder.
  out.tv_nsec = static_cast<long>((time - seconds).count());
  return out;
}

Result<std::optional<FileStatus>, std::error_code> file_status(const std::filesystem::path& path, Links links) {
  struct stat st {};
  const int r = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStatus>();
    return fail(last_error());
  }
  return std::optional(file_status_of(st));
}

// Owns either a directory stream, which in turn owns its descriptor, or a bare descriptor after
// `end_listing`. The destructor closes only the one that applies, because closedir already closes
// the stream's descriptor.
struct OpenFolder::Stream {
  explicit Stream(DIR* opened) : dir(opened), descriptor(::dirfd(opened)) {}
  ~Stream() {
    if (dir) {
      ::closedir(dir);
    } else {
      ::close(descriptor);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  int fd() const { return descriptor; }
  DIR* dir;        // none once the listing has ended
  int descriptor;  // the stream's own while `dir` is there
};

OpenFolder::OpenFolder(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
// The moves and the destructor are defined here because `unique_ptr` needs the complete `Stream`
// to destroy it. A moved-from folder holds a null `stream_`, so it may only be assigned to or
// destroyed.
OpenFolder::OpenFolder(OpenFolder&&) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&&) noexcept = default;
OpenFolder::~OpenFolder() = default;

Result<OpenFolder, std::error_code> OpenFolder::adopt(int fd) {
  // The cause is taken from errno, so the call that made `fd` has to be the last system call
  // before this one.
  if (fd < 0) return fail(last_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // A failed fdopendir leaves `fd` with us to close; the error is saved first because close may
    // overwrite errno. On success the stream owns the descriptor.
    const std::error_code error = last_error();
    ::close(fd);
    return fail(error);
  }
  return OpenFolder(std::make_unique<Stream>(dir));
}

Result<OpenFolder, std::error_code> OpenFolder::open(const std::filesystem::path& path) {
  return adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<OpenFolder, std::error_code> OpenFolder::open_subfolder(const std::string& name) const {
  // Works after `end_listing` too, since `fd()` stays valid. O_NOFOLLOW guards only the last
  // component, so `name` must be a single entry name and not a longer path.
  return adopt(::openat(stream_->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<void, std::error_code> OpenFolder::check_searchable() const {
  struct stat st {};
  // Resolving "." relative to the descriptor needs search permission, which opening for reading
  // does not: a folder of mode 0400 opens and lists for its ordinary owner, but fails here with
  // EACCES.
  if (::fstatat(stream_->fd(), ".", &st, 0) != 0) return fail(last_error());
  return {};
}

Result<void, std::error_code> OpenFolder::end_listing() {
  if (!stream_->dir) return {};
  // The duplicate must exist before closedir closes the original, and a failure here has changed
  // nothing yet. A plain dup would lose close-on-exec.
  const int kept = ::fcntl(stream_->descriptor, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return fail(last_error());
  ::closedir(stream_->dir);
  stream_->dir = nullptr;
  stream_->descriptor = kept;
  return {};
}

Result<std::optional<OpenFolder::Entry>, std::error_code> OpenFolder::next_entry() {
  if (!stream_->dir) return fail(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_->dir);
    if (!entry) {
      if (errno != 0) return fail(last_error());
      return std::optional<Entry>();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Stays empty for DT_UNKNOWN, so a caller can tell an unreported kind from Other and ask
    // `entry_status`.
    std::optional<FileKind> kind;
    switch (entry->d_type) {
      case DT_REG:
        kind = FileKind::Regular;
        break;
      case DT_DIR:
        kind = FileKind::Directory;
        break;
      case DT_LNK:
        kind = FileKind::Symlink;
        break;
      case DT_UNKNOWN:  // some file systems leave the type to a stat of its own
        break;
      default:
        kind = FileKind::Other;
        break;
    }
    // `name` points into the stream's buffer, which the next readdir or closedir may invalidate,
    // so the entry takes a copy.
    return std::optional(Entry{std::string(name), kind});
  }
}

Result<FileStatus, std::error_code> OpenFolder::entry_status(const std::string& name, Links links) const {
  struct stat st {};
  // With `Links::Follow` the answer describes the link's target, which may lie outside this
  // folder.
  if (::fstatat(stream_->fd(), name.c_str(), &st, links == Links::Own ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    return fail(last_error());
  return file_status_of(st);
}

bool can_look_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Folders carry execute bits too, where they mean search, so the regular-file test has to come
  // before access.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Result<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  auto dir = OpenFolder::open(folder);
  if (!dir) return fail(dir.error());
  std::vector<FolderEntry> entries;
  for (;;) {
    auto entry = dir->next_entry();
    if (!entry) return fail(entry.error());
    if (!*entry) return entries;
    // Other remains when the listing gives no kind and the extra look fails too, as for an entry
    // removed meanwhile; one such entry does not fail the whole listing.
    FileKind kind = FileKind::Other;
    if ((*entry)->kind) {
      kind = *(*entry)->kind;
    } else if (auto status = dir->entry_status((*entry)->name, Links::Own)) {
      kind = status->kind;
    }
    entries.push_back({std::move((*entry)->name), kind});
  }
}

Result<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path, ReadOrder order) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_error());
  // Offset 0 with length 0 covers the whole file. This is only advice to the kernel, so a refusal
  // is ignored and reading works the same.
  if (order == ReadOrder::FrontToBack) (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// An empty buffer also yields 0, which a caller would take for the end of the file.
Result<std::size_t, std::error_code> read_some(const UniqueFd& fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<void, std::error_code> rewind_file(const UniqueFd& fd) {
  // lseek answers the new offset, so success is exactly 0; a pipe cannot seek and fails here.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(last_error());
  return {};
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  std::string content;
  std::array<char, 8192> buffer{};
  // Reads until the end instead of relying on a reported size, so files under /proc that report
  // size 0 are read in full too. Memory use grows with the file.
  for (;;) {
    auto n = read_some(*fd, buffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    content.append(buffer.data(), *n);
  }
  return content;
}

Result<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NOCTTY keeps a terminal device at this path from becoming the process's controlling
  // terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return fail(last_error());
  struct stat status {};
  // The checks look at the open descriptor, so they describe the very file read below even if the
  // path is renamed meanwhile.
  if (::fstat(fd.get(), &status) != 0) return fail(last_error());
  if (!S_ISREG(status.st_mode)) return fail(error_of(EINVAL));
  if (static_cast<std::uintmax_t>(status.st_size) > limit) return fail(error_of(EFBIG));
  // The size may change under us: the reads themselves stop past the limit.
  std::string content;
  std::array<char, 8192> buffer{};
  while (content.size() <= limit) {
    // One byte beyond the limit is enough to prove the file too big. With a limit of 10000 the
    // first read asks for 8192 bytes and, once filled, the next for 1809; reaching 10001 ends the
    // loop with EFBIG, while exactly 10000 bytes lead to a one-byte read that finds the end.
    const std::size_t room = std::min(buffer.size(), limit + 1 - content.size());
    auto n = read_some(fd, std::span<char>(buffer.data(), room));
    if (!n) return fail(n.error());
    if (*n == 0) return content;
    content.append(buffer.data(), *n);
  }
  return fail(error_of(EFBIG));
}

Result<UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (truncate) flags |= O_TRUNC;
  // The mode applies only when the file is created here; an existing file keeps its own. O_APPEND
  // places each write at the current end, even when another writer has extended the file.
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return fail(last_error());
  return fd;
}

Result<bool, std::error_code> rename_without_replacing(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Only errors that can mean an unsupported flag go on to the fallback; others, such as EXDEV,
  // are returned as they are.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(last_error());
  // A file system without the flag: a hard link refuses an existing name just
  // the same, which covers files; a folder has no such fallback.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail(last_error());
  if (S_ISDIR(st.st_mode)) return fail(error_of(EINVAL));
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(last_error());
  }
  // Between link and unlink the file has both names. If the old one cannot be removed, the new one
  // is withdrawn so that the file stays where it was, and the first error is the one reported.
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return fail(error_of(error));
  }
  return true;
}

Result<void, std::error_code> write_private_file_atomically(const std::filesystem::path& path,
                                                            std::string_view content) {
  // For `/a/b.json` the template is `/a/.b.json.XXXXXX`. Staying in the same folder keeps the
  // rename within one file system, and mkostemp writes the chosen name back into `temp`.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return fail(last_error());
  Result<void, std::error_code> written = write_owner_only(fd.get(), content);
  // Later steps run only while `written` is a success, so the first error is kept. The fsync must
  // precede the rename, or a crash could leave the final name on incomplete data.
  if (written && ::fsync(fd.get()) != 0) written = fail(last_error());
  // close can report a delayed write error, so it is checked before the rename. `release` gives up
  // ownership first, which prevents a second close by `fd`.
  if (written && ::close(fd.release()) != 0) written = fail(last_error());
  // rename replaces a symbolic link at `path` itself and leaves its target alone.
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(last_error());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(path.parent_path());
  return {};
}

Result<void, std::error_code> write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(last_error());
  Result<void, std::error_code> written = write_owner_only(fd.get(), content);
  if (written && ::close(fd.release()) != 0) written = fail(last_error());
  // Reached only after O_EXCL made the file in this call; an existing file has already returned
  // EEXIST above and is not removed.
  if (!written) ::unlink(path.c_str());
  return written;
}

Result<void, std::error_code> create_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // O_EXCL does not follow a link, so EEXIST covers whatever holds the name, and that counts as
  // success.
  if (!fd.valid() && errno != EEXIST) return fail(last_error());
  return {};
}

Result<void, std::error_code> create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A link to a folder counts as a folder here. An error also reads as "not a folder", leaving
  // mkdir to report the real cause.
  if (std::filesystem::is_directory(folder, ec)) return {};
  // With only `/a` present, `/a/b/c` recurses up to `/a`, then makes `/a/b` and `/a/b/c` on the
  // way back. The recursion stops at the root, which is its own parent, and at a relative name
  // without a parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto r = create_private_folder(folder.parent_path()); !r) return r;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    // EEXIST is fine only for a folder made meanwhile; a file in its place is
    // not a directory.
    if (error != EEXIST) return fail(error_of(error));
    if (!std::filesystem::is_directory(folder, ec)) return fail(error_of(ENOTDIR));
  }
  return {};
}

namespace {

std::string not_private(const std::filesystem::path& path, std::string_view why) {
  return "Failed to make " + path.string() + " private: " + std::string(why);
}

}  // namespace

Result<void, std::string> claim_private_folder(const std::filesystem::path& folder) {
  if (auto created = create_private_folder(folder); !created) {
    return fail("Failed to create " + folder.string() + ": " + created.error().message());
  }
  // Creation also succeeds for a folder or link that was already there, so ownership is checked
  // afterwards; lstat reports a link as a link, which the folder test then refuses.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    return fail("Failed to read " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
    return fail(folder.string() + " is not a folder of this user");
  }
  // Only takes bits away: 0755 becomes 0700, and a folder without group or other bits is not
  // touched.
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), status.st_mode & 0700) != 0) {
    return fail(not_private(folder, std::strerror(errno)));
  }
  return {};
}

Result<void, std::string> make_entries_private(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(not_private(folder, std::strerror(errno)));
  std::error_code ec;
  // The iterator supplies only names; looking and changing go through `dir`. A failure to start or
  // advance ends the loop and is reported after it.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat status {};
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    // fchmodat without flags follows links, so a link let through here would change the mode of
    // its target.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) continue;
    if ((status.st_mode & 077) == 0) continue;
    // The mask also clears setuid, setgid and sticky: 02755 becomes 0700.
    if (::fchmodat(dir.get(), name.c_str(), status.st_mode & 0700, 0) != 0) {
      return fail(not_private(it->path(), std::strerror(errno)));
    }
  }
  if (ec) return fail(not_private(folder, ec.message()));
  return {};
}

}  // namespace tolvaren::platform
