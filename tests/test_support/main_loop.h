#pragma once
// Drives GLib's default main context (GTK's loop) from a test while it waits,
// so that idle sources, D-Bus replies and GTK signals are delivered.
#include <chrono>
#include <functional>

namespace tolvaren::testing {

// Iterates the default main context until `done` answers true (checked
// before each iteration) or `timeout` has passed; answers `done()` at the end.
// Call it on the thread that runs GTK.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for `duration`, whatever happens.
void run_main_loop_for(std::chrono::milliseconds duration);

}  // namespace tolvaren::testing
