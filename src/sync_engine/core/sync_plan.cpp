/*
 * Gives a finished plan its outward forms, JSON for callers and rows for the database, and works
 * out how many deletes a batch may hold. The two JSON forms share one helper for the counts, so
 * their keys and order agree there. Storing walks the creates, updates and deletes as one numbered
 * sequence and hands the store a callback that builds each row on request. The deletion threshold
 * is only computed here; storing does not check it, so a caller has to compare before it stores.
 */
#include "sync_engine/core/sync_plan.h"

#include <algorithm>

#include "common/time.h"
#include "common/uuid.h"
#include "db/settings.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::uint64_t kDefaultDeletionGuard = 50;

// Fills the reused `row` with what the plan says of one entry.
void fill_planned_row(db::SyncOperation& row, db::OperationType type, const DiffEntry& entry,
                      const std::string& source) {
  // Every field that differs between entries is assigned on each call, so nothing of the previous
  // entry survives in the reused row. Batch, pair and status are set once by the caller.
  row.operation_type = type;
  row.direction = std::string(to_string(entry.direction));
  row.source_path = source;
  row.target_path = entry.relative_path;
  row.file_size = static_cast<std::int64_t>(entry.size);
  row.file_hash = entry.hash;
  row.destination = entry.destination.record();
}

// The counts, in the order both forms share.
void put_totals(OrderedJson& out, const SyncPlan& plan) {
  // The object keeps keys in insertion order, so where a form calls this helper decides where the
  // counts appear in it.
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
  // A failed read and a missing setting both give the default. A stored -1 turns into the largest
  // 64-bit value, so the minimum below then picks the pair's own limit; a stored 20 against a
  // pair's 50 gives 20.
  const std::uint64_t global = stored && *stored ? static_cast<std::uint64_t>(**stored) : kDefaultDeletionGuard;
  return std::min(global, static_cast<std::uint64_t>(pair.max_deletion_guard));
}

db::DbResult<std::string> create_planned_operations(const db::DbPool& db, const std::string& pair_id,
                                                    const std::vector<DiffEntry>& creates,
                                                    const std::vector<DiffEntry>& updates,
                                                    const std::vector<DiffEntry>& deletes) {
  std::string batch_id = new_uuid_v4();
  const std::size_t count = creates.size() + updates.size() + deletes.size();
  if (count == 0) return batch_id;
  db::SyncOperation row;
  row.batch_id = batch_id;
  row.sync_pair_id = pair_id;
  row.status = db::OperationStatus::Planned;
  // The batch is read back ordered by `created_at`, so each row's time must
  // come after the one before, also when the clock has not moved on.
  TimePoint last{};
  // Maps one index onto the three lists: with 2 creates and 3 updates, index 4 is `updates[2]` and
  // index 5 is `deletes[0]`. The returned reference is to the shared row, which the next call
  // overwrites, so a row must be used before the next is requested.
  const auto row_at = [&](std::size_t i) -> const db::SyncOperation& {
    if (i < creates.size()) {
      fill_planned_row(row, db::OperationType::Create, creates[i], creates[i].relative_path);
    } else if (i - creates.size() < updates.size()) {
      const DiffEntry& e = updates[i - creates.size()];
      // For a rename the source is the old path and the target the new one; otherwise both are the
      // entry's own path.
      fill_planned_row(row, e.source_path ? db::OperationType::Rename : db::OperationType::Update, e,
                       e.source_path ? *e.source_path : e.relative_path);
    } else {
      const DiffEntry& e = deletes[i - creates.size() - updates.size()];
      fill_planned_row(row, db::OperationType::Delete, e, e.relative_path);
    }
    row.id = new_uuid_v4();
    // When the clock stands still or steps back, the time is the previous row's plus one
    // nanosecond. `last` starts at the epoch, so the first row normally gets the real time.
    const TimePoint t = std::max(now(), last + std::chrono::nanoseconds(1));
    row.created_at = format_rfc3339(t);
    last = t;
    return row;
  };
  if (auto stored = db::insert_sync_operations(db, count, row_at); !stored) return fail(std::move(stored.error()));
  return batch_id;
}

}  // namespace tolvaren::sync_engine
