#pragma once
// An advisory lock on a file that every process of this user can see: the
// application and a command-line invocation use it so that they never work on
// the same thing at once. On Linux it is flock(2) on a file that is created
// (owner-only) when missing and never deleted, since removing it while
// another process waits on it would let a third lock a new file of the same
// name.
//
// The lock belongs to the open file, so it is released when the `FileLock`
// is destroyed or the process ends, crash included: a lock is never left
// behind. Two `FileLock`s of one process on the same path exclude each other
// too.
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/result.h"
#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Takes the lock on `path` without waiting. None when another holder has
  // it; fails with the system's error when the file cannot be opened or
  // created (its folder is missing, no permission).
  static Result<std::optional<FileLock>, std::error_code> try_lock(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tolvaren::platform
