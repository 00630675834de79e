#pragma once
// Small file-system helpers shared by every module.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tolvaren {

// Creates `folder` and its missing parents with mode 0700, so that what the
// application keeps there is the user's alone; existing folders are left as
// they are. Returns the system's error text on failure.
Result<void, std::string> create_private_folder(const std::filesystem::path& folder);

}  // namespace tolvaren
