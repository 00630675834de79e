// Undo, the trash and the version history as the front-end reaches them.
#include "commands/safety.h"

#include <filesystem>

#include "common/utf8.h"
#include "db/sync_operations.h"
#include "db/sync_pairs.h"
#include "platform/opener.h"
#include "safety/trash.h"
#include "safety/undo.h"
#include "sync_engine/applying/batch_undo.h"
#include "sync_engine/core/sync_error.h"
#include "telemetry/actions.h"

namespace tolvaren::commands {

namespace fs = std::filesystem;

namespace {

// The version history lies inside the trash root, so one `TrashRoot` serves the commands for both
// folders.
std::filesystem::path version_folder(const TrashRoot& trash) { return trash.path / safety::kVersionsFolder; }

OrderedJson folder_info(const fs::path& folder, std::uint64_t size) {
  OrderedJson info = OrderedJson::object();
  // File names on Linux are plain bytes, while JSON text must be UTF-8. For a path with other
  // bytes the answer is fit for display but no longer names the folder exactly.
  info["path"] = lossy_utf8(folder.native());
  info["sizeBytes"] = size;
  return info;
}

// Adds up the sizes that the trash listing reports. A listing that fails gives 0, the same as an
// empty trash.
std::uint64_t trash_list_size(const fs::path& trash_root) {
  auto items = safety::list_trash(trash_root);
  if (!items) return 0;
  std::uint64_t total = 0;
  for (const auto& item : *items) total += item.size;
  return total;
}

// Every file below `folder`, links not followed; 0 when any entry cannot be read.
std::uint64_t tree_size(const fs::path& folder) {
  std::error_code code;
  // A folder that does not exist yet is an ordinary case and counts as 0.
  if (!fs::exists(fs::symlink_status(folder, code))) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(folder, code);
  // `code` is tested before each pass because both opening the folder and stepping on report
  // through it and not by throwing.
  for (; !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
    const auto status = it->symlink_status(code);
    if (code) return 0;
    // Folders and links add nothing themselves: a link to a large file elsewhere does not count
    // towards the history's size.
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    const auto size = it->file_size(code);
    if (code) return 0;
    total += size;
  }
  // A failed step ends the loop like a normal finish, so the code is checked again here and the
  // partial total is dropped.
  return code ? 0 : total;
}

CommandResult open_folder(std::string_view action, const fs::path& folder) {
  const Json context = Json::object();
  telemetry::log_action_start(action, context);
  std::error_code code;
  // Made first, so that the button also works before anything has been put in the folder.
  fs::create_directories(folder, code);
  if (code) return fail(code.message());
  if (auto opened = platform::open_with_desktop(folder.string()); !opened) {
    telemetry::log_action_error(action, opened.error(), context);
    return fail(opened.error());
  }
  telemetry::log_action_success(action, context);
  return OrderedJson(nullptr);
}

}  // namespace

CommandResult safety_can_undo(std::shared_ptr<db::DbPool> db, const std::string& batch_id) {
  constexpr std::string_view kAction = "safety_can_undo";
  telemetry::log_action_start(kAction, Json{{"batchId", batch_id}});
  const bool can_undo = safety::can_undo_batch(*db, batch_id);
  telemetry::log_action_success(kAction, Json{{"batchId", batch_id}, {"canUndo", can_undo}});
  return OrderedJson(can_undo);
}

CommandResult safety_last_batch(std::shared_ptr<db::DbPool> db) {
  constexpr std::string_view kAction = "safety_last_batch";
  telemetry::log_action_start(kAction, Json::object());
  auto batch = safety::latest_undoable_batch(*db);
  // Three results are told apart: a failed lookup is an error, no undoable batch is a success
  // answered with null, and a found batch is described by its counts.
  if (!batch) {
    telemetry::log_action_error(kAction, batch.error(), Json::object());
    return fail(std::move(batch.error()));
  }
  if (!*batch) {
    telemetry::log_action_success(kAction, Json{{"batchId", nullptr}});
    return OrderedJson(nullptr);
  }
  const db::LocalChangeBatch& found = **batch;
  telemetry::log_action_success(kAction, Json{{"batchId", found.batch_id}});
  OrderedJson answer = OrderedJson::object();
  answer["batchId"] = found.batch_id;
  answer["timestamp"] = found.applied_at;
  answer["addedCount"] = found.created;
  answer["deletedCount"] = found.deleted;
  // Renames count as modifications for the front-end: two updates and one rename give 3.
  answer["modifiedCount"] = found.updated + found.renamed;
  return answer;
}

CommandResult safety_undo_batch(std::shared_ptr<SharedOrchestrator> orchestrator,
                                std::shared_ptr<automation::PairRuns> runs, const std::string& batch_id) {
  constexpr std::string_view kAction = "safety_undo_batch";
  const Json context{{"batchId", batch_id}};
  telemetry::log_action_start(kAction, context);
  const auto refuse = [&](std::string text) -> CommandResult {
    telemetry::log_action_error(kAction, text, context);
    return fail(std::move(text));
  };
  auto engine = orchestrator->read();
  // Read before the undo runs, for two uses: the first operation names the pair to lock, and the
  // whole list is what `write.remember` gets afterwards.
  auto operations = db::list_batch_operations(engine->db(), batch_id);
  if (!operations) return refuse(operations.error().message());
  if (operations->empty()) return refuse("Empty batch");
  // One operation speaks for the whole batch, so this relies on a batch belonging to a single
  // pair. The empty check above has to come first, as `front` needs an element.
  const std::string pair_id = operations->front().sync_pair_id;
  // An undo beside a run of the same pair would move files that the run is
  // reading or writing.
  auto guard = engine->try_begin_pair_sync(pair_id);
  // No guard means that the pair is already syncing; the undo is refused at once and does not wait
  // its turn.
  if (!guard) return refuse(sync_engine::SyncError::already_syncing(pair_id).message());
  // Opened only once the guard is held, so a refused undo registers no write, and before the undo,
  // so that its file changes fall within the write.
  automation::PairWrite write = runs->begin_write(pair_id, automation::Writer::Undo);
  auto undone = sync_engine::undo_batch(*engine, batch_id);
  guard.reset();
  // What undo put back are the batch's completed local changes, read before it.
  write.remember(*operations);
  write.hand_back();
  // Checked only after the guard is released and the write handed back, so a failed undo goes
  // through the same closing steps as a successful one.
  if (!undone) return refuse(undone.error());
  telemetry::log_action_success(kAction, Json{{"batchId", batch_id},
                                              {"operationsFailed", undone->operations_failed},
                                              {"operationsReversed", undone->operations_reversed}});
  // Operations that could not be reversed do not make the command fail; their number is part of
  // the logged result.
  return undone->to_json();
}

CommandResult safety_trash_list(std::shared_ptr<TrashRoot> trash) {
  constexpr std::string_view kAction = "safety_trash_list";
  telemetry::log_action_start(kAction, Json::object());
  auto items = safety::list_trash(trash->path);
  if (!items) {
    const std::string text = items.error().message();
    telemetry::log_action_error(kAction, text, Json::object());
    return fail(text);
  }
  OrderedJson answer = OrderedJson::array();
  for (const auto& item : *items) answer.push_back(item.to_json());
  telemetry::log_action_success(kAction, Json{{"count", items->size()}});
  return answer;
}

CommandResult safety_trash_restore(std::shared_ptr<TrashRoot> trash, std::shared_ptr<db::DbPool> db,
                                   const std::string& trash_path, const std::string& original_path) {
  constexpr std::string_view kAction = "safety_trash_restore";
  telemetry::log_action_start(kAction, Json{{"originalPath", original_path}, {"trashPath", trash_path}});
  const auto refuse = [&](std::string text) -> CommandResult {
    telemetry::log_action_error(kAction, text, Json{{"trashPath", trash_path}});
    return fail(std::move(text));
  };
  // The pairs are loaded for their local folders, against which the restore request is checked;
  // without them the restore is refused.
  auto pairs = db::list_sync_pairs(*db);
  if (!pairs) return refuse(pairs.error().message());
  std::vector<fs::path> sync_folders;
  for (const auto& pair : *pairs) sync_folders.emplace_back(pair.local_path);
  // Both paths come from the caller as plain text, so the check has to pass before
  // `restore_from_trash` touches a file.
  if (auto allowed = safety::check_restore_request(trash->path, sync_folders, trash_path, original_path); !allowed) {
    return refuse(allowed.error());
  }
  if (auto restored = safety::restore_from_trash(trash_path, original_path); !restored) {
    return refuse(restored.error().message());
  }
  telemetry::log_action_success(kAction, Json{{"trashPath", trash_path}});
  return OrderedJson(nullptr);
}

CommandResult safety_trash_info(std::shared_ptr<TrashRoot> trash) {
  constexpr std::string_view kAction = "safety_trash_info";
  telemetry::log_action_start(kAction, Json::object());
  // An unreadable trash shows as size 0 here, whereas `safety_trash_list` reports the same failure
  // as an error.
  const std::uint64_t size = trash_list_size(trash->path);
  telemetry::log_action_success(kAction, Json{{"sizeBytes", size}});
  return folder_info(trash->path, size);
}

CommandResult safety_version_history_info(std::shared_ptr<TrashRoot> trash) {
  constexpr std::string_view kAction = "safety_version_history_info";
  telemetry::log_action_start(kAction, Json::object());
  const fs::path folder = version_folder(*trash);
  // Measured by walking the files on disk, unlike the trash size, which is summed from the trash
  // listing.
  const std::uint64_t size = tree_size(folder);
  telemetry::log_action_success(kAction, Json{{"sizeBytes", size}});
  return folder_info(folder, size);
}

CommandResult safety_open_trash_folder(std::shared_ptr<TrashRoot> trash) {
  return open_folder("safety_open_trash_folder", trash->path);
}

CommandResult safety_open_version_history_folder(std::shared_ptr<TrashRoot> trash) {
  return open_folder("safety_open_version_history_folder", version_folder(*trash));
}

}  // namespace tolvaren::commands
