#pragma once
// The file watcher's record of the pairs it must not react to: a pair that is
// being applied changes its own local folder, and those changes must not
// schedule another sync of it.
//
// Suppression is counted: two runs of one pair may overlap (the second then
// fails as already syncing), and the one that ends first must not let the
// watcher see the pair while the other still writes to it.
//
// Thread-safe: the set has a mutex of its own, held only for one insert, one
// removal or one look-up.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tolvaren::sync_engine {

class FileWatcher {
 public:
  // From now on local changes of the pair are ignored, until each
  // `suppress_pair` has had its `unsuppress_pair`.
  void suppress_pair(const std::string& pair_id);
  void unsuppress_pair(const std::string& pair_id);
  bool is_suppressed(const std::string& pair_id) const;

 private:
  mutable std::mutex suppressed_mutex_;
  std::map<std::string, std::size_t> suppressed_;  // pair id to holders; guarded by suppressed_mutex_
};

}  // namespace tolvaren::sync_engine
