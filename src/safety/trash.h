#pragma once
// The safety net for the local side: files a sync deletes go into a dated
// folder of the trash, files it is about to overwrite into the version history
// of their pair, where only the newest few versions stay. Both live under one
// trash root R:
//   R/<local date %Y-%m-%d>/<name>          a trashed file ("<stem>-<8 hex><.ext>" when taken)
//   R/.tolvaren-versions/<pair id>/<parent folders>/<name>.<UTC %Y%m%d%H%M%S>
//                                            one version ("-<n>" added for a second one within a second)
// Nothing here talks to rclone, and nothing ever replaces a file that exists.
//
// Every function blocks on the file system, holds no lock and keeps no state;
// concurrent calls on different files are independent.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/free_space.h"

namespace tolvaren::safety {

inline constexpr const char* kVersionsFolder = ".tolvaren-versions";
// A file goes into the trash or the version history only when its volume has
// at least its size plus this much free.
inline constexpr std::uint64_t kSpaceMargin = 524'288'000;

class TrashError {
 public:
  enum class Kind { Io, NotFound, InsufficientSpace };

  static TrashError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
  static TrashError not_found(std::string path) { return {Kind::NotFound, std::move(path), 0, 0}; }
  static TrashError insufficient_space(std::uint64_t needed, std::uint64_t available) {
    return {Kind::InsufficientSpace, {}, needed, available};
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint64_t needed() const { return needed_; }
  std::uint64_t available() const { return available_; }
  // "IO error: {}", "Trash path not found: {}",
  // "Insufficient storage space for trash (needed: {}, available: {})".
  std::string message() const;

 private:
  TrashError(Kind kind, std::string text, std::uint64_t needed, std::uint64_t available)
      : kind_(kind), text_(std::move(text)), needed_(needed), available_(available) {}
  Kind kind_;
  std::string text_;
  std::uint64_t needed_;
  std::uint64_t available_;
};

template <class T>
using TrashResult = Result<T, TrashError>;

struct TrashItem {
  std::string original_path;  // always empty: the trash keeps no record of origins
  std::string trash_path;     // ill-formed UTF-8 replaced, for display
  std::string trashed_at;     // the date folder's name
  std::uint64_t size = 0;

  // {"original_path","trash_path","trashed_at","size"} in this order.
  OrderedJson to_json() const;
  bool operator==(const TrashItem&) const = default;
};

// Moves `file` into today's (local date) trash folder under `trash_root` and
// answers its new path. InsufficientSpace when `free_space` says the volume
// lacks the file's size plus the margin; NotFound for a path without a file
// name; Io otherwise.
TrashResult<std::filesystem::path> move_to_trash(const std::filesystem::path& trash_root,
                                                 const platform::FreeSpaceProbe& free_space,
                                                 const std::filesystem::path& file);

// Moves `file` (at `relative_path` in pair `pair_id`) into the version history
// and, when `max_versions` is above 0, removes the oldest versions of that file
// beyond that many (failed removals are ignored). Answers the version's path.
TrashResult<std::filesystem::path> version_file(const std::filesystem::path& trash_root,
                                                const platform::FreeSpaceProbe& free_space,
                                                const std::filesystem::path& file, const std::string& pair_id,
                                                const std::string& relative_path, std::uint32_t max_versions);

// The regular files directly inside the date folders of the trash, in
// directory order; empty when the root does not exist.
TrashResult<std::vector<TrashItem>> list_trash(const std::filesystem::path& trash_root);

// Moves a trashed file back to `former_path`, creating its parent folders.
// NotFound when nothing is at `trash_path`; Io when a file now occupies
// `former_path` (it is never replaced) or the move fails.
TrashResult<void> restore_from_trash(const std::filesystem::path& trash_path, const std::filesystem::path& former_path);

// Checks a restore that someone outside the engine asks for (the front-end's
// paths), before anything moves or any folder is made. Answers the refusal:
//   "Refusing a path outside the trash: {}"   `trash_path` is not absolute,
//       has a "." or ".." part, is a symbolic link, or resolves outside
//       `trash_root`;
//   "Not a file in the trash: {}"             it is a folder or a special file;
//   "Refusing to restore outside every sync folder: {}"   `former_path` is
//       not absolute, has a "." or ".." part, or does not lie (through links
//       that exist now) strictly inside one of `sync_folders` or equal one
//       (a single-file pair's path names its file);
//   "A file already exists at {}; nothing was restored".
// A `trash_path` where nothing exists passes, so that `restore_from_trash`
// answers it as not found.
Result<void, std::string> check_restore_request(const std::filesystem::path& trash_root,
                                                const std::vector<std::filesystem::path>& sync_folders,
                                                const std::filesystem::path& trash_path,
                                                const std::filesystem::path& former_path);

}  // namespace tolvaren::safety
