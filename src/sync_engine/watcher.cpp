/*
 * Keeps a count of holders per pair in a map, where the presence of a key alone means suppressed.
 */
#include "sync_engine/watcher.h"

namespace tolvaren::sync_engine {

void FileWatcher::suppress_pair(const std::string& pair_id) {
  std::lock_guard lock(suppressed_mutex_);
  ++suppressed_[pair_id];
}

void FileWatcher::unsuppress_pair(const std::string& pair_id) {
  std::lock_guard lock(suppressed_mutex_);
  const auto it = suppressed_.find(pair_id);
  // With two holders the first call leaves 1 and the second erases the key. An unknown pair is
  // ignored, so the unsigned count can't wrap.
  if (it != suppressed_.end() && --it->second == 0) suppressed_.erase(it);
}

bool FileWatcher::is_suppressed(const std::string& pair_id) const {
  std::lock_guard lock(suppressed_mutex_);
  return suppressed_.contains(pair_id);
}

}  // namespace tolvaren::sync_engine
