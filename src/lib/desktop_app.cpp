#include "lib/desktop_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "automation/auto_sync.h"
#include "automation/pair_runs.h"
#include "commands/command_env.h"
#include "commands/save_dialog_choices.h"
#include "commands/update.h"
#include "common/uuid.h"
#include "db/settings.h"
#include "lib/startup_steps.h"
#include "lib/window_events.h"
#include "platform/app_paths.h"
#include "platform/autostart.h"
#include "platform/loopback_port.h"
#include "platform_base/file_system.h"
#include "sidecar/ipc_info.h"
#include "sidecar/rclone_binary.h"
#include "sync_engine/applying/leftovers.h"
#include "telemetry/logger.h"
#include "tray/tray_icons.h"
#include "watchdog/monitor.h"

namespace tolvaren::lib {

namespace {

constexpr std::string_view kLog = "tolvaren_lib";

void init_rclone_security(app::AppContext& context, const std::filesystem::path& folder) {
  if (auto secured = context.config_security.init(folder)) {
    telemetry::info(kLog, "Rclone credential security initialized successfully");
  } else {
    telemetry::error(kLog, "Failed to initialize rclone credential security (continuing anyway): {}", secured.error());
  }
}

// The executable's own folder is where an installed program keeps a bundled rclone.
void locate_rclone() {
  std::optional<std::filesystem::path> resources;
  if (auto beside = sidecar::executable_resource_folder()) {
    resources = beside->parent_path();
  } else {
    telemetry::warn(kLog, "Could not resolve app resource directory for rclone: {}", "/proc/self/exe is unreadable");
  }
  if (auto found = sidecar::find_rclone_binary(resources)) {
    telemetry::info(kLog, "Using preferred rclone binary at {}", found->string());
  } else {
    telemetry::info(kLog, "No bundled rclone binary found, using system PATH");
  }
}

void apply_debug_log_switch(const db::DbPool& db) {
  bool enabled = false;
  if (auto stored = db::get_setting(db, "debugLogEnabled"); !stored) {
    telemetry::warn(kLog, "Failed to read debugLogEnabled setting, defaulting to false: {}", stored.error().message());
  } else if (*stored) {
    enabled = db::parse_bool_setting(**stored, db::BoolSettingMatch::IgnoreCase);
  }
  telemetry::set_debug_log_enabled(enabled);
}

}  // namespace

bool is_hidden_start(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a == "--run-at-startup" || a == "--minimized"; });
}

