/*
 * Decides what window and loop events mean for a tray application, finding the database, engine
 * and rclone manager by type in the registry at each event. Minimising closes the main window; the
 * exit request that follows is then held back by the same tray setting unless quitting was chosen.
 * When the loop really ends, syncs are stopped first and rclone second. States not yet registered
 * are tolerated, since events can arrive during set-up.
 */
#include "lib/window_events.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include "db/settings.h"
#include "lib/desktop_app.h"
#include "platform/memory.h"
#include "telemetry/logger.h"

namespace tolvaren::lib {

namespace {
constexpr std::string_view kLog = "tolvaren_lib";
constexpr std::string_view kMainWindowLabel = "main";

// How long the running syncs get to reach an operation boundary: a transfer
// under way is stopped at its next poll, which comes within a moment.
constexpr std::chrono::seconds kSyncStopWait{6};
constexpr std::chrono::milliseconds kSyncStopCheck{20};

void stop_rclone_and_log(const ManagedStates& states) {
  stop_running_syncs(states);
  auto sidecar = states.get<commands::SharedSidecar>();
  if (!sidecar) return;
  auto stopped = stop_rclone_on_exit(*sidecar);
  if (stopped) {
    telemetry::info(kLog, "rclone stopped cleanly on app exit");
  } else if (stopped.error().kind() == sidecar::SidecarError::Kind::NotRunning) {
    telemetry::info(kLog, "rclone was already stopped on app exit");
  } else {
    telemetry::warn(kLog, "Failed to stop rclone on app exit: {}", stopped.error().message());
  }
}

// With no database registered yet the answer is on, the same default as a missing row or a failed
// read.
bool tray_mode_on(const ManagedStates& states) {
  auto db = states.get<db::DbPool>();
  return !db || read_minimize_to_tray(*db);
}
}  // namespace

bool read_minimize_to_tray(const db::DbPool& db) {
  auto stored = db::get_setting(db, "minimizeToTray");
  if (!stored) {
    telemetry::warn(kLog, "Failed to read minimizeToTray setting, defaulting to true: {}", stored.error().message());
    return true;
  }
  // The outer test is for a missing row, which counts as on; a stored "TRUE" is on as well.
  return !*stored || db::parse_bool_setting(**stored, db::BoolSettingMatch::IgnoreCase);
}

void on_window_event(const ManagedStates& states, ShellWindow& window, WindowEvent event) {
  if (window.label() != kMainWindowLabel || event != WindowEvent::Resized) return;
  // Compares an optional, so an unknown state returns here just as false does, and the window
  // stays open.
  if (window.is_minimized() != true) return;
  if (tray_mode_on(states)) window.close();
}

ExitVerdict on_run_event(const ManagedStates& states, RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested: {
      // Checked before the tray setting, because a chosen quit must get through even while tray
      // mode is on.
      if (auto quitting = states.get<QuittingFlag>(); quitting && quitting->quitting.load()) return ExitVerdict::Proceed;
      if (!tray_mode_on(states)) return ExitVerdict::Proceed;
      platform::trim_working_set();
      return ExitVerdict::Prevent;
    }
    case RunEvent::Exit:
      stop_rclone_and_log(states);
      return ExitVerdict::Proceed;
  }
  return ExitVerdict::Proceed;
}

sidecar::SidecarResult<void> stop_rclone_on_exit(commands::SharedSidecar& sidecar) { return sidecar.write()->stop(); }

void stop_running_syncs(const ManagedStates& states) {
  auto orchestrator = states.get<commands::SharedOrchestrator>();
  if (!orchestrator) return;
  std::shared_ptr<sync_engine::ActivePairs> active;
  {
    // The stop is requested and the active set fetched under one read lock, which ends with this
    // block. The wait below therefore does not hold the engine, and the shared pointer keeps the
    // set alive.
    auto engine = orchestrator->read();
    engine->request_stop();
    active = engine->active_pairs();
  }
  // Locks the set afresh at each check and only for the check, leaving it free for changes between
  // polls.
  const auto running = [&] {
    std::shared_lock lock(active->mutex);
    return !active->ids.empty();
  };
  if (!running()) return;
  telemetry::info(kLog, "Stopping the running syncs before rclone stops");
  // The steady clock keeps the six-second limit true if the system time is changed. When it runs
  // out the exit goes on with a warning, so a stuck sync cannot hold the application open.
  const auto until = std::chrono::steady_clock::now() + kSyncStopWait;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kSyncStopCheck);
  if (running()) telemetry::warn(kLog, "A sync was still running when rclone was stopped");
}

std::string quoted_argument_list(const std::vector<std::string>& arguments) {
  std::string out = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : arguments[i]) {
      // An argument a"b is written as "a\"b", so a quote inside an argument cannot be read as its
      // end. An empty list gives [].
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

void on_second_instance(const std::vector<std::string>& arguments, const std::function<void()>& show_main_window) {
  telemetry::info(kLog, "single_instance callback: argv={}", quoted_argument_list(arguments));
  if (show_main_window) show_main_window();
}

}  // namespace tolvaren::lib
