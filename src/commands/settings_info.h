#pragma once
// The read-only information commands: what the program runs on
// (`settings_system_info`) and how long until the background checks run next
// (`performance_get_countdowns`). Both are answered at once on the dispatching
// thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/pair_runs.h"
#include "automation/scheduler.h"
#include "commands/command_env.h"
#include "db/pool.h"
#include "watchdog/monitor.h"

namespace tolvaren::commands {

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

// Whole seconds left of `interval` counted from `since`, at `now`: the
// interval minus the whole seconds elapsed, never below 0; the whole interval
// when `since` lies after `now`.
std::uint64_t remaining_secs(std::chrono::seconds interval, watchdog::MonoClock::time_point since,
                             watchdog::MonoClock::time_point now);

// {watchdogHealthNextSec, watchdogMemoryNextSec, watchdogLogNextSec,
// activeSyncsNextSec (active pair id → seconds until the scheduler finds it
// due; 0 for a pair without a periodic run yet), watcherDebouncesNextSec
// (`pending_debounces`)}, all counted against `now`. The log upkeep runs at
// every tick, so its count is never switched off. Reads the settings and the
// pairs (a failed read gives that count's default, or no pairs); never fails.
OrderedJson countdowns_answer(watchdog::MonoClock::time_point now, const watchdog::WatchdogTimers& timers,
                              const db::DbPool& db, const automation::SyncSchedulerState& scheduler,
                              const std::map<std::string, std::uint64_t>& pending_debounces);

// `performance_get_countdowns`: `countdowns_answer` now, with the watcher's
// pending debounces. Never fails; writes no action lines.
CommandResult performance_get_countdowns(std::shared_ptr<watchdog::WatchdogTimers> timers,
                                         std::shared_ptr<automation::SyncSchedulerState> scheduler,
                                         std::shared_ptr<automation::PairRuns> runs, std::shared_ptr<db::DbPool> db);

}  // namespace tolvaren::commands
