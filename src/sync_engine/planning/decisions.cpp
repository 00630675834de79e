/*
 * Decides path by path what a sync has to do, by holding the remote and the local map against the
 * baseline and filling the lists of a DiffResult. One set of templates serves both map forms, and
 * the public overloads at the end forward to them. The work runs either as three separate passes
 * or, for the compact form, as `decide_remote_paths`, `decide_unlisted_local_paths` and
 * `finish_decisions`, in that order. In that sequence `PendingDecisions` carries the marks of
 * local files already met and holds back the entries of paths on both sides, so that these land
 * behind the one-sided ones. What one side lacks becomes a delete when the baseline vouches for
 * it, and a transfer otherwise.
 */
#include "sync_engine/planning/decisions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/time.h"
#include "sync_engine/core/text_internal.h"
#include "sync_engine/planning/data_parallel_pool.h"

namespace tolvaren::sync_engine {
namespace {

// The passes are written once over both forms of the maps and records; these
// few helpers are where the two forms differ.

std::string hex_text(const std::string& digest) { return digest; }
// Entries and rows carry digests as hex text, so the compact form pays for the conversion when an
// entry is built, not for each file it holds.
std::string hex_text(const Blake3Digest& digest) { return to_hex(digest); }

// A value that is present but blank counts as missing, so a row with a blank time cannot serve as
// proof for a delete.
template <class T>
bool has_text(const std::optional<T>& value) {
  return value && !detail::is_blank(*value);
}

bool has_text(const OptionalText& value) { return value && !detail::is_blank(*value); }

// The status word alone is not enough: a row marked "synced" without a sync time does not count as
// a finished sync. The compact row has its answer ready as a flag.
bool baseline_synced(const db::FileMetadata& row) { return row.status == "synced" && has_text(row.synced_at); }
bool baseline_synced(const BaselineFacts& row) { return row.synced; }

// A file without a digest in the map gives no value at all, so an entry never shows an empty
// digest as if it had been computed.
template <class In>
std::optional<std::string> blake3_of(std::string_view path, const In& in) {
  const auto* digest = find_path(in.local_hashes, path);
  if (!digest) return std::nullopt;
  return hex_text(*digest);
}

// A listing may give a negative size for a file of unknown length. Cast directly, -1 would become
// 18446744073709551615 and swamp the total, so it is raised to 0 first.
template <class Item>
std::uint64_t listed_size(const Item& item) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0));
}

using Seen = SeenAtPlan;

// The destination a plan saw free.
Seen nothing_there() { return db::SeenDestination{}; }

// The local file as the plan saw it: size, time and BLAKE3 digest.
template <class Entry, class In>
Seen local_file_seen(std::string_view path, const Entry& entry, const In& in) {
  return db::SeenDestination{true, static_cast<std::int64_t>(entry.size), std::string(entry.mod_time),
                             blake3_of(path, in)};
}

// The remote file as the plan saw it: size, time and its digest of the agreed type.
template <class Item, class In>
Seen remote_file_seen(std::string_view path, const Item& item, const In& in) {
  const auto* typed = find_path(in.remote_typed_hashes, path);
  // The size is kept as listed, even when negative, unlike the entry's own size from
  // `listed_size`: this record describes what was seen, not how much is to be moved.
  return db::SeenDestination{true, item.size, std::string(item.mod_time),
                             typed ? std::optional<std::string>(std::string(*typed)) : std::nullopt};
}

// An entry taken from the local file: its size, time and BLAKE3 digest.
template <class Entry, class In>
DiffEntry local_side_entry(std::string_view path, const Entry& entry, Direction direction, Seen destination,
                           const In& in) {
  return {std::string(path), std::nullopt,          entry.size, std::string(entry.mod_time), blake3_of(path, in),
          direction,         std::move(destination)};
}

