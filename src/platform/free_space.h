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

// Replaces the system's answer for the whole process (tests use it to fake a
// full disk); an empty function restores the real one. Not meant to be called
// while other threads ask.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace tolvaren::platform
