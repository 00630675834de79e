#pragma once
// Local file moves that never replace what is already there, and the check
// that keeps every path a sync builds from stored or remote names inside the
// pair's folder. Shared by the trash, the version history, undo and the
// engine's file operations.
//
// All functions block on the file system and are thread-safe.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace tolvaren::safety {

// Renames `from` to `to` only when nothing exists at `to` (the kernel's
// no-replace rename; a hard link and unlink where the file system lacks it).
// An occupied `to` fails with `std::errc::file_exists`; another volume with
// `std::errc::cross_device_link`.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file to `to` without replacing anything there: a no-replace rename,
// and across volumes a copy (which refuses an existing `to`) followed by the
// removal of `from`. The error of the step that failed.
std::error_code move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// "Refusing path outside the sync folder: {}" with the offending relative path.
std::string outside_root_message(std::string_view relative);

// `root` joined with `relative` (a "/"-separated path relative to the pair's
// roots), or the refusal message above when the relative path is empty or
// absolute, has a "." or ".." component, or lands, through links that exist
// now (the last component included), outside `root`. Nothing is created.
Result<std::filesystem::path, std::string> path_inside_root(const std::filesystem::path& root,
                                                            std::string_view relative);

// A stored path of the trash or the version history, or "Refusing a stored
// path outside the trash: {}" when it is not an absolute path that lies, with
// links that exist now resolved, below `trash_root`, or is itself a link.
Result<std::filesystem::path, std::string> stored_path_inside_trash(const std::filesystem::path& trash_root,
                                                                    const std::string& stored);

// Whether the error means that nothing exists at the path (ENOENT, ENOTDIR),
// as opposed to a path that could not be examined.
bool is_missing(std::error_code code);

}  // namespace tolvaren::safety