// An entry taken from the remote item; some carry the local digest as well.
template <class Item, class In>
DiffEntry remote_side_entry(std::string_view path, const Item& item, Direction direction, bool with_hash,
                            Seen destination, const In& in) {
  return {std::string(path),
          std::nullopt,
          listed_size(item),
          std::string(item.mod_time),
          with_hash ? blake3_of(path, in) : std::nullopt,
          direction,
          std::move(destination)};
}

// Whether an entry's size goes into `total_size`. Deletes and conflicts pass `Nothing`, as they
// move no data by themselves.
enum class Counts { Size, Nothing };

// The sync-mode filter: push mode makes no ToLocal entry, pull mode no ToRemote
// one; a filtered entry leaves no trace. Conflicts pass in every mode.
void emit(DiffEntry entry, std::vector<DiffEntry>& list, Counts counts, SyncMode mode, DiffResult& result) {
  if (mode == SyncMode::Push && entry.direction == Direction::ToLocal) return;
  if (mode == SyncMode::Pull && entry.direction == Direction::ToRemote) return;
  // Stands behind the mode filter so that the total covers listed entries alone: in push mode a
  // 500-byte download adds neither an entry nor 500 bytes.
  if (counts == Counts::Size) saturating_add(result.total_size, entry.size);
  list.push_back(std::move(entry));
}

// Takes the cheap evidence first: another size or time, or a row without a remote time, settles it
// as changed. Only when those agree are hashes consulted, and those can then reveal a file
// rewritten with the same size and time. A hash that is absent on the remote side leaves the
// verdict at unchanged.
template <class Row, class Item, class Typed>
bool remote_changed(const Row& row, const Item& item, std::string_view path,
                    const std::optional<std::string>& hash_type, const Typed& remote_typed_hashes,
                    const Typed& local_typed_hashes) {
  if (row.remote_size != item.size || !row.remote_mod_time || !mod_times_equal(*row.remote_mod_time, item.mod_time)) {
    return true;
  }
  if (!hash_type) return false;
  const auto* remote = find_path(remote_typed_hashes, path);
  if (!remote) return false;
  // The hash stored at the last sync is the proper reference. Without one of this type, the local
  // file's hash stands in: if it differs from the remote one, the remote file counts as changed.
  // With neither to compare, size and time have the last word.
  if (const auto stored = stored_remote_hash_of_type(row, *hash_type)) return *stored != *remote;
  const auto* local = find_path(local_typed_hashes, path);
  return local && *local != *remote;
}

template <class Row, class Entry, class Hashes>
bool local_changed(const Row& row, const Entry& entry, std::string_view path, bool hash_mode,
                   const Hashes& local_hashes) {
  // With a stored digest in hash mode, content alone decides: a file that was merely touched, with
  // a new time but the same digest, is unchanged. A file whose digest is missing counts as
  // changed, which also keeps `trusted_local_delete` from removing a file that could not be
  // hashed.
  if (hash_mode && row.local_hash) {
    const auto* digest = find_path(local_hashes, path);
    return !digest || !(*row.local_hash == *digest);
  }
  // A negative stored size is ruled out before the cast, which would otherwise turn it into a huge
  // number. A row without a local time counts as changed.
  return row.local_size < 0 || static_cast<std::uint64_t>(row.local_size) != entry.size || !row.local_mod_time ||
         !mod_times_equal(*row.local_mod_time, entry.mod_time);
}

// Keeps "no hash to compare" apart from "different", because `sides_equal` accepts the first and
// rejects the second.
template <class Typed>
HashComparison compare_typed(std::string_view path, const std::optional<std::string>& hash_type,
                             const Typed& remote_typed_hashes, const Typed& local_typed_hashes) {
  if (!hash_type) return HashComparison::NotComparable;
  const auto* remote = find_path(remote_typed_hashes, path);
  const auto* local = find_path(local_typed_hashes, path);
  if (!remote || !local) return HashComparison::NotComparable;
  return *remote == *local ? HashComparison::Equal : HashComparison::Different;
}

