#pragma once
// Whether the file an operation is about to replace or delete is still the
// one its plan saw. Between planning and applying either side can change (a
// preview confirmed later, a long batch); the apply then leaves that file
// alone and lets the next plan decide.
//
// A plan keeps with each operation what it saw at the destination (nothing,
// or a file's size, time and digest where it had one), and the apply requires
// exactly that: a time is no proof of an edit's order, since a remote keeps
// whole seconds and a copy or a restore keeps an older time.
//
// Rows planned before plans kept that are judged by the operation and the
// baseline: a create's target or a rename's was absent; a delete's file had
// its baseline content; an update's destination matched its baseline side or,
// for an update the conflict policy settled, was not modified after the plan
// was made. A destination that is gone now is never a reason to stop: nothing
// is lost by writing or by not deleting it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.h"
#include "db/file_metadata.h"
#include "db/sync_operations.h"
#include "sidecar/rc_client.h"
#include "sync_engine/planning/local_walk.h"

namespace tolvaren::sync_engine {

enum class Side { Local, Remote };

// What one side holds at a path now.
struct FileState {
  bool exists = false;
  bool regular = true;  // false for a folder, a link or anything else
  std::int64_t size = 0;
  std::string mod_time;  // RFC 3339 as the side reports it
};

// The local file's state from a look at it that did not follow a link.
FileState local_file_state(const platform::FileStatus& status);
// The remote item's state; none means nothing is there.
FileState remote_file_state(const std::optional<sidecar::ListItem>& item);

// What the plan saw at an operation's destination, as applying keeps it: its
// texts are views of the batch's text.
struct PlannedDestination {
  bool exists = false;
  std::int64_t size = 0;
  std::string_view mod_time;
  std::string_view hash;  // empty: the plan had no digest

  bool operator==(const PlannedDestination&) const = default;
};

// True when `now` is exactly what the plan saw: nothing there, or a regular
// file of the same size and the same instant, and with the same digest where
// the plan had one. Whatever changed it (an edit within the second a remote
// keeps, one that keeps or restores an older time) then stops the operation.
// `current_hash` is asked only when size and time match and the plan had a
// digest; it answers the destination's digest in the plan's form, or none
// when it cannot tell, which counts as a match. A destination gone now counts
// as seen: nothing is lost by writing there or by not deleting it.
bool destination_as_seen(const PlannedDestination& seen, const FileState& now,
                         const std::function<std::optional<std::string>()>& current_hash);

// For an operation planned before plans kept what they saw: true when `now` is still what the plan saw of the
// destination of an operation of `operation_type` planned at `planned_at` (none: a time that could not be read, taken
// as the latest) against `row` (null: no baseline row). `current_hash` is asked only when sizes and times match and the
// row keeps a digest of that side; it answers the destination's digest in the row's form (bare BLAKE3 locally,
// "type:digest" remotely), or none when it cannot tell, which counts as a match.
bool destination_as_planned(db::OperationType operation_type, const db::FileMetadata* row, Side side,
                            const FileState& now, const std::optional<TimePoint>& planned_at,
                            const std::function<std::optional<std::string>()>& current_hash);

// "The local file changed after the plan and was left alone: {path}" (or remote).
std::string changed_after_plan_message(Side side, std::string_view path);

// What the remote holds at a batch's destinations, read before its copy pass
// so that they are checked without a stat each.
class RemoteSnapshot {
 public:
  // Lists the whole tree below `folder`; a folder that does not exist yet
  // gives an empty snapshot. The listing's error otherwise.
  static Result<RemoteSnapshot, sidecar::RcError> take(const sidecar::RcClient& rc, const std::string& fs,
                                                       const std::string& folder, const sidecar::RcOptions& options);
  // Lists only `subfolders` of `folder` (relative to it, "" for itself), each
  // without the folders below it: for destinations in a few folders of a
  // large pair, what those folders hold, files and folders alike, at the cost
  // of their entries instead of the pair's. A subfolder that does not exist
  // holds nothing. The first listing's error otherwise.
  static Result<RemoteSnapshot, sidecar::RcError> take_folders(const sidecar::RcClient& rc, const std::string& fs,
                                                               const std::string& folder,
                                                               const std::vector<std::string>& subfolders,
                                                               const sidecar::RcOptions& options);
  // Adds what a listing showed at a path relative to the folder.
  void add(std::string relative, FileState state);
  // The state at a path relative to the folder.
  FileState at(std::string_view relative) const;
  // What the listing showed there; null: nothing. Lives as long as the snapshot.
  const FileState* find(std::string_view relative) const;

 private:
  // Adds what a listing of `listed_folder` shows, by path relative to the
  // pair's `pair_folder`; a folder that does not exist shows nothing.
  Result<void, sidecar::RcError> add_listing(const sidecar::RcClient& rc, const std::string& fs,
                                             const std::string& listed_folder, const std::string& pair_folder,
                                             const sidecar::ListRequest& what, const sidecar::RcOptions& options);

  std::unordered_map<std::string, FileState> files_;
};

// operations/stat asking for `hash_type` only (none: no hashes), so that
// rclone does not compute every hash its backend knows.
Result<std::optional<sidecar::ListItem>, sidecar::RcError> stat_remote(const sidecar::RcClient& rc,
                                                                       const std::string& fs, const std::string& remote,
                                                                       const std::optional<std::string>& hash_type,
                                                                       const Json& options = Json());

// The hash type of a stored typed hash ("md5:..." gives "md5"); none without one.
std::optional<std::string> typed_hash_type(const std::optional<std::string>& typed);

}  // namespace tolvaren::sync_engine
