/*
 * Sorts paths into creates, updates, deletes and conflicts by comparing the local listing, the
 * remote listing and the baseline rows of earlier syncs. The three decide_ passes split the paths
 * between them: remote only, local only, and on both sides, so no path is judged by two passes.
 * They read the shared DecisionInputs and append to one DiffResult; entries reach its lists
 * through emit, which also applies the sync mode and keeps the byte total. A delete needs a
 * baseline row that passes a trust check, and doubt turns into a transfer instead. Paths whose two
 * sides already agree yield a new baseline row, not an entry.
 */
#include "sync_engine/decisions.h"

#include <algorithm>

#include "common/time.h"
#include "sync_engine/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

// A path without a computed digest gives none, which leaves the entry's digest unset rather than
// failing the plan.
std::optional<std::string> blake3_of(const std::string& path, const DecisionInputs& in) {
  const auto it = in.local_hashes.find(path);
  if (it == in.local_hashes.end()) return std::nullopt;
  return it->second;
}

// A negative listed size counts as 0. Cast directly, -1 would become 18446744073709551615 and
// swamp the byte total.
std::uint64_t listed_size(const RemoteFile& item) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0));
}

// An entry taken from the local file: its size, time and BLAKE3 digest.
DiffEntry local_side_entry(const std::string& path, const LocalFileEntry& entry, Direction direction,
                           const DecisionInputs& in) {
  return {path, std::nullopt, entry.size, entry.mod_time, blake3_of(path, in), direction};
}

// An entry taken from the remote item; some carry the local digest as well.
DiffEntry remote_side_entry(const std::string& path, const RemoteFile& item, Direction direction, bool with_hash,
                            const DecisionInputs& in) {
  return {path,     std::nullopt, listed_size(item), item.mod_time, with_hash ? blake3_of(path, in) : std::nullopt,
          direction};
}

// Tells emit whether an entry's size is added to the bytes to transfer. Deletes and conflicts move
// no data, so they pass Nothing.
enum class Counts { Size, Nothing };

// The sync-mode filter: push mode makes no ToLocal entry, pull mode no ToRemote
// one; a filtered entry leaves no trace. Conflicts pass in every mode.
void emit(DiffEntry entry, std::vector<DiffEntry>& list, Counts counts, const DecisionInputs& in, DiffResult& result) {
  // Both filters come before the total is touched, so a filtered entry adds neither a list item
  // nor bytes.
  if (in.sync_mode == SyncMode::Push && entry.direction == Direction::ToLocal) return;
  if (in.sync_mode == SyncMode::Pull && entry.direction == Direction::ToRemote) return;
  // The size must be read before the entry is moved into the list on the next line.
  if (counts == Counts::Size) saturating_add(result.total_size, entry.size);
  list.push_back(std::move(entry));
}

bool has_text(const std::optional<std::string>& value) { return value && !detail::is_blank(*value); }

// The status alone is not enough: a row marked synced but with a missing or blank synced_at does
// not count as proof of a completed sync.
bool baseline_synced(const db::FileMetadata& row) { return row.status == "synced" && has_text(row.synced_at); }

// Returns a pointer into the baseline map, or null when the path has no row. It stays valid only
// while the map keeps that row.
const db::FileMetadata* baseline_of(const std::string& path, const DecisionInputs& in) {
  const auto it = in.baseline.find(path);
  return it == in.baseline.end() ? nullptr : &it->second;
}

const std::string* find_in(const TypedHashMap& map, const std::string& path) {
  const auto it = map.find(path);
  return it == map.end() ? nullptr : &it->second;
}

