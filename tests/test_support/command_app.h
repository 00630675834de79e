#pragma once
// The desktop application as the command tests need it: a `SyncFixture`'s
// store, pair and two trees, and over them the command host that
// set-up builds — an rclone supervisor that runs its own `rclone rcd` (with
// the fixture's remotes in its config), the remote-control client of that
// server, the configuration security, the shared orchestrator, the file
// watcher with the owner of the pairs' runs over it, the scheduler's record, the watchdog's timers, the trash root and
// launch at login (an autostart entry in a folder of the app's own), all
// registered as managed state — and a command client over the recording app.
// RCLONE_CONFIG names the fixture's configuration, so the rclone command line
// reads and writes the same remotes as the server.
//
// rclone is not started here; the first sync command starts it, as in the
// application. Not thread-safe itself; the client may be used from any thread.
#include <memory>
#include <optional>
#include <string>

#include "automation/pair_runs.h"
#include "automation/scheduler.h"
#include "automation/watcher.h"
#include "commands/command_env.h"
#include "commands/save_dialog_choices.h"
#include "lib/command_host.h"
#include "platform/autostart.h"
#include "secrets/app_secrets.h"
#include "sidecar/config_security.h"
#include "test_support/command_client.h"
#include "test_support/sync_fixture.h"
#include "watchdog/monitor.h"

namespace tolvaren::testing {

struct CommandAppOptions {
  SyncFixtureOptions sync{};
  // Leave these states unregistered.
  bool register_orchestrator = true;
};

class CommandApp : public SyncFixture {
 public:
  explicit CommandApp(CommandAppOptions options = {});
  ~CommandApp() override;

  CommandClient& client() { return *client_; }
  lib::CommandHost& context() { return *context_; }
  commands::SharedSidecar& sidecar() { return *sidecar_; }
  commands::SharedOrchestrator& shared_orchestrator() { return *orchestrator_shared_; }
  automation::FileWatcher& watcher() { return *watcher_; }
  automation::PairRuns& runs() { return *runs_; }
  watchdog::WatchdogTimers& watchdog_timers() { return *watchdog_timers_; }
  // The periodic scheduler's record; no scheduler loop runs over it.
  automation::SyncSchedulerState& scheduler_state() { return *scheduler_state_; }
  // The client of the supervised rclone (not the fixture's own server).
  sidecar::RcClient& app_rc() { return *app_rc_; }
  const platform::LaunchAtLogin& launch_at_login() const { return *launch_at_login_; }
  // What the save dialog answered in this run; a test answers the dialog here.
  commands::SaveDialogChoices& save_dialog() { return *save_dialog_choices_; }

  // Kills the supervised rclone (SIGKILL) and waits until the supervisor
  // notices.
  void kill_rclone();

 private:
  TempDir app_dir_{"tolvaren-app"};
  TempDir rclone_cache_{"tolvaren-rclone-cache"};
  ScopedEnv cache_env_{"RCLONE_CACHE_DIR", rclone_cache_.path().string()};
  ScopedEnv rclone_env_;
  ScopedEnv config_env_;
  std::unique_ptr<secrets::AppSecrets> secrets_;
  std::shared_ptr<sidecar::ConfigSecurity> security_;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login_;
  std::shared_ptr<commands::SharedSidecar> sidecar_;
  std::shared_ptr<sidecar::RcClient> app_rc_;
  std::shared_ptr<commands::SharedOrchestrator> orchestrator_shared_;
  std::shared_ptr<automation::FileWatcher> watcher_;
  std::shared_ptr<automation::PairRuns> runs_;
  std::shared_ptr<commands::SaveDialogChoices> save_dialog_choices_ = std::make_shared<commands::SaveDialogChoices>();
  std::shared_ptr<watchdog::WatchdogTimers> watchdog_timers_ = std::make_shared<watchdog::WatchdogTimers>();
  std::shared_ptr<automation::SyncSchedulerState> scheduler_state_ = std::make_shared<automation::SyncSchedulerState>();
  // Last: stopped (tasks waited for) before anything above goes.
  std::unique_ptr<lib::CommandHost> context_;
  std::unique_ptr<CommandClient> client_;
};

}  // namespace tolvaren::testing
