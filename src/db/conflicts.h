#pragma once
// Paths of a sync pair that changed on both sides and wait for the user's
// choice. Planning refreshes them with `reconcile_conflicts` and reads the
// choices with `list_conflict_resolutions`; applying a batch deletes those at
// the paths it completed; the sync commands list and resolve them.
//
// Every function checks out one sync-state connection for its whole run
// (Pool error after the connection time-out), blocks the calling thread and may
// be called from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "db/pool.h"

namespace tolvaren::db {

struct Conflict {
  std::string id;
  std::string sync_pair_id;
  std::string relative_path;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> local_hash;
  std::optional<std::int64_t> remote_size;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> remote_hash;
  // The user's choice exactly as the front-end sent it; none while unresolved.
  // Planning acts on "local", "keep_local", "local-priority", "remote",
  // "keep_remote", "remote-priority" and "newest"; the store keeps any text.
  std::optional<std::string> resolution;
  std::string detected_at;
  std::optional<std::string> resolved_at;

  bool operator==(const Conflict&) const = default;
};

// The front-end's form of an unresolved conflict: "id", "syncPairId",
// "relativePath", "localSize", "localModTime", "localHash", "remoteSize",
// "remoteModTime", "remoteHash", "detectedAt" in this order; absent sizes are
// 0 and absent texts "".
OrderedJson to_conflict_item(const Conflict& conflict);

// Unresolved conflicts of every pair, the most recently detected first. A
// conflict resolved with any text, the empty one included, is not among them.
DbResult<std::vector<Conflict>> list_unresolved_conflicts(const DbPool& db);

// Stores the text as given (no check; an earlier choice is overwritten) with
// the current time. NotFound "Conflict {id}" when no row has the id.
DbResult<void> resolve_conflict(const DbPool& db, const std::string& conflict_id, const std::string& resolution);

// Relative path to resolution of the pair's conflicts resolved with a
// non-empty text. Where a path has several, the one read last wins.
DbResult<std::map<std::string, std::string>> list_conflict_resolutions(const DbPool& db,
                                                                       const std::string& sync_pair_id);

// Deletes the pair's conflicts, resolved or not, at these paths: one
// transaction, one statement per 998 paths, all or nothing. An empty list
// succeeds without taking a connection.
DbResult<void> delete_conflicts_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                         const std::vector<std::string>& relative_paths);

// Brings the pair's stored unresolved conflicts within `scope` in line with
// the conflicts one planning run found (complete rows: new id, the pair, one
// detection time, no resolution), in one transaction:
// - a stored path that was not found again is deleted;
// - a stored path found again keeps its id and detection time and gets the
//   new sizes, times and hashes;
// - every other found conflict is inserted.
// Answers the paths that were inserted, in the given order. `scope` is a
// folder relative to the pair's roots ("/" at either end ignored); none or ""
// or "/" is the whole pair. On any failure the table is left as it was.
DbResult<std::vector<std::string>> reconcile_conflicts(const DbPool& db, const std::string& sync_pair_id,
                                                       const std::optional<std::string>& scope,
                                                       const std::vector<Conflict>& found);

}  // namespace tolvaren::db
