#pragma once
// The platform's own bridge from the system's stat record to `FileStatus`,
// shared by the file and pinned-folder implementations so both describe a
// file alike. Not for use outside src/platform.
#include <sys/stat.h>

#include "platform_base/file_system.h"

namespace tolvaren::platform {

FileKind kind_of_mode(mode_t mode);
FileStatus file_status_of(const struct stat& st);

}  // namespace tolvaren::platform
