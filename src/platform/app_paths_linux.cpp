#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/app_paths.h"

namespace tolvaren::platform {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path base(xdg);
    if (base.is_absolute()) return base / kAppIdentifier;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / kAppIdentifier;
}

std::filesystem::path trash_root_folder(const std::filesystem::path& app_data) {
  const auto home = home_folder();
  return (home ? *home : app_data) / ".tolvaren-trash";
}

std::filesystem::path sync_lock_folder(const std::filesystem::path& app_data) { return app_data / "sync-locks"; }

std::optional<std::filesystem::path> executable_path() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

}  // namespace tolvaren::platform
