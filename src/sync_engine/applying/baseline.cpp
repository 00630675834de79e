#include "sync_engine/applying/baseline.h"

#include <map>
#include <optional>
#include <span>
#include <thread>

#include "common/time.h"
#include "common/uuid.h"
#include "db/conflicts.h"
#include "db/file_metadata.h"
#include "safety/local_files.h"
#include "sync_engine/applying/destination_check.h"
#include "sync_engine/applying/file_ops.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/planning/data_parallel_pool.h"
#include "sync_engine/planning/hasher.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::chrono::milliseconds kRetryWait{250};

// Runs `attempt`, and once more after a short wait when it failed; the last
// result. rclone's answers are asked again too: one dropped request must not
// leave a synced file without its row (the next plan would meet it as new on
// both sides) or every row without its remote hash.
template <class Attempt>
auto with_one_retry(const Attempt& attempt) {
  auto result = attempt();
  if (result) return result;
  std::this_thread::sleep_for(kRetryWait);
  return attempt();
}

// The write's second error, if any.
template <class Write>
std::optional<db::DbError> write_with_retry(const Write& write) {
  auto result = with_one_retry(write);
  if (result) return std::nullopt;
  return result.error();
}

// One synced path: the operation that settled it and, for a copy, what it moved.
struct SyncedPath {
  std::string_view path;  // of the batch row
  const TransferredFile* transferred = nullptr;
  const RemoteFileRecord* remote = nullptr;  // as a listing saw it; null: stat it
  bool copy = false;
};

// The local half of each record. A copy's is what it transferred, as the
// copy's own look at the file found it: a file changed since then differs
// from its row, so the next plan sees the change. A copy without that record
// gets none. A rename's is the file as it is now, hashed on the data-parallel
// pool; a path that is missing, a folder, a link or outside the root gets none.
// A copy's record is made on the calling thread: it reads no file, and its
// texts made on the pool's threads and let go on this one kept some 70 kB of
// fresh pages on each of them.
std::vector<std::optional<db::FileMetadata>> scan_local(const platform::PinnedFolder& local_root,
                                                        const std::string& pair_id, const std::string& synced_at,
                                                        std::span<const SyncedPath> paths) {
  std::vector<std::optional<db::FileMetadata>> records(paths.size());
  const auto keep = [&](std::size_t i, db::FileMetadata&& row) {
    row.id = new_uuid_v4();
    row.sync_pair_id = pair_id;
    row.relative_path = std::string(paths[i].path);
    row.synced_at = synced_at;
    row.status = "synced";
    records[i] = std::move(row);
  };
  std::vector<std::size_t> renamed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const SyncedPath& synced = paths[i];
    if (!synced.copy) {
      renamed.push_back(i);
      continue;
    }
    if (synced.transferred == nullptr) {
      telemetry::info(kOrchestratorTarget, "Skipping metadata baseline for {}: the local file changed after the copy",
                      synced.path);
      continue;
    }
    db::FileMetadata row;
    row.local_size = synced.transferred->size;
    row.local_mod_time = format_rfc3339(synced.transferred->modified);
    if (synced.transferred->digest) row.local_hash = synced.transferred->digest->hex();
    keep(i, std::move(row));
  }
  DataParallelPool::shared().for_each_index(renamed.size(), [&](std::size_t r) {
    const std::size_t i = renamed[r];
    auto entry = local_root.beneath(paths[i].path);
    if (!entry) return;
    auto st = entry->status();
    if (!st || st->kind != platform::FileKind::Regular) return;
    db::FileMetadata row;
    row.local_size = static_cast<std::int64_t>(st->size);
    row.local_mod_time = local_mod_time(*st);
    if (auto digest = hash_file(entry->path())) row.local_hash = std::move(*digest);
    keep(i, std::move(row));
  });
  return records;
}

}  // namespace

std::optional<std::string> baseline_hash_type(const sidecar::RcClient& rc, const std::string& remote_fs,
                                              const platform::PinnedFolder& local_root) {
  auto common = with_one_retry([&] { return sidecar::best_common_hash(rc, remote_fs, local_root.path().string()); });
  if (common) return *common;
  telemetry::warn(kOrchestratorTarget, "Unable to negotiate common content hash type for metadata: {}",
                  common.error().message());
  return std::nullopt;
}

RemoteFileRecord remote_record(const sidecar::ListItem& item, const std::optional<std::string>& hash_type) {
  return RemoteFileRecord{item.size, item.mod_time,
                          hash_type ? find_case_insensitive(item.hashes, *hash_type) : std::nullopt};
}

