#pragma once
// How an applying run (the apply command's task, the watcher's and the
// scheduler's automatic runs) reports to the user: the name it gives the
// pair, its progress events, and its closing "sync:error" or "sync:complete"
// with the notification the settings allow. The callers differ only in
// where their counts come from and in what they log around these.
//
// Nothing here fails its caller: an event or a notification that cannot be
// delivered is dropped, an unreadable pair or account gives empty names.
// Thread-safe as far as the app handle and the store are.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_events/app_handle.h"
#include "db/accounts.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "sync_engine/applying/file_ops.h"

namespace tolvaren::sync_engine {

// The pair and its account, as far as they can be read.
struct PairNames {
  std::optional<db::SyncPair> pair;
  std::optional<db::Account> account;

  bool account_paused() const { return account && account->status == "paused"; }
};
PairNames read_pair_names(const db::DbPool& db, const std::string& pair_id);

// "Work (Google)", "Work" without a named account, the pair id without a pair.
std::string pair_label(const PairNames& names, const std::string& pair_id);

// The progress callback that emits one "sync:progress" per report; with
// `pair_id` (the automatic runs) the payload also carries `syncPairId`.
std::shared_ptr<const BatchProgressCallback> progress_events(std::shared_ptr<app_events::AppHandle> app,
                                                             std::string batch_id,
                                                             std::optional<std::string> pair_id = std::nullopt);

// "sync:error" with the error's own text, then the "Sync failed"
// notification ("{label} — {error}") when `notifyOnSyncError` allows it.
void report_run_failure(app_events::AppHandle* app, const db::DbPool& db, const std::string& batch_id,
                        const std::string& error, const std::string& label);

struct RunSuccess {
  std::string batch_id;
  std::string pair_id;
  std::string label;
  // The batch's operations as they stand after the run.
  std::vector<db::SyncOperation> operations;
  std::size_t files_changed = 0;
  std::size_t conflict_count = 0;
};
// "sync:complete" with the batch's summary, then, when no conflict is left
// for the user, the completion notification that `notifyOnSyncComplete`
// allows (with conflicts left, "done" would mislead).
void report_run_success(app_events::AppHandle* app, const db::DbPool& db, const RunSuccess& run);

}  // namespace tolvaren::sync_engine
