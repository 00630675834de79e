/*
 * Creates and deletes sync pairs for the command line. Adding first turns the typed request into a
 * full record, then opens the databases and hands the record to the shared command code; removing
 * opens the databases and passes the id on with a lock folder. Each failure is printed where it is
 * found, except a failed open, which open_database has already reported.
 */
#include "cli/pairs.h"

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/listing.h"
#include "commands/sync_pairs.h"
#include "common/time.h"
#include "common/uuid.h"
#include "platform/app_paths.h"

namespace tolvaren::cli {

// The match is exact, including case: "Two-Way" fails. Push and Pull are seen from the local side,
// so "local-to-cloud" is Push.
Result<db::SyncMode, std::string> sync_mode_of(std::string_view mode) {
  if (mode == "two-way") return db::SyncMode::TwoWay;
  if (mode == "local-to-cloud") return db::SyncMode::Push;
  if (mode == "cloud-to-local") return db::SyncMode::Pull;
  return fail(fmt::format("Unknown sync mode '{}': use two-way, local-to-cloud or cloud-to-local", mode));
}

// Works without a database, and the mode is the only field it checks; account id and paths are
// copied unexamined.
Result<db::SyncPair, std::string> pair_to_add(const AddPair& request) {
  auto mode = sync_mode_of(request.mode);
  if (!mode) return fail(mode.error());
  db::SyncPair pair;
  pair.id = new_uuid_v4();
  pair.account_id = request.account_id;
  pair.local_path = request.local_path;
  pair.remote_path = request.remote_path;
  pair.sync_mode = *mode;
  // From here on the values are fixed defaults that no add-pair option can change, apart from the
  // timestamps.
  pair.deletion_policy = "prompt";
  pair.change_detection = "mtime";
  pair.is_active = true;
  pair.max_deletion_guard = 50;
  pair.conflict_resolution = "newer";
  pair.sync_interval_seconds = 0;
  pair.versioning_enabled = false;
  pair.versioning_max_versions = 5;
  pair.created_at = now_rfc3339();
  pair.updated_at = now_rfc3339();
  return pair;
}

Outcome add_pair(const std::filesystem::path& data_folder, const AddPair& request) {
  // Checked before the databases are opened: a mistyped mode touches nothing.
  auto pair = pair_to_add(request);
  if (!pair) {
    print_error(fmt::format("Failed to create sync pair: {}", pair.error()));
    return Outcome::Failed;
  }
  auto db = open_database(data_folder);
  if (!db) return Outcome::Failed;
  print_line("Adding sync pair...");
  const commands::ReservedFolders reserved{.app_data = data_folder, .trash = platform::trash_root_folder(data_folder)};
  auto added = commands::add_sync_pair(**db, nullptr, reserved, *pair);
  if (added) {
    // The id printed comes from the record that add_sync_pair returned, not from the one passed
    // in.
    print_line(fmt::format("Successfully created sync pair. ID: {}", added->id));
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to create sync pair: {}", added.error()));
  return Outcome::Failed;
}

Outcome remove_pair(const std::filesystem::path& data_folder, const std::string& id) {
  auto db = open_database(data_folder);
  if (!db) return Outcome::Failed;
  print_line(fmt::format("Removing sync pair {}...", id));
  // Reserved across processes: the application cannot be syncing it meanwhile.
  auto active_pairs = std::make_shared<sync_engine::ActivePairs>();
  // The new ActivePairs object knows nothing of other processes. The lock folder, derived from the
  // same data folder, is the shared part, so it must be set before the removal starts.
  active_pairs->lock_folder = platform::sync_lock_folder(data_folder);
  auto removed = commands::remove_sync_pair(**db, nullptr, id, active_pairs);
  if (removed) {
    print_line("Successfully removed sync pair.");
    return Outcome::Done;
  }
  print_error(fmt::format("Failed to remove sync pair: {}", removed.error()));
  return Outcome::Failed;
}

}  // namespace tolvaren::cli
