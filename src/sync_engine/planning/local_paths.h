#pragma once
// Relative paths of local files. On Linux "/" is the only separator: a
// backslash is an ordinary character of a file name and stays as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/utf8.h"

namespace tolvaren::sync_engine {

// The part of `path` below `root`, compared component by component (repeated
// slashes, a trailing slash and "." components do not count), its components
// joined with "/"; the empty text when the two are the same folder; none when
// `path` does not lie under `root`. The local walk and the hasher form their
// keys with it, so the same file always gets the same text.
std::optional<std::string> local_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Local names must be well-formed UTF-8 to become relative paths; messages
// that name another path show it through `lossy_utf8`.
using tolvaren::is_valid_utf8;
using tolvaren::lossy_utf8;

}  // namespace tolvaren::sync_engine
