#pragma once
// The journal of planned and executed file operations. A batch has no table of
// its own: it is the set of `sync_operations` rows that share one `batch_id`.
// Planning inserts a batch with every row "planned"; applying it moves each row
// through its statuses; undo marks reversed rows "rolled_back".
//
// Every function checks out one sync-state connection for its whole run
// (Pool error after the connection time-out), blocks the calling thread and may
// be called from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/stored_choice.h"

namespace tolvaren::db {

// The three classifying columns. Their texts are matched byte for byte; a
// stored text outside a table is Unknown, matches nothing and is kept as it
// was.

// What an operation does. Planning writes the first four; "move" is only
// read, and outcome reporting counts it as a rename.
enum class OperationType { Create, Update, Delete, Rename, Move, Unknown };
template <>
struct ChoiceTable<OperationType> {
  static constexpr std::array<ChoiceText<OperationType>, 5> texts{{
      {OperationType::Create, "create"},
      {OperationType::Update, "update"},
      {OperationType::Delete, "delete"},
      {OperationType::Rename, "rename"},
      {OperationType::Move, "move"},
  }};
  static constexpr OperationType fallback = OperationType::Unknown;
};

// The side an operation writes: ToRemote changes the cloud from the local
// side, ToLocal the local side from the cloud.
enum class OperationDirection { ToRemote, ToLocal, Unknown };
template <>
struct ChoiceTable<OperationDirection> {
  static constexpr std::array<ChoiceText<OperationDirection>, 2> texts{{
      {OperationDirection::ToRemote, "to_remote"},
      {OperationDirection::ToLocal, "to_local"},
  }};
  static constexpr OperationDirection fallback = OperationDirection::Unknown;
};

enum class OperationStatus { Planned, InProgress, Completed, Failed, RolledBack, Unknown };
template <>
struct ChoiceTable<OperationStatus> {
  static constexpr std::array<ChoiceText<OperationStatus>, 5> texts{{
      {OperationStatus::Planned, "planned"},
      {OperationStatus::InProgress, "in_progress"},
      {OperationStatus::Completed, "completed"},
      {OperationStatus::Failed, "failed"},
      {OperationStatus::RolledBack, "rolled_back"},
  }};
  static constexpr OperationStatus fallback = OperationStatus::Unknown;
};

// What a plan saw at an operation's destination when it decided: nothing
// there, or a file of this size and time, with its digest where the plan had
// one (locally the bare BLAKE3 digest, remotely "type:digest").
struct SeenDestination {
  bool exists = false;
  std::int64_t size = 0;
  std::string mod_time;
  std::optional<std::string> hash;

  bool operator==(const SeenDestination&) const = default;
};

struct SyncOperation {
  std::string id;
  std::string batch_id;
  std::string sync_pair_id;
  StoredChoice<OperationType> operation_type;
  StoredChoice<OperationDirection> direction;
  std::string source_path;  // a rename's old path; otherwise the same as `target_path`
  std::string target_path;
  std::int64_t file_size = 0;
  std::optional<std::string> file_hash;
  StoredChoice<OperationStatus> status;
  std::optional<std::string> error_message;
  std::optional<std::string> trash_path;   // where a local delete put the file
  std::string created_at;                  // planning time, one clock reading per row in plan order
  std::optional<std::string> executed_at;  // time of the last status change
  // None for a row stored before plans recorded it.
  std::optional<SeenDestination> destination;