// Hashes can only veto here: NotComparable passes, so equal size and matching times are enough
// when a typed hash is missing. A remote item with a negative size never counts as equal, because
// there is no size to compare.
bool sides_equal(const std::string& path, const RemoteFile& item, const LocalFileEntry& entry,
                 const DecisionInputs& in) {
  return item.size >= 0 && static_cast<std::uint64_t>(item.size) == entry.size &&
         mod_times_equal(item.mod_time, entry.mod_time) &&
         compare_typed_hashes(path, in.hash_type, in.remote_typed_hashes, in.local_typed_hashes) !=
             HashComparison::Different;
}

// The row a completed sync would leave for a path whose two sides agree.
db::FileMetadata equal_row(const std::string& path, const RemoteFile& item, const LocalFileEntry& entry,
                           const DecisionInputs& in) {
  db::FileMetadata row;
  row.relative_path = path;
  row.local_hash = blake3_of(path, in);
  // The hash from the typed map wins; the item's own listed hashes are consulted only when the map
  // has nothing for this path and a hash type is set.
  if (const std::string* typed = find_in(in.remote_typed_hashes, path)) {
    row.remote_hash = *typed;
  } else if (in.hash_type) {
    row.remote_hash = remote_hash_of_type(item, *in.hash_type);
  }
  row.local_size = static_cast<std::int64_t>(entry.size);
  row.remote_size = item.size;
  row.local_mod_time = entry.mod_time;
  row.remote_mod_time = item.mod_time;
  row.status = "synced";
  return row;
}

}  // namespace

// Size and time are tested first and settle the matter if either differs or the row has no remote
// time. With both matching, a typed hash can still reveal a change, but only if the remote side
// has one for this path; a missing hash is read as no change.
bool remote_changed_since_baseline(const db::FileMetadata& row, const RemoteFile& item, const std::string& path,
                                   const std::optional<std::string>& hash_type, const TypedHashMap& remote_typed_hashes,
                                   const TypedHashMap& local_typed_hashes) {
  if (row.remote_size != item.size || !row.remote_mod_time || !mod_times_equal(*row.remote_mod_time, item.mod_time)) {
    return true;
  }
  if (!hash_type) return false;
  const std::string* remote = find_in(remote_typed_hashes, path);
  if (!remote) return false;
  // The stored hash takes precedence. With stored "aa" and remote "bb" the file has changed, even
  // if the local file also hashes to "bb". Only without a stored hash does the local typed hash
  // stand in for the baseline, and if that is missing too, the result is unchanged.
  if (const auto stored = stored_remote_hash_of_type(row, *hash_type)) return *stored != *remote;
  const std::string* local = find_in(local_typed_hashes, path);
  return local && *local != *remote;
}

bool local_changed_since_baseline(const db::FileMetadata& row, const LocalFileEntry& entry, const std::string& path,
                                  bool hash_mode, const LocalHashMap& local_hashes) {
  // In hash mode the digest decides alone, so a file with a new time but the same content is
  // unchanged. A file without a digest in this run counts as changed, which keeps
  // trusted_for_local_delete from approving its deletion.
  if (hash_mode && row.local_hash) {
    const auto it = local_hashes.find(path);
    return it == local_hashes.end() || it->second != *row.local_hash;
  }
  // The negative test must precede the cast, which would otherwise turn a negative stored size
  // into a huge unsigned one. A missing stored time counts as a change.
  return row.local_size < 0 || static_cast<std::uint64_t>(row.local_size) != entry.size || !row.local_mod_time ||
         !mod_times_equal(*row.local_mod_time, entry.mod_time);
}

// NotComparable is kept apart from Different so that a missing hash type or a missing hash on one
// side is not taken for a content difference.
HashComparison compare_typed_hashes(const std::string& path, const std::optional<std::string>& hash_type,
                                    const TypedHashMap& remote_typed_hashes, const TypedHashMap& local_typed_hashes) {
  if (!hash_type) return HashComparison::NotComparable;
  const std::string* remote = find_in(remote_typed_hashes, path);
  const std::string* local = find_in(local_typed_hashes, path);
  if (!remote || !local) return HashComparison::NotComparable;
  return *remote == *local ? HashComparison::Equal : HashComparison::Different;
}

