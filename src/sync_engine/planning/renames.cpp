#include "sync_engine/planning/renames.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform_base/file_system.h"
#include "sync_engine/core/text_internal.h"

namespace tolvaren::sync_engine {
namespace {

// Without a digest, a new file is taken for the old one only at the same
// size and the very same time: a time within the window that tells a side
// unchanged since the baseline is also what a new file of the same size has
// that was made soon after the old one went, and pairing those would keep
// the old content under the new name.
template <class Row, class Entry>
bool local_times_match(const Row& row, const Entry& entry) {
  return row.local_size >= 0 && static_cast<std::uint64_t>(row.local_size) == entry.size && row.local_mod_time &&
         mod_times_identical(*row.local_mod_time, entry.mod_time);
}

DiffEntry rename_entry(const DiffEntry& create, const std::string& old_path) {
  DiffEntry entry = create;
  entry.source_path = old_path;
  return entry;
}

// Drops the matched items in place, keeping the order of the rest: a copy
// of a first sync's 100,000 creates would double them at planning's peak.
template <class T>
void erase_matched(std::vector<T>& items, const std::vector<bool>& matched) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (matched[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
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
      matches = hash && row.local_hash && *row.local_hash == *hash;
    } else {
      matches = local && local_times_match(row, *local);
    }
    if (!matches || platform::can_look_at(in.local_root / path)) continue;
    if (++candidates > 1) return std::nullopt;
    found = std::string(path);
  }
  return found;
}

template <class Row, class In>
bool matches_new_file(const Row& row, std::string_view path, Direction direction, const In& in) {
  if (direction == Direction::ToLocal) {
    const auto* item = find_path(in.remote, path);
    if (!item) return false;
    // The content decides where both have a digest of the agreed type.
    if (in.hash_type) {
      const auto stored = stored_remote_hash_of_type(row, *in.hash_type);
      const auto listed = remote_hash_of_type(*item, *in.hash_type);
      if (stored && listed) return *stored == *listed;
    }
    return row.remote_size == item->size && row.remote_mod_time &&
           mod_times_identical(*row.remote_mod_time, item->mod_time);
  }
  if (direction != Direction::ToRemote) return false;
  if (in.hash_mode) {
    const auto* digest = find_path(in.local_hashes, path);
    return digest && row.local_hash && *row.local_hash == *digest;
  }
  const auto* entry = find_path(in.local, path);
  return entry && local_times_match(row, *entry);
}

// A digest as the pairing key holds it: the plain form's text, the compact
// form's as that text.
std::string digest_key(const std::string& digest) { return digest; }
std::optional<std::string> digest_key(const StoredDigest& stored) {
  // A stored text that is not a canonical digest equals no computed one.
  if (!stored.canonical) return std::nullopt;
  return to_hex(stored.digest);
}
std::string digest_key(const Blake3Digest& digest) { return to_hex(digest); }

// What a create and a delete must share exactly to pair, as text: the
// direction, then the size the baseline stored for the old path (the remote
// one downwards, the local one upwards) or, in hash mode upwards, the digest.
// The times, which need only lie within the window, are compared afterwards.
std::string pairing_key(char direction, std::string_view shared) {
  std::string key(1, direction);
  key.append(shared);
  return key;
}

template <class Row, class In>
std::optional<std::string> delete_pairing_key(const Row& row, Direction direction, const In& in) {
  if (direction == Direction::ToLocal) {
    if (!row.remote_mod_time) return std::nullopt;
    return pairing_key('L', std::to_string(row.remote_size));
  }
  if (direction != Direction::ToRemote) return std::nullopt;
  if (in.hash_mode) {
    if (!row.local_hash) return std::nullopt;
    std::optional<std::string> digest = digest_key(*row.local_hash);
    if (!digest) return std::nullopt;
    return pairing_key('H', *digest);
  }
  if (row.local_size < 0 || !row.local_mod_time) return std::nullopt;
  return pairing_key('R', std::to_string(row.local_size));
}

template <class In>
std::optional<std::string> create_pairing_key(const DiffEntry& create, const In& in) {
  if (create.direction == Direction::ToLocal) {
    const auto* item = find_path(in.remote, create.relative_path);
    if (!item) return std::nullopt;
    return pairing_key('L', std::to_string(item->size));
  }
  if (create.direction != Direction::ToRemote) return std::nullopt;
  if (in.hash_mode) {
    const auto* digest = find_path(in.local_hashes, create.relative_path);
    if (!digest) return std::nullopt;
    return pairing_key('H', digest_key(*digest));
  }
  const auto* entry = find_path(in.local, create.relative_path);
  if (!entry) return std::nullopt;
  return pairing_key('R', std::to_string(entry->size));
}

// The deletes that have a baseline row, grouped by their pairing key, each
// group in the deletes' order: a create looks through its own group only, so
// a renamed folder of n files pairs in about n steps, not n squared.
template <class In>
class DeleteGroups {
 public:
  using Row = std::remove_cvref_t<decltype(*find_path(std::declval<const In&>().baseline, std::string_view()))>;
  struct Candidate {
    std::size_t index;  // in the deletes
    const Row* row;
  };

