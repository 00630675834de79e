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

}  // namespace tolvaren::platform