bool is_within_check_path(const std::optional<std::string>& check_path, std::string_view path) {
  if (!check_path) return false;
  // Slashes at both ends are dropped from scope and path alike, so "/docs/" and "docs" name the
  // same scope. A scope that consists of slashes alone contains nothing.
  const std::string_view scope = detail::trim_both(*check_path, '/');
  if (scope.empty()) return false;
  const std::string_view p = detail::trim_both(path, '/');
  if (p == scope) return true;
  // The character after the prefix must be a slash: with scope "docs", "docs/a.txt" is inside and
  // "docs2/a.txt" is not. The length test comes first so that the index stays in range.
  return p.size() > scope.size() && p.substr(0, scope.size()) == scope && p[scope.size()] == '/';
}

// Decides whether a file missing locally was deleted there, as opposed to never having arrived.
// The row must show a completed sync with a local file of at least one byte and a local time, and
// the remote file must be unchanged since. A refusal makes decide_remote_only_paths plan a
// download, so a row with local_size 0 leads to a download, not a delete.
bool trusted_for_remote_delete(const db::FileMetadata& row, const RemoteFile& item, const std::string& path,
                               const DecisionInputs& in) {
  if (!baseline_synced(row) || row.local_size < 1 || !has_text(row.local_mod_time)) return false;
  if (remote_changed_since_baseline(row, item, path, in.hash_type, in.remote_typed_hashes, in.local_typed_hashes)) {
    return false;
  }
  // A remote typed hash that the baseline cannot vouch for: the remote file
  // may have changed unseen, so it is not deleted on the baseline's word.
  const bool hash_gap =
      in.hash_type && find_in(in.remote_typed_hashes, path) && !stored_remote_hash_of_type(row, *in.hash_type);
  return !hash_gap;
}

// The mirror of trusted_for_remote_delete: the row must show that a non-empty remote file once
// existed, and the local file must be unchanged since. An edit made locally after the last sync
// therefore survives a remote deletion and is uploaded again.
bool trusted_for_local_delete(const db::FileMetadata& row, const LocalFileEntry& entry, const std::string& path,
                              const DecisionInputs& in) {
  return baseline_synced(row) && row.remote_size >= 1 && has_text(row.remote_mod_time) &&
         !local_changed_since_baseline(row, entry, path, in.hash_mode, in.local_hashes);
}

PolicyOutcome resolve_conflict(ConflictResolution resolution, std::string_view remote_mod_time,
                               std::string_view local_mod_time) {
  switch (resolution) {
    case ConflictResolution::KeepLocal:
      return PolicyOutcome::Upload;
    case ConflictResolution::KeepRemote:
      return PolicyOutcome::Download;
    case ConflictResolution::Newest: {
      const auto remote = parse_rfc3339(remote_mod_time);
      const auto local = parse_rfc3339(local_mod_time);
      // If either time cannot be parsed, neither side can be called newer, and the choice is left
      // as a conflict.
      if (!remote || !local) return PolicyOutcome::Conflict;
      // Equal times go to the remote side, since only a strictly later local time uploads.
      return *local > *remote ? PolicyOutcome::Upload : PolicyOutcome::Download;
    }
    case ConflictResolution::Manual:
      break;
  }
  return PolicyOutcome::Conflict;
}