// Asks whether a file missing locally was really deleted there. The row must show that a sync
// finished and that the local side held the file, with a size of at least 1 and a time; a row with
// a local size of 0 does not qualify. The remote file must also be unchanged since, or the delete
// would take away newer content. When this says no, `remote_only_path` makes the file a create
// towards the local side.
template <class Row, class Item, class In>
bool trusted_remote_delete(const Row& row, const Item& item, std::string_view path, const In& in) {
  if (!baseline_synced(row) || row.local_size < 1 || !has_text(row.local_mod_time)) return false;
  if (remote_changed(row, item, path, in.hash_type, in.remote_typed_hashes, in.local_typed_hashes)) return false;
  // A remote typed hash that the baseline cannot vouch for: the remote file
  // may have changed unseen, so it is not deleted on the baseline's word.
  const bool hash_gap =
      in.hash_type && find_path(in.remote_typed_hashes, path) && !stored_remote_hash_of_type(row, *in.hash_type);
  // `remote_changed` cannot catch this gap by itself: with no stored hash and no local one to
  // stand in, it reports the file as unchanged.
  return !hash_gap;
}

// The mirror of `trusted_remote_delete`: here the row must show that the remote side once held the
// file, and the local file must be unchanged. In hash mode with a stored digest, that means the
// digest still matches.
template <class Row, class Entry, class In>
bool trusted_local_delete(const Row& row, const Entry& entry, std::string_view path, const In& in) {
  return baseline_synced(row) && row.remote_size >= 1 && has_text(row.remote_mod_time) &&
         !local_changed(row, entry, path, in.hash_mode, in.local_hashes);
}

// Size and time must agree and the hashes must not contradict them. Where no hashes can be
// compared, size and time suffice. A remote file of unknown (negative) size is not equal to any
// local file.
template <class Item, class Entry, class In>
bool sides_equal(std::string_view path, const Item& item, const Entry& entry, const In& in) {
  return item.size >= 0 && static_cast<std::uint64_t>(item.size) == entry.size &&
         mod_times_equal(item.mod_time, entry.mod_time) &&
         compare_typed(path, in.hash_type, in.remote_typed_hashes, in.local_typed_hashes) != HashComparison::Different;
}

// The row a completed sync would leave for a path whose two sides agree.
template <class Item, class Entry, class In>
db::FileMetadata equal_row(std::string_view path, const Item& item, const Entry& entry, const In& in) {
  db::FileMetadata row;
  row.relative_path = std::string(path);
  row.local_hash = blake3_of(path, in);
  if (const auto* typed = find_path(in.remote_typed_hashes, path)) {
    row.remote_hash = std::string(*typed);
  } else if (in.hash_type) {
    // The typed map has no hash for this path, so the one the listing item itself may carry is
    // taken, to give later runs a reference for `remote_changed`.
    row.remote_hash = remote_hash_of_type(item, *in.hash_type);
  }
  row.local_size = static_cast<std::int64_t>(entry.size);
  row.remote_size = item.size;
  row.local_mod_time = std::string(entry.mod_time);
  row.remote_mod_time = std::string(item.mod_time);
  row.status = "synced";
  return row;
}

// A resolution stored for this very path outranks the policy of the pair: with `Newest` for the
// pair and `KeepLocal` stored, the local file is uploaded even if it is older. The policy may turn
// the conflict into an ordinary update, which the sync mode can then drop, while an unresolved one
// is listed in every mode.
template <class Item, class Entry, class In>
void conflict_policy(std::string_view path, const Item& item, const Entry& entry, const In& in, DiffResult& result) {
  const ConflictResolution* stored = find_path(in.stored_resolutions, path);
  const ConflictResolution resolution = stored ? *stored : in.conflict_resolution;
  switch (resolve_conflict(resolution, item.mod_time, entry.mod_time)) {
    // The entry describes the winning file, and its destination records the losing one as it stood
    // at planning time, the file that the update is going to replace.
    case PolicyOutcome::Upload:
      emit(local_side_entry(path, entry, Direction::ToRemote, remote_file_seen(path, item, in), in), result.updates,
           Counts::Size, in.sync_mode, result);
      break;
    case PolicyOutcome::Download:
      emit(remote_side_entry(path, item, Direction::ToLocal, true, local_file_seen(path, entry, in), in),
           result.updates, Counts::Size, in.sync_mode, result);
      break;
    // No direction is settled, so there is no destination to record. Size and time are those of
    // the remote file, while the digest is the local one.
    case PolicyOutcome::Conflict:
      emit(remote_side_entry(path, item, Direction::Conflict, true, std::nullopt, in), result.conflicts,
           Counts::Nothing, in.sync_mode, result);
      break;
  }
}

