/*
 * Finds a process's resident memory by reading its /proc status text whole and scanning it line by
 * line; the parser touches no file, so it works on any text it is given.
 */
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_memory.h"

namespace tolvaren::platform {

std::optional<std::uint64_t> parse_resident_memory(std::string_view status_text) {
  constexpr std::string_view kKey = "VmRSS:";
  std::size_t at = 0;
  while (at < status_text.size()) {
    const std::size_t end = std::min(status_text.find('\n', at), status_text.size());
    std::string_view line = status_text.substr(at, end - at);
    // When the last line has no newline, `end` is the text's size and `at` lands one past it,
    // which ends the loop.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || rest == line.data()) return std::nullopt;
    // The kernel always writes the figure in kB (KiB).
    if (std::string_view(rest, line.data() + line.size()) != " kB") return std::nullopt;
    // A line "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152 bytes.
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resident_memory_bytes(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::ostringstream text;
  text << status.rdbuf();
  return parse_resident_memory(text.str());
}

}  // namespace tolvaren::platform
