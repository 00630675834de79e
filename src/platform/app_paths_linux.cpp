#include <pwd.h>
#include <unistd.h>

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

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder.
std::optional<std::filesystem::path> xdg_base_folder(const char* variable, const std::filesystem::path& fallback) {
  if (const char* xdg = std::getenv(variable); xdg && *xdg) {
    std::filesystem::path base(xdg);
    if (base.is_absolute()) return base;
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() {
  auto base = xdg_base_folder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> user_cache_folder() { return xdg_base_folder("XDG_CACHE_HOME", ".cache"); }

}  // namespace tolvaren::platform
