#pragma once
// Paths that no plan of a pair ever includes, on either side, wherever the
// pair lies: the trash root (with the version history below it) when it lies
// inside the pair's folder, and downloads still under their partial name.
// Without this a pair on the home folder would upload its own trash and
// download a remote folder of that name into it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::sync_engine {

// A download is written beside its target under ".<name>" plus this suffix
// until it is complete and renamed into place.
inline constexpr std::string_view kPartialSuffix = ".tolvaren-partial";

class ExcludedPaths {
 public:
  ExcludedPaths() = default;
  // The trash root's place inside `local_root`, if it lies there (links and
  // "." or ".." resolved as far as the folders exist).
  static ExcludedPaths for_pair(const std::filesystem::path& local_root, const std::filesystem::path& trash_root);

  // True for a relative path at or below an excluded folder, and for a
  // partial download (".<name>.tolvaren-partial").
  bool excluded(std::string_view relative) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;  // relative to the pair's folder, "/" separated
};

}  // namespace tolvaren::sync_engine
