#pragma once
// Rename detection: a create and a delete of the same file, in the same
// direction, become one rename entry (an update with `source_path` set), so the
// file is renamed or moved on the other side instead of copied again. The new
// file must still be the file last synced at the old path, by the baseline of
// the old path.
#include <filesystem>
#include <optional>
#include <string>

#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/planning/local_walk.h"

namespace tolvaren::sync_engine {

// The maps in either form, plain (`differ.h`) or compact (`diff_maps.h`),
// with the same outcome for the same contents.
template <class Baseline, class Local, class Remote, class LocalHashes>
struct RenameInputsOf {
  const Baseline& baseline;
  const Local& local;
  const Remote& remote;
  const LocalHashes& local_hashes;  // filled in hash mode
  std::filesystem::path local_root;
  bool hash_mode = false;
  std::optional<std::string> check_path;  // the diff's scope as passed in
  // The hash type both sides share, if any: the remote digests it compares.
  std::optional<std::string> hash_type = std::nullopt;
};

using RenameInputs = RenameInputsOf<BaselineMap, LocalMap, RemoteMap, LocalHashMap>;
using CompactRenameInputs = RenameInputsOf<BaselineTable, LocalTable, RemoteTable, DigestTable>;

// Whether baseline row `row` (of the old path) holds the content of the new
// file at `path`: ToLocal compares the stored remote digest with the listed
// one where both exist in the agreed type, else the remote file's size and
// exact time with the stored remote ones; ToRemote compares BLAKE3 digests in
// hash mode, else the local file's size and exact time with the stored local
// ones. A new file missing from its map never matches.
bool baseline_matches_new_file(const db::FileMetadata& row, std::string_view path, Direction direction,
                               const RenameInputs& in);
bool baseline_matches_new_file(const BaselineFacts& row, std::string_view path, Direction direction,
                               const CompactRenameInputs& in);

// Pairs creates with deletes greedily in list order (each at most once), then,
// for a scoped sync, finds the one baseline record outside the scope whose file
// is gone from disk and that matches the created scope path; appends the rename
// entries to `result.updates` (the scoped one first), removes the matched
// creates and deletes (keeping the order of the rest) and lowers the total size
// by each rename's size. Never fails; reads the disk only for the scoped case.
void detect_renames(const RenameInputs& in, DiffResult& result);
void detect_renames(const CompactRenameInputs& in, DiffResult& result);

}  // namespace tolvaren::sync_engine
