/*
 * Passes a batch's undo to the safety layer, with a callback that finds each pair's local root
 * when asked.
 */
#include "sync_engine/batch_undo.h"

#include "sidecar/rc_client.h"
#include "sync_engine/remote_paths.h"

namespace tolvaren::sync_engine {

Result<safety::UndoResult, std::string> undo_batch(const Orchestrator& orchestrator, const std::string& batch_id) {
  const auto local_root = [&orchestrator](const db::SyncPair& pair) -> std::filesystem::path {
    auto resolved = resolve_pair_paths(orchestrator.rc(), pair.remote_path, pair.local_path);
    // When the paths cannot be resolved, the pair's stored local path is used.
    return resolved ? resolved->local_root : pair.local_path;
  };
  return safety::undo_batch(orchestrator.db(), orchestrator.trash_root(), batch_id, local_root);
}

}  // namespace tolvaren::sync_engine