template <class Map>
using CursorOf = decltype(cursor_of(std::declval<const Map&>()));

// A pass's inputs with every map behind a cursor of its own, so that the
// pass's lookups follow the order the sides hold their paths in.
template <class In>
struct PassLookups;
template <class B, class R, class L, class H, class T>
struct PassLookups<DecisionInputsOf<B, R, L, H, T>> {
  explicit PassLookups(const DecisionInputsOf<B, R, L, H, T>& plain)
      : baseline(cursor_of(plain.baseline)),
        remote(cursor_of(plain.remote)),
        local(cursor_of(plain.local)),
        local_hashes(cursor_of(plain.local_hashes)),
        remote_typed(cursor_of(plain.remote_typed_hashes)),
        local_typed(cursor_of(plain.local_typed_hashes)),
        in{baseline,
           remote,
           local,
           local_hashes,
           remote_typed,
           local_typed,
           plain.hash_type,
           plain.hash_mode,
           plain.sync_mode,
           plain.check_path,
           plain.conflict_resolution,
           plain.stored_resolutions} {}
  PassLookups(const PassLookups&) = delete;
  PassLookups& operator=(const PassLookups&) = delete;

  // The cursors are declared ahead of `in` because members are initialised in the order of
  // declaration, and `in` is built from them.
  CursorOf<B> baseline;
  CursorOf<R> remote;
  CursorOf<L> local;
  CursorOf<H> local_hashes;
  CursorOf<T> remote_typed;
  CursorOf<T> local_typed;
  // `cursor_of` may yield a reference or a const type for some maps; the qualifiers are stripped
  // so that `in` names the plain cursor types.
  DecisionInputsOf<std::remove_cvref_t<CursorOf<B>>, std::remove_cvref_t<CursorOf<R>>, std::remove_cvref_t<CursorOf<L>>,
                   std::remove_cvref_t<CursorOf<H>>, std::remove_cvref_t<CursorOf<T>>>
      in;
};

// A remote file missing locally.
template <class In, class Item>
void remote_only_path(std::string_view path, const Item& item, const In& in, DiffResult& result) {
  const auto* row = find_path(in.baseline, path);
  // A check path narrows deletes, not creates. With "docs" as the scope, a trusted "docs/a.txt" is
  // deleted remotely, while a trusted "docs2/a.txt" falls through and is listed as a create. An
  // empty scope contains nothing, so no remote file is deleted under it.
  const bool deletes = row && trusted_remote_delete(*row, item, path, in) &&
                       (!in.check_path || is_within_check_path(in.check_path, path));
  if (deletes) {
    DiffEntry entry = remote_side_entry(path, item, Direction::ToRemote, false, remote_file_seen(path, item, in), in);
    // A delete transfers nothing, so the entry's size is cleared. The real size remains in the
    // destination record, which was built before this.
    entry.size = 0;
    emit(std::move(entry), result.deletes, Counts::Nothing, in.sync_mode, result);
  } else {
    emit(remote_side_entry(path, item, Direction::ToLocal, false, nothing_there(), in), result.creates, Counts::Size,
         in.sync_mode, result);
  }
}

