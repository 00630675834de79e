#pragma once
// The one retry loop of applying a batch: a copy, a remote move and a remote
// delete each get three attempts with growing waits, the same log line and
// the same final text, differing only in their words.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sync_engine/core/apply_waits.h"
#include "sync_engine/core/sync_error.h"

namespace tolvaren::sync_engine {

inline constexpr int kTransferAttempts = 3;

// In the error of a transfer that a stop request ended or kept from starting;
// its destination may hold part of it.
inline constexpr const char* kInterruptedByStop = "interrupted by a stop request";

// The wait after failed attempt n (1-based): 2000 ms, then 4000 ms.
std::chrono::milliseconds retry_wait(int failed_attempt);

// What one attempt came to: done, a failure worth another attempt (its text),
// or an error that ends the retries at once.
class AttemptOutcome {
 public:
  static AttemptOutcome done() { return AttemptOutcome(); }
  static AttemptOutcome failed(std::string text) { return AttemptOutcome(std::move(text)); }
  static AttemptOutcome stop(SyncError error) { return AttemptOutcome(std::move(error)); }

  bool is_done() const { return !failure_ && !stop_; }
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<SyncError>& stopping_error() const { return stop_; }

 private:
  AttemptOutcome() = default;
  explicit AttemptOutcome(std::string text) : failure_(std::move(text)) {}
  explicit AttemptOutcome(SyncError error) : stop_(std::move(error)) {}

  std::optional<std::string> failure_;
  std::optional<SyncError> stop_;
};

// Runs `attempt` (given its number, from 1) until it is done or stops, at most
// `kTransferAttempts` times. After a failed attempt that is not the last it
// logs the warning "{action} retry {n}/3 for {subject}: {text} (waiting {w}ms)"
// and hands the wait to `waits.retry_sleep`. After the last it fails with
// Rclone "{action} failed after 3 retries: {text}" (the last failure's text).
// Once `waits` reports a stop request no attempt starts: it fails with Rclone
// "{action} interrupted by a stop request: {subject}". Blocks for the
// attempts and the waits.
SyncResult<void> retry_transfer(std::string_view action, std::string_view subject, const ApplyWaits& waits,
                                const std::function<AttemptOutcome(int attempt)>& attempt);

}  // namespace tolvaren::sync_engine
