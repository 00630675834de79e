/*
 * Lifts a pair's suppression from a delayed task, or inline when that task cannot start.
 */
#include "commands/watcher_settle.h"

#include <thread>

namespace tolvaren::commands {

void unsuppress_after_settle(runtime::TaskRuntime& tasks, std::shared_ptr<automation::FileWatcher> watcher,
                             const std::string& pair_id) {
  // Captured by value, so watcher and id survive the caller's return.
  const bool started = tasks.spawn_blocking([watcher, pair_id] {
    std::this_thread::sleep_for(kWatcherSettleTime);
    watcher->unsuppress_pair(pair_id);
  });
  if (!started) watcher->unsuppress_pair(pair_id);
}

}  // namespace tolvaren::commands
