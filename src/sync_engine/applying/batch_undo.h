#pragma once
// Undo of an applied batch as the engine offers it to the commands: the
// reversal itself is the safety module's; the engine supplies the pair's
// local folder, resolved the way applying resolves it (for a single-file
// pair, the folder that holds the file).
#include <string>

#include "common/result.h"
#include "safety/undo.h"
#include "sync_engine/core/orchestrator.h"

namespace tolvaren::sync_engine {

// See `safety::undo_batch`: the result record, or "Empty batch", "Sync pair
// not found" or the store's error text. Asks rclone whether the pair's remote
// names a file; when rclone cannot answer, the undo is refused with "Cannot
// undo: rclone could not tell whether the pair's remote is a file ({})" and
// nothing is touched. Blocking.
Result<safety::UndoResult, std::string> undo_batch(const Orchestrator& orchestrator, const std::string& batch_id);

}  // namespace tolvaren::sync_engine
