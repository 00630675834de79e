#pragma once
// Free space on the volume that holds a path, for the safety trash and the
// version history, which refuse to fill a disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace tolvaren::platform {

// The bytes available to this (unprivileged) user on the volume that holds
// `path`; when `path` does not exist, on the volume of its nearest existing
// ancestor. None when the system cannot say. Blocking (one statvfs call per
// folder tried); thread-safe.
std::optional<std::uint64_t> free_space_for_path(const std::filesystem::path& path);

// How the trash asks for free space: `free_space_for_path` in the
// application, a fake full disk in tests.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace tolvaren::platform
