#pragma once
// The desktop start: one instance per user and app data folder (a later start
// hands its arguments over and ends with 0), then the desktop application
// with its window when a display can be opened, or without window and tray
// (as a service the command line and the scheduler still reach) when not.
//
// Log target "tolvaren_lib".
#include <string>
#include <vector>

namespace tolvaren::lib {

// Runs until the application ends; answers the process's exit code. Call on
// the main thread before any other thread exists.
int run_desktop(std::vector<std::string> arguments);

}  // namespace tolvaren::lib
