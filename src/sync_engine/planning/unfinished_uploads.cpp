#include "sync_engine/planning/unfinished_uploads.h"

#include <algorithm>
#include <chrono>

#include "common/time.h"
#include "db/sync_operations.h"
#include "platform_base/file_system.h"
#include "safety/local_files.h"
#include "sync_engine/applying/transfer_retry.h"
#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/local_walk.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

// The failure of a copy whose jobs ran: its destination may hold part of it.
constexpr const char* kCopyFailed = "Copy failed after";

// The local file as an upload entry when it is still what `op` was sending.
std::optional<DiffEntry> unchanged_source(const fs::path& local_root, const db::SyncOperation& op) {
  auto file = safety::path_inside_root(local_root, op.source_path);
  if (!file) return std::nullopt;
  const auto status = platform::file_status(*file, platform::Links::Own);
  if (!status || !*status) return std::nullopt;
  const platform::FileStatus& st = **status;
  if (st.kind != platform::FileKind::Regular || static_cast<std::int64_t>(st.size) != op.file_size) return std::nullopt;
  DiffEntry entry{op.target_path, std::nullopt, st.size, local_mod_time(st), std::nullopt, Direction::ToRemote};
  if (op.file_hash) {
    auto digest = hash_file(*file);
    if (!digest || *digest != *op.file_hash) return std::nullopt;
    entry.hash = std::move(*digest);
    return entry;
  }
  const auto planned = parse_rfc3339(op.created_at);
  const auto modified = parse_rfc3339(entry.mod_time);
  if (!planned || !modified || *modified > *planned) return std::nullopt;
  return entry;
}

// Whether the remote file the plan saw can be what the upload `op` left: no
// longer than the file it was sending and, once the upload was given up, not
// written after that. An upload given up before it started left the file as
// it was, and a remote edit made since is the user's, for the plan to decide.
bool left_by_upload(const DiffEntry& seen, const db::SyncOperation& op) {
  if (static_cast<std::int64_t>(seen.size) > op.file_size) return false;
  if (op.status != db::OperationStatus::Failed || !op.executed_at) return true;
  const auto given_up = parse_rfc3339(*op.executed_at);
  const auto written = parse_rfc3339(seen.mod_time);
  // Times within the system's equality window of the moment count as before it.
  return !given_up || !written || *written < *given_up + std::chrono::seconds(3);
}

}  // namespace

void retry_unfinished_uploads(const db::DbPool& db, const std::string& pair_id, const fs::path& local_root,
                              DiffResult& diff) {
  // A copy that failed after its jobs ran, one whose run ended before it could
  // tell (the operations closed for a run that is gone) and one a stop request
  // ended may each have left part of the file on the remote.
  auto unfinished =
      db::list_unfinished_uploads(db, pair_id, {kCopyFailed, db::kInterruptedByCrash, kInterruptedByStop});
  if (!unfinished || unfinished->empty()) return;
  for (const db::SyncOperation& op : *unfinished) {
    const auto is_download = [&](const DiffEntry& e) {
      return e.relative_path == op.target_path && !e.source_path && e.direction == Direction::ToLocal;
    };
    const auto update = std::find_if(diff.updates.begin(), diff.updates.end(), is_download);
    const auto create = std::find_if(diff.creates.begin(), diff.creates.end(), is_download);
    const auto conflict = std::find_if(diff.conflicts.begin(), diff.conflicts.end(),
                                       [&](const DiffEntry& e) { return e.relative_path == op.target_path; });
    if (update == diff.updates.end() && create == diff.creates.end() && conflict == diff.conflicts.end()) continue;
    // The remote file the plan saw is what the left-out entry was taken from.
    const DiffEntry& seen = update != diff.updates.end() ? *update : create != diff.creates.end() ? *create : *conflict;
    if (!left_by_upload(seen, op)) continue;
    auto upload = unchanged_source(local_root, op);
    if (!upload) continue;
    upload->destination = db::SeenDestination{true, static_cast<std::int64_t>(seen.size), seen.mod_time, std::nullopt};
    telemetry::warn(kDifferTarget, "Remote {} is left from an unfinished upload; uploading the local file again",
                    op.target_path);
    if (update != diff.updates.end()) {
      saturating_sub(diff.total_size, update->size);
      diff.updates.erase(update);
    } else if (create != diff.creates.end()) {
      saturating_sub(diff.total_size, create->size);
      diff.creates.erase(create);
    } else {
      const auto index = static_cast<std::size_t>(conflict - diff.conflicts.begin());
      diff.conflicts.erase(conflict);
      if (index < diff.conflict_details.size()) {
        diff.conflict_details.erase(diff.conflict_details.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
    saturating_add(diff.total_size, upload->size);
    diff.updates.push_back(std::move(*upload));
  }
}

}  // namespace tolvaren::sync_engine
