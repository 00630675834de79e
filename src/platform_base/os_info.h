#pragma once
// Which operating system the program runs on, as its user would name it.
#include <string>
#include <string_view>

namespace tolvaren::platform {

// "linux" on Linux.
std::string_view os_name();
// The architecture the program was built for: "x86_64", "aarch64", ...
std::string_view os_arch();

// The system's own name and version: PRETTY_NAME of /etc/os-release (or
// /usr/lib/os-release), "Debian GNU/Linux 12 (bookworm)"; else the kernel's
// name and release from uname, "Linux 6.1.0-18-amd64". Reads small files; any
// thread; never fails (an empty text only when uname fails too).
std::string os_version();

// PRETTY_NAME of an os-release text with its shell quoting removed, or an
// empty text when it has none.
std::string os_release_pretty_name(std::string_view os_release_text);

}  // namespace tolvaren::platform
