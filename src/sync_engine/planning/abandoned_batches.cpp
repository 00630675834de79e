#include "sync_engine/planning/abandoned_batches.h"

#include <chrono>
#include <thread>

#include "common/time.h"
#include "db/sync_operations.h"
#include "sidecar/job_wait.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";

// How long the stopped jobs of one batch may take to end, and how often they
// are asked about meanwhile.
constexpr std::chrono::seconds kStopSettleTime{5};
constexpr std::chrono::milliseconds kStopSettleWait{50};

// The batch's own job group, and each copy's group below it.
bool of_batch(std::string_view group, const std::string& batch_id) {
  return group == batch_id ||
         (group.size() > batch_id.size() && group.starts_with(batch_id) && group[batch_id.size()] == '/');
}

// Stops what rclone still runs for the batch, so that no copy of the ended
// run writes while the next one looks at the pair.
void stop_batch_jobs(const sidecar::RcClient& rc, const db::OpenBatch& batch) {
  const auto planned = parse_rfc3339(batch.created_at);
  if (!planned) return;
  auto running = sidecar::unfinished_jobs_of_groups(
      rc, [&](std::string_view group) { return of_batch(group, batch.batch_id); }, *planned);
  // An rclone that ended with the run runs none of its jobs.
  if (!running || running->empty()) return;
  for (const std::uint64_t id : *running) (void)rc.job_stop(id);
  const auto until = std::chrono::steady_clock::now() + kStopSettleTime;
  while (!running->empty() && std::chrono::steady_clock::now() < until) {
    std::erase_if(*running, [&](std::uint64_t id) {
      auto status = rc.job_status(id);
      return status ? status->finished : true;
    });
    if (!running->empty()) std::this_thread::sleep_for(kStopSettleWait);
  }
  if (!running->empty()) {
    telemetry::warn(kTarget, "{} rclone job(s) of batch {} did not end after they were stopped", running->size(),
                    batch.batch_id);
  }
}

}  // namespace

void close_abandoned_batches(const Orchestrator& orchestrator, const std::string& pair_id) {
  // Looked for first: the guard is taken only when there is something to
  // close, so an ordinary plan never holds the pair from a run about to apply.
  auto open = db::list_in_progress_batches(orchestrator.db(), pair_id);
  if (!open || open->empty()) return;
  // Without the tray: a moment's look is not a sync the user should see.
  auto guard = try_begin_pair_sync(pair_id, orchestrator.active_pairs(), nullptr);
  if (!guard || !guard->holds_lock_file()) return;
  // Read again under the guard: the run that held it may have closed its own.
  open = db::list_in_progress_batches(orchestrator.db(), pair_id);
  if (!open) return;
  for (const db::OpenBatch& batch : *open) {
    stop_batch_jobs(orchestrator.rc(), batch);
    auto closed = db::fail_open_batch_operations(orchestrator.db(), batch.batch_id, db::kInterruptedByCrash);
    if (!closed) {
      telemetry::warn(kTarget, "Failed to close batch {} left in progress: {}", batch.batch_id,
                      closed.error().message());
      continue;
    }
    telemetry::warn(kTarget, "Closed {} operation(s) of batch {} of pair {}, left in progress by a run that ended",
                    *closed, batch.batch_id, pair_id);
  }
}

}  // namespace tolvaren::sync_engine