// A local file missing remotely.
template <class In, class Entry>
void local_only_path(std::string_view path, const Entry& entry, const In& in, DiffResult& result) {
  const auto* row = find_path(in.baseline, path);
  // Without a row the pair has no memory of this path, so its absence on the remote side means a
  // new local file and not a remote delete.
  if (!row) {
    emit(local_side_entry(path, entry, Direction::ToRemote, nothing_there(), in), result.creates, Counts::Size,
         in.sync_mode, result);
  } else if (!in.check_path && trusted_local_delete(*row, entry, path, in)) {
    // With any check path, even an empty one, no local file is deleted.
    emit(local_side_entry(path, entry, Direction::ToLocal, local_file_seen(path, entry, in), in), result.deletes,
         Counts::Nothing, in.sync_mode, result);
  } else {
    // The path is known but a delete is not proven, or a check path forbids it, so the file is
    // sent up again. It is listed as an update because it has a row, although its destination is
    // free.
    emit(local_side_entry(path, entry, Direction::ToRemote, nothing_there(), in), result.updates, Counts::Size,
         in.sync_mode, result);
  }
}

// Which sides of a path on both sides changed since its baseline row; both
// when it has none.
struct SidesChanged {
  // Both start as true because `sides_changed` returns a default object for a path without a row.
  bool remote = true;
  bool local = true;

  bool any() const { return remote || local; }
};

// Used by the parallel classification as well as by `path_on_both_sides`, so a path is judged by
// the same rule in both places.
template <class In, class Item, class Entry>
SidesChanged sides_changed(std::string_view path, const Item& item, const Entry& entry, const In& in) {
  const auto* row = find_path(in.baseline, path);
  if (!row) return {};
  return {remote_changed(*row, item, path, in.hash_type, in.remote_typed_hashes, in.local_typed_hashes),
          local_changed(*row, entry, path, in.hash_mode, in.local_hashes)};
}

// A path on both sides.
template <class In, class Item, class Entry>
void path_on_both_sides(std::string_view path, const Item& item, const Entry& entry, const In& in, DiffResult& result) {
  const auto [remote_side_changed, local_side_changed] = sides_changed(path, item, entry, in);
  if (remote_side_changed && local_side_changed) {
    // Without a baseline, or changed on both sides: if the two files are now
    // the same, that is the new baseline, not a conflict.
    if (sides_equal(path, item, entry, in)) {
      // Equal rows do not pass through `emit`: nothing is transferred, so the sync mode has no say
      // in them.
      result.equal_rows.push_back(equal_row(path, item, entry, in));
    } else {
      conflict_policy(path, item, entry, in, result);
    }
  } else if (remote_side_changed) {
    // Just one side changed, so it overwrites the other without asking the conflict policy. If the
    // sync mode bars that direction, `emit` drops the entry. A path unchanged on both sides
    // reaches none of these branches and leaves no entry.
    emit(remote_side_entry(path, item, Direction::ToLocal, false, local_file_seen(path, entry, in), in), result.updates,
         Counts::Size, in.sync_mode, result);
  } else if (local_side_changed) {
    emit(local_side_entry(path, entry, Direction::ToRemote, remote_file_seen(path, item, in), in), result.updates,
         Counts::Size, in.sync_mode, result);
  }
}

template <class Plain>
void remote_only_paths(const Plain& plain, DiffResult& result) {
  const PassLookups<Plain> lookups(plain);
  const auto& in = lookups.in;
  for (const auto& [path, item] : in.remote) {
    if (!find_path(in.local, path)) remote_only_path(path, item, in, result);
  }
}

template <class Plain>
void local_only_paths(const Plain& plain, DiffResult& result) {
  const PassLookups<Plain> lookups(plain);
  const auto& in = lookups.in;
  for (const auto& [path, entry] : in.local) {
    if (!find_path(in.remote, path)) local_only_path(path, entry, in, result);
  }
}

