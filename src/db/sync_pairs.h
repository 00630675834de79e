#pragma once
// Sync pairs: a local folder paired with a folder of one account's remote, and
// the options that govern how the two are kept in step. The store keeps any
// text in the text fields; it checks no values. Every function checks out one
// sync-state connection for the call and blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "db/pool.h"
#include "db/stored_choice.h"

namespace tolvaren::db {

// Which way a pair syncs. The front-end also writes "one_way"; like every
// text outside the table it syncs both ways.
enum class SyncMode { TwoWay, Push, Pull };
template <>
struct ChoiceTable<SyncMode> {
  static constexpr std::array<ChoiceText<SyncMode>, 5> texts{{
      {SyncMode::TwoWay, "bidirectional"},
      {SyncMode::Push, "push"},
      {SyncMode::Push, "push-only"},
      {SyncMode::Pull, "pull"},
      {SyncMode::Pull, "pull-only"},
  }};
  static constexpr SyncMode fallback = SyncMode::TwoWay;
};

// How local changes are found: Safe compares content digests, anything else
// sizes and times.
enum class ChangeDetection { Safe, Fast };
template <>
struct ChoiceTable<ChangeDetection> {
  static constexpr std::array<ChoiceText<ChangeDetection>, 2> texts{{
      {ChangeDetection::Safe, "safe"},
      {ChangeDetection::Fast, "fast"},
  }};
  static constexpr ChangeDetection fallback = ChangeDetection::Fast;
};

// How a path changed on both sides is settled: the local or the remote side
// wins, the newer one does, or the path stays a conflict for the user (every
// text outside the table, the empty one included). The same texts are the
// resolutions a user stores for one conflict. "newer" is what the command
// line's add-pair has always stored for the newer side winning.
enum class ConflictResolution { KeepLocal, KeepRemote, Newest, Manual };
template <>
struct ChoiceTable<ConflictResolution> {
  static constexpr std::array<ChoiceText<ConflictResolution>, 9> texts{{
      {ConflictResolution::Newest, "newest"},
      {ConflictResolution::KeepLocal, "local"},
      {ConflictResolution::KeepLocal, "keep_local"},
      {ConflictResolution::KeepLocal, "local-priority"},
      {ConflictResolution::KeepRemote, "remote"},
      {ConflictResolution::KeepRemote, "keep_remote"},
      {ConflictResolution::KeepRemote, "remote-priority"},
      {ConflictResolution::Manual, "manual"},
      {ConflictResolution::Newest, "newer"},
  }};
  static constexpr ConflictResolution fallback = ConflictResolution::Manual;
};

struct SyncPair {
  std::string id;
  std::string account_id;
  std::string local_path;
  std::string remote_path;
  StoredChoice<SyncMode> sync_mode;
  std::string deletion_policy;
  StoredChoice<ChangeDetection> change_detection;
  bool is_active = true;
  std::int64_t max_deletion_guard = 50;
  StoredChoice<ConflictResolution> conflict_resolution = ConflictResolution::Newest;
  std::int64_t sync_interval_seconds = 0;
  std::optional<std::string> performance_profile;
  std::optional<std::int64_t> custom_transfers;
  std::optional<std::int64_t> custom_checkers;
  std::optional<std::int64_t> custom_tps_limit;
  std::optional<std::string> custom_bw_limit;
  std::optional<std::string> custom_buffer_size;
  bool versioning_enabled = false;
  std::int64_t versioning_max_versions = 5;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SyncPair&) const = default;
};

// A field that may be left alone, set to NULL ("clear") or set to a value.
struct Clear {
  bool operator==(const Clear&) const = default;
};
template <class T>
using TriState = std::optional<std::variant<Clear, T>>;

// A partial change of one pair; the id travels beside it. Absent fields are
// left unchanged.
struct SyncPairUpdate {
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;
  std::optional<std::string> sync_mode;
  std::optional<std::string> deletion_policy;
  std::optional<std::string> change_detection;
  std::optional<bool> is_active;
  std::optional<std::int64_t> max_deletion_guard;
  std::optional<std::string> conflict_resolution;
  std::optional<std::int64_t> sync_interval_seconds;
  TriState<std::string> performance_profile;
  TriState<std::int64_t> custom_transfers;
  TriState<std::int64_t> custom_checkers;
  TriState<std::int64_t> custom_tps_limit;
  TriState<std::string> custom_bw_limit;
  TriState<std::string> custom_buffer_size;
  std::optional<bool> versioning_enabled;
  std::optional<std::int64_t> versioning_max_versions;
};

// The 21 keys in field order, camelCase; absent optionals as null.
OrderedJson to_json(const SyncPair& pair);
// The pair-creation argument: required keys, defaults for the four later
// options, optional custom values. Fails with the reader's text, e.g.
// "missing field `isActive`".
Result<SyncPair, std::string> sync_pair_from_json(const Json& value);
// Every key optional; a null leaves the field absent (never "clear").
Result<SyncPairUpdate, std::string> sync_pair_update_from_json(const Json& value);
// The pair-settings command's form: the same, except that a null clears the
// six three-state fields (the performance profile and the custom values).
Result<SyncPairUpdate, std::string> sync_pair_update_from_command_json(const Json& value);

// The UPDATE statement and its parameters for `update`, without the trailing
// id parameter: "updated_at = ?" first, then one assignment per given field.
struct UpdateStatement {
  std::string sql;
  std::vector<SqlValue> params;
};
UpdateStatement build_sync_pair_update(const std::string& id, const SyncPairUpdate& update,
                                       const std::string& updated_at);

// None when there is no such row (or the query cannot run); a row that exists
// but cannot be read fails with Sqlite "cannot read sync pair {id}: ...".
DbResult<std::optional<SyncPair>> get_sync_pair(const DbPool& db, const std::string& id);
// Oldest first; only the account's pairs when an account id is given.
DbResult<std::vector<SyncPair>> list_sync_pairs(const DbPool& db,
                                                const std::optional<std::string>& account_id = std::nullopt);
// Fails on the constraints for a duplicate (local, remote) path or a missing account.
DbResult<void> insert_sync_pair(const DbPool& db, const SyncPair& pair);
// Changes the given columns and `updated_at`; NotFound "SyncPair {id}" when no row changed.
DbResult<void> update_sync_pair(const DbPool& db, const std::string& id, const SyncPairUpdate& update);
// Forgets what the pair knew of its folders, in one transaction: its
// baseline, its conflicts and its operations still planned (applied history
// stays). For a pair whose folders changed.
DbResult<void> clear_pair_sync_state(const DbPool& db, const std::string& id);
// Removes the pair with its conflicts, operations and baseline in one
// transaction; a missing pair is not an error.
DbResult<void> delete_sync_pair(const DbPool& db, const std::string& id);

}  // namespace tolvaren::db
