#pragma once
// The file work of applying a batch: one task per copy or rename, rclone jobs
// with polling, progress and retries, the version history before a local file
// is overwritten, and the small path and error helpers the delete pass and
// the metadata baseline share.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_events/tray_status.h"
#include "common/json.h"
#include "common/time.h"
#include "db/pool.h"
#include "db/sync_operations.h"
#include "platform/free_space.h"
#include "platform_base/pinned_folder.h"
#include "sidecar/job_wait.h"
#include "sidecar/rc_client.h"
#include "sync_engine/applying/destination_check.h"
#include "sync_engine/applying/transfer_retry.h"
#include "sync_engine/core/apply_waits.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/path_map.h"
#include "sync_engine/core/sync_error.h"
#include "sync_engine/planning/excluded_paths.h"

namespace tolvaren::sync_engine {

// One "sync:progress" report.
struct ProgressReport {
  std::string current_file;
  std::string direction;
  std::uint64_t file_bytes = 0;  // done of the current file
  std::uint64_t file_size = 0;
  double speed = 0;
  std::uint64_t bytes_done = 0;   // of the whole batch, as rclone counts its group
  std::uint64_t batch_bytes = 0;  // the batch byte total
};

// Called by every copy task, from any thread at once: implementations must be
// thread-safe. Shared by the caller and the tasks.
using BatchProgressCallback = std::function<void(const ProgressReport&)>;

inline constexpr std::chrono::seconds kCopyJobDeadline{86'400};
inline constexpr std::chrono::seconds kDeleteJobDeadline{120};

// The wait before status poll number `polls_done` + 1 of job `job_id`: it
// starts at 1 ms and grows by half with every poll until it reaches the spread
// interval, `job_poll_delay(job_id, poll_interval)`, where it stays. A job that
// is done in milliseconds (most small files) is seen done at once instead of a
// whole interval later, while a long transfer is polled no more often than
// the interval after its first seconds.
std::chrono::milliseconds poll_wait(std::uint64_t job_id, std::chrono::milliseconds poll_interval,
                                    std::uint32_t polls_done);

// The same for the one job that carries a batch of files: it starts at 10 ms
// and grows by an eighth per poll, so its end is seen at most about an eighth
// of its running time late (with 1.5 a job of 4 s was seen up to 2 s late),
// after some fifty polls for a job of a few seconds.
std::chrono::milliseconds batch_poll_wait(std::uint64_t job_id, std::chrono::milliseconds poll_interval,
                                          std::uint32_t polls_done);

// How far a job has got, from its group's statistics, and how long it has
// run. A job of one file counts no files, only its bytes: its file is done
// only when the job is.
struct BatchJobProgress {
  std::chrono::milliseconds elapsed{0};
  std::uint64_t files_done = 0;  // transfers and errors
  std::uint64_t files = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes = 0;
};

// How long the job still runs at the pace it has kept, judged by the slower
// of its files and its bytes (a large file among small ones does not make
// it look nearly done); none before anything is done.
std::optional<std::chrono::milliseconds> foreseen_remaining(const BatchJobProgress& progress);

// `ramped` (a wait of `poll_wait` or `batch_poll_wait`), but never much past
// the end that `remaining` foresees: a job's end is then seen within a few
// polls of `kForeseenEndPollWait` instead of up to a poll wait late (an eighth
// of a batch job's running time, half of a large file's), with the polls close
// together only around that end.
inline constexpr std::chrono::milliseconds kForeseenEndPollWait{10};
std::chrono::milliseconds foreseen_poll_wait(std::chrono::milliseconds ramped,
                                             std::optional<std::chrono::milliseconds> remaining);

// How the apply awaits a job: `poll_wait` between the polls, slept through
// `waits.poll_sleep`; once `waits` reports a stop request the job is stopped
// (once), and the polls then see it end. `rc` and `waits` must outlive the
// polling.
sidecar::JobPolling job_polling(const sidecar::RcClient& rc, std::uint64_t job_id, std::chrono::seconds deadline,
                                std::chrono::milliseconds poll_interval, const ApplyWaits& waits);

// "{key}:{value}" in ASCII lower case for the entry whose key equals `key`
// ignoring ASCII case; none when there is none.
std::optional<std::string> find_case_insensitive(const std::map<std::string, std::string>& map, std::string_view key);

// Sends one progress report built from the group's statistics: the first
// transfer whose name ends with `display_path`, else the first listed; 0 and 0
// with the group's speed when none is listed.
void match_transfer_stat(const std::string& display_path, const BatchProgressCallback& progress,
                         const std::string& direction, std::uint64_t batch_bytes, const sidecar::RcStats& stats);

// What every file task of one batch shares.
struct FileTaskContext {
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<db::DbPool> db;  // read by the notification sender
  std::filesystem::path trash_root;
  std::shared_ptr<app_events::TrayStatus> tray;           // may be null: no notifications
  std::shared_ptr<const BatchProgressCallback> progress;  // may be null
  ApplyWaits waits;
  platform::FreeSpaceProbe free_space;  // of the trash's volume
  // The pair's local folder, pinned for the run: every local path of a task
  // is resolved beneath it, and rclone is handed the pinned folder itself.
  std::shared_ptr<const platform::PinnedFolder> local;
  // The pair's baseline as the run found it, which the plan was made against.
  std::shared_ptr<const BaselineMap> baseline;
  // One listing of the remote folder for a large batch; null: a stat per destination.
  std::shared_ptr<const RemoteSnapshot> remote_snapshot;
  // Bytes of the batch's copies finished so far, added to each copy's own
  // statistics in its progress reports; may be null.
  std::shared_ptr<std::atomic<std::uint64_t>> finished_bytes;
};

// What a copy moved, as the baseline records it for the local side: the
// size, time and digest of the content that was transferred.
// A BLAKE3 digest as its 32 bytes; the store and the plan write it as 64
// lower-case hexadecimal digits.
struct ContentDigest {
  std::array<std::uint8_t, 32> bytes{};

  // None for any text that is not 64 hexadecimal digits.
  static std::optional<ContentDigest> from_hex(std::string_view hex);
  std::string hex() const;

  bool operator==(const ContentDigest&) const = default;
};

// Kept for every completed copy of a batch until its baseline is written,
// so it holds no text.
struct TransferredFile {
  std::int64_t size = 0;
  TimePoint modified{};
  std::optional<ContentDigest> digest;
};

// What every task of one run shares, held once for a batch of any size.
struct FileTaskRun {
  std::string local_root;  // as rclone reaches it (the pinned folder)
  std::string remote_fs;
  std::string remote_path;
  std::string batch_id;  // the rclone job group
  std::string pair_id;
  Json rclone_options;
  std::chrono::milliseconds poll_interval{8000};
  bool versioning = false;
  std::uint32_t max_versions = 0;
  std::uint64_t batch_bytes = 0;
};

// A stored choice of an operation (its type, its direction) as applying
// keeps it: what it means, and a view of its exact stored text, which is the
// choice table's own text or, for any other text, the batch's copy of it.
template <class Enum>
class PlannedChoice {
 public:
  PlannedChoice() = default;

  // Of `choice`; an unknown text is kept in `texts`.
  static PlannedChoice of(const db::StoredChoice<Enum>& choice, TextArena& texts) {
    const std::string_view known = db::choice_text(choice.value());
    return PlannedChoice(choice.value(), known == choice.text() ? known : texts.keep(choice.text()));
  }
  Enum value() const { return meaning_; }
  std::string_view text() const { return std::string_view(text_, size_); }
  bool operator==(Enum other) const { return meaning_ == other; }
  bool operator==(const PlannedChoice& other) const { return text() == other.text(); }

 private:
  PlannedChoice(Enum meaning, std::string_view stored)
      : text_(stored.data()), size_(static_cast<std::uint32_t>(stored.size())), meaning_(meaning) {}

  // The text's view in 12 bytes, its meaning in the 4 after them: 16 bytes,
  // not a view's 16 and the meaning's padded 8, for two choices of every
  // operation of a batch held whole.
  const char* text_ = "";
  std::uint32_t size_ = 0;
  Enum meaning_{};
};

// One operation of a batch as applying it reads it: what it does and what the
// plan saw, without the row's bookkeeping (its batch and pair, which the run
// holds once, its status and the times and texts of its execution). A batch
// of 100,000 files is held this way for the whole apply, so its texts are
// views of the batch's one block of text (`PlannedBatch`).
struct PlannedOperation {
  std::string_view id;
  PlannedChoice<db::OperationType> operation_type;
  PlannedChoice<db::OperationDirection> direction;
  std::string_view source_path;
  std::string_view target_path;
  std::int64_t file_size = 0;
  // The plan's BLAKE3 digest of the source; none when it had none (or a
  // stored text that is not one).
  std::optional<ContentDigest> file_digest;
  // When the row was planned (its `created_at`); none when that text is not
  // a time, which every check then takes for the latest possible moment.
  std::optional<TimePoint> planned_at;
  // What the plan saw at the destination; none for a row stored before
  // plans kept it, which is checked against the baseline and `planned_at`.
  std::optional<PlannedDestination> destination;

  bool operator==(const PlannedOperation&) const = default;
};

// What applying `row` reads of it; its texts are copied into `texts`.
PlannedOperation planned_operation(const db::SyncOperation& row, TextArena& texts);

// A batch's operations in batch order, and the texts they view. Moving it
// keeps the views valid.
struct PlannedBatch {
  TextArena texts;
  std::vector<PlannedOperation> operations;
};

// One copy or rename: an operation of a batch, which the caller keeps for
// longer than the task, and what the tasks of its run share. A batch of
// 100,000 files then holds its paths, ids and digests once.
struct FileTask {
  const PlannedOperation& operation;
  std::shared_ptr<const FileTaskRun> run;  // never null
  std::size_t operation_index = 0;         // of the operation in its batch
};

// The task of `op`, operation `index` of its batch, which must outlive it.
FileTask task_of(const PlannedOperation& op, std::shared_ptr<const FileTaskRun> run, std::size_t index = 0);

struct FileTaskResult {
  std::string_view operation_id;  // of the task's row
  std::string_view source_path;
  // On success, the version-history path of the local file this operation
  // moved aside before overwriting it, if it did.
  SyncResult<std::optional<std::string>> outcome;
  // For a completed copy, what was transferred; none when the local file
  // changed while it was read, so that no baseline is written for it.
  std::optional<TransferredFile> transferred;
  std::size_t operation_index = 0;  // of the task's operation in its batch
};

// The remote path of `relative` in the pair's folder `base`, or the refusal
// for a relative path that is empty, absolute or has an empty, "." or ".."
// component (it would leave the pair's folder, or name the folder itself).
SyncResult<std::string> remote_path_inside(std::string_view base, std::string_view relative);

// Runs one operation: a "rename" on the side named by its direction, anything
// else a copy (download or upload). The caller holds the task's permit.
// Blocks on rclone and the file system for as long as the copy takes.
FileTaskResult run_file_operation(const FileTask& task, const FileTaskContext& context);

// Checked before each attempt: a Config error (the destination changed) ends
// the copy at once; any other error fails that attempt like a failed job.
using AttemptCheck = std::function<SyncResult<void>()>;

// Copies one file with up to three attempts; "Copy failed after 3 retries: {}".
SyncResult<void> copy_file_with_retry(const sidecar::RcClient& rc, const std::string& src_fs,
                                      const std::string& src_remote, const std::string& dst_fs,
                                      const std::string& dst_remote, const std::string& group,
                                      const std::string& display_path, const std::string& direction,
                                      const BatchProgressCallback* progress, std::uint64_t batch_bytes,
                                      const Json& options, std::chrono::milliseconds poll_interval,
                                      const ApplyWaits& waits, const AttemptCheck& before_attempt = nullptr,
                                      const std::atomic<std::uint64_t>* finished_bytes = nullptr);

// The rclone job group of one copy: its own, so that a job the engine lost
// track of (its start's reply or a status query failed) can be stopped alone.
std::string copy_group(const std::string& batch_id, std::string_view operation_id);

// Stops what an attempt started at `attempt_start` may have left running in
// rclone (its start's reply or a status query was lost): every job of
// `group`, and waits, at most about five seconds, until each of them has
// ended, so that none writes the destination the next attempt writes. A
// cancelled copy still removes what it wrote on its way out, so a job that
// merely holds no transfer has not let go of the destination yet. True at
// once when rclone refuses the connection: a process that is gone runs no
// job. False when a job could not be seen to end: the destination is not the
// engine's to write again.
[[nodiscard]] bool stop_lost_jobs(const sidecar::RcClient& rc, const std::string& group, TimePoint attempt_start);

// The failure of an operation whose lost job could not be stopped.
SyncError lost_job_still_running(std::string_view display_path);

// Moves one file with up to three attempts; a job that reports its source as
// not found counts as moved already, and a job that vanished counts as moved
// only when a stat finds the source gone and the destination present.
SyncResult<void> move_file_with_retry(const sidecar::RcClient& rc, const std::string& src_fs,
                                      const std::string& src_remote, const std::string& dst_fs,
                                      const std::string& dst_remote, const std::string& group, const Json& options,
                                      std::chrono::milliseconds poll_interval, const ApplyWaits& waits);

}  // namespace tolvaren::sync_engine
