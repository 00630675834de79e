#include "sync_engine/batch_undo.h"

#include "sidecar/rc_client.h"
#include "sync_engine/remote_paths.h"

namespace tolvaren::sync_engine {

Result<safety::UndoResult, std::string> undo_batch(const Orchestrator& orchestrator, const std::string& batch_id) {
  const auto local_root = [&orchestrator](const db::SyncPair& pair) -> std::filesystem::path {
    auto remote = split_remote_path(pair.remote_path);
    if (!remote) return pair.local_path;
    return detect_single_file_pair(orchestrator.rc(), *remote, pair.local_path).local_path;
  };
  return safety::undo_batch(orchestrator.db(), orchestrator.trash_root(), orchestrator.free_space(), batch_id,
                            local_root);
}

}  // namespace tolvaren::sync_engine
