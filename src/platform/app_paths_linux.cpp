/*
 * Works out the per-user folders from environment variables and finds the running executable
 * through /proc. The data and cache folders take an absolute XDG variable first and otherwise hang
 * below `home_folder`, which the trash folder uses too. The results are computed afresh on each
 * call, so a changed environment shows at once.
 */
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
  // sysconf gives -1 when the system names no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches, leaving `found` null, so both are tested.
  // `pw_dir` points into `buffer`, hence the path is copied out before returning.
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
