#pragma once
// The read-only information commands: what the program runs on
// (`settings_system_info`) and how long until the background checks run next
// (`performance_get_countdowns`). Both are answered at once on the dispatching
// thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_env.h"
#include "db/pool.h"

namespace tolvaren::commands {

inline constexpr std::string_view kCommandsSettingsTarget = "tolvaren_lib::commands::settings";

// The application's name and version, and the two versions fixed at build
// time: the desktop shell library's and the back end's own.
struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view shell_version;
  std::string_view backend_version;
};
const PackageInfo& package_info();

// The first line that is not empty after trimming white space, trimmed;
// invalid UTF-8 is replaced first. None when every line is empty.
std::optional<std::string> first_nonempty_line(std::string_view output);

// The banner that `rclone version` prints first ("rclone v1.60.1-DEV"); none
// when rclone cannot be run or ends with an error. Waits for the child; it
// gets no configuration password.
std::optional<std::string> rclone_version_text();

// {appName, appVersion, shellVersion, backendVersion, rcloneVersion (null
// without rclone), sqliteVersion, syncStateSchemaVersion, logsSchemaVersion,
// syncStateDbPath, logsDbPath, os, osVersion, arch}. Fails with the pool's
// text when no connection is free, or the database's text when a version
// query fails. Action lines "settings_system_info" (start and success).
CommandResult settings_system_info(const CommandEnv& env, std::shared_ptr<db::DbPool> db);

}  // namespace tolvaren::commands
