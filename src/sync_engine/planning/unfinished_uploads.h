#pragma once
// rclone writes some destinations in place, so an upload cut short (rclone
// killed, the machine off) or failed part-way leaves a truncated remote file
// that is newer than the complete local one. The plans after such a batch
// do not take that remote file for a newer version (nor for the other side of
// a conflict): where the local source is still what the unfinished upload was
// sending, it is uploaded again, until a plan settles the path.
#include <filesystem>
#include <string>

#include "db/pool.h"
#include "sync_engine/core/differ.h"

namespace tolvaren::sync_engine {

// Turns the downloads and conflicts of `diff` at the paths of the pair's
// unfinished uploads into uploads of the local file, when that file still has
// the size and digest (or, without a digest, the size and a time not after
// that plan) the upload was planned with, and the remote file can be what the
// upload left: no longer than the local file and, for an upload given up,
// written no later than that (a remote edit made since is the user's). Logs
// each such path. Blocks on the store and reads those local files.
void retry_unfinished_uploads(const db::DbPool& db, const std::string& pair_id, const std::filesystem::path& local_root,
                              DiffResult& diff);

}  // namespace tolvaren::sync_engine
