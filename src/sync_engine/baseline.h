#pragma once
// The per-file baseline written after a batch: what both sides hold for every
// completed operation, which the next plan compares against.
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sync_operations.h"
#include "sidecar/rc_client.h"

namespace tolvaren::sync_engine {

// Writes a baseline row for every synced path that is a file locally and whose
// remote twin has the same size (one stat per path), removes the rows of paths
// deleted or renamed away, and removes the conflicts of every path the batch
// settled. Answers false ("not saved") when the rows could not be written or
// removed (after one retry each) or the local scan failed; never fails
// otherwise. Blocks on the disk, rclone and the store.
bool update_file_metadata(const db::DbPool& db, const sidecar::RcClient& rc, const std::string& pair_id,
                          const std::string& local_root, const std::string& remote_fs, const std::string& remote_path,
                          const std::vector<db::SyncOperation>& completed);

}  // namespace tolvaren::sync_engine
