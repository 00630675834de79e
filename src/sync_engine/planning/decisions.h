#pragma once
// Per-path decisions of one diff: whether a side changed since the last sync,
// when the baseline may drive a deletion, the three passes over the paths
// (remote only, local only, on both sides), the conflict policy and the sync
// mode filter. All pure: they read the maps they are given and append
// `DiffEntry` records; no input or output, no failure.
//
// The passes run in the order A, B, rename detection, C.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/file_metadata.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/local_walk.h"

namespace tolvaren::sync_engine {

using db::ConflictResolution;
using db::SyncMode;

// Everything the passes read. The references must outlive the calls. The
// passes take the maps in either form, plain (`differ.h`) or compact
// (`diff_maps.h`), with the same outcome for the same contents.
template <class Baseline, class Remote, class Local, class LocalHashes, class TypedHashes>
struct DecisionInputsOf {
  const Baseline& baseline;
  const Remote& remote;  // files only
  const Local& local;
  const LocalHashes& local_hashes;         // BLAKE3 digests; empty without hash mode
  const TypedHashes& remote_typed_hashes;  // from rclone's listing or stat of remote files
  const TypedHashes& local_typed_hashes;   // local files as rclone hashed them
  std::optional<std::string> hash_type;    // the negotiated hash type, if any
  bool hash_mode = false;                  // change detection "safe"
  SyncMode sync_mode = SyncMode::TwoWay;
  std::optional<std::string> check_path;  // as passed in: its mere presence counts
  // The pair's setting, read once per plan.
  ConflictResolution conflict_resolution = ConflictResolution::Newest;
  const ResolutionMap& stored_resolutions;
};

using DecisionInputs = DecisionInputsOf<BaselineMap, RemoteMap, LocalMap, LocalHashMap, TypedHashMap>;
using CompactDecisionInputs = DecisionInputsOf<BaselineTable, RemoteTable, LocalTable, DigestTable, TypedHashTable>;

// --- Change tests -------------------------------------------------------

// Remote changed: other size, no stored remote time, or times not equal; with
// equal size and time, a typed-hash comparison when the hash type is known and
// the remote has a typed hash for the path (against the stored remote hash of
// that type, or else against rclone's hash of the local file).
bool remote_changed_since_baseline(const db::FileMetadata& row, const RemoteFile& item, std::string_view path,
                                   const std::optional<std::string>& hash_type, const TypedHashMap& remote_typed_hashes,
                                   const TypedHashMap& local_typed_hashes);
bool remote_changed_since_baseline(const BaselineFacts& row, const RemoteFacts& item, std::string_view path,
                                   const std::optional<std::string>& hash_type,
                                   const TypedHashTable& remote_typed_hashes, const TypedHashTable& local_typed_hashes);

// In hash mode with a stored `local_hash`: changed when the digest is missing
// or differs (sizes and times not looked at). Otherwise: other size, no stored
// local time, or times not equal.
bool local_changed_since_baseline(const db::FileMetadata& row, const LocalFileEntry& entry, std::string_view path,
                                  bool hash_mode, const LocalHashMap& local_hashes);
bool local_changed_since_baseline(const BaselineFacts& row, const LocalFacts& entry, std::string_view path,
                                  bool hash_mode, const DigestTable& local_hashes);

enum class HashComparison { Equal, Different, NotComparable };

// NotComparable without a hash type or when either typed map lacks the path.
HashComparison compare_typed_hashes(std::string_view path, const std::optional<std::string>& hash_type,
                                    const TypedHashMap& remote_typed_hashes, const TypedHashMap& local_typed_hashes);
HashComparison compare_typed_hashes(std::string_view path, const std::optional<std::string>& hash_type,
                                    const TypedHashTable& remote_typed_hashes,
                                    const TypedHashTable& local_typed_hashes);

// Slashes trimmed from both ends of both texts; an absent or empty check path
// gives false; otherwise the path equals it or lies below it.
bool is_within_check_path(const std::optional<std::string>& check_path, std::string_view path);

// --- Trust in the baseline for a deletion -------------------------------

// The row may delete the remote file of a path missing locally: status
// "synced", a non-blank `synced_at`, `local_size` >= 1, a non-blank
// `local_mod_time`, the remote unchanged, and no hash gap (a known hash type,
// a remote typed hash for the path, but no stored remote hash of that type).
bool trusted_for_remote_delete(const db::FileMetadata& row, const RemoteFile& item, std::string_view path,
                               const DecisionInputs& in);
bool trusted_for_remote_delete(const BaselineFacts& row, const RemoteFacts& item, std::string_view path,
                               const CompactDecisionInputs& in);

// The row may delete the local file of a path missing remotely: status
// "synced", a non-blank `synced_at`, `remote_size` >= 1, a non-blank
// `remote_mod_time`, and the local file unchanged.
bool trusted_for_local_delete(const db::FileMetadata& row, const LocalFileEntry& entry, std::string_view path,
                              const DecisionInputs& in);
bool trusted_for_local_delete(const BaselineFacts& row, const LocalFacts& entry, std::string_view path,
                              const CompactDecisionInputs& in);

// --- Conflict policy ----------------------------------------------------

enum class PolicyOutcome { Upload, Download, Conflict };

// The outcome of one resolution: KeepLocal uploads, KeepRemote downloads,
// Newest compares the two instants at full precision (later side wins, equal
// downloads, an unparsable time is a conflict), Manual is a conflict.
PolicyOutcome resolve_conflict(ConflictResolution resolution, std::string_view remote_mod_time,
                               std::string_view local_mod_time);

// Settles a path changed on both sides (or present on both without a baseline
// and not the same): the stored resolution of the path, else the pair's, then
// the policy entry. Appends at most one entry to `result.updates` or
// `result.conflicts` (an upload in pull mode or a download in push mode makes
// nothing) and adds the size of an update to the total.
void apply_conflict_policy(std::string_view path, const RemoteFile& item, const LocalFileEntry& entry,
                           const DecisionInputs& in, DiffResult& result);
void apply_conflict_policy(std::string_view path, const RemoteFacts& item, const LocalFacts& entry,
                           const CompactDecisionInputs& in, DiffResult& result);

// --- The passes -----------------------------------------------------------

// Pass A, over remote files missing locally: download of a new file, or a
// remote delete where the baseline is trusted (and the path lies within a
// given check path).
void decide_remote_only_paths(const DecisionInputs& in, DiffResult& result);
void decide_remote_only_paths(const CompactDecisionInputs& in, DiffResult& result);

// Pass B, over local files missing remotely: upload of a new or known file, or
// a local delete where the baseline is trusted and no check path is given.
void decide_local_only_paths(const DecisionInputs& in, DiffResult& result);
void decide_local_only_paths(const CompactDecisionInputs& in, DiffResult& result);

// Pass C, over paths on both sides: download or upload of the side that
// changed; when both did (or there is no baseline), a baseline row in
// `result.equal_rows` if the two files are the same now, else the conflict
// policy; nothing when neither changed.
void decide_paths_on_both_sides(const DecisionInputs& in, DiffResult& result);
void decide_paths_on_both_sides(const CompactDecisionInputs& in, DiffResult& result);

// The same three passes over the compact maps reading each map once: one
// pass over the remote files decides passes A and C together, then one over
// the local files decides pass B for the files the first did not meet. Pass
// C's entries wait in `PendingDecisions` and join the result in
// `finish_decisions`, so that for the same maps
//   decide_remote_paths(in, result, pending);
//   decide_unlisted_local_paths(in, pending, result);
//   detect_renames(..., result);
//   finish_decisions(std::move(pending), result);
// leaves exactly what passes A, B, rename detection and pass C leave, in the
// same order. The maps must not change between the calls.
//
// From `kParallelDecisionFloor` remote files on, `decide_remote_paths` first
// finds the unchanged paths on the data-parallel pool (so it blocks on the
// pool); below it, on the caller's thread, which is done before the pool's
// threads would have woken. The entries are made on the caller's thread
// either way, so the outcome does not depend on it.
inline constexpr std::size_t kParallelDecisionFloor = 32 * 1024;
struct PendingDecisions {
  DiffResult both_sides;                   // what pass C appends
  std::vector<std::uint8_t> local_listed;  // by the local map's order: the path is also remote
};
void decide_remote_paths(const CompactDecisionInputs& in, DiffResult& result, PendingDecisions& pending);
void decide_unlisted_local_paths(const CompactDecisionInputs& in, const PendingDecisions& pending, DiffResult& result);
void finish_decisions(PendingDecisions&& pending, DiffResult& result);

}  // namespace tolvaren::sync_engine
