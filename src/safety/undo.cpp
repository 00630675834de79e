/*
 * Reverses a stored batch of local operations by moving files between the pair's folder, the trash
 * and the version history. `undo_batch` finds the pair and its root, then hands each candidate to
 * `reverse`, last operation first, and collects failures instead of stopping. `can_undo_batch`
 * uses the same candidate test but only looks, and `latest_undoable_batch` builds on it. Paths
 * read from the database are resolved against the pair's root or the trash root before `reverse`
 * moves anything with them.
 */
#include "safety/undo.h"

#include <fmt/format.h>

#include <optional>

#include "db/sync_operations.h"
#include "safety/local_files.h"
#include "safety/trash.h"

namespace tolvaren::safety {
namespace fs = std::filesystem;

namespace {

// Reverses one operation; an error text when it could not be.
Result<void, std::string> reverse(const db::SyncOperation& op, const fs::path& root, const fs::path& trash_root,
                                  const platform::FreeSpaceProbe& free_space) {
  auto target = path_inside_root(root, op.target_path);
  if (!target) return fail(target.error());
  std::error_code code;
  const fs::file_status target_status = fs::symlink_status(*target, code);
  // A missing target is a normal state here, for instance after a delete; another error means its
  // state is unknown, so nothing is moved.
  if (code && !is_missing(code)) return fail(code.message());
  const bool target_exists = fs::exists(target_status);

  if (op.operation_type == db::OperationType::Delete) {
    if (!op.trash_path) return fail(std::string("No trash path recorded"));
    auto saved = stored_path_inside_trash(trash_root, *op.trash_path);
    if (!saved) return fail(saved.error());
    if (auto r = restore_from_trash(*saved, *target); !r) return fail(r.error().message());
    return {};
  }
  if (op.operation_type == db::OperationType::Create) {
    // A created file that is already gone needs no work and counts as reversed.
    if (!target_exists) return {};
    if (auto r = move_to_trash(trash_root, free_space, *target); !r) return fail(r.error().message());
    return {};
  }
  if (op.operation_type == db::OperationType::Update) {
    // This check comes before the current file is moved, so an update without a saved version
    // leaves that file in place.
    if (!op.trash_path) return fail(std::string("No previous version available"));
    auto saved = stored_path_inside_trash(trash_root, *op.trash_path);
    if (!saved) return fail(saved.error());
    // The current file goes to the trash first; should that fail, the restore
    // below refuses to replace it, so nothing is lost either way.
    if (target_exists) (void)move_to_trash(trash_root, free_space, *target);
    if (auto r = restore_from_trash(*saved, *target); !r) return fail(r.error().message());
    return {};
  }
  if (op.operation_type == db::OperationType::Rename) {
    auto source = path_inside_root(root, op.source_path);
    if (!source) return fail(source.error());
    // The saved file's path is checked before the rename, so a refused path fails the operation
    // with nothing moved yet.
    std::optional<fs::path> version;
    if (op.trash_path) {
      auto saved = stored_path_inside_trash(trash_root, *op.trash_path);
      if (!saved) return fail(saved.error());
      version = std::move(*saved);
    }
    // When nothing is at the target any more, the rename back is skipped, but a file that was put
    // aside still returns.
    if (target_exists) {
      fs::create_directories(source->parent_path(), code);
      code = rename_no_replace(*target, *source);
      if (code == std::errc::file_exists) {
        return fail(fmt::format("Cannot undo rename: {} already exists", source->string()));
      }
      if (code) return fail(code.message());
    }
    // The file the rename put aside at its target comes back there.
    if (version) {
      if (auto r = restore_from_trash(*version, *target); !r) return fail(r.error().message());
    }
    return {};
  }
  return {};
}

// Shared by the undo and its preview, so both judge the same operations. Once an operation is
// stored as rolled back it is no longer completed, so a second undo passes over it.
bool is_undo_candidate(const db::SyncOperation& op) {
  return op.status == db::OperationStatus::Completed && op.direction == db::OperationDirection::ToLocal;
}

}  // namespace

OrderedJson UndoResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["batch_id"] = batch_id;
  out["operations_reversed"] = operations_reversed;
  out["operations_failed"] = operations_failed;
  out["errors"] = errors;
  return out;
}

Result<UndoResult, std::string> undo_batch(const db::DbPool& db, const fs::path& trash_root,
                                           const platform::FreeSpaceProbe& free_space, const std::string& batch_id,
                                           const LocalRootResolver& local_root) {
  auto ops = db::list_batch_operations(db, batch_id);
  if (!ops) return fail(ops.error().message());
  if (ops->empty()) return fail(std::string("Empty batch"));
  auto pair = db::get_sync_pair(db, ops->front().sync_pair_id);
  if (!pair) return fail(pair.error().message());
  if (!*pair) return fail(std::string("Sync pair not found"));
  fs::path root((*pair)->local_path);
  // An empty resolver is allowed; the pair's stored local path then serves as the root.
  if (local_root) {
    auto resolved = local_root(**pair);
    if (!resolved) return fail(std::move(resolved.error()));
    root = std::move(*resolved);
  }

  UndoResult result;
  result.batch_id = batch_id;
  // Later operations build on earlier ones. If a batch created "a" and then renamed it to "b", the
  // rename must be undone first, so that "a" is there to be moved to the trash.
  for (auto it = ops->rbegin(); it != ops->rend(); ++it) {
    // Skipped operations count neither as reversed nor as failed, so a batch of uploads alone
    // gives a result with both counts at 0.
    if (!is_undo_candidate(*it)) continue;
    if (auto r = reverse(*it, root, trash_root, free_space); !r) {
      result.errors.push_back(fmt::format("{}: {}", it->target_path, r.error()));
      ++result.operations_failed;
      continue;
    }
    (void)db::update_operation_status(db, it->id, db::OperationStatus::RolledBack);
    ++result.operations_reversed;
  }
  return result;
}

bool can_undo_batch(const db::DbPool& db, const std::string& batch_id) {
  auto ops = db::list_batch_operations(db, batch_id);
  if (!ops) return false;
  bool any = false;
  for (const auto& op : *ops) {
    if (!is_undo_candidate(op)) continue;
    any = true;
    if (op.operation_type == db::OperationType::Delete || op.operation_type == db::OperationType::Update) {
      std::error_code code;
      // One missing saved file refuses the whole batch, even when its other operations could be
      // reversed.
      if (!op.trash_path || !fs::exists(fs::symlink_status(*op.trash_path, code))) return false;
    }
  }
  // Still false for an empty batch or one without candidates, as there is nothing to undo.
  return any;
}

Result<std::optional<db::LocalChangeBatch>, std::string> latest_undoable_batch(const db::DbPool& db) {
  auto latest = db::latest_local_change_batch(db);
  if (!latest) return fail(latest.error().message());
  // A batch that cannot be undone is answered as none, not as an error; only a failure to read the
  // latest batch is an error.
  if (*latest && !can_undo_batch(db, (*latest)->batch_id)) return std::optional<db::LocalChangeBatch>();
  return std::move(*latest);
}

}  // namespace tolvaren::safety
