#pragma once
// What the tests of the built executable read of its process: files, its
// children (the rclone child above all), and a wait for a condition.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvaren::testing {

std::string read_text(const std::filesystem::path& path);

// Polls `ready` until it holds or `limit` passes. The default is what a
// start of the whole program can take on a machine busy building beside the
// tests: seconds per step before rclone is even launched.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The processes whose parent is `parent`, from /proc/<pid>/stat.
std::vector<pid_t> children_of(pid_t parent);

// The `rclone rcd` child of `parent`, if one runs.
std::optional<pid_t> rclone_child_of(pid_t parent);

// Whether the process still exists (a zombie counts as gone).
bool process_alive(pid_t pid);

}  // namespace tolvaren::testing
