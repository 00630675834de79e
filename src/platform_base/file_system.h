#pragma once
// What the application does with local files beyond streams: look at one,
// list a folder, open one for reading, move one without taking another's
// place, and write a small private file so that it is either wholly there or
// not at all. The operating system's part lives in file_system_<os>.cpp.
//
// Every failure is the system's error code, so that a caller can tell one
// cause from another (a name taken, another device) without reading text;
// its `message()` is the system's text ("No such file or directory"), the
// words a user sees after "Failed to ...: ". All functions may block on the
// disk and are safe to call from any thread.
//
// Typical use:
//   auto status = file_status(path);
//   if (!status) return fail(status.error().message());   // could not look
//   if (!*status) ...                           // nothing there
//   else if ((*status)->kind == FileKind::Regular) use((*status)->size);
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  TimePoint modified{};
  std::uint32_t permissions = 0;  // the mode's permission bits (0644)

  bool operator==(const FileStatus&) const = default;
};

enum class Links {
  Follow,  // a symbolic link answers for what it points at
  Own,     // a symbolic link answers for itself
};

// The file system's timestamps as time points and back, to the nanosecond.
TimePoint to_time_point(const std::timespec& time);
std::timespec to_timespec(TimePoint time);

// What is at `path`; none when nothing is there (the path or one of its
// folders is missing, or a part of it is a file). Fails only when the answer
// is unknown (no permission, an I/O error), so a caller never mistakes an
// unreadable file for a missing one.
Result<std::optional<FileStatus>, std::error_code> file_status(const std::filesystem::path& path,
                                                               Links links = Links::Follow);

// Whether something that can be looked at is at `path`, links followed:
// false both when nothing is there and when the answer is unknown.
bool can_look_at(const std::filesystem::path& path);

// Whether `path` (links followed) is a regular file this process may run.
bool is_executable_file(const std::filesystem::path& path);

struct FolderEntry {
  std::string name;                 // the name within the folder, never "." or ".."
  FileKind kind = FileKind::Other;  // of the entry itself; links are not followed
};

// The entries of one folder, in the order the system gives them. Fails when
// the folder cannot be opened or read.
Result<std::vector<FolderEntry>, std::error_code> list_folder(const std::filesystem::path& folder);

// A folder held open while it is read: its entries are looked at and its
// subfolders opened relative to the open folder, not by name from the top,
// so a walk down from one never follows a symbolic link into another tree
// and never reads a folder that took another's name meanwhile. One thread
// at a time: the listing has a position.
class OpenFolder {
 public:
  struct Entry {
    std::string name;              // never "." or ".."
    std::optional<FileKind> kind;  // of the entry itself; none when the listing does not say
  };

  // Opens the folder at `path` (links on the way are followed).
  static Result<OpenFolder, std::error_code> open(const std::filesystem::path& path);
  // Opens the subfolder `name` of this folder. A symbolic link there is not
  // followed: like a file, it answers ENOTDIR.
  Result<OpenFolder, std::error_code> open_subfolder(const std::string& name) const;

  // Fails when the folder can be listed but its entries cannot be looked at
  // (it may not be searched).
  Result<void, std::error_code> check_searchable() const;
  // The next entry, in the order the system gives them; none at the end.
  // Fails with bad_file_descriptor after `end_listing`.
  Result<std::optional<Entry>, std::error_code> next_entry();
  // Gives up the listing's buffer (some 32 KiB) and keeps only the folder's
  // descriptor, for a folder whose entries are still to be looked at once it
  // has been listed. On failure the folder stays as it was.
  Result<void, std::error_code> end_listing();
  // What the entry `name` of this folder is.
  Result<FileStatus, std::error_code> entry_status(const std::string& name, Links links) const;

  OpenFolder(OpenFolder&&) noexcept;
  OpenFolder& operator=(OpenFolder&&) noexcept;
  ~OpenFolder();

