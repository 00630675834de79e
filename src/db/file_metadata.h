#pragma once
// The per-file baseline of a sync pair as it stood after its last sync: one row
// per pair and relative path in `file_metadata`. Planning compares the current
// trees against it; applying a batch writes it.
//
// Every function checks out one sync-state connection for its whole run
// (Pool error after the connection time-out), blocks the calling thread and may
// be called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"

namespace tolvaren::db {

struct FileMetadata {
  std::string id;  // never changes once stored, also when later writes replace the values
  std::string sync_pair_id;
  std::string relative_path;
  std::optional<std::string> local_hash;   // the local file's BLAKE3 digest, 64 lower-case hex digits
  std::optional<std::string> remote_hash;  // a typed rclone hash, "md5:..." / "sha1:..." / ...
  std::int64_t local_size = 0;
  std::int64_t remote_size = 0;
  std::optional<std::string> local_mod_time;
  std::optional<std::string> remote_mod_time;
  std::optional<std::string> synced_at;
  std::string status = "synced";

  bool operator==(const FileMetadata&) const = default;
};

// The pair's rows in ascending byte order of `relative_path`. Unreadable rows
// are left out and a stepping error ends the list; neither is reported.
DbResult<std::vector<FileMetadata>> list_file_metadata(const DbPool& db, const std::string& sync_pair_id);

// A stored row as a planner reads it, without its id and pair (the caller
// knows the pair, and a plan compares rows by path): views of texts that
// someone else holds.
struct FileBaselineRow {
  std::string_view relative_path;
  std::optional<std::string_view> local_hash;
  std::optional<std::string_view> remote_hash;
  std::int64_t local_size = 0;
  std::int64_t remote_size = 0;
  std::optional<std::string_view> local_mod_time;
  std::optional<std::string_view> remote_mod_time;
  std::optional<std::string_view> synced_at;
  std::string_view status;

  // Views of `row`'s texts, valid while it is.
  static FileBaselineRow of(const FileMetadata& row);
};

// The pair's rows as `list_file_metadata` reads them (by path), handed to
// `on_row` one at a time as they are read, for a planner that keeps them its
// own way. The row's views are valid only during the call. Fails only when no
// connection is free or the query cannot be prepared.
DbResult<void> for_each_file_baseline(const DbPool& db, const std::string& sync_pair_id,
                                      const std::function<void(const FileBaselineRow&)>& on_row);

// How many rows the pair has, for a reader that sizes its map before
// `for_each_file_baseline`.
DbResult<std::uint64_t> count_file_metadata(const DbPool& db, const std::string& sync_pair_id);

// What every write of a pair's baseline changes: its number of rows and its
// latest `synced_at` (each write stamps its rows with the time it was made).
// The same mark before and after a read of the baseline means that nothing
// was written to it meanwhile.
struct BaselineMark {
  std::uint64_t rows = 0;
  std::optional<std::string> latest_sync;

  bool operator==(const BaselineMark&) const = default;
};
DbResult<BaselineMark> baseline_mark(const DbPool& db, const std::string& sync_pair_id);
// No fewer than the rows every pair has together (the table's highest
// rowid: rows deleted below it still count), for a large write planned by
// the size of the table's indexes. Read from the end of the table whatever
// its size, where counting 100,000 rows read 16 ms of pages.
DbResult<std::uint64_t> file_metadata_rows_bound(const DbPool& db);

// The pair's rows at the given paths (paths without a row give none), in the
// order of `relative_paths`; one lookup per path, for a few paths of a large
// baseline.
DbResult<std::vector<FileMetadata>> get_file_metadata_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                                               const std::vector<std::string>& relative_paths);

// Inserts each row, or, when the pair already has a row at that path, replaces
// its eight value columns and keeps its `id` (the given `id` is then dropped).
// One transaction: on the first failure nothing of the call stays. An empty
// list succeeds without taking a connection.
DbResult<void> upsert_file_metadata(const DbPool& db, const std::vector<FileMetadata>& rows);

// The same for rows made a round at a time, so that a batch of any size never
// holds all of them: `next_round` is called until it answers false, each time
// with an empty list to fill, and the rows of each call that answered true
// are written. All rounds are one transaction, as above: an error, its own or
// one `next_round` answers, leaves none of them, and the call fails with it.
// `expected_rows` sizes the page cache for the write. The call takes its
// connection first and holds it while `next_round` runs.
using FileMetadataRounds = std::function<DbResult<bool>(std::vector<FileMetadata>&)>;
DbResult<void> upsert_file_metadata_rounds(const DbPool& db, std::size_t expected_rows,
                                           const FileMetadataRounds& next_round);

// Deletes the pair's rows at these paths (exact, case-sensitive); paths without
// a row are ignored. One transaction, one statement per 998 paths; all or
// nothing. An empty list succeeds without taking a connection.
DbResult<void> delete_file_metadata_by_paths(const DbPool& db, const std::string& sync_pair_id,
                                             const std::vector<std::string>& relative_paths);

}  // namespace tolvaren::db
