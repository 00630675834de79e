#include "common/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tolvaren {

Result<void, std::string> create_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto r = create_private_folder(folder.parent_path()); !r) return r;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    // EEXIST is fine only for a folder made meanwhile; a file in its place is
    // not a directory.
    if (error != EEXIST) return fail(std::error_code(error, std::generic_category()).message());
    if (!std::filesystem::is_directory(folder, ec)) {
      return fail(std::error_code(ENOTDIR, std::generic_category()).message());
    }
  }
  return {};
}

}  // namespace tolvaren
