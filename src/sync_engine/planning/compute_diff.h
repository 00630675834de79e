#pragma once
// The three-way comparison at the heart of planning: one pair's remote
// listing, its local tree and its stored baseline, decided path by path into
// creates, updates (renames included), deletes and conflicts. Reads rclone,
// the disk and the baseline; writes nothing anywhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "db/pool.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/excluded_paths.h"
#include "sync_engine/planning/ignore_rules.h"

namespace tolvaren::sync_engine {

// A pair whose baseline holds this many files has its listing made by a
// second rclone that streams it (see `RemoteListingOptions::streamed`): in
// safe mode always, so that the child does not hold a hashed listing that
// large, in fast mode when that rclone is our own (its two Go threads list in
// half the server's time). Below it the
// second process costs more than it spares (its start, and on an SFTP or
// cloud remote a connection and sign-in of its own, up to seconds).
inline constexpr std::uint64_t kStreamedListingFloor = 10'000;

struct DiffRequest {
  std::string pair_id;
  std::string remote_fs;    // "gdrive:"
  std::string remote_path;  // the folder inside the remote; may be empty or carry "/" at either end
  std::filesystem::path local_root;
  // The scope as passed in: its mere presence counts in the deletion rules,
  // even when it is empty or "/".
  std::optional<std::string> check_path;
  db::SyncMode sync_mode = db::SyncMode::TwoWay;
  db::ConflictResolution conflict_resolution = db::ConflictResolution::Newest;  // the pair's policy
  ResolutionMap stored_resolutions;
  IgnoreMatcher ignore;               // of the ignore settings; without a set nothing is ignored
  bool hash_mode = false;             // change detection "safe"
  sidecar::RcOptions rclone_options;  // `_config` of the listing, stat and hash-type requests
  ExcludedPaths excluded;             // left out of both sides
  std::uint64_t streamed_listing_floor = kStreamedListingFloor;
  // Called on the local walk's thread once the walk is done, before the
  // baseline is read; none by default.
  std::function<void()> before_baseline_read = nullptr;
};

// Runs one diff. The local walk and its hashing run as one task on a thread of
// their own while the remote side is listed; hashing spreads over the
// data-parallel pool; the remote-control requests are made one at a time.
// A whole pair's remote folder that does not exist is an empty one while the
// pair has no baseline (its first apply creates it), and RemoteRoot when it
// has one (an empty remote side would read as every synced file deleted).
// Fails with the first failure in this order: Rclone (listing), Io or Hash
// (walk and hashing; also when the local task cannot be completed), Database
// (baseline), LocalRoot (the pair has a baseline but its local folder, or the
// scan root of the check path, is missing, unreadable or a symbolic link: an
// empty local side then would read as "every synced file was deleted").
// Per-file hash requests that fail are logged as warnings and skipped; when
// rclone does not offer local hashing at all, the rest of the diff stops
// asking and one warning counts the files left without. Blocks.
Result<DiffResult, DiffError> compute_diff(const sidecar::RcClient& rc, const db::DbPool& db,
                                           const DiffRequest& request);

}  // namespace tolvaren::sync_engine