// Takes exactly the paths that the two passes above skip, so no path is decided twice. Entries
// follow the order of the remote map.
template <class Plain>
void paths_on_both_sides(const Plain& plain, DiffResult& result) {
  const PassLookups<Plain> lookups(plain);
  const auto& in = lookups.in;
  for (const auto& [path, item] : in.remote) {
    if (const auto* entry = find_path(in.local, path)) path_on_both_sides(path, item, *entry, in, result);
  }
}

}  // namespace

// Both overloads end in the same template, so a rule changed there changes for both map forms at
// once. The same holds for the pairs of overloads below.
bool remote_changed_since_baseline(const db::FileMetadata& row, const RemoteFile& item, std::string_view path,
                                   const std::optional<std::string>& hash_type, const TypedHashMap& remote_typed_hashes,
                                   const TypedHashMap& local_typed_hashes) {
  return remote_changed(row, item, path, hash_type, remote_typed_hashes, local_typed_hashes);
}
bool remote_changed_since_baseline(const BaselineFacts& row, const RemoteFacts& item, std::string_view path,
                                   const std::optional<std::string>& hash_type,
                                   const TypedHashTable& remote_typed_hashes,
                                   const TypedHashTable& local_typed_hashes) {
  return remote_changed(row, item, path, hash_type, remote_typed_hashes, local_typed_hashes);
}

bool local_changed_since_baseline(const db::FileMetadata& row, const LocalFileEntry& entry, std::string_view path,
                                  bool hash_mode, const LocalHashMap& local_hashes) {
  return local_changed(row, entry, path, hash_mode, local_hashes);
}
bool local_changed_since_baseline(const BaselineFacts& row, const LocalFacts& entry, std::string_view path,
                                  bool hash_mode, const DigestTable& local_hashes) {
  return local_changed(row, entry, path, hash_mode, local_hashes);
}

HashComparison compare_typed_hashes(std::string_view path, const std::optional<std::string>& hash_type,
                                    const TypedHashMap& remote_typed_hashes, const TypedHashMap& local_typed_hashes) {
  return compare_typed(path, hash_type, remote_typed_hashes, local_typed_hashes);
}
HashComparison compare_typed_hashes(std::string_view path, const std::optional<std::string>& hash_type,
                                    const TypedHashTable& remote_typed_hashes,
                                    const TypedHashTable& local_typed_hashes) {
  return compare_typed(path, hash_type, remote_typed_hashes, local_typed_hashes);
}

bool is_within_check_path(const std::optional<std::string>& check_path, std::string_view path) {
  if (!check_path) return false;
  const std::string_view scope = detail::trim_both(*check_path, '/');
  // A scope of "" or "/" contains nothing rather than everything. A scope that names no folder
  // therefore cannot release remote deletes across the whole pair.
  if (scope.empty()) return false;
  const std::string_view p = detail::trim_both(path, '/');
  if (p == scope) return true;
  // The character after the prefix must be a slash. For the scope "docs", "docs/a.txt" has one at
  // index 4 and is inside, while "docs2/a.txt" has a "2" there and is not. The length check comes
  // first and keeps that index in range.
  return p.size() > scope.size() && p.substr(0, scope.size()) == scope && p[scope.size()] == '/';
}

bool trusted_for_remote_delete(const db::FileMetadata& row, const RemoteFile& item, std::string_view path,
                               const DecisionInputs& in) {
  return trusted_remote_delete(row, item, path, in);
}
bool trusted_for_remote_delete(const BaselineFacts& row, const RemoteFacts& item, std::string_view path,
                               const CompactDecisionInputs& in) {
  return trusted_remote_delete(row, item, path, in);
}

bool trusted_for_local_delete(const db::FileMetadata& row, const LocalFileEntry& entry, std::string_view path,
                              const DecisionInputs& in) {
  return trusted_local_delete(row, entry, path, in);
}
bool trusted_for_local_delete(const BaselineFacts& row, const LocalFacts& entry, std::string_view path,
                              const CompactDecisionInputs& in) {
  return trusted_local_delete(row, entry, path, in);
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
      // If either time cannot be parsed, neither file can be called newer, so the choice is left
      // open instead of overwriting one of them on a guess.
      if (!remote || !local) return PolicyOutcome::Conflict;
      // The comparison is strict, so on equal times the remote file wins and is downloaded.
      return *local > *remote ? PolicyOutcome::Upload : PolicyOutcome::Download;
    }
    case ConflictResolution::Manual:
      break;
  }
  return PolicyOutcome::Conflict;
}

