/*
 * Replaces a create and a delete that carry the same file with one update holding the old path, so
 * that the create's size leaves the total. The first pass gives each create, in list order, the
 * first free delete whose baseline row matches the new file. A second pass takes a create at the
 * scope path that is still unpaired and searches the baseline and the disk for its old place.
 * Matches are only flagged at first and the lists are shortened last, because the recorded pairs
 * are indices into them.
 */
#include "sync_engine/renames.h"

#include <vector>

#include "platform/file_system.h"
#include "sync_engine/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

template <class Row, class Entry>
bool local_times_match(const Row& row, const Entry& entry) {
  // The sign is tested before the cast, since a stored -1 would become the largest unsigned value.
  // A row without a local time never matches, so equal size alone pairs nothing.
  return row.local_size >= 0 && static_cast<std::uint64_t>(row.local_size) == entry.size && row.local_mod_time &&
         mod_times_equal(*row.local_mod_time, entry.mod_time);
}

DiffEntry rename_entry(const DiffEntry& create, const std::string& old_path) {
  DiffEntry entry = create;
  entry.source_path = old_path;
  return entry;
}

// Moves the unflagged items out in order: flags 0, 1, 0 over a, b, c give a, c. `items` is left
// with moved-from elements, so the caller must overwrite it.
template <class T>
std::vector<T> without(std::vector<T>& items, const std::vector<bool>& matched) {
  std::vector<T> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!matched[i]) kept.push_back(std::move(items[i]));
  }
  return kept;
}

// The one baseline record, outside the scope, whose file left the disk and
// that matches the scope's new local file; none with zero or several.
template <class In>
std::optional<std::string> scoped_rename_source(const std::string& scope, const In& in) {
  const auto* hash = find_path(in.local_hashes, scope);
  const auto* local = find_path(in.local, scope);
  std::optional<std::string> found;
  int candidates = 0;
  for (const auto& [path, row] : in.baseline) {
    if (path == scope || find_path(in.local, path)) continue;
    bool matches = false;
    if (in.hash_mode) {
      // A missing digest on either side means no match; hash mode does not fall back to times.
      matches = hash && row.local_hash && *row.local_hash == *hash;
    } else {
      matches = local && local_times_match(row, *local);
    }
    // The disk is asked last, so only rows that already match cost a look.
    if (!matches || platform::can_look_at(in.local_root / path)) continue;
    // With two equally good old paths the source is ambiguous, and the create stays a plain one.
    if (++candidates > 1) return std::nullopt;
    found = std::string(path);
  }
  return found;
}

template <class Row, class In>
bool matches_new_file(const Row& row, std::string_view path, Direction direction, const In& in) {
  if (direction == Direction::ToLocal) {
    const auto* item = find_path(in.remote, path);
    // Downwards, size and time decide even in hash mode.
    return item && row.remote_size == item->size && row.remote_mod_time &&
           mod_times_equal(*row.remote_mod_time, item->mod_time);
  }
  if (direction != Direction::ToRemote) return false;
  if (in.hash_mode) {
    const auto* digest = find_path(in.local_hashes, path);
    return digest && row.local_hash && *row.local_hash == *digest;
  }
  const auto* entry = find_path(in.local, path);
  return entry && local_times_match(row, *entry);
}

template <class In>
void renames(const In& in, DiffResult& result) {
  std::vector<DiffEntry>& creates = result.creates;
  std::vector<DiffEntry>& deletes = result.deletes;
  std::vector<bool> create_matched(creates.size(), false);
  std::vector<bool> delete_matched(deletes.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;

  for (std::size_t c = 0; c < creates.size() && !deletes.empty(); ++c) {
    const DiffEntry& create = creates[c];
    if (create.direction != Direction::ToLocal && create.direction != Direction::ToRemote) continue;
    for (std::size_t d = 0; d < deletes.size(); ++d) {
      const DiffEntry& del = deletes[d];
      // A delete and a create at one path are no move, and a delete already taken cannot serve
      // twice.
      if (del.direction != create.direction || delete_matched[d] || del.relative_path == create.relative_path) continue;
      const auto* row = find_path(in.baseline, del.relative_path);
      if (!row) continue;
      if (!matches_new_file(*row, create.relative_path, create.direction, in)) continue;
      create_matched[c] = true;
      delete_matched[d] = true;
      pairs.emplace_back(c, d);
      break;
    }
  }

  if (in.check_path && !creates.empty()) {
    const std::string scope(detail::trim_both(*in.check_path, '/'));
    if (!scope.empty()) {
      for (std::size_t c = 0; c < creates.size(); ++c) {
        const DiffEntry& create = creates[c];
        // Only an exact path qualifies: scope "/docs/a.txt/" is trimmed to "docs/a.txt", while
        // creates below a folder scope are passed over.
        if (create_matched[c] || create.direction != Direction::ToRemote || create.relative_path != scope) continue;
        if (const auto source = scoped_rename_source(scope, in)) {
          DiffEntry entry = rename_entry(create, *source);
          entry.relative_path = scope;
          result.updates.push_back(std::move(entry));
          create_matched[c] = true;
          saturating_sub(result.total_size, create.size);
        }
      }
    }
  }

  for (const auto& [c, d] : pairs) {
    result.updates.push_back(rename_entry(creates[c], deletes[d].relative_path));
    // A rename counts no bytes: a create of 300 in a total of 800 leaves 500.
    saturating_sub(result.total_size, creates[c].size);
  }

  creates = without(creates, create_matched);
  deletes = without(deletes, delete_matched);
}

}  // namespace

bool baseline_matches_new_file(const db::FileMetadata& row, std::string_view path, Direction direction,
                               const RenameInputs& in) {
  return matches_new_file(row, path, direction, in);
}
bool baseline_matches_new_file(const BaselineFacts& row, std::string_view path, Direction direction,
                               const CompactRenameInputs& in) {
  return matches_new_file(row, path, direction, in);
}

void detect_renames(const RenameInputs& in, DiffResult& result) { renames(in, result); }
void detect_renames(const CompactRenameInputs& in, DiffResult& result) { renames(in, result); }

}  // namespace tolvaren::sync_engine
