#pragma once
// The steps of the desktop start that carry the user's stored global pause
// into the running engine, and the start-up readings of settings whose rules
// are the start's own. (The pairs go under the watcher through the pairs'
// owner, `PairRuns::follow_stored_pairs`.)
//
// Log target "tolvaren_lib".
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command_env.h"
#include "common/result.h"
#include "db/pool.h"
#include "runtime/task_runtime.h"

namespace tolvaren::lib {

inline constexpr std::uint64_t kDefaultRcloneMemoryLimitMb = 512;

// An unsigned decimal number: an optional "+", one or more digits, within 64
// bits. Fails with the parse error's text: "cannot parse integer from empty
// string", "number too large to fit in target type" or "invalid digit found
// in string" (a lone "+", a sign "-", blanks, letters).
Result<std::uint64_t, std::string> parse_unsigned_setting(std::string_view text);

// rclone's memory limit in MB: `rcloneMemoryLimitMB` when it holds such a
// number (anything else falls through silently), else `rcloneMemoryLimitMb`,
// else 512. The second key's failures are warned about: "Failed to read
// numeric setting '{}' ({}); using default {}" and "Invalid numeric setting
// '{}'='{}' ({}); using default {}". 0 is a limit like any other. Blocks.
std::uint64_t read_rclone_memory_limit_mb(const db::DbPool& db);

// Sets the orchestrator's pause flag, taking the orchestrator for reading and
// then the flag for writing, the order planning takes them in.
void restore_paused_state(commands::SharedOrchestrator& orchestrator);

// When `syncGlobalPaused` holds exactly "true", runs `restore_paused_state`
// on `tasks`, blocks until it is done and logs "Restored persisted paused
// state: sync is paused". Any other text, no row or a failed read: nothing,
// and no log line. Answers whether the pause was restored.
bool restore_stored_pause(const db::DbPool& db, std::shared_ptr<commands::SharedOrchestrator> orchestrator,
                          runtime::TaskRuntime& tasks);

}  // namespace tolvaren::lib