  bool operator==(const SyncOperation&) const = default;
};

// Inserts every row as given in one transaction; on the first failure no row
// of the call remains.
DbResult<void> insert_sync_operations(const DbPool& db, const std::vector<SyncOperation>& operations);

// The same for `count` rows that `row_at` makes one at a time, in order, as
// they are written; the row it answers need only last until the next call
// (one row may serve for all), so a batch of 100,000 is never held as rows.
DbResult<void> insert_sync_operations(const DbPool& db, std::size_t count,
                                      const std::function<const SyncOperation&(std::size_t)>& row_at);

// The batch's rows ordered by `created_at` (plan order); an unknown batch gives
// an empty list. Unreadable rows are left out.
DbResult<std::vector<SyncOperation>> list_batch_operations(const DbPool& db, const std::string& batch_id);

// The batch's rows that are still "planned", in plan order, in a list of
// exactly their number (a batch of 100,000 rows is held once, without spare
// room). An unknown batch gives an empty list.
DbResult<std::vector<SyncOperation>> list_planned_batch_operations(const DbPool& db, const std::string& batch_id);

// The same rows handed to `take` one at a time as they are read, after
// `expect` is told their number, so that a caller can keep what it needs of
// each without ever holding every full row. Fails as the list does.
DbResult<void> for_each_planned_batch_operation(const DbPool& db, const std::string& batch_id,
                                                const std::function<void(std::size_t)>& expect,
                                                const std::function<void(SyncOperation&&)>& take);

// The pair of the batch's first row in plan order; none for an unknown batch.
DbResult<std::optional<std::string>> batch_pair_id(const DbPool& db, const std::string& batch_id);

// Every batch with at least one row that is neither "completed" nor "failed"
// ("rolled_back" counts as pending), each once, oldest first.
DbResult<std::vector<std::string>> list_pending_batch_ids(const DbPool& db);

// What one batch changed on the local side: its "completed" "to_local"
// operations, by type, and when the last of them completed.
struct LocalChangeBatch {
  std::string batch_id;
  std::string applied_at;  // the newest `executed_at` of those operations
  std::int64_t created = 0;
  std::int64_t deleted = 0;
  std::int64_t updated = 0;
  std::int64_t renamed = 0;  // "rename" and "move"

  bool operator==(const LocalChangeBatch&) const = default;
};

// Of the batches with a "completed" "to_local" operation, the most recently
// applied one (of two applied at the same moment, the one planned last);
// none when no batch has one. Rows undo marked "rolled_back" no longer
// count, so the batch before a batch undone whole comes up again.
DbResult<std::optional<LocalChangeBatch>> latest_local_change_batch(const DbPool& db);

// The reason given to the open operations of a batch whose run ended (a
// crash, a kill) without closing them.
inline constexpr const char* kInterruptedByCrash = "Interrupted by crash";

// The pair's uploads ("create" or "update", "to_remote") that were taken up
// but did not complete ("in_progress", or "failed" with one of
// `failed_reasons` in their error text), are the newest operation taken up
// for their target path, and whose path no later plan settled (no baseline
// row of the path was written after the upload was planned), oldest first.
DbResult<std::vector<SyncOperation>> list_unfinished_uploads(const DbPool& db, const std::string& pair_id,
                                                             const std::vector<std::string>& failed_reasons);

// The pair's batches with an operation still "in_progress", each once, oldest
// first, with the planning time of their first operation.
struct OpenBatch {
  std::string batch_id;
  std::string created_at;
};
DbResult<std::vector<OpenBatch>> list_in_progress_batches(const DbPool& db, const std::string& pair_id);

// Marks every "planned" and "in_progress" operation of the batch "failed"
// with `reason`, in one statement; the number of rows changed.
DbResult<std::int64_t> fail_open_batch_operations(const DbPool& db, const std::string& batch_id,
                                                  const std::string& reason);

// Sets the status, replaces the error text (none clears it) and stamps
// `executed_at` with the current time. NotFound "SyncOperation {id}" when no
// row has the id; nothing is written then.
DbResult<void> update_operation_status(const DbPool& db, const std::string& operation_id, OperationStatus status,
                                       const std::optional<std::string>& error_message = std::nullopt);

// The same for many operations of one batch at once, in one transaction, each
// without an error text. Fails, writing nothing, when the write fails or any
// id is no row of that batch (NotFound "SyncOperation {id}", the first such
// id in the given order).
DbResult<void> update_operation_statuses(const DbPool& db, const std::string& batch_id,
                                         const std::vector<std::string_view>& operation_ids, OperationStatus status);

// Records where a local delete put the file; status and `executed_at` stay.
// NotFound "SyncOperation {id}" when no row has the id.
DbResult<void> set_operation_trash_path(const DbPool& db, const std::string& operation_id,
                                        const std::string& trash_path);

}  // namespace tolvaren::db
