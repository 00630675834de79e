#pragma once
// The link file `.tolvaren-ipc.json` through which the command line finds the
// desktop application's rclone remote-control server: one line of compact
// JSON, {"port":N,"user":"...","pass":"..."}, rewritten at every launch.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::sidecar {

inline constexpr std::string_view kIpcFileName = ".tolvaren-ipc.json";

struct IpcInfo {
  std::uint16_t port = 0;
  std::string user;  // basic-auth user name of the server
  std::string pass;  // its password
  bool operator==(const IpcInfo&) const = default;
};

// The file's line: keys in the order port, user, pass, no spaces, no line end.
std::string ipc_info_json(const IpcInfo& info);

// Reads the line back. Requires all three keys; a missing or repeated key, a
// port that is not an integer from 0 to 65535, or anything but such an object
// fails with the reader's message. Other keys are ignored.
Result<IpcInfo, std::string> parse_ipc_info(std::string_view text);

// Replaces the file at `path` in one step. It holds the server's password, so it
// is readable by its owner only whatever the folder's permissions. Fails with
// the system's error text.
Result<void, std::string> write_ipc_info(const std::filesystem::path& path, const IpcInfo& info);

// Reads and parses the file; fails with the system's or the reader's message.
Result<IpcInfo, std::string> read_ipc_info(const std::filesystem::path& path);

}  // namespace tolvaren::sidecar
