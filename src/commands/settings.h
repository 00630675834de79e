#pragma once
// The settings commands: read one value or all of them, store one with its
// immediate effect, delete them all; and whether the program starts at login.
//
// All are answered at once on the dispatching thread; a failure is the
// store's error text. The two writing commands emit "settings:changed", which
// the front-end and the core's own listeners (watcher, scheduler, watchdog)
// take as the cue to read their settings again. Setting values are never
// written to the log. Warnings go to "tolvaren_lib::commands::settings".
#include <memory>
#include <string>

#include "app_events/autostart_menu_item.h"
#include "commands/command_env.h"
#include "db/pool.h"
#include "platform/autostart.h"
#include "sidecar/rc_client.h"

namespace tolvaren::commands {

// The stored text, or null when the key has no row.
CommandResult settings_get(std::shared_ptr<db::DbPool> db, const std::string& key);

// Stores `value` exactly as sent, then applies the key's effect (keys compared
// exactly):
//   debugLogEnabled      the debug log on for "true" in any letter case, else off;
//   launchAtStartup      launch at login registered or removed by the same rule,
//                        and the tray's check item (when there is one) set to
//                        match; a failure of either, or no `login` at all (a
//                        system without a home folder), is only a warning;
//   uploadLimitKBps,
//   downloadLimitKBps    rclone's bandwidth limit applied again in a background
//                        task that this command does not wait for.
// Then emits "settings:changed" with {key, value}. A failed store changes
// nothing else and emits nothing.
CommandResult settings_update(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                              std::shared_ptr<sidecar::RcClient> rc, std::shared_ptr<platform::LaunchAtLogin> login,
                              std::shared_ptr<app_events::AutostartMenuItem> menu_item, const std::string& key,
                              const std::string& value);

// Every stored key with its value; {} when nothing is stored.
CommandResult settings_get_all(std::shared_ptr<db::DbPool> db);

// Deletes every setting and emits "settings:changed" with {}. Undoes no
// effect: the debug log, launch at login and rclone's limit stay as they are.
CommandResult settings_reset_all(const CommandEnv& env, std::shared_ptr<db::DbPool> db);

// Whether launch at login is registered; false also when that cannot be read
// or there is no launch at login.
CommandResult autostart_get_enabled(std::shared_ptr<platform::LaunchAtLogin> login);

}  // namespace tolvaren::commands