Result<std::unique_ptr<DesktopApp>, std::string> setup_app(app::AppContext& context,
                                                           std::shared_ptr<app_events::AppHandle> app,
                                                           const SetupInput& input) {
  // The window is the shell's: it shows it once set-up returns, so that the
  // page's first commands find every state registered. A hidden start shows
  // none, rather than closing it (which, as the last window, would end the
  // application when the tray mode is off).
  (void)input;
  const auto folder = platform::app_data_folder();
  if (!folder) return fail(std::string("Failed to get app data directory"));
  // Ours alone, at every start: it holds the databases and the link file with
  // rclone's password, and an older version or a copied folder may have left
  // them readable to others.
  if (auto claimed = platform::claim_private_folder(*folder); !claimed) return fail(claimed.error());
  if (auto made = platform::make_entries_private(*folder); !made) return fail(made.error());
  telemetry::init_logger(*folder);
  init_rclone_security(context, *folder);
  locate_rclone();

  auto opened = db::DbPool::open(*folder);
  if (!opened) return fail(fmt::format("Failed to initialize database: {}", opened.error().diagnostic()));
  std::shared_ptr<db::DbPool> db = std::move(*opened);
  apply_debug_log_switch(*db);
  const std::uint64_t memory_limit_mb = read_rclone_memory_limit_mb(*db);

  auto port = platform::pick_free_loopback_port();
  if (!port) return fail(port.error());

  std::unique_ptr<DesktopApp> desktop(new DesktopApp());
  desktop->app_data_folder_ = *folder;
  desktop->app_ = app;
  desktop->host_ = std::make_unique<CommandHost>();
  CommandHost& host = *desktop->host_;

  auto sidecar = std::make_shared<commands::SharedSidecar>(new_uuid_v4(), new_uuid_v4(), std::nullopt, db, *port,
                                                           context.config_security, context.rc_channel);
  sidecar->write()->keep_link_file(*folder / sidecar::kIpcFileName);
  // It follows the server to any new port and credentials.
  auto rc = std::make_shared<sidecar::RcClient>(sidecar->read()->channel());
  auto trash = std::make_shared<commands::TrashRoot>(commands::TrashRoot{platform::trash_root_folder(*folder)});
  // Broken artwork stops the program here, before any background work starts.
  if (auto icons = tray::decode_tray_icons(); !icons) return fail(icons.error());
  auto tray = std::make_shared<app_events::TrayStatus>(app);
  auto orchestrator = context.make_shared_orchestrator(db, rc, trash->path, tray);
  // The command line takes the same per-pair locks, so the two never sync one
  // pair at once.
  orchestrator->write()->set_pair_lock_folder(platform::sync_lock_folder(*folder));

  auto watcher = automation::FileWatcher::create(
      {.db = db, .app = app, .tasks = host.tasks, .ignore_cache = context.ignore_rules});
  if (!watcher) return fail(fmt::format("Failed to create file watcher: {}", watcher.error()));
  auto runs = std::make_shared<automation::PairRuns>(
      automation::PairRunsParts{.db = db, .watcher = *watcher, .tasks = host.tasks});
  host.states.manage(runs);

  const automation::AutoSyncServices automatic{
      .app = app, .db = db, .orchestrator = orchestrator, .runs = runs, .metered_pause = [&context, db] {
        return context.check_metered_pause(*db);
      }};
  (*watcher)->set_auto_sync_trigger(automation::watcher_auto_sync_trigger(automatic));
  desktop->scheduler_ = std::make_unique<automation::PeriodicScheduler>(automatic, host.tasks);
  host.states.manage(desktop->scheduler_->state());
  // Watched only once a change can start its sync; a pair that the command
  // line stores or removes meanwhile reaches the watcher and the scheduler.
  host.tasks.spawn([runs, wake = desktop->scheduler_->waker()] { runs->follow_stored_pairs(wake); });
  const watchdog::WatchdogContext supervision{.sidecar = sidecar,
                                              .rc_client = rc,
                                              .db = db,
                                              .memory_limit_mb = memory_limit_mb,
                                              .active_pairs = orchestrator->read()->active_pairs(),
                                              .app = app};
  // Batches an interrupted run left half-applied are closed before anything
  // can plan or apply again.
  watchdog::recover_incomplete_batches(supervision);
  (void)sync_engine::remove_leftovers(*db, *folder, platform::sync_lock_folder(*folder));
  restore_stored_pause(*db, orchestrator, host.tasks);
  // Set-up never waits for rclone: the watchdog's first step starts it, so the
  // window and the commands that need no rclone are there at once. The
  // manager proves the port its child's before any request and publishes the
  // link file itself, at this start and at every later one.
  auto watchdog_timers = std::make_shared<watchdog::WatchdogTimers>();
  host.states.manage(watchdog_timers);
  desktop->watchdog_ = std::make_unique<watchdog::Watchdog>(supervision, watchdog_timers);

  host.states.manage(db);
  host.states.manage(rc);
  host.states.manage(trash);
  host.states.manage(orchestrator);
  host.states.manage(sidecar);
  host.states.manage(tray);
  auto quitting = std::make_shared<QuittingFlag>();
  host.states.manage(quitting);
  host.states.manage(std::make_shared<commands::SaveDialogChoices>());
  host.states.manage(std::make_shared<commands::UpdateService>(commands::default_update_service()));
  // The context owns it and outlives the desktop application.
  host.states.manage(std::shared_ptr<sidecar::ConfigSecurity>(std::shared_ptr<void>(), &context.config_security));
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
  if (auto login = platform::launch_at_login_of_this_program()) {
    launch_at_login = std::make_shared<platform::LaunchAtLogin>(std::move(*login));
    host.states.manage(launch_at_login);
  } else {
    telemetry::warn(kLog, "Launch at login is unavailable: {}", login.error());
  }
  if (input.show_main_window && input.quit) {
    auto built = tray::build_tray({.app = app,
                                   .db = db,
                                   .launch_at_login = launch_at_login,
                                   .show_main_window = input.show_main_window,
                                   .quit = [quitting, quit = input.quit] {
                                     quitting->quitting.exchange(true);
                                     quit();
                                   }});
    if (!built) return fail(built.error());
    host.states.manage(built->autostart_item);
    app->attach_tray_icon(built->icon);
    desktop->tray_ = std::move(*built);
  }
  return desktop;
}

DesktopApp::~DesktopApp() {
  // Stopped first, so that nothing restarts rclone while it is being stopped.
  watchdog_.reset();
  scheduler_.reset();
  auto& states = host_->states;
  if (auto runs = states.get<automation::PairRuns>()) runs->stop();
  stop_running_syncs(states);
  if (auto sidecar = states.get<commands::SharedSidecar>()) {
    auto manager = sidecar->write();
    if (manager->is_running()) {
      if (auto stopped = manager->stop(); !stopped) telemetry::warn(kLog, "{}", stopped.error().message());
    }
  }
  host_.reset();
}

}  // namespace tolvaren::lib
