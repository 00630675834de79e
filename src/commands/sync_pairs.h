#pragma once
// The sync pair commands: listing, creating, deleting and changing the stored
// pairs, with the cores that the command line calls too (without the owner of
// the pairs' runs: the running application picks its changes up itself).
//
// Every function runs to its end on the calling thread and answers a JSON
// value or one error text: the store's own text for a store error. Creating,
// deleting and changing a pair write one "sync" entry of the activity log and
// keep the file watcher in step through the pairs' owner; a watcher that fails is logged and never
// fails the command.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/pair_runs.h"
#include "commands/command_env.h"
#include "commands/sync_pair_checks.h"
#include "db/pool.h"
#include "db/sync_pairs.h"
#include "sync_engine/core/pair_sync_guard.h"

namespace tolvaren::commands {

// What follows the first ':' of a remote path ("work:Docs" gives "Docs"), or
// the whole text when it holds none: the cloud path the user sees.
std::string strip_remote_prefix(std::string_view remote_path);

// The folders of `db`'s app data folder and of `trash` that no pair may sync.
ReservedFolders reserved_folders(const db::DbPool& db, const std::filesystem::path& trash);

// Stores `pair` as sent, watches its folder when it is active and the pairs'
// owner is given, and writes "Sync mapping added". A pair that `check_new_pair` refuses
// is not stored, and the answer is that check's text; a pair whose account is
// not stored fails with "Account not found: {id}".
Result<db::SyncPair, std::string> add_sync_pair(const db::DbPool& db, automation::PairRuns* runs,
                                                const ReservedFolders& reserved, const db::SyncPair& pair);
// Stops watching the pair's folder (and its timer), removes the pair with its
// history and writes "Sync mapping removed"; none when no pair had the id.
// With `active_pairs`, the pair is reserved for the whole removal: a pair that
// is syncing now is refused with "Sync pair {} is already syncing" and left
// as it is, and no sync can start on it meanwhile.
Result<std::optional<db::SyncPair>, std::string> remove_sync_pair(
    const db::DbPool& db, automation::PairRuns* runs, const std::string& pair_id,
    const std::shared_ptr<sync_engine::ActivePairs>& active_pairs = nullptr);
// Appends "{label}: {old} → {new}" when the two texts differ.
void push_option_change(std::vector<std::string>& lines, std::string_view label, const std::string& old_text,
                        const std::string& new_text);
// Stores the change, keeps the watcher in step and writes "Sync options
// updated" listing every visible option that changed: true when it wrote the
// entry. A new local or remote folder also forgets the pair's baseline, its
// batches still planned and its conflicts, so that the new folder is first
// synced without a baseline. With `active_pairs`, a change of either folder
// is refused while the pair syncs (`folders_change_while_syncing_message`),
// and nothing is stored; the pair is reserved until the change is done, so
// no sync starts on it meanwhile. Fails with "Not found: SyncPair {}" for an
// unknown id, and with `check_pair_update`'s text, changing nothing, for a
// field it refuses.
Result<bool, std::string> apply_sync_pair_update(
    const db::DbPool& db, automation::PairRuns* runs, const ReservedFolders& reserved, const std::string& pair_id,
    const db::SyncPairUpdate& update, const std::shared_ptr<sync_engine::ActivePairs>& active_pairs = nullptr);
std::string folders_change_while_syncing_message(const std::string& pair_id);

// The front-end's commands over the cores, with their action lines and the
// "activity:changed" event after a change.
CommandResult sync_pair_list(std::shared_ptr<db::DbPool> db, const std::optional<std::string>& account_id);
CommandResult sync_pair_create(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const TrashRoot& trash,
                               const db::SyncPair& pair);
CommandResult sync_pair_delete(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const std::string& pair_id,
                               std::shared_ptr<SharedOrchestrator> orchestrator = nullptr);
CommandResult sync_pair_update(const CommandEnv& env, std::shared_ptr<db::DbPool> db,
                               std::shared_ptr<automation::PairRuns> runs, const TrashRoot& trash,
                               const std::string& pair_id, const db::SyncPairUpdate& update,
                               std::shared_ptr<SharedOrchestrator> orchestrator = nullptr);

}  // namespace tolvaren::commands
