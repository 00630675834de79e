// The `tolvaren` executable: fixes the process environment, lowers the
// process's priority, and hands the process to the command line when a
// subcommand is named, else to the desktop application.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/sanitizer_suppressions.h"
#include "lib/desktop_run.h"
#include "platform/memory.h"
#include "platform/performance.h"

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
  tolvaren::platform::tune_allocator();
}

}  // namespace

int main(int argc, char** argv) {
  fix_process_environment();
  tolvaren::platform::set_background_process_priority();
  std::vector<std::string> arguments(argv, argv + argc);
  // The command line takes the process first when a subcommand is named, so
  // it works beside a running desktop application and never needs a display.
  if (tolvaren::cli::selects_command_line(arguments)) return tolvaren::cli::run(arguments);
  return tolvaren::lib::run_desktop(std::move(arguments));
}
