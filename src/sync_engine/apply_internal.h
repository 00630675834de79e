#pragma once
// Pieces of applying a batch shared by its passes; not for use outside the engine.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "sync_engine/sync_error.h"

namespace tolvaren::sync_engine {
class Orchestrator;
}

namespace tolvaren::sync_engine::detail {

// What one run collects; owned by the run's own thread.
struct RunState {
  std::vector<std::string> failures;  // one entry per failed operation, in finishing order
  std::set<std::string> completed;    // ids of the operations that ended completed
  bool failed = false;

  void add_failure(std::string entry) {
    failures.push_back(std::move(entry));
    failed = true;
  }
};

// Status writes of the run; a failed write is logged as a warning and the run goes on.
void mark_in_progress(const db::DbPool& db, const std::string& operation_id);
void mark_completed(const db::DbPool& db, const std::string& operation_id);
void mark_failed(const db::DbPool& db, const std::string& operation_id, const std::string& error);
void record_trash_path(const db::DbPool& db, const std::string& operation_id, const std::string& trash_path);

struct DeletePassInput {
  std::vector<const db::SyncOperation*> deletes;  // in batch order
  std::string remote_fs;
  std::string remote_path;
  std::string local_root;
  Json rclone_options;
  std::chrono::milliseconds poll_interval{8000};
  bool trash_enabled = true;
};

// Runs the deletes one after another. Fails only with Paused, when the pause
// flag is found set before an operation; that and later ones stay "planned".
SyncResult<void> run_delete_pass(const Orchestrator& orchestrator, const DeletePassInput& input, RunState& state);

}  // namespace tolvaren::sync_engine::detail
