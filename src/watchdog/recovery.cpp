// Start-up recovery: closes the batches that an earlier run left open, so that
// no batch stays half-applied across launches.
#include <algorithm>
#include <limits>

#include "common/time.h"
#include "db/sync_operations.h"
#include "telemetry/logger.h"
#include "watchdog/monitor.h"

namespace tolvaren::watchdog {

namespace {

using db::OperationStatus;

// Both ages end the same way, with the whole batch failed, so this limit only picks the log level
// and wording. It is inclusive: 7200 s still counts as recent, 7201 s as orphaned.
constexpr std::int64_t kRecentPreviewSecs = 7200;

bool has_status(const db::SyncOperation& op, OperationStatus status) { return op.status == status; }

// Whole seconds since the batch was planned; an unreadable time counts as old.
std::int64_t age_secs(const db::SyncOperation& first, TimePoint now) {
  // The two odd cases fall on opposite sides of the limit. An unreadable time gives the largest
  // int64 and so the orphaned branch, while a time ahead of `now` gives a negative age and so the
  // recent one.
  const auto planned = parse_rfc3339(first.created_at);
  if (!planned) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<std::chrono::seconds>(now - *planned).count();
}

// Marks each operation that `pick` chooses as failed with `reason`; a failed
// update leaves that one and goes on with the next.
template <class Pick>
void fail_operations(const db::DbPool& db, const std::vector<db::SyncOperation>& ops, Pick pick,
                     const std::string& reason) {
  for (const auto& op : ops) {
    if (pick(op)) (void)db::update_operation_status(db, op.id, OperationStatus::Failed, reason);
  }
}

void recover_batch(const db::DbPool& db, const std::string& batch_id, TimePoint now) {
  const auto ops = db::list_batch_operations(db, batch_id);
  // The empty check has to come first: `all_of` is true for an empty range, and `front()` below
  // would then have no element to read.
  if (!ops || ops->empty()) return;
  const auto all = [](OperationStatus status) {
    return [status](const db::SyncOperation& op) { return has_status(op, status); };
  };
  // The order of the tests matters. A batch with nothing but planned operations was never begun;
  // after that, one operation in progress is enough to treat the batch as interrupted, whatever
  // the rest say.
  if (std::all_of(ops->begin(), ops->end(), all(OperationStatus::Planned))) {
    const std::int64_t age = age_secs(ops->front(), now);
    if (age <= kRecentPreviewSecs) {
      telemetry::warn(kMonitorTarget, "Discarding recent unexecuted preview batch {} (age {}s)", batch_id, age);
    } else {
      telemetry::info(kMonitorTarget, "Discarding orphaned preview batch {} (age {}s — never executed)", batch_id, age);
    }
    fail_operations(
        db, *ops, [](const auto&) { return true; }, "Preview not executed — cancelled on startup");
  } else if (std::any_of(ops->begin(), ops->end(), all(OperationStatus::InProgress))) {
    telemetry::warn(kMonitorTarget, "Found in-progress batch from crash: {}", batch_id);
    // Operations that already reached another status, such as completed, keep it, so the record of
    // what was really done survives the recovery.
    fail_operations(
        db, *ops,
        [](const auto& op) {
          return has_status(op, OperationStatus::Planned) || has_status(op, OperationStatus::InProgress);
        },
        db::kInterruptedByCrash);
  } else {
    telemetry::warn(kMonitorTarget, "Found partially-complete batch: {}", batch_id);
    // No operation is in progress here and at least one is past planning. With completed,
    // completed, planned, just the third is marked as failed.
    fail_operations(db, *ops, all(OperationStatus::Planned), "Orphaned on startup");
  }
}

}  // namespace

void recover_incomplete_batches(const WatchdogContext& context) {
  // The clock is read once, so the ages of all batches are measured against the same instant.
  const TimePoint now = tolvaren::now();
  const auto pending = db::list_pending_batch_ids(*context.db);
  if (!pending) {
    telemetry::error(kMonitorTarget, "Failed to check for incomplete batches: {}", pending.error().message());
    return;
  }
  for (const auto& batch_id : *pending) recover_batch(*context.db, batch_id, now);
  if (!pending->empty()) {
    telemetry::info(kMonitorTarget, "Recovered {} incomplete batch(es) on startup", pending->size());
  }
}

}  // namespace tolvaren::watchdog
