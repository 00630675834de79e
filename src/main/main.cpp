// The `tolvaren` executable: fixes the process environment, lowers the
// process's priority and runs the desktop application until Ctrl-C or
// SIGTERM. The command line takes the process first when a subcommand is
// named; the window and the tray arrive with the desktop shell.
#include <mimalloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "cli/cli.h"
#include "lib/desktop_app.h"
#include "lib/headless_app_handle.h"
#include "platform/performance.h"
#include "platform/termination_signal.h"
#include "sync_engine/data_parallel_pool.h"
#include "telemetry/logger.h"
#include "watchdog/monitor.h"

namespace {

// Set whatever the parent passed: children (rclone above all) inherit exactly
// these values, and nobody outside can loosen the allocator's settings.
void fix_process_environment() {
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
           "--disable-features=RendererCodeIntegrity,msWebOOUI,msPdfOOUI --disable-site-isolation-trials "
           "--renderer-process-limit=1",
           1);
  ::setenv("MIMALLOC_RESERVE_OS_MEMORY", "0", 1);
  ::setenv("MIMALLOC_PURGE_DELAY", "5000", 1);
  // Our own allocator read its environment before main; tell it directly.
  mi_option_set(mi_option_reserve_os_memory, 0);
  mi_option_set(mi_option_decommit_delay, 5000);
}

int run_desktop(std::vector<std::string> arguments) {
  using namespace tolvaren;
  // Before any thread exists, so that every later thread inherits the mask
  // and the termination signals reach only the wait below.
  platform::block_termination_signals();
  (void)sync_engine::DataParallelPool::shared();

  app::AppContext context;
  auto app = std::make_shared<lib::HeadlessAppHandle>();
  const bool hidden = lib::is_hidden_start(arguments);
  auto desktop = lib::setup_app(context, app, {.arguments = std::move(arguments), .start_hidden = hidden});
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  const int signal = platform::wait_for_termination_signal();
  telemetry::info("tolvaren_lib", "Signal {} received: shutting down", signal);
  desktop->reset();
  telemetry::info("tolvaren_lib", "Shut down cleanly");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fix_process_environment();
  tolvaren::platform::set_background_process_priority();
  std::vector<std::string> arguments(argv, argv + argc);
  // The command line takes the process first when a subcommand is named.
  if (tolvaren::cli::selects_command_line(arguments)) return tolvaren::cli::run(arguments);
  return run_desktop(std::move(arguments));
}
