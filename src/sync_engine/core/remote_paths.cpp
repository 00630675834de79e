/*
 * Turns a pair's two configured paths into the folders a run compares. The remote text is first
 * cut into a remote name and an inner path; rclone is then asked about that inner path, and the
 * answer decides whether both sides stay as they are or move up to the folders that hold a single
 * file. Malformed remote text is the one case that ends in an error; a failed lookup falls back to
 * the folder reading.
 */
#include "sync_engine/core/remote_paths.h"

#include <filesystem>

#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace {
constexpr std::string_view kTarget = "tolvaren_lib::sync_engine::orchestrator";
}

SyncResult<RemoteLocation> split_remote_path(std::string_view remote_path) {
  const auto colon = remote_path.find(':');
  if (colon == std::string_view::npos) {
    return fail(SyncError::config("Invalid remote path format (expected 'remote:path'): " + std::string(remote_path)));
  }
  // The colon stays with the remote name and later colons belong to the path: "gdrive:docs/a:b"
  // gives "gdrive:" and "docs/a:b".
  return RemoteLocation{std::string(remote_path.substr(0, colon + 1)), std::string(remote_path.substr(colon + 1))};
}

ResolvedPair detect_single_file_pair(const sidecar::RcClient& rc, const RemoteLocation& remote,
                                     std::string_view local_path) {
  ResolvedPair folder_pair{remote.path, std::string(local_path), std::nullopt};
  auto item = rc.stat(remote.fs, remote.path);
  if (!item || !*item || (*item)->is_dir) return folder_pair;

  // "docs/a.txt" splits into "docs" and "a.txt"; without a slash the file sits at the remote's
  // root, so the folder is empty.
  const auto slash = remote.path.rfind('/');
  std::string remote_dir = slash == std::string::npos ? std::string() : remote.path.substr(0, slash);
  std::string file_name = slash == std::string::npos ? remote.path : remote.path.substr(slash + 1);

  // The local side is the file's folder only when the local path ends with the
  // same name, component by component.
  const std::filesystem::path local(local_path);
  std::string local_dir(local_path);
  // "/home/u/a.txt" becomes "/home/u" for the file "a.txt". A bare "a.txt" has no parent to move
  // to and stays unchanged.
  if (!file_name.empty() && local.filename() == file_name && local.has_parent_path() && local.parent_path() != local) {
    local_dir = local.parent_path().string();
  }
  telemetry::info(kTarget,
                  "Single-file sync pair detected: remote_dir='{}', file='{}', local_dir='{}' (original local='{}')",
                  remote_dir, file_name, local_dir, local_path);
  return ResolvedPair{std::move(remote_dir), std::move(local_dir), std::move(file_name)};
}

SyncResult<ResolvedPaths> resolve_pair_paths(const sidecar::RcClient& rc, std::string_view remote_path,
                                             std::string_view local_path) {
  auto remote = split_remote_path(remote_path);
  if (!remote) return fail(std::move(remote.error()));
  // This reads `remote->fs`, so it has to run before the move below empties it.
  ResolvedPair resolved = detect_single_file_pair(rc, *remote, local_path);
  return ResolvedPaths{std::move(remote->fs), std::move(resolved.remote_path), std::move(resolved.local_path),
                       std::nullopt};
}

}  // namespace tolvaren::sync_engine
