#pragma once
// Relative paths of local files. On Linux "/" is the only separator: a
// backslash is an ordinary character of a file name and stays as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::sync_engine {

// The part of `path` below `root`, compared component by component (repeated
// slashes, a trailing slash and "." components do not count), its components
// joined with "/"; the empty text when the two are the same folder; none when
// `path` does not lie under `root`. The local walk and the hasher form their
// keys with it, so the same file always gets the same text.
std::optional<std::string> local_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, for
// messages that name such a path.
std::string lossy_utf8(std::string_view text);

}  // namespace tolvaren::sync_engine
