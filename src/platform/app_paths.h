#pragma once
// Where the application keeps its files on this system.
#include <filesystem>
#include <optional>

namespace tolvaren::platform {

inline constexpr const char* kAppIdentifier = "com.tolvaren.client";

// The per-user app data folder: `$XDG_DATA_HOME/com.tolvaren.client`, or
// `~/.local/share/com.tolvaren.client` when XDG_DATA_HOME is unset, empty or
// not absolute (as the XDG base directory rules say). None when there is no
// home folder to anchor it. Does not create the folder.
std::optional<std::filesystem::path> app_data_folder();

// The per-user cache folder: `$XDG_CACHE_HOME`, or `~/.cache` when it is
// unset, empty or not absolute. None without a home folder. Does not create it.
std::optional<std::filesystem::path> user_cache_folder();

// The user's home folder: $HOME, or the password database entry.
std::optional<std::filesystem::path> home_folder();

// Where local files that a sync deletes are kept: `~/.tolvaren-trash`, else
// (no home folder) `.tolvaren-trash` in `app_data`. The application and the
// command line both use it, so the trash the user sees holds every sync's files.
std::filesystem::path trash_root_folder(const std::filesystem::path& app_data);

// The folder of the per-pair sync locks that the application and the command
// line share: "sync-locks" in `app_data`.
std::filesystem::path sync_lock_folder(const std::filesystem::path& app_data);

// The running executable's canonical path (realpath of /proc/self/exe); none
// when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

}  // namespace tolvaren::platform
