#pragma once
// The link file `.tolvaren-ipc.json` through which the command line finds the
// desktop application's rclone remote-control server: one line of compact
// JSON, {"port":N,"user":"...","pass":"...","pid":N}, rewritten whenever the
// server starts. "pid" is the application's process id, which lets the
// command line tell a live application from a file left behind; readers that
// know only the first three keys skip it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::sidecar {

inline constexpr std::string_view kIpcFileName = ".tolvaren-ipc.json";
// Far above the hundred-odd bytes of a real link.
inline constexpr std::size_t kIpcFileLimit = 64 * 1024;

struct IpcInfo {
  std::uint16_t port = 0;
  std::string user;  // basic-auth user name of the server
  std::string pass;  // its password
  // The application's process id; none in a file of a version before it.
  std::optional<std::uint32_t> pid;
  bool operator==(const IpcInfo&) const = default;
};

// The file's line: keys in the order port, user, pass, pid (when known), no
// spaces, no line end.
std::string ipc_info_json(const IpcInfo& info);

// Reads the line back. Requires the first three keys; a missing or repeated
// key, a port that is not an integer from 0 to 65535, a pid that is not an
// integer from 1 to 2^32-1, or anything but such an object fails with the
// reader's message. Other keys are ignored.
Result<IpcInfo, std::string> parse_ipc_info(std::string_view text);

// Replaces the file at `path` in one step. It holds the server's password, so it
// is readable by its owner only whatever the folder's permissions. Fails with
// the system's error text.
Result<void, std::string> write_ipc_info(const std::filesystem::path& path, const IpcInfo& info);

// Reads and parses the file, which must be a regular file of at most
// `kIpcFileLimit` bytes in UTF-8 (it is opened without waiting, so a FIFO in
// its place fails at once); fails with the system's or the reader's message.
Result<IpcInfo, std::string> read_ipc_info(const std::filesystem::path& path);

}  // namespace tolvaren::sidecar
