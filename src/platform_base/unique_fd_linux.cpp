/*
 * Closes the descriptor held before taking the next; negative values are skipped.
 */
#include <unistd.h>

#include "platform_base/unique_fd.h"

namespace tolvaren::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace tolvaren::platform
