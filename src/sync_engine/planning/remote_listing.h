#pragma once
// The remote side of a diff: one recursive rclone listing of the pair's remote
// folder (or of the check path inside it), with every item's path made
// relative to the pair's remote folder and the ignored entries counted and
// dropped. When the check path names something rclone cannot list as a folder
// (a file, or nothing), the parent folder is listed instead and only the items
// at or below the check path are kept.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sidecar/rc_client.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/ignore_rules.h"

namespace tolvaren::sync_engine {

struct RemoteSide {
  std::vector<sidecar::ListItem> items;     // folders included, listing order, `path` relative
  std::uint64_t ignored_files = 0;          // saturating
  std::uint64_t ignored_folders = 0;        // saturating
  SkippedPaths unsyncable;                  // see `is_unsyncable_name`; left out of `items`
  std::vector<UnreadableEntry> unlistable;  // folders rclone could not list; their paths relative
};

// How the remote side is listed.
struct RemoteListingOptions {
  // Implicit from the options alone, for a listing without hashes.
  RemoteListingOptions(sidecar::RcOptions rclone_options = std::nullopt,
                       std::optional<std::string> listed_hash_type = std::nullopt)
      : options(std::move(rclone_options)), hash_type(std::move(listed_hash_type)) {}

  sidecar::RcOptions options;  // `_config` of every listing request
  // Each file's digest of this type (rclone's name) in its `hashes`, where
  // rclone gives one; none lists without hashes.
  std::optional<std::string> hash_type;
  // The whole pair's folder is first listed by a second rclone that streams
  // its output (`RcClient::lsjson_each`), which the server does not hold. Any
  // failure of that road, and any listing it cannot make the same way, goes
  // the usual road instead, which gives rclone's own error.
  bool streamed = false;
};

// Receives the kept items of a listing as they arrive, for a caller that keeps
// them its own way.
struct RemoteItemSink {
  std::function<void(sidecar::ListItem&&)> take;
  // What was taken so far belongs to a listing that failed; the listing of
  // another road follows.
  std::function<void()> restart;
};

// Lists `remote_path` (possibly empty, leading or trailing "/" allowed) of
// `fs`, or `remote_path`/`check_path` when the stripped check path is not
// empty. The reply is read as it arrives, each item taken in (or counted as
// ignored) at once. Fails with DiffError Rclone carrying the
// RcError display text; without a check path every listing failure fails,
// a missing remote folder included. When the recursive listing fails for
// another reason (one path below it rclone cannot read), the tree is listed
// again folder by folder: the listed folder failing still fails, a folder
// below it failing goes to `unlistable` and the rest is kept. Blocks on
// rclone (its requests one after the other). A streamed listing (see
// `RemoteListingOptions::streamed`) is tried first only without a check path.
Result<RemoteSide, DiffError> list_remote_side(const sidecar::RcClient& rc, std::string_view fs,
                                               std::string_view remote_path, std::string_view stripped_check_path,
                                               const RemoteListingOptions& listing, const IgnoreMatcher& matcher);
// The same, with every kept item handed to `sink` as it is listed; the
// answer's `items` stay empty.
Result<RemoteSide, DiffError> list_remote_side(const sidecar::RcClient& rc, std::string_view fs,
                                               std::string_view remote_path, std::string_view stripped_check_path,
                                               const RemoteListingOptions& listing, const IgnoreMatcher& matcher,
                                               const RemoteItemSink& sink);

// The check-path fallback: lists the check path's parent folder (the pair's
// folder when the check path has no parent) and keeps the items at or below
// the check path. A missing folder gives no items.
Result<std::vector<sidecar::ListItem>, DiffError> list_remote_folder_items(std::string_view stripped_check_path,
                                                                           std::string_view remote_path,
                                                                           const sidecar::RcClient& rc,
                                                                           std::string_view fs,
                                                                           const RemoteListingOptions& listing);

// The items whose relative path (to `sync_root`) is `check_path` or lies below
// it, with their paths rewritten to that relative path, in listing order.
std::vector<sidecar::ListItem> filter_items_to_check_path(std::vector<sidecar::ListItem> items,
                                                          std::string_view check_path, std::string_view sync_root);

// An item path of the listing made relative to the pair's remote folder:
// the pair's folder removed from paths given from the remote's root, and the
// check path put in front of paths given relative to a listed sub-folder.
std::string remote_item_relative_path(std::string_view item_path, std::string_view remote_path,
                                      std::string_view stripped_check_path);

// Whether a listing error text means there is no folder to list ("directory
// not found", "404", "found file when looking for folder", "not a directory",
// ASCII case ignored).
bool is_missing_folder_error(std::string_view text);

}  // namespace tolvaren::sync_engine
