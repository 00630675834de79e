#pragma once
// A run that is killed (the command line, or the application with its rclone
// still serving others) leaves its batch "in_progress" and, on a shared
// rclone, its copy jobs still writing. Only start-up recovery closed such
// batches, so until the next launch their uploads counted as unfinished and
// their jobs raced the next run. Whoever next holds the pair's lock closes
// them the same way.
#include <string>

#include "sync_engine/core/orchestrator.h"

namespace tolvaren::sync_engine {

// When the pair's guard can be taken here, with its lock file (so no other
// process can be applying the pair), stops the rclone jobs of the pair's
// batches that are still "in_progress" and marks their open operations
// failed with "Interrupted by crash", as start-up recovery does. Does nothing
// when the pair is busy or no lock file is held. Blocks on the store and on
// rclone (a few seconds at most per batch whose jobs still run); never fails.
void close_abandoned_batches(const Orchestrator& orchestrator, const std::string& pair_id);

}  // namespace tolvaren::sync_engine
