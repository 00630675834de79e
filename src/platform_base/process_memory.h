#pragma once
// How much memory another process holds, as the system reports it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvaren::platform {

// The resident memory of process `pid` in bytes (on Linux `VmRSS` of
// /proc/<pid>/status). None when there is no such process, it has no
// resident memory figure (a zombie, a kernel thread) or it cannot be read.
// Reads one small file; any thread.
std::optional<std::uint64_t> resident_memory_bytes(std::uint32_t pid);

// The `VmRSS` figure of a /proc status text in bytes ("VmRSS:   1234 kB"),
// or none when the line is missing or malformed.
std::optional<std::uint64_t> parse_resident_memory(std::string_view status_text);

}  // namespace tolvaren::platform
