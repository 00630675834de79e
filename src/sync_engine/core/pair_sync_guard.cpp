#include "sync_engine/core/pair_sync_guard.h"

#include <mutex>

#include "platform_base/file_system.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {

constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";

bool is_plain_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// None when another process holds the pair; an empty lock (nothing held)
// when there is no lock folder or the file cannot be made.
std::optional<std::optional<platform::FileLock>> lock_across_processes(const ActivePairs& active,
                                                                       const std::string& pair_id) {
  if (active.lock_folder.empty()) return std::optional<platform::FileLock>();
  if (auto made = platform::create_private_folder(active.lock_folder); !made) {
    telemetry::warn(kTarget, "Failed to create sync lock folder {}: {}", active.lock_folder.string(),
                    made.error().message());
    return std::optional<platform::FileLock>();
  }
  auto lock = platform::FileLock::try_lock(pair_lock_path(active.lock_folder, pair_id));
  if (!lock) {
    telemetry::warn(kTarget, "Failed to take the sync lock of pair {}: {}", pair_id, lock.error().message());
    return std::optional<platform::FileLock>();
  }
  if (!*lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace

std::filesystem::path pair_lock_path(const std::filesystem::path& lock_folder, const std::string& pair_id) {
  if (is_plain_id(pair_id)) return lock_folder / ("pair-" + pair_id + ".lock");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "pair-x";
  for (const unsigned char c : pair_id.substr(0, 100)) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  // Long ids share a prefix; their length keeps the common case apart, and a
  // rare clash only makes two pairs wait for each other.
  return lock_folder / (name + "-" + std::to_string(pair_id.size()) + ".lock");
}

PairSyncGuard::PairSyncGuard(std::string pair_id, std::shared_ptr<ActivePairs> active,
                             std::shared_ptr<app_events::TrayStatus> tray, std::optional<platform::FileLock> lock)
    : pair_id_(std::move(pair_id)), active_pairs_(std::move(active)), tray_(std::move(tray)), lock_(std::move(lock)) {}

PairSyncGuard::PairSyncGuard(PairSyncGuard&& other) noexcept
    : pair_id_(std::move(other.pair_id_)),
      active_pairs_(std::move(other.active_pairs_)),
      tray_(std::move(other.tray_)),
      lock_(std::move(other.lock_)) {}

PairSyncGuard::~PairSyncGuard() {
  if (!active_pairs_) return;
  {
    // The icon turns idle only with the last pair's release; switched under
    // the set's lock, so a pair that starts meanwhile cannot be shown idle.
    std::unique_lock lock(active_pairs_->mutex);
    active_pairs_->ids.erase(pair_id_);
    if (tray_ && active_pairs_->ids.empty()) app_events::update_tray_icon(*tray_, false);
  }
  lock_.reset();
}

std::optional<PairSyncGuard> try_begin_pair_sync(std::string pair_id, std::shared_ptr<ActivePairs> active_pairs,
                                                 std::shared_ptr<app_events::TrayStatus> tray) {
  {
    std::unique_lock lock(active_pairs->mutex);
    if (!active_pairs->ids.insert(pair_id).second) return std::nullopt;
  }
  // Taken once the id is ours in this process, so a second run here never
  // opens the file at all.
  auto lock = lock_across_processes(*active_pairs, pair_id);
  if (!lock) {
    std::unique_lock undo(active_pairs->mutex);
    active_pairs->ids.erase(pair_id);
    return std::nullopt;
  }
  if (tray) {
    std::unique_lock busy(active_pairs->mutex);
    app_events::update_tray_icon(*tray, true);
  }
  return PairSyncGuard(std::move(pair_id), std::move(active_pairs), std::move(tray), std::move(*lock));
}

}  // namespace tolvaren::sync_engine
