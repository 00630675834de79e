#pragma once
// Paths that no plan of a pair ever includes, on either side, wherever the
// pair lies: the trash root (with the version history below it) when it lies
// inside the pair's folder, the folders that other pairs of the same account
// own, and downloads still under their partial name. Without this a pair on
// the home folder would upload its own trash and download a remote folder of
// that name into it, and a parent pair would sync, or delete, the files of a
// pair nested in it (one the user keeps apart, or has switched off).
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

// Another pair's two folders, as the pairs store holds them: its local
// folder, and its remote path cut into the remote and the path inside it.
struct NeighbourPair {
  std::filesystem::path local_path;
  std::string remote_fs;    // "gdrive:"
  std::string remote_path;  // inside the remote, possibly empty
};

class ExcludedPaths {
 public:
  ExcludedPaths() = default;
  // The trash root's place inside `local_root`, if it lies there (links and
  // "." or ".." resolved as far as the folders exist).
  static ExcludedPaths for_pair(const std::filesystem::path& local_root, const std::filesystem::path& trash_root);
  // The same, and every folder another pair owns below this pair's folders:
  // a neighbour's local folder inside `local_root`, and a neighbour's remote
  // folder inside `remote_path` of the same `remote_fs`, each excluded by its
  // path relative to this pair on both sides. A neighbour on the pair's own
  // folder, or around it, excludes nothing.
  static ExcludedPaths for_pair(const std::filesystem::path& local_root, const std::string& remote_fs,
                                const std::string& remote_path, const std::filesystem::path& trash_root,
                                const std::vector<NeighbourPair>& neighbours);

  // True for a relative path at or below an excluded folder, and for a
  // partial download.
  bool excluded(std::string_view relative) const;
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  std::vector<std::string> folders_;  // relative to the pair's folder, "/" separated
};

}  // namespace tolvaren::sync_engine