namespace {

// Synced paths whose rows are made and written together. Every round goes
// into the same transaction, so a round only has to be large enough to keep
// the data-parallel pool busy; a row with its texts takes about 1 kB while it
// is made and written, so a larger round costs memory and no speed: rounds
// of 128 rows held some 200 kB more than rounds of 32, in applies of 1,000
// and of 10,000 files that took as long.
constexpr std::size_t kRowsPerRound = 32;

// Synced paths whose conflicts one statement deletes: a statement per path
// would cost more than the rows it looks at.
constexpr std::size_t kPathsPerConflictDelete = 2000;

// The rows of one round of synced paths whose remote twin has the size that
// was transferred (as listed, else stat'ed); none for the others. Throws
// what the local scan throws.
std::vector<db::FileMetadata> rows_of(const sidecar::RcClient& rc, const std::string& pair_id,
                                      const platform::PinnedFolder& local_root, const std::string& remote_fs,
                                      const std::string& remote_path, const std::string& synced_at,
                                      std::span<const SyncedPath> round, const std::optional<std::string>& hash_type) {
  std::vector<db::FileMetadata> rows;
  rows.reserve(round.size());
  auto records = scan_local(local_root, pair_id, synced_at, round);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    if (!record) continue;
    const RemoteFileRecord* listed = round[i].remote;
    auto remote = listed != nullptr ? Result<std::optional<RemoteFileRecord>, sidecar::RcError>(*listed)
                                    : [&]() -> Result<std::optional<RemoteFileRecord>, sidecar::RcError> {
      auto item = with_one_retry([&] {
        return stat_remote(rc, remote_fs, join_remote_relative(remote_path, record->relative_path), hash_type);
      });
      if (!item) return fail(std::move(item.error()));
      if (!*item) return std::optional<RemoteFileRecord>();
      if ((*item)->is_dir) return std::optional<RemoteFileRecord>();
      return std::optional<RemoteFileRecord>(remote_record(**item, hash_type));
    }();
    if (!remote) {
      telemetry::warn(kOrchestratorTarget, "Skipping metadata baseline for {}: remote stat failed: {}",
                      record->relative_path, remote.error().message());
      continue;
    }
    if (!*remote) {
      telemetry::warn(kOrchestratorTarget, "Skipping metadata baseline for {}: remote file not found after sync",
                      record->relative_path);
      continue;
    }
    const RemoteFileRecord& twin = **remote;
    if (twin.size != record->local_size) {
      telemetry::warn(kOrchestratorTarget, "Skipping metadata baseline for {}: remote size {} != local size {}",
                      record->relative_path, twin.size, record->local_size);
      continue;
    }
    record->remote_size = twin.size;
    record->remote_mod_time = twin.mod_time;
    record->remote_hash = twin.typed_hash;
    rows.push_back(std::move(*record));
  }
  return rows;
}

}  // namespace

bool update_file_metadata(const db::DbPool& db, const sidecar::RcClient& rc, const std::string& pair_id,
                          const platform::PinnedFolder& local_root, const std::string& remote_fs,
                          const std::string& remote_path, const std::vector<CompletedOperation>& completed,
                          const std::optional<std::string>& hash_type, const std::string& synced_at) {

  std::vector<std::string> stale;
  std::vector<SyncedPath> synced;
  synced.reserve(completed.size());
  for (const CompletedOperation& done : completed) {
    const PlannedOperation* op = done.operation;
    if (op->operation_type == db::OperationType::Delete) {
      stale.emplace_back(op->target_path);
    } else if (op->operation_type == db::OperationType::Rename) {
      stale.emplace_back(op->source_path);
      synced.push_back(SyncedPath{op->target_path, nullptr, done.remote, false});
    } else {
      synced.push_back(SyncedPath{op->target_path, done.transferred, done.remote, true});
    }
  }

  bool saved = true;
  if (!synced.empty()) {
    bool scan_failed = false;
    // A retry makes the rows again from the first round: no round is held
    // beyond its own write.
    const auto write_all = [&] {
      std::size_t first = 0;
      return db::upsert_file_metadata_rounds(
          db, synced.size(), [&](std::vector<db::FileMetadata>& rows) -> db::DbResult<bool> {
            while (first < synced.size() && rows.empty()) {
              const auto round =
                  std::span<const SyncedPath>(synced).subspan(first, std::min(kRowsPerRound, synced.size() - first));
              first += round.size();
              std::string failure;
              try {
                rows = rows_of(rc, pair_id, local_root, remote_fs, remote_path, synced_at, round, hash_type);
                continue;
              } catch (const std::exception& e) {
                failure = fmt::format("background task failed: {}", e.what());
              } catch (...) {
                failure = "background task failed: unknown panic payload";
              }
              telemetry::error(kOrchestratorTarget, "update_file_metadata fs pass failed: {}", failure);
              scan_failed = true;
              return fail(db::DbError::io(std::move(failure)));
            }
            return !rows.empty();
          });
    };
    auto written = write_all();
    if (scan_failed) return false;
    if (!written) {
      std::this_thread::sleep_for(kRetryWait);
      written = write_all();
      if (scan_failed) return false;
    }
    if (!written) {
      telemetry::error(kOrchestratorTarget, "Failed to batch upsert file metadata (after retry): {}",
                       written.error().message());
      saved = false;
    }
  }
  if (!stale.empty()) {
    if (auto error = write_with_retry([&] { return db::delete_file_metadata_by_paths(db, pair_id, stale); })) {
      telemetry::error(kOrchestratorTarget, "Failed to batch delete stale metadata (after retry): {}",
                       error->message());
      saved = false;
    }
  }
  std::vector<std::string> settled = std::move(stale);
  for (std::size_t first = 0; first <= synced.size(); first += kPathsPerConflictDelete) {
    for (std::size_t i = first; i < std::min(synced.size(), first + kPathsPerConflictDelete); ++i) {
      settled.emplace_back(synced[i].path);
    }
    if (settled.empty()) continue;
    if (auto r = db::delete_conflicts_by_paths(db, pair_id, settled); !r) {
      telemetry::error(kOrchestratorTarget, "Failed to batch delete conflicts: {}", r.error().message());
    }
    settled.clear();
  }
  return saved;
}

}  // namespace tolvaren::sync_engine
