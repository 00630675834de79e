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
// these values, and nobody outside can loosen the allocator's settings. The
// command line runs one job and ends, so its allocator keeps nothing it freed.
void fix_process_environment(bool command_line) {
  ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
           "--disable-features=RendererCodeIntegrity,msWebOOUI,msPdfOOUI --disable-site-isolation-trials "
           "--renderer-process-limit=1",
           1);
  ::setenv("MIMALLOC_RESERVE_OS_MEMORY", "0", 1);
  ::setenv("MIMALLOC_PURGE_DELAY", "5000", 1);
  tolvaren::platform::tune_allocator(command_line ? tolvaren::platform::FreedPages::AtOnce
                                                  : tolvaren::platform::FreedPages::AfterADelay);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  // The command line takes the process first when a subcommand is named, so
  // it works beside a running desktop application and never needs a display.
  const bool command_line = tolvaren::cli::selects_command_line(arguments);
  fix_process_environment(command_line);
  tolvaren::platform::set_background_process_priority();
  if (command_line) return tolvaren::cli::run(arguments);
  return tolvaren::lib::run_desktop(std::move(arguments));
}
