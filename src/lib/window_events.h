#pragma once
// When closing or minimising the main window, or leaving the event loop, ends
// the application: a tray application keeps running with no window while
// `minimizeToTray` is on, and stops rclone on its way out. The rules are here,
// without any display; the GTK shell reports its windows' events to them.
//
// Log target "tolvaren_lib".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_env.h"
#include "db/pool.h"
#include "lib/managed_states.h"
#include "sidecar/manager.h"

namespace tolvaren::lib {

// `minimizeToTray`: on unless a stored value other than "true" (any letter
// case) turns it off. A failed read logs "Failed to read minimizeToTray
// setting, defaulting to true: {}" and counts as on.
bool read_minimize_to_tray(const db::DbPool& db);

// A window as the rules need it; the shell implements it.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string_view label() const = 0;
  // None when the window system cannot tell.
  virtual std::optional<bool> is_minimized() const = 0;
  // Destroys the window; a failure is ignored.
  virtual void close() = 0;
};

enum class WindowEvent { Resized, CloseRequested, Other };

// Only the window labelled "main" counts: once minimised, it is closed while
// the tray mode is on. A close request is left to the shell: the window closes.
void on_window_event(const ManagedStates& states, ShellWindow& window, WindowEvent event);

enum class RunEvent {
  ExitRequested,  // the last window closed, or the application asked to exit
  Exit,           // the event loop is ending
};
enum class ExitVerdict { Proceed, Prevent };

// ExitRequested: Prevent (and the working set trimmed) when the tray's Quit
// was not chosen and the tray mode is on; Proceed otherwise.
// Exit: stops the running syncs, then rclone, logging "rclone stopped cleanly on app exit", "rclone
// was already stopped on app exit" or "Failed to stop rclone on app exit: {}";
// blocks up to the manager's stop waits. Always Proceed.
ExitVerdict on_run_event(const ManagedStates& states, RunEvent event);

// Takes the manager's write lock (waiting for any holder) and stops rclone.
sidecar::SidecarResult<void> stop_rclone_on_exit(commands::SharedSidecar& sidecar);

// Asks the running syncs to stop at their next operation boundary and waits
// up to a few seconds for them to end, logging "Stopping the running syncs
// before rclone stops" when any runs. Called before rclone is stopped: a sync
// left running would try each remaining file again against the stopped
// rclone. Returns at once when no sync runs.
void stop_running_syncs(const ManagedStates& states);

// A later start's arguments: logs "single_instance callback: argv={}" with
// them as a bracketed list of quoted texts, then shows the main window.
void on_second_instance(const std::vector<std::string>& arguments, const std::function<void()>& show_main_window);

// ["tolvaren", "--minimized"]: quotes and backslashes escaped.
std::string quoted_argument_list(const std::vector<std::string>& arguments);

}  // namespace tolvaren::lib
