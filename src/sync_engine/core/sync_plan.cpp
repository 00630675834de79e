#include "sync_engine/core/sync_plan.h"

#include <algorithm>

#include "common/time.h"
#include "common/uuid.h"
#include "db/settings.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::uint64_t kDefaultDeletionGuard = 50;

db::SyncOperation planned_row(const std::string& pair_id, db::OperationType type, const DiffEntry& entry,
                              const std::string& source) {
  db::SyncOperation op;
  op.sync_pair_id = pair_id;
  op.operation_type = type;
  op.direction = std::string(to_string(entry.direction));
  op.source_path = source;
  op.target_path = entry.relative_path;
  op.file_size = static_cast<std::int64_t>(entry.size);
  op.file_hash = entry.hash;
  op.status = db::OperationStatus::Planned;
  op.destination = entry.destination;
  return op;
}

// The counts, in the order both forms share.
void put_totals(OrderedJson& out, const SyncPlan& plan) {
  out["totalCreates"] = plan.total_creates;
  out["totalUpdates"] = plan.total_updates;
  out["totalDeletes"] = plan.total_deletes;
  out["totalSizeBytes"] = plan.total_size_bytes;
  out["deletionGuardTriggered"] = plan.deletion_guard_triggered;
  out["ignoredFiles"] = plan.ignored_files;
  out["ignoredFolders"] = plan.ignored_folders;
}

}  // namespace

OrderedJson to_json(const SyncPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["batchId"] = plan.batch_id;
  out["syncPairId"] = plan.sync_pair_id;
  out["creates"] = to_json(plan.creates);
  out["updates"] = to_json(plan.updates);
  out["deletes"] = to_json(plan.deletes);
  out["conflicts"] = to_json(plan.conflicts);
  out["newConflicts"] = plan.new_conflicts;
  put_totals(out, plan);
  out["remoteFs"] = plan.paths.remote_fs;
  out["resolvedRemotePath"] = plan.paths.remote_path;
  out["resolvedLocalPath"] = plan.paths.local_root;
  return out;
}

OrderedJson to_counts_json(const SyncPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["batchId"] = plan.batch_id;
  out["syncPairId"] = plan.sync_pair_id;
  put_totals(out, plan);
  return out;
}

std::uint64_t deletion_guard_threshold(const db::DbPool& db, const db::SyncPair& pair) {
  auto stored = db::get_numeric_setting(db, "globalMaxDeletionGuard");
  const std::uint64_t global = stored && *stored ? static_cast<std::uint64_t>(**stored) : kDefaultDeletionGuard;
  return std::min(global, static_cast<std::uint64_t>(pair.max_deletion_guard));
}

std::vector<db::SyncOperation> planned_operations(const std::string& pair_id, const std::vector<DiffEntry>& creates,
                                                  const std::vector<DiffEntry>& updates,
                                                  const std::vector<DiffEntry>& deletes) {
  std::vector<db::SyncOperation> ops;
  ops.reserve(creates.size() + updates.size() + deletes.size());
  for (const DiffEntry& e : creates) ops.push_back(planned_row(pair_id, db::OperationType::Create, e, e.relative_path));
  for (const DiffEntry& e : updates) {
    ops.push_back(e.source_path ? planned_row(pair_id, db::OperationType::Rename, e, *e.source_path)
                                : planned_row(pair_id, db::OperationType::Update, e, e.relative_path));
  }
  for (const DiffEntry& e : deletes) ops.push_back(planned_row(pair_id, db::OperationType::Delete, e, e.relative_path));
  return ops;
}

db::DbResult<std::string> create_planned_operations(const db::DbPool& db, std::vector<db::SyncOperation> operations) {
  std::string batch_id = new_uuid_v4();
  // The batch is read back ordered by `created_at`, so each row's time must
  // come after the one before, also when the clock has not moved on.
  TimePoint last{};
  for (db::SyncOperation& op : operations) {
    op.id = new_uuid_v4();
    op.batch_id = batch_id;
    const TimePoint t = std::max(now(), last + std::chrono::nanoseconds(1));
    op.created_at = format_rfc3339(t);
    last = t;
  }
  if (operations.empty()) return batch_id;
  auto stored = db::insert_sync_operations(db, operations);
  if (!stored) return fail(std::move(stored.error()));
  return batch_id;
}

}  // namespace tolvaren::sync_engine
