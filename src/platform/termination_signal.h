#pragma once
// Ctrl-C and SIGTERM as an orderly end of the desktop run: the main thread
// waits for one, then tears the application down.

namespace tolvaren::platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts
// later, so that only `wait_for_termination_signal` receives them. Call it on
// the main thread before any other thread exists.
void block_termination_signals();

// Waits until SIGINT or SIGTERM arrives; answers its number.
int wait_for_termination_signal();

}  // namespace tolvaren::platform
