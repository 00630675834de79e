#pragma once
// The shell alias: a `tolvaren` function in the user's ~/.bashrc and ~/.zshrc
// that runs this executable with all its arguments, so the program can be
// called by its short name from a terminal.
//
// Only what this program wrote is ever removed from a profile: the marker
// line "# Tolvaren CLI", the alias line right below it, and other alias lines
// of exactly the form written here (an earlier install from another path).
// A user's own lines stay, whatever they mention. Profiles are rewritten in
// place, so a profile that is a link into the user's dotfiles stays a link.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::cli {

inline constexpr std::string_view kAliasMarkerLine = "# Tolvaren CLI";

// `tolvaren() { '<path>' "$@"; }` with POSIX single quoting (every ' becomes
// '\''). Fails for a path with a line break or another control character,
// which a profile line cannot carry safely.
Result<std::string, std::string> alias_line(std::string_view executable);

// Installs the alias for `executable` into `home`'s .bashrc then .zshrc
// (each created when missing). Returns the report, one line per profile
// ("Updated {}", "Already up to date in {}", "Failed to write {}: {}") and
// the closing line; fails with the alias line to add by hand when no profile
// could be written. Blocks on the disk.
Result<std::string, std::string> install_shell_alias(const std::filesystem::path& home,
                                                     const std::filesystem::path& executable);

// `install_shell_alias` for the running executable and the user's home;
// "Failed to determine current executable path." or "Could not determine home
// directory." when either cannot be found. The "install" subcommand and the
// desktop command of the same name.
Result<std::string, std::string> cli_install();

// The running executable's canonical path, which the settings screen shows in
// the alias the user may copy; "Failed to determine executable path.".
Result<std::string, std::string> cli_get_exe_path();

}  // namespace tolvaren::cli