  DeleteGroups(const std::vector<DiffEntry>& deletes, const In& in) {
    for (std::size_t d = 0; d < deletes.size(); ++d) {
      const Row* row = find_path(in.baseline, deletes[d].relative_path);
      if (!row) continue;
      if (auto key = delete_pairing_key(*row, deletes[d].direction, in)) groups_[*key].candidates.push_back({d, row});
    }
  }

  // The first delete of the create's group, in the deletes' order, that is
  // not `matched` yet, has another path and whose baseline row matches the
  // new file; none without one.
  std::optional<std::size_t> first_match(const DiffEntry& create, const std::vector<DiffEntry>& deletes,
                                         const std::vector<bool>& matched, const In& in) {
    const auto key = create_pairing_key(create, in);
    if (!key) return std::nullopt;
    const auto found = groups_.find(*key);
    if (found == groups_.end()) return std::nullopt;
    Group& group = found->second;
    // Deletes taken by earlier creates are mostly the group's first ones
    // (same size and time, as in a moved folder): step past them for good.
    while (group.first_open < group.candidates.size() && matched[group.candidates[group.first_open].index]) {
      ++group.first_open;
    }
    for (std::size_t i = group.first_open; i < group.candidates.size(); ++i) {
      const Candidate& candidate = group.candidates[i];
      if (matched[candidate.index] || deletes[candidate.index].relative_path == create.relative_path) continue;
      if (matches_new_file(*candidate.row, create.relative_path, create.direction, in)) return candidate.index;
    }
    return std::nullopt;
  }

 private:
  struct Group {
    std::vector<Candidate> candidates;
    std::size_t first_open = 0;  // none before it is still open
  };
  std::unordered_map<std::string, Group> groups_;
};

template <class In>
void renames(const In& in, DiffResult& result) {
  std::vector<DiffEntry>& creates = result.creates;
  std::vector<DiffEntry>& deletes = result.deletes;
  std::vector<bool> create_matched(creates.size(), false);
  std::vector<bool> delete_matched(deletes.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;

  if (!creates.empty() && !deletes.empty()) {
    DeleteGroups<In> groups(deletes, in);
    for (std::size_t c = 0; c < creates.size(); ++c) {
      const auto d = groups.first_match(creates[c], deletes, delete_matched, in);
      if (!d) continue;
      create_matched[c] = true;
      delete_matched[*d] = true;
      pairs.emplace_back(c, *d);
    }
  }

  if (in.check_path && !creates.empty()) {
    const std::string scope(detail::trim_both(*in.check_path, '/'));
    if (!scope.empty()) {
      for (std::size_t c = 0; c < creates.size(); ++c) {
        const DiffEntry& create = creates[c];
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
    saturating_sub(result.total_size, creates[c].size);
  }

  erase_matched(creates, create_matched);
  erase_matched(deletes, delete_matched);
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
