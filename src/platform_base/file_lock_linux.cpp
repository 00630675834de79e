/*
 * Opens or creates the lock file, then tries an exclusive flock without waiting; on success the
 * open descriptor moves into the returned object.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform_base/file_lock.h"

namespace tolvaren::platform {

Result<std::optional<FileLock>, std::error_code> FileLock::try_lock(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(std::error_code(errno, std::system_category()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Contention is a successful result holding none, distinct from an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(std::error_code(errno, std::system_category()));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace tolvaren::platform