 private:
  struct Stream;
  explicit OpenFolder(std::unique_ptr<Stream> stream);
  // Takes over the folder descriptor `fd` (-1: the call that made it failed).
  static Result<OpenFolder, std::error_code> adopt(int fd);
  std::unique_ptr<Stream> stream_;
};

enum class ReadOrder {
  Any,
  FrontToBack,  // the whole file once, in order: the system reads ahead harder
};

// Opens an existing file read-only; the descriptor is not inherited by
// children.
Result<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path, ReadOrder order = ReadOrder::Any);
// Reads what is there, up to `buffer.size()` bytes, waiting for some when
// none is; 0 at the end of the file or stream.
Result<std::size_t, std::error_code> read_some(const UniqueFd& fd, std::span<char> buffer);
// Moves the descriptor's position back to the start of the file.
Result<void, std::error_code> rewind_file(const UniqueFd& fd);
// The whole content of a file, as raw bytes.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);
// The content of a small regular file, for a file anyone may have put in its
// place: opened without waiting (a FIFO's writer is never awaited), anything
// but a regular file refused (EINVAL), and one of more than `limit` bytes
// refused (EFBIG) after reading at most `limit` + 1 of them.
Result<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& path, std::size_t limit);

// The process's standard error stream, for writers that must not buffer.
inline constexpr int kStandardErrorFd = 2;

// Writes all of `content` to the open descriptor `fd`, resuming after
// interruptions and short writes.
Result<void, std::error_code> write_all(int fd, std::string_view content);

// Opens `path` for appending, created owner-only (0600) when missing and
// emptied first with `truncate`; the descriptor is not inherited by children.
Result<UniqueFd, std::error_code> open_for_append(const std::filesystem::path& path, bool truncate);

// Moves `from` to `to` in one step unless something is at `to` already; then
// it answers false and moves nothing. Both must be on one file system: across
// two it fails with `std::errc::cross_device_link`.
Result<bool, std::error_code> rename_without_replacing(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Replaces `path` with `content` in one step, owner-only (0600): the bytes go
// to a temporary file beside it, reach the disk, and the temporary file then
// takes the name, so a crash leaves the old file or the new one, never a torn
// one. On failure the old file is untouched and no temporary file is left.
Result<void, std::error_code> write_private_file_atomically(const std::filesystem::path& path,
                                                            std::string_view content);

// Creates `path` owner-only (0600) with `content`, for a file another process
// on this machine reads a moment later and that is removed afterwards: it is
// never replaced (an existing name fails with "File exists") and it does not
// wait for the disk. A wait there would wait for every dirty page of the file
// system (ext4 commits the other files' data with it): after an upload of
// 1 GB, some 0.8 s. On failure no file of this call is left.
Result<void, std::error_code> write_new_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `path` empty and owner-only (0600) when nothing is there; an
// existing file is left as it is.
Result<void, std::error_code> create_private_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents with mode 0700, so that what the
// application keeps there is the user's alone; existing folders are left as
// they are. A file in the way fails ("Not a directory").
Result<void, std::error_code> create_private_folder(const std::filesystem::path& folder);

// Makes `folder` this user's private folder, created as above when missing:
// a folder someone else made, or a link to one, is refused, since what is kept
// there could be read or swapped by them. Fails with "Failed to create {}: {}",
// "Failed to read {}: {}", "{} is not a folder of this user" or "Failed to make
// {} private: {}"; on success the folder's mode is 0700.
Result<void, std::string> claim_private_folder(const std::filesystem::path& folder);

// Takes group and other access off every file and folder directly inside
// `folder` (a database of 0644 becomes 0600, and the -wal and -shm files
// SQLite makes next follow it); links and other kinds are left alone. Fails
// with "Failed to make {} private: {}" at the first entry it cannot change.
Result<void, std::string> make_entries_private(const std::filesystem::path& folder);

}  // namespace tolvaren::platform
