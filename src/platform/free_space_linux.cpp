#include <sys/statvfs.h>

#include "platform/free_space.h"

namespace tolvaren::platform {
namespace {

std::optional<std::uint64_t> statvfs_available(const std::filesystem::path& path) {
  // statvfs answers for the volume that holds the folder, so the longest
  // matching mount point is the kernel's business; a missing path is looked
  // up through its nearest existing ancestor.
  std::filesystem::path current = path.empty() ? std::filesystem::path(".") : path;
  for (;;) {
    struct statvfs info {};
    if (::statvfs(current.c_str(), &info) == 0) {
      return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    }
    std::filesystem::path parent = current.parent_path();
    if (parent.empty()) {
      if (current == ".") return std::nullopt;
      parent = ".";
    }
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

}  // namespace

std::optional<std::uint64_t> free_space_for_path(const std::filesystem::path& path) { return statvfs_available(path); }

}  // namespace tolvaren::platform
