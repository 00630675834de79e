#pragma once
// The desktop application's set-up and its orderly end. `setup_app` claims
// the data folder as this user's own and makes its entries private (at every
// start), builds every shared service over the application context,
// publishes the link file for the command line, registers the managed state
// the commands look up and starts the background work (the owner of the
// pairs' runs, which watches the stored pairs and follows their table, the
// watcher's automatic syncs, the periodic scheduler, and the watchdog, whose
// first step starts rclone); `DesktopApp`'s destruction ends it all again.
//
// Log target "tolvaren_lib".
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app_events/app_handle.h"
#include "automation/scheduler.h"
#include "common/result.h"
#include "lib/command_host.h"
#include "tray/tray.h"
#include "watchdog/monitor.h"

namespace tolvaren::lib {

// Set by the tray's Quit item; read when the last window closes.
struct QuittingFlag {
  std::atomic<bool> quitting{false};
};

struct SetupInput {
  std::vector<std::string> arguments;  // every process argument, the program path first
  bool start_hidden = false;           // "--run-at-startup" or "--minimized" among them
  // The desktop shell's window and loop, both run on the GTK main thread.
  // When both are set, set-up ends by building the tray (on the calling
  // thread, which must then be GTK's); a headless run leaves them empty.
  std::function<void()> show_main_window{};
  std::function<void()> quit{};  // asks the loop to exit with 0; the quitting flag is set first
};

// True when an argument is exactly "--run-at-startup" or "--minimized".
bool is_hidden_start(const std::vector<std::string>& arguments);

class DesktopApp {
 public:
  // Stops the owner of the pairs' runs with its watcher, stops rclone (up to
  // the manager's stop waits), then lets the host's runtime finish its tasks;
  // the databases close last.
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  CommandHost& host() { return *host_; }
  const std::filesystem::path& app_data_folder() const { return app_data_folder_; }

 private:
  friend Result<std::unique_ptr<DesktopApp>, std::string> setup_app(app::AppContext&,
                                                                    std::shared_ptr<app_events::AppHandle>,
                                                                    const SetupInput&);
  DesktopApp() = default;

  std::filesystem::path app_data_folder_;
  std::shared_ptr<app_events::AppHandle> app_;
  std::unique_ptr<CommandHost> host_;
  // Its loop starts runs on the host's runtime, so it ends first.
  std::unique_ptr<automation::PeriodicScheduler> scheduler_;
  // Keeps rclone running and the logs within bounds; ends before rclone stops.
  std::unique_ptr<watchdog::Watchdog> watchdog_;
  // Empty in a headless run. The application handle only refers to the icon.
  tray::BuiltTray tray_;
};

// Runs set-up on the calling thread. Fails, with the text the process ends
// with, when a step the application cannot run without fails ("Failed to get
// app data directory", "Failed to initialize database: {}", "Failed to find an
// available port for rclone RC: {}", "Failed to load tray-idle.png", "Failed
// to create file watcher: {}", or the tray's own text when it cannot be
// built); every other failure is logged and set-up goes on. Does not wait
// for rclone. With the shell's window and loop in `input`, the last step
// builds the tray, registers its "Run at Startup" item and attaches the icon
// to `app`.
Result<std::unique_ptr<DesktopApp>, std::string> setup_app(app::AppContext& context,
                                                           std::shared_ptr<app_events::AppHandle> app,
                                                           const SetupInput& input);

}  // namespace tolvaren::lib
