#pragma once
// Uploading many files in one rclone job. A batch of small files copied one
// job each spends its time on job round trips, not on data; rclone's own
// `sync/copy` restricted to an exact list of paths copies them as fast as
// `rclone copy` does. What arrived is then read from the destination in one
// listing of those paths (rclone keeps only its last transfers), and what did
// not arrive goes through the one-file path with its retries and texts.
//
// Not for use outside the engine's applying layer.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/rc_client.h"
#include "sync_engine/applying/apply_internal.h"
#include "sync_engine/applying/baseline.h"
#include "sync_engine/applying/destination_check.h"
#include "sync_engine/applying/file_ops.h"

namespace tolvaren::sync_engine::detail {

// The file-system text of `folder` inside `fs` ("remote:" and "a/b" give
// "remote:a/b"), so that rclone's paths and filters are relative to the folder.
std::string folder_fs(const std::string& fs, const std::string& folder);

// True for a path a list file can carry: one line, and no carriage return
// (rclone would drop it from the end of the line).
bool listable_path(std::string_view relative);

// How the name of every such list begins, so leftovers of a killed run can
// be found.
inline constexpr std::string_view kTransferListPrefix = "transfer-list-";

// A private list of paths, one per line, in `folder` (mode 0600); removed
// when the object goes. Fails with the system error's text.
class PathListFile {
 public:
  static Result<PathListFile, std::string> write(const std::filesystem::path& folder,
                                                 const std::vector<std::string_view>& paths);
  PathListFile(PathListFile&& other) noexcept;
  PathListFile& operator=(PathListFile&&) = delete;
  ~PathListFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PathListFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The `_filter` that restricts an rclone call to the paths of `list`.
Json files_from_filter(const PathListFile& list);

// One listing of exactly the `paths` below `fs` (a folder's fs text), with
// `hash_type` digests when given, handed to `on_file` file by file as the
// reply arrives (folders are left out; the listing is never held whole). A
// folder that does not exist lists nothing; paths that are not there are not
// handed over. `list_folder` holds the list file meanwhile.
Result<void, std::string> list_named_files(const sidecar::RcClient& rc, const std::string& fs,
                                           const std::vector<std::string_view>& paths,
                                           const std::optional<std::string>& hash_type, const Json& options,
                                           const std::filesystem::path& list_folder,
                                           const std::function<void(sidecar::ListItem&&)>& on_file);

// What the upload batch needs beyond the tasks.
struct UploadBatchSettings {
  std::string group;  // the batch's rclone job group
  std::uint64_t batch_bytes = 0;
  std::optional<std::string> hash_type;  // asked of the listing after the job, for the baseline
  std::filesystem::path list_folder;     // the app data folder
};

struct UploadBatchOutcome {
  // Tasks failed because their destination changed after the plan (left out
  // of the job), or because the job was lost and could not be seen to end.
  // Those that arrived went to `on_arrived`.
  std::vector<FileTaskResult> refused;
  // Tasks left for the one-file path (the source could not be read before the
  // job, or the file did not arrive as planned), by index into the tasks.
  std::vector<std::size_t> one_by_one;
  // The destinations as listed just before the job: the one-file path checks
  // them against this, as the batch did. Null when no listing was taken.
  std::shared_ptr<const RemoteSnapshot> checked;
};

// True for an operation the upload batch can carry: a create or update to
// the remote whose path is clean, listable and the same on both sides.
bool batchable_upload(const FileTask& task);

// Uploads the tasks at `chosen` (all batchable, of one run) in one rclone
// job: checks every destination against one listing taken just before it,
// leaves out a changed one (its operation fails as the one-file path would
// fail it), reports progress from the group's statistics, and reads what
// arrived from one listing after it. Never fails as a whole: what it cannot
// settle goes to `one_by_one`. For each upload that arrived, the run's slots
// of its operation hold what it transferred (none when its source changed
// while it was read) and its remote file as the listing after the job saw it
// (with the digest of `hash_type`); then it is handed to `on_arrived`, in task
// order, on the calling thread. The listing comes in parts, and
// `on_part_settled` follows the uploads of each part while rclone lists the
// next. `while_job_runs` is called on the calling thread once the job has
// started, before it is waited for. Blocks for the whole job.
using OnArrived = std::function<void(const FileTask&)>;
UploadBatchOutcome run_upload_batch(const std::vector<FileTask>& tasks, const std::vector<std::size_t>& chosen,
                                    const FileTaskContext& context, const UploadBatchSettings& settings,
                                    RunState& state, const OnArrived& on_arrived,
                                    const std::function<void()>& on_part_settled,
                                    const std::function<void()>& while_job_runs);

}  // namespace tolvaren::sync_engine::detail
