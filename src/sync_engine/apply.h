#pragma once
// The inputs of applying a batch that the planner hands over.
#include <optional>
#include <string>

#include "platform/pinned_folder.h"
#include "sync_engine/file_ops.h"

namespace tolvaren::sync_engine {

// Where a batch's paths are rooted, as the plan resolved them: the remote's
// file-system text ("gdrive:"), the folder inside it and the local folder (for
// a single-file pair, the folders that hold the file).
struct ResolvedPaths {
  std::string remote_fs;
  std::string remote_path;
  std::string local_root;
  // The local folder the plan walked; the apply refuses another folder (or a
  // link) under that name. None: the folder did not exist when planned.
  std::optional<platform::FolderIdentity> local_root_identity;
  bool operator==(const ResolvedPaths&) const = default;
};

}  // namespace tolvaren::sync_engine
