/*
 * Fetches a process's status text from /proc and picks the resident figure out of it. Opening and
 * reading are kept apart from parsing, so the parser works on text alone.
 */
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text.h"

#include "platform_base/process_memory.h"

namespace tolvaren::platform {

std::optional<std::uint64_t> parse_resident_memory(std::string_view status_text) {
  constexpr std::string_view kKey = "VmRSS:";
  std::optional<std::uint64_t> bytes;
  for_each_piece(status_text, '\n', [&](std::string_view line) {
    if (!line.starts_with(kKey)) return;
    // The number parser skips no leading blanks, hence the trim: "VmRSS:   1234 kB" becomes "1234
    // kB", which gives 1234 with " kB" left over, so 1263616 bytes.
    line = trim_ascii_space(line.substr(kKey.size()));
    std::uint64_t kib = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // The kernel always writes the figure in kB (KiB).
    if (ec != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB") return;
    bytes = kib * 1024;
  });
  return bytes;
}

std::optional<std::uint64_t> resident_memory_bytes(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::ostringstream text;
  text << status.rdbuf();
  return parse_resident_memory(text.str());
}

}  // namespace tolvaren::platform