// Does not test whether the two files differ: the caller must have found that the path needs a
// policy, since equal files would get an entry here too.
void apply_conflict_policy(std::string_view path, const RemoteFile& item, const LocalFileEntry& entry,
                           const DecisionInputs& in, DiffResult& result) {
  conflict_policy(path, item, entry, in, result);
}
void apply_conflict_policy(std::string_view path, const RemoteFacts& item, const LocalFacts& entry,
                           const CompactDecisionInputs& in, DiffResult& result) {
  conflict_policy(path, item, entry, in, result);
}

// These passes share no state besides `result`, so each can run alone; their order decides only
// the order of entries within its lists.
void decide_remote_only_paths(const DecisionInputs& in, DiffResult& result) { remote_only_paths(in, result); }
void decide_remote_only_paths(const CompactDecisionInputs& in, DiffResult& result) { remote_only_paths(in, result); }
void decide_local_only_paths(const DecisionInputs& in, DiffResult& result) { local_only_paths(in, result); }
void decide_local_only_paths(const CompactDecisionInputs& in, DiffResult& result) { local_only_paths(in, result); }
void decide_paths_on_both_sides(const DecisionInputs& in, DiffResult& result) { paths_on_both_sides(in, result); }
void decide_paths_on_both_sides(const CompactDecisionInputs& in, DiffResult& result) {
  paths_on_both_sides(in, result);
}

namespace {

// What the first pass found of a remote file.
enum RemotePath : std::uint8_t { kOnBothSidesChanged, kUnchanged, kRemoteOnly };

// By the remote map's order, whether each remote file is on both sides and
// changed on neither (it makes no entry), changed, or remote only; the local
// files met are marked listed. Worked out on the data-parallel pool for a
// large pair: nearly every path of a re-plan is on both sides unchanged, and
// looking that up reads all three maps, which at this size no longer fit in
// the processor's cache. One thread then waits on memory for each path; four
// wait side by side.
std::vector<std::uint8_t> classify_remote_paths(const CompactDecisionInputs& plain, PendingDecisions& pending) {
  const std::size_t count = plain.remote.size();
  // One byte for each file lets threads write neighbouring slots without a lock, which the packed
  // bits of a `std::vector<bool>` would not allow.
  std::vector<std::uint8_t> found(count, kOnBothSidesChanged);
  const auto classify = [&](std::size_t first, std::size_t end) {
    // Each range builds its own cursors. A cursor remembers its last lookup, as
    // `index_of_last_found` shows, so threads cannot share one.
    const PassLookups<CompactDecisionInputs> lookups(plain);
    const auto& in = lookups.in;
    for (std::size_t i = first; i < end; ++i) {
      const auto& [path, item] = plain.remote.begin()[static_cast<std::ptrdiff_t>(i)];
      const LocalFacts* entry = in.local.find(path);
      if (!entry) {
        found[i] = kRemoteOnly;
        continue;
      }
      // Must follow the successful `find` before any other lookup in `in.local`, because the index
      // belongs to the last file found. The mark tells `decide_unlisted_local_paths` to skip this
      // file.
      pending.local_listed[in.local.index_of_last_found()] = 1;
      found[i] = sides_changed(path, item, *entry, in).any() ? kOnBothSidesChanged : kUnchanged;
    }
  };
  if (count < kParallelDecisionFloor) {
    classify(0, count);
    return found;
  }
  constexpr std::size_t kRanges = 4 * DataParallelPool::kThreadCount;
  // Rounded up so that 16 ranges cover everything: 1,000,001 files give 62,501 a range, and the
  // last one, from 937,515, is cut off at the count and holds 62,486. The `min` on both ends keeps
  // ranges from running past the end. The pool call blocks until all ranges are done, so `found`
  // is complete when it is returned.
  const std::size_t range = (count + kRanges - 1) / kRanges;
  DataParallelPool::shared().for_each_index(
      kRanges, [&](std::size_t r) { classify(std::min(count, r * range), std::min(count, (r + 1) * range)); });
  return found;
}

// Room for `more` creates, at most: a first sync makes one of nearly every
// file, and a list grown by doubling held its old and new entries at once at
// each growth. Room no entry takes is never written, so it gets no pages.
void reserve_creates(DiffResult& result, std::size_t more) { result.creates.reserve(result.creates.size() + more); }

}  // namespace