void apply_conflict_policy(const std::string& path, const RemoteFile& item, const LocalFileEntry& entry,
                           const DecisionInputs& in, DiffResult& result) {
  const auto stored = in.stored_resolutions.find(path);
  // A resolution stored for this very path overrides the general setting.
  const ConflictResolution resolution = stored != in.stored_resolutions.end() ? stored->second : in.conflict_resolution;
  switch (resolve_conflict(resolution, item.mod_time, entry.mod_time)) {
    case PolicyOutcome::Upload:
      emit(local_side_entry(path, entry, Direction::ToRemote, in), result.updates, Counts::Size, in, result);
      break;
    case PolicyOutcome::Download:
      emit(remote_side_entry(path, item, Direction::ToLocal, true, in), result.updates, Counts::Size, in, result);
      break;
    case PolicyOutcome::Conflict:
      // An unresolved conflict is listed with the remote file's size and time, but with the local
      // digest.
      emit(remote_side_entry(path, item, Direction::Conflict, true, in), result.conflicts, Counts::Nothing, in, result);
      break;
  }
}

void decide_remote_only_paths(const DecisionInputs& in, DiffResult& result) {
  for (const auto& [path, item] : in.remote) {
    if (in.local.count(path)) continue;
    const db::FileMetadata* row = baseline_of(path, in);
    // A check path narrows deletes, not downloads: a trusted delete outside the scope falls
    // through to the create branch below.
    const bool deletes = row && trusted_for_remote_delete(*row, item, path, in) &&
                         (!in.check_path || is_within_check_path(in.check_path, path));
    if (deletes) {
      DiffEntry entry = remote_side_entry(path, item, Direction::ToRemote, false, in);
      // Nothing is transferred for a delete, so the entry itself shows no bytes either.
      entry.size = 0;
      emit(std::move(entry), result.deletes, Counts::Nothing, in, result);
    } else {
      emit(remote_side_entry(path, item, Direction::ToLocal, false, in), result.creates, Counts::Size, in, result);
    }
  }
}

void decide_local_only_paths(const DecisionInputs& in, DiffResult& result) {
  for (const auto& [path, entry] : in.local) {
    if (in.remote.count(path)) continue;
    const db::FileMetadata* row = baseline_of(path, in);
    if (!row) {
      emit(local_side_entry(path, entry, Direction::ToRemote, in), result.creates, Counts::Size, in, result);
    } else if (!in.check_path && trusted_for_local_delete(*row, entry, path, in)) {
      // With any check path, even an empty one, no local file is deleted.
      emit(local_side_entry(path, entry, Direction::ToLocal, in), result.deletes, Counts::Nothing, in, result);
    } else {
      // Reached when a row exists but a delete is ruled out, by the check path or by failed trust.
      // The file is sent up as an update, because the path is already known to the baseline.
      emit(local_side_entry(path, entry, Direction::ToRemote, in), result.updates, Counts::Size, in, result);
    }
  }
}

void decide_paths_on_both_sides(const DecisionInputs& in, DiffResult& result) {
  for (const auto& [path, item] : in.remote) {
    const auto local = in.local.find(path);
    if (local == in.local.end()) continue;
    const LocalFileEntry& entry = local->second;
    const db::FileMetadata* row = baseline_of(path, in);
    // Without a row both flags are true, which sends the path to the comparison of the two sides
    // below. If both flags are false, nothing is recorded for the path.
    const bool remote_changed = !row || remote_changed_since_baseline(*row, item, path, in.hash_type,
                                                                      in.remote_typed_hashes, in.local_typed_hashes);
    const bool local_changed = !row || local_changed_since_baseline(*row, entry, path, in.hash_mode, in.local_hashes);
    if (remote_changed && local_changed) {
      // Without a baseline, or changed on both sides: if the two files are now
      // the same, that is the new baseline, not a conflict.
      if (sides_equal(path, item, entry, in)) {
        result.equal_rows.push_back(equal_row(path, item, entry, in));
      } else {
        apply_conflict_policy(path, item, entry, in, result);
      }
    } else if (remote_changed) {
      emit(remote_side_entry(path, item, Direction::ToLocal, false, in), result.updates, Counts::Size, in, result);
    } else if (local_changed) {
      emit(local_side_entry(path, entry, Direction::ToRemote, in), result.updates, Counts::Size, in, result);
    }
  }
}

}  // namespace tolvaren::sync_engine
