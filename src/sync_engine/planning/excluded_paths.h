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

// A download is written beside its target under a hidden name that ends in
// this suffix until it is complete and renamed into place.
inline constexpr std::string_view kPartialSuffix = ".tolvaren-partial";

// The name a download of `target_path` is written under, in the target's
// folder: "<folder>/.<name>.tolvaren-partial". A name too long for that to
// fit a file name (255 bytes) is cut, at a character boundary, and followed
// by "~" and a digest of the whole name, so the partial name always fits and
// two long names that begin alike still get partial names of their own. The
// leading "." keeps it hidden from the watcher too.
std::string partial_download_path(std::string_view target_path);
// True for a file name (no folder) of either form above, and so for any
// partial download that an earlier run left behind.
bool is_partial_download_name(std::string_view name);

class ExcludedPaths {
 public:
  ExcludedPaths() = default;
  // The trash root's place inside `local_root`, if it lies there (links and
  // "." or ".." resolved as far as the folders exist).
  static ExcludedPaths for_pair(const std::filesystem::path& local_root, const std::filesystem::path& trash_root);

  // True for a relative path at or below an excluded folder, and for a
  // partial download.
  bool excluded(std::string_view relative) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;  // relative to the pair's folder, "/" separated
};

}  // namespace tolvaren::sync_engine
