/*
 * Describes the platform in text: name and architecture are fixed at build time, while the version
 * is read at run time. For that, `os_version` passes each os-release file through
 * `os_release_pretty_name` and turns to uname when neither gives a name.
 */
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "platform_base/os_info.h"

namespace tolvaren::platform {

std::string_view os_name() { return "linux"; }

std::string_view os_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string os_release_pretty_name(std::string_view os_release_text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string name;
  for_each_piece(os_release_text, '\n', [&](std::string_view line) {
    line = trim_ascii_space(line);
    if (!line.starts_with(kKey)) return;
    // `name` is emptied for each matching line, so the last one wins.
    line.remove_prefix(kKey.size());
    // The value is a shell word: quoted in ' or ", with \ escaping in "".
    name.clear();
    const char quote = !line.empty() && (line.front() == '"' || line.front() == '\'') ? line.front() : '\0';
    if (quote) line.remove_prefix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (quote && line[i] == quote) break;
      // Inside double quotes `a\"b` yields `a"b`; a final backslash with nothing after it is kept.
      if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
      name += line[i];
    }
  });
  return name;
}

std::string os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) continue;
    std::ostringstream text;
    text << file.rdbuf();
    // A file without a usable name is treated like a missing one.
    if (auto name = os_release_pretty_name(text.str()); !name.empty()) return name;
  }
  struct utsname system {};
  if (::uname(&system) != 0) return {};
  return std::string(system.sysname) + " " + system.release;
}

}  // namespace tolvaren::platform
