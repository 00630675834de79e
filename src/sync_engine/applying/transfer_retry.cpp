/*
 * Runs the caller's attempt in a bounded loop: success or a stopping error returns at once, while
 * a plain failure is remembered and followed by a doubling wait.
 */
#include "sync_engine/applying/transfer_retry.h"

#include <fmt/format.h>

#include "sync_engine/core/outcome.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {

std::chrono::milliseconds retry_wait(int failed_attempt) {
  // Needs an attempt number of at least 1, as 0 would shift by a negative count. Attempt 2 gives
  // 2000 * 2 = 4000 ms.
  return std::chrono::milliseconds(2000) * (1 << (failed_attempt - 1));
}

SyncResult<void> retry_transfer(std::string_view action, std::string_view subject, const ApplyWaits& waits,
                                const std::function<AttemptOutcome(int attempt)>& attempt) {
  std::string last_error;
  for (int n = 1; n <= kTransferAttempts; ++n) {
    // Never against an rclone that is about to be stopped.
    if (waits.stopping()) return fail(SyncError::rclone(fmt::format("{} {}: {}", action, kInterruptedByStop, subject)));
    AttemptOutcome outcome = attempt(n);
    if (outcome.is_done()) return {};
    if (outcome.stopping_error()) return fail(*outcome.stopping_error());
    last_error = *outcome.failure();
    // A stop request skips the log line and the wait; the next pass then returns the interrupted
    // error.
    if (n < kTransferAttempts && !waits.stopping()) {
      const auto wait = retry_wait(n);
      telemetry::warn(kOrchestratorTarget, "{} retry {}/{} for {}: {} (waiting {}ms)", action, n, kTransferAttempts,
                      subject, last_error, wait.count());
      waits.retry_sleep(wait);
    }
  }
  return fail(SyncError::rclone(fmt::format("{} failed after {} retries: {}", action, kTransferAttempts, last_error)));
}

}  // namespace tolvaren::sync_engine
