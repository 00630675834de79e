#pragma once
// Launch at login: the per-user registration that starts the application
// when the user logs in to the desktop. On Linux it is an XDG autostart entry,
// `$XDG_CONFIG_HOME/autostart/tolvaren.desktop` (`~/.config` when the
// variable is unset, empty or not absolute), whose `Exec=` line starts the
// program with its launch arguments.
//
// The entry file is the one record of the registration: the settings
// command, the command line's enable and disable and the tray's check item
// all go through this class, so they never disagree.
//
// Every call blocks on the disk; thread-safe (the class holds no state beyond
// its constant paths, and the entry is replaced in one step).
//
// Typical use:
//   auto login = launch_at_login_of_this_program();
//   if (login) (void)login->enable();
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tolvaren::platform {

// The argument with which the login start opens the application hidden.
inline constexpr std::string_view kMinimizedArgument = "--minimized";

class LaunchAtLogin {
 public:
  // Registers `program` (an absolute path) with `args` in the entry file `entry`.
  LaunchAtLogin(std::filesystem::path entry, std::filesystem::path program, std::vector<std::string> args);

  // Writes the entry (creating its folder), replacing an older one in one
  // step. Fails with "Invalid program path for autostart: {}" for a program
  // path with a control character, or the system's text of a failed write.
  Result<void, std::string> enable() const;
  // Removes the entry; an entry that is not there is not an error.
  Result<void, std::string> disable() const;
  // True when the entry exists and is not switched off with `Hidden=true`
  // (the desktop's own way of turning an autostart entry off). Fails with the
  // system's text when the entry cannot be read.
  Result<bool, std::string> is_enabled() const;

  const std::filesystem::path& entry_path() const { return entry_; }
  // The complete text that `enable` writes.
  Result<std::string, std::string> entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// The user's autostart entry of this application; none without a home folder.
std::optional<std::filesystem::path> autostart_entry_path();

// Launch at login of the running executable with "--minimized" at the user's
// entry. Fails when the executable's path or the home folder cannot be found.
Result<LaunchAtLogin, std::string> launch_at_login_of_this_program();

// One argument of an `Exec=` value as the Desktop Entry specification quotes
// it: in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a backslash,
// then every backslash escaped again for the key file's string rule, and `%`
// doubled. Fails for a text holding a control character (a line end would end
// the key), which no quoting can carry.
Result<std::string, std::string> quote_exec_argument(std::string_view argument);

}  // namespace tolvaren::platform
