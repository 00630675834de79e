#pragma once
// How a command that wrote to a pair's local folder hands the pair back to the
// file watcher: not at once, since the watcher's events of the last writes may
// still be on their way.
#include <chrono>
#include <memory>
#include <string>

#include "automation/watcher.h"
#include "runtime/task_runtime.h"

namespace tolvaren::commands {

inline constexpr auto kWatcherSettleTime = std::chrono::seconds(3);

// Ends one `suppress_pair` of `pair_id` after the settle time, on a thread of
// its own so that no worker waits; at once when the runtime is shutting down.
// Never blocks the caller.
void unsuppress_after_settle(runtime::TaskRuntime& tasks, std::shared_ptr<automation::FileWatcher> watcher,
                             const std::string& pair_id);

}  // namespace tolvaren::commands
