#pragma once
// Handing a file, folder or address to the desktop: the user's default
// application opens it, or the file manager shows a file selected. The
// program runs as an argument vector, never through a shell, so no character
// of a path or an address can become a command.
//
// Both functions block until the handler has been started (at most a few
// seconds; a handler that keeps running is left to run) and are thread-safe.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tolvaren::platform {

// Opens a file, folder or address with the desktop's default handler: runs
// `xdg-open <target>` as an argument vector (never a shell). An error text when
// it cannot be started or exits unsuccessfully:
//   "Failed to start xdg-open: {}"            (the system's error text)
//   "xdg-open could not open {}: {}"          (the target, its exit status)
//   "Refusing to open an empty target" / "Refusing to open a target that begins with '-': {}"
// (xdg-open would read such a target as one of its options).
Result<void, std::string> open_with_desktop(const std::string& target);

// Shows a file selected in the desktop's file manager (FileManager1.ShowItems
// over the session bus), falling back to opening its parent folder. The path
// is normalised first ("a/x.desktop/" is the file a/x.desktop, whose folder is
// a). The fallback opens only a folder: "Refusing to open {}: it is not a
// folder" otherwise; else the error is that of `open_with_desktop`.
Result<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);

// "file://" and the absolute path, every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace tolvaren::platform