void decide_remote_paths(const CompactDecisionInputs& plain, DiffResult& result, PendingDecisions& pending) {
  // Sized before the classification starts, so that threads only set existing slots and the vector
  // does not grow under them. It also clears marks of an earlier run.
  pending.local_listed.assign(plain.local.size(), 0);
  const std::vector<std::uint8_t> found = classify_remote_paths(plain, pending);
  reserve_creates(result, static_cast<std::size_t>(std::count(found.begin(), found.end(), kRemoteOnly)));
  // The entries are made here, in the pass's order, whoever looked up above.
  const PassLookups<CompactDecisionInputs> lookups(plain);
  const auto& in = lookups.in;
  for (std::size_t index = 0; index < found.size(); ++index) {
    if (found[index] == kUnchanged) continue;
    const auto& [path, item] = plain.remote.begin()[static_cast<std::ptrdiff_t>(index)];
    if (found[index] == kRemoteOnly) {
      remote_only_path(path, item, in, result);
    } else {
      // The lookup cannot come back empty, since the classification found this path in the same
      // map; the inputs must stay untouched in between. The entries go into `pending.both_sides`,
      // not `result`, because the entries of unlisted local files have to come before them.
      path_on_both_sides(path, item, *in.local.find(path), in, pending.both_sides);
    }
  }
}

// Needs the marks that `decide_remote_paths` made from the same inputs, as slot i stands for the
// i-th local file. The loop runs over the marks, so without that earlier call it would decide
// nothing. An unmarked file was not met in the remote map, which spares a second lookup there.
void decide_unlisted_local_paths(const CompactDecisionInputs& plain, const PendingDecisions& pending,
                                 DiffResult& result) {
  const PassLookups<CompactDecisionInputs> lookups(plain);
  const auto& in = lookups.in;
  reserve_creates(result, static_cast<std::size_t>(
                              std::count(pending.local_listed.begin(), pending.local_listed.end(), std::uint8_t{0})));
  // Only the unlisted entries are read: after a re-plan that is none of them.
  for (std::size_t index = 0; index < pending.local_listed.size(); ++index) {
    if (pending.local_listed[index]) continue;
    const auto& [path, entry] = plain.local.begin()[static_cast<std::ptrdiff_t>(index)];
    local_only_path(path, entry, in, result);
  }
}

// Comes last, after the unlisted local paths, and leaves `pending` used up because its entries are
// moved out. Creates and deletes are not carried over, since `path_on_both_sides` makes only
// updates, conflicts and equal rows; a branch there that made another kind would need its list
// appended here too.
void finish_decisions(PendingDecisions&& pending, DiffResult& result) {
  DiffResult& later = pending.both_sides;
  const auto append = [](std::vector<DiffEntry>& to, std::vector<DiffEntry>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(result.updates, later.updates);
  append(result.conflicts, later.conflicts);
  result.equal_rows.insert(result.equal_rows.end(), std::make_move_iterator(later.equal_rows.begin()),
                           std::make_move_iterator(later.equal_rows.end()));
  saturating_add(result.total_size, later.total_size);
}

}  // namespace tolvaren::sync_engine
