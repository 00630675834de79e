#pragma once
// Which rclone program every rclone child of the application runs. The choice
// is made once at set-up by `find_rclone_binary` and carried by the process
// environment variable TOLVAREN_RCLONE_PATH; `rclone_command_path` reads it.
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaren::sidecar {

inline constexpr const char* kRclonePathVariable = "TOLVAREN_RCLONE_PATH";

// The program to start: TOLVAREN_RCLONE_PATH when it names an executable
// regular file (symbolic links followed), else "rclone" for the PATH search.
// Reads the variable afresh on every call; never fails; any thread.
std::string rclone_command_path();

// Looks, in order, at the override TOLVAREN_RCLONE_PATH, then at the program
// placed under `resource_folder` ("binaries/linux/rclone", "binaries/rclone",
// "rclone"); a candidate counts only when it is a regular file with its
// execute bit. A found candidate is stored in TOLVAREN_RCLONE_PATH and
// returned. When none is found, runs "rclone version" through the PATH and
// logs whether that worked; the result is then none. Never fails.
//
// Writes the process environment: call it on the set-up path, before any
// other thread reads the environment.
std::optional<std::filesystem::path> find_rclone_binary(const std::optional<std::filesystem::path>& resource_folder);

// The "resources" folder beside the running executable, or none when the
// executable's path cannot be read.
std::optional<std::filesystem::path> executable_resource_folder();

}  // namespace tolvaren::sidecar
