#pragma once
// The sync engine's one error type, and the classifier that turns any error
// text into a short message a user can act on.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvaren::sync_engine {

class SyncError {
 public:
  enum class Kind { NotFound, Diff, Journal, Rclone, Config, Paused, AlreadySyncing, JobTimeout, Operations };

  // Each text carries the complete detail, already rendered by the raiser;
  // errors of other modules arrive as their display texts.
  static SyncError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static SyncError diff(std::string detail) { return {Kind::Diff, std::move(detail)}; }
  static SyncError journal(std::string detail) { return {Kind::Journal, std::move(detail)}; }
  static SyncError rclone(std::string detail) { return {Kind::Rclone, std::move(detail)}; }
  static SyncError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
  static SyncError paused() { return {Kind::Paused, {}}; }
  static SyncError already_syncing(std::string pair_id) { return {Kind::AlreadySyncing, std::move(pair_id)}; }
  static SyncError job_timeout(std::uint64_t seconds) { return {Kind::JobTimeout, std::to_string(seconds)}; }
  // A batch whose operations failed one by one, each with its own cause
  // (rclone's, the disk's or a refusal of our own), so it carries no label.
  static SyncError operations(std::string detail) { return {Kind::Operations, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // "Not found: {}", "Diff error: {}", "Journal error: {}", "rclone error: {}",
  // "Config error: {}", "Sync is paused", "Sync pair {} is already syncing",
  // "Job timed out after {}s"; Operations is its detail alone.
  std::string message() const;

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using SyncResult = Result<T, SyncError>;

// One of six user-facing messages (authentication, storage full, not found,
// network, time-out, rate limit), chosen by fragments of the lower-cased text
// in that order of precedence; any other text comes back unchanged. Status
// numbers ("401", "404", ...) match only as whole numbers, not inside a port,
// a byte count or an identifier.
std::string friendly_error_message(std::string_view text);

}  // namespace tolvaren::sync_engine
