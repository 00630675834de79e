#include "sync_engine/applying/batch_undo.h"

#include <fmt/format.h>

#include "sidecar/rc_client.h"
#include "sync_engine/core/remote_paths.h"

namespace tolvaren::sync_engine {

Result<safety::UndoResult, std::string> undo_batch(const Orchestrator& orchestrator, const std::string& batch_id) {
  const auto local_root = [&orchestrator](const db::SyncPair& pair) -> Result<std::filesystem::path, std::string> {
    auto remote = split_remote_path(pair.remote_path);
    if (!remote) return std::filesystem::path(pair.local_path);
    // Without an answer a single-file pair would pass for a folder pair and
    // its paths would be looked for below the file itself.
    if (auto probe = orchestrator.rc().stat(remote->fs, remote->path); !probe) {
      return fail(fmt::format("Cannot undo: rclone could not tell whether the pair's remote is a file ({})",
                              probe.error().message()));
    }
    return std::filesystem::path(detect_single_file_pair(orchestrator.rc(), *remote, pair.local_path).local_path);
  };
  return safety::undo_batch(orchestrator.db(), orchestrator.trash_root(), orchestrator.free_space(), batch_id,
                            local_root);
}

}  // namespace tolvaren::sync_engine
