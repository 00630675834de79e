#include "lib/desktop_run.h"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "lib/app_config.h"
#include "lib/desktop_app.h"
#include "lib/embedded_assets.h"
#include "lib/gtk_shell.h"
#include "lib/headless_app_handle.h"
#include "lib/window_events.h"
#include "platform/app_paths.h"
#include "platform/single_instance.h"
#include "sync_engine/planning/data_parallel_pool.h"
#include "telemetry/logger.h"

namespace tolvaren::lib {

namespace {

constexpr std::string_view kLog = "tolvaren_lib";

using Instance = std::unique_ptr<platform::SingleInstance>;

int report_setup_failure(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  return 1;
}

// SIGINT and SIGTERM through GLib, whose handler takes them on whichever
// thread they land: WebKit's libraries start a thread before `main`, so no
// signal mask set here could keep them from it. `on_signal` runs on the
// main loop with the signal's number.
using TerminationHandler = std::function<void(int)>;

void watch_termination_signals(TerminationHandler* on_signal) {
  for (int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<std::pair<int, TerminationHandler*>*>(data);
          telemetry::info(kLog, "Signal {} received: shutting down", watch->first);
          (*watch->second)(watch->first);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<int, TerminationHandler*>(signal, on_signal),
        [](gpointer data) { delete static_cast<std::pair<int, TerminationHandler*>*>(data); });
  }
}

// Set-up runs before the main loop and may wait long on the way (a keyring
// prompt on a fresh desktop session, a slow disk), while the loop's own
// signal sources cannot run: its SIGINT and SIGTERM are taken on a thread of
// its own instead. What set-up holds cannot be unwound from there, so the
// process ends at once, as it would on the signal's default action: rclone
// dies with it, every database write is already whole, and the single
// instance's claim goes with the process.
class SetupSignalWatch {
 public:
  SetupSignalWatch() {
    for (int signal : {SIGTERM, SIGINT}) {
      GSource* source = g_unix_signal_source_new(signal);
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            telemetry::info(kLog, "Signal {} received during set-up: ending", GPOINTER_TO_INT(data));
            std::fflush(nullptr);
            std::_Exit(0);
          },
          GINT_TO_POINTER(signal), nullptr);
      g_source_attach(source, context_);
      sources_.push_back(source);
    }
    thread_ = std::thread([this] {
      while (!done_) g_main_context_iteration(context_, TRUE);
    });
  }
  SetupSignalWatch(const SetupSignalWatch&) = delete;
  SetupSignalWatch& operator=(const SetupSignalWatch&) = delete;

  // From here on the main loop's own sources take the signals.
  ~SetupSignalWatch() {
    done_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    for (GSource* source : sources_) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> done_ = false;
  std::vector<GSource*> sources_;
  std::thread thread_;  // last: started once the sources are attached
};

// Without a display: the application runs as a service until SIGINT or SIGTERM.
int run_headless(std::vector<std::string> arguments, bool hidden, platform::SingleInstance* instance) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  TerminationHandler quit = [loop](int) { g_main_loop_quit(loop); };
  watch_termination_signals(&quit);
  (void)sync_engine::DataParallelPool::shared();
  app::AppContext context;
  auto app = std::make_shared<HeadlessAppHandle>();
  // Answered at once, so a later start never waits for set-up; there is no window to show.
  if (instance) instance->listen([](platform::SecondStart start) { on_second_instance(start.arguments, {}); });
  auto desktop = [&] {
    const SetupSignalWatch during_setup;
    return setup_app(context, app, {.arguments = std::move(arguments), .start_hidden = hidden});
  }();
  if (!desktop) return report_setup_failure(desktop.error());
  telemetry::info(kLog, "No display available: running without window and tray");
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  desktop->reset();
  telemetry::info(kLog, "Shut down cleanly");
  return 0;
}

int run_with_window(std::vector<std::string> arguments, bool hidden, platform::SingleInstance* instance,
                    const std::filesystem::path& app_data_folder) {
  (void)sync_engine::DataParallelPool::shared();
  app::AppContext context;
  GtkShell shell(build_app_context(frontend_assets()), app_data_folder);
  SetupInput input{.arguments = std::move(arguments),
                   .start_hidden = hidden,
                   .show_main_window = [&shell] { shell.post([&shell] { shell.show_main_window(); }); },
                   // Set-up sets the quitting flag first.
                   .quit = [&shell] { shell.request_exit(0); }};
  // Both are answered from the loop, which runs once set-up is done; a later
  // start is acknowledged at once all the same.
  TerminationHandler quit = [&shell](int) { shell.force_exit(0); };
  watch_termination_signals(&quit);
  if (instance) {
    instance->listen([&shell](platform::SecondStart start) {
      shell.post([&shell, arguments = std::move(start.arguments)] {
        on_second_instance(arguments, [&shell] { shell.show_main_window(); });
      });
    });
  }
  auto built = [&] {
    const SetupSignalWatch during_setup;
    return setup_app(context, shell.app(), input);
  }();
  if (!built) return report_setup_failure(built.error());
  std::unique_ptr<DesktopApp> desktop = std::move(*built);
  shell.serve(desktop->host());
  if (!hidden) shell.show_main_window();

  const int code = shell.run();
  on_run_event(desktop->host().states, RunEvent::Exit);
  desktop.reset();
  telemetry::info(kLog, "Shut down cleanly");
  return code;
}

}  // namespace

int run_desktop(std::vector<std::string> arguments) {
  const bool hidden = is_hidden_start(arguments);
  const auto folder = platform::app_data_folder();
  if (!folder) return report_setup_failure("Failed to get app data directory");

  std::error_code error;
  const auto working_folder = std::filesystem::current_path(error);
  auto claim = platform::claim_single_instance(*folder, {arguments, working_folder.string()});
  // Two instances on one set of databases would each run the other's syncs.
  if (!claim) return report_setup_failure("Failed to check for a running instance: " + claim.error());
  if (std::holds_alternative<platform::HandedOver>(*claim)) return 0;
  Instance instance = std::move(std::get<Instance>(*claim));

  if (!open_display()) return run_headless(std::move(arguments), hidden, instance.get());
  return run_with_window(std::move(arguments), hidden, instance.get(), *folder);
}

}  // namespace tolvaren::lib
