#pragma once
// The file watcher's record of the pairs it must not react to: a pair that is
// being applied changes its own local folder, and those changes must not
// schedule another sync of it.
//
// Thread-safe: the set has a mutex of its own, held only for one insert, one
// removal or one look-up.
#include <mutex>
#include <set>
#include <string>

namespace tolvaren::sync_engine {

class FileWatcher {
 public:
  // From now on local changes of the pair are ignored, until `unsuppress_pair`.
  void suppress_pair(const std::string& pair_id);
  void unsuppress_pair(const std::string& pair_id);
  bool is_suppressed(const std::string& pair_id) const;

 private:
  mutable std::mutex suppressed_mutex_;
  std::set<std::string> suppressed_;  // guarded by suppressed_mutex_
};

}  // namespace tolvaren::sync_engine
