#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::sidecar::detail {

// A regular file (symbolic links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The programs placed beside the application, in the order they are looked
// at: "binaries/linux/rclone", "binaries/rclone" and "rclone" inside the
// resource folder; none without one.
std::vector<std::filesystem::path> placed_candidates(const std::optional<std::filesystem::path>& resource_folder);

// `find_rclone_binary` with further fixed candidates after the placed ones and the program run
// through the PATH given, so tests need not depend on /usr/bin.
std::optional<std::filesystem::path> find_rclone_binary(const std::optional<std::filesystem::path>& resource_folder,
                                                        const std::vector<std::filesystem::path>& system_candidates,
                                                        const std::string& path_program);

// ["a", "b"]: each path quoted, with backslashes, quotes and control
// characters escaped; "[]" for none.
std::string format_candidate_list(const std::vector<std::filesystem::path>& candidates);

}  // namespace tolvaren::sidecar::detail
