#pragma once
// The per-file baseline written after a batch: what both sides hold for every
// completed operation, which the next plan compares against.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sync_operations.h"
#include "platform_base/pinned_folder.h"
#include "sidecar/rc_client.h"
#include "sync_engine/applying/file_ops.h"

namespace tolvaren::sync_engine {

// What a listing or a stat showed of one remote file, as the baseline keeps it.
struct RemoteFileRecord {
  std::int64_t size = 0;
  std::string mod_time;
  std::optional<std::string> typed_hash;  // "type:digest" of the baseline's hash type
};

// The record of `item`, with its digest of `hash_type` when it lists one.
RemoteFileRecord remote_record(const sidecar::ListItem& item, const std::optional<std::string>& hash_type);

// A completed operation of a batch, in batch order; for a copy what it
// transferred (null when that is unknown), and its remote file when a listing
// of the run already saw it (null: it is stat'ed). All belong to the run.
struct CompletedOperation {
  const PlannedOperation* operation = nullptr;
  const TransferredFile* transferred = nullptr;
  const RemoteFileRecord* remote = nullptr;
};

// The hash type the baseline records remote digests in: the strongest both
// sides support, or none (with a warning) when it cannot be worked out.
std::optional<std::string> baseline_hash_type(const sidecar::RcClient& rc, const std::string& remote_fs,
                                              const platform::PinnedFolder& local_root);

// Writes a baseline row for every synced path whose remote twin has the size
// that was transferred (as a listing saw it, else from one stat with
// `hash_type`, the digests' type), removes the rows of paths deleted
// or renamed away, and removes the conflicts of every path the batch settled.
// A copy's row records what it transferred, as the copy itself found the
// local file (no second look): a file changed since then differs from its
// row, so the next plan sees the change; a copy without that record gets no
// row. A rename's row reads the local file as it is. Every row says it was
// synced at `synced_at`. Answers false ("not saved") when the rows could not
// be written or removed (after one retry each) or the local scan failed;
// never fails otherwise. The rows are made and written a few thousand at a
// time, so a batch of any size holds only one such round of them. A batch may
// call it more than once, each time for operations of its own.
// Blocks on the disk, rclone and the store.
bool update_file_metadata(const db::DbPool& db, const sidecar::RcClient& rc, const std::string& pair_id,
                          const platform::PinnedFolder& local_root, const std::string& remote_fs,
                          const std::string& remote_path, const std::vector<CompletedOperation>& completed,
                          const std::optional<std::string>& hash_type, const std::string& synced_at);

}  // namespace tolvaren::sync_engine
