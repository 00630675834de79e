#pragma once
// Where a pair's two sides are: the rclone remote and the folder inside it,
// and the local folder. Planning resolves them once and its plan carries them
// to the apply; applying or undoing a stored batch by its id alone resolves
// them here the same way (a single-file pair too).
#include <optional>
#include <string>
#include <string_view>

#include "platform_base/pinned_folder.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/sync_error.h"

namespace tolvaren::sync_engine {

struct RemoteLocation {
  std::string fs;    // the remote name with its colon, "gdrive:"
  std::string path;  // the path inside it, possibly empty
};

// Cuts `remote_path` at its first colon. Fails with Config "Invalid remote path
// format (expected 'remote:path'): {value}" when it has none.
SyncResult<RemoteLocation> split_remote_path(std::string_view remote_path);

struct ResolvedPair {
  std::string remote_path;               // the remote folder to compare
  std::string local_path;                // the local folder to compare
  std::optional<std::string> file_name;  // set for a single-file pair: the one file compared
};

// Asks rclone whether the pair's remote path names a file. When it does, the
// remote folder is the part before the last slash and the local folder is the
// parent of `local_path` when that ends with the file's name. A failed call,
// nothing found or a folder all mean an ordinary folder pair. Blocks on rclone.
ResolvedPair detect_single_file_pair(const sidecar::RcClient& rc, const RemoteLocation& remote,
                                     std::string_view local_path);

// Where a batch's paths are rooted: the remote's file-system text ("gdrive:"),
// the folder inside it and the local folder (for a single-file pair, the
// folders that hold the file).
struct ResolvedPaths {
  std::string remote_fs;
  std::string remote_path;
  std::string local_root;
  // The local folder the plan walked; the apply refuses another folder (or a
  // link) under that name. None: the folder did not exist when planned, or
  // the paths were resolved for a stored batch without its plan.
  std::optional<platform::FolderIdentity> local_root_identity;
  bool operator==(const ResolvedPaths&) const = default;
};

// `split_remote_path` and `detect_single_file_pair` of a pair's two paths.
// Fails as `split_remote_path` does. Blocks on rclone.
SyncResult<ResolvedPaths> resolve_pair_paths(const sidecar::RcClient& rc, std::string_view remote_path,
                                             std::string_view local_path);

}  // namespace tolvaren::sync_engine
