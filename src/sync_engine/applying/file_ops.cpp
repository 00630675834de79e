#include "sync_engine/applying/file_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/time.h"
#include "safety/local_files.h"
#include "safety/trash.h"
#include "sync_engine/applying/apply_internal.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/core/text_internal.h"
#include "sync_engine/planning/hasher.h"
#include "sync_engine/planning/typed_hash.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

using sidecar::JobEnd;
using sidecar::RcClient;
using sidecar::RcError;

// The first wait after an unfinished status, and how it grows per poll: for
// one file's job, and for the one job that carries a batch of files.
constexpr double kFirstPollWaitMs = 1.0;
constexpr double kPollWaitGrowth = 1.5;
constexpr double kFirstBatchPollWaitMs = 10.0;
constexpr double kBatchPollWaitGrowth = 1.125;
// The polls of one file's copy after which it asks how far the copy has got:
// some 13 ms into it, when a small file has long been copied.
constexpr std::uint32_t kPollsBeforeForeseeingCopyEnd = 5;

// Grown by one multiplication a poll, not by std::pow: the first call of pow
// in a process faults in some 190 kB of the maths library's code, a tenth of
// all that the first apply of 1,000 small files added to the process.
std::chrono::milliseconds ramped_wait(std::chrono::milliseconds spread, double first_ms, double growth,
                                      std::uint32_t polls_done) {
  const auto most = static_cast<double>(spread.count());
  double ramp = first_ms;
  for (std::uint32_t poll = 0; poll < polls_done && ramp < most; ++poll) ramp *= growth;
  if (ramp >= most) return spread;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ramp));
}

// The text an attempt failed with: a poll failure as the engine's error
// display, so the final message reads "... retries: rclone error: ...".
std::string attempt_failure_text(const JobEnd& end, std::chrono::seconds deadline) {
  switch (end.kind) {
    case JobEnd::Kind::JobFailed:
    case JobEnd::Kind::NotFound:
    case JobEnd::Kind::StatusFailed:
      return SyncError::rclone(end.text).message();
    case JobEnd::Kind::TimedOut:
      return SyncError::job_timeout(static_cast<std::uint64_t>(deadline.count())).message();
    case JobEnd::Kind::Succeeded:
      break;
  }
  return {};
}

// Moves the local file about to be overwritten into the version history.
SyncResult<std::string> version_before_overwrite(const FileTask& task, const FileTaskContext& context,
                                                 const fs::path& file) {
  auto version = safety::version_file(context.trash_root, context.free_space, file, task.run->pair_id,
                                      std::string(task.operation.target_path), task.run->max_versions);
  if (version) return version->string();
  if (version.error().kind() == safety::TrashError::Kind::InsufficientSpace) {
    if (context.tray && context.tray->app && context.db) {
      send_notification(context.tray->app.get(), *context.db, kNotifyOnSyncError, "both",
                        "Tolvaren: Insufficient Storage",
                        fmt::format("Could not version '{}' because there is not enough free space on the drive.",
                                    task.operation.target_path));
    }
    return fail(SyncError::config("Versioning failed: insufficient storage"));
  }
  return fail(SyncError::config("Versioning failed: " + version.error().message()));
}

// How long a stopped job may take to end before its operation gives up on
// the destination, and how often it is asked about meanwhile. The waits are
// real even where job polls are not: they wait for rclone, not for a poll.
constexpr std::chrono::seconds kStopSettleTime{5};
constexpr std::chrono::milliseconds kStopSettleWait{50};

}  // namespace

bool stop_lost_jobs(const RcClient& rc, const std::string& group, TimePoint attempt_start) {
  (void)rc.call_void("job/stopgroup", Json{{"group", group}});
  const auto until = std::chrono::steady_clock::now() + kStopSettleTime;
  // The jobs still running, once found; until then rclone is asked again.
  std::optional<std::vector<std::uint64_t>> running;
  for (;;) {
    if (!running) {
      auto found = sidecar::unfinished_jobs_of_group(rc, group, attempt_start);
      // An rclone that ended or was killed runs none of its jobs.
      if (!found && found.error().refused()) return true;
      if (found) {
        running = std::move(*found);
        // One that became a job only after the group was stopped.
        for (const std::uint64_t id : *running) (void)rc.job_stop(id);
      }
    }
    if (running) {
      std::erase_if(*running, [&](std::uint64_t id) {
        auto status = rc.job_status(id);
        return status ? status->finished : sidecar::is_not_found_error(status.error().message());
      });
      if (running->empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kStopSettleWait);
  }
  telemetry::warn(kOrchestratorTarget, "A lost rclone job of group {} did not end after it was stopped", group);
  return false;
}

SyncError lost_job_still_running(std::string_view display_path) {
  // Worded as a copy that failed after its jobs ran, which the next plan
  // reads as an upload that may have left part of a file.
  return SyncError::rclone(fmt::format("Copy failed after its lost rclone job did not stop: {}", display_path));
}

std::string copy_group(const std::string& batch_id, std::string_view operation_id) {
  return fmt::format("{}/{}", batch_id, operation_id);
}

namespace detail {

// A local entry below the pinned root, or the refusal: a malformed path, a
// link on the way or one that escapes counts as outside the pair's folder.
SyncResult<platform::BeneathPath> local_entry(const FileTaskContext& context, std::string_view relative,
                                              bool create_parents) {
  auto entry = context.local->beneath(relative, create_parents);
  if (entry) return std::move(*entry);
  const std::error_code code = entry.error();
  if (code == std::errc::invalid_argument || code == std::errc::too_many_symbolic_link_levels ||
      code == std::errc::cross_device_link || code == std::errc::not_a_directory) {
    return fail(SyncError::config(safety::outside_root_message(relative)));
  }
  return fail(SyncError::config(code.message()));
}

// The entry's state; a link at the entry itself is refused like one on the way.
SyncResult<FileState> local_state(const platform::BeneathPath& entry, std::string_view relative) {
  auto st = entry.status();
  if (!st) {
    if (safety::is_missing(st.error())) return FileState{};
    return fail(SyncError::config(st.error().message()));
  }
  if (st->kind == platform::FileKind::Symlink) return fail(SyncError::config(safety::outside_root_message(relative)));
  return local_file_state(*st);
}

// The state at a relative path; a missing parent folder means nothing is there.
SyncResult<FileState> local_state_at(const FileTaskContext& context, std::string_view relative) {
  auto entry = context.local->beneath(relative);
  if (!entry && entry.error() == std::errc::no_such_file_or_directory) return FileState{};
  if (!entry) {
    auto refused = local_entry(context, relative);
    return fail(refused ? SyncError::config(entry.error().message()) : refused.error());
  }
  return local_state(*entry, relative);
}

const db::FileMetadata* baseline_row(const FileTaskContext& context, std::string_view path) {
  if (!context.baseline || context.baseline->empty()) return nullptr;
  const auto it = context.baseline->find(std::string(path));
  return it == context.baseline->end() ? nullptr : &it->second;
}

// Whether the destination is what the plan saw: exactly that where the plan
// kept it, else as the baseline and the plan's time tell.
bool still_as_planned(const FileTask& task, const db::FileMetadata* row, Side side, const FileState& now,
                      const std::function<std::optional<std::string>()>& current_hash) {
  if (task.operation.destination) return destination_as_seen(*task.operation.destination, now, current_hash);
  return destination_as_planned(task.operation.operation_type.value(), row, side, now, task.operation.planned_at,
                                current_hash);
}

// Fails unless the local destination is still what the plan saw.
SyncResult<FileState> check_local_destination(const FileTask& task, const FileTaskContext& context,
                                              const platform::BeneathPath& entry) {
  auto now = local_state(entry, task.operation.target_path);
  if (!now) return fail(now.error());
  const auto digest = [&]() -> std::optional<std::string> {
    auto hashed = hash_file(entry.path());
    if (!hashed) return std::string();  // unreadable now: not the file the plan saw
    return *hashed;
  };
  if (!still_as_planned(task, baseline_row(context, task.operation.target_path), Side::Local, *now, digest)) {
    return fail(SyncError::config(changed_after_plan_message(Side::Local, task.operation.target_path)));
  }
  return *now;
}

// Fails unless the remote destination is still what the plan saw, or when it
// cannot be looked at (nothing is replaced unseen).
SyncResult<void> check_remote_destination(const FileTask& task, const FileTaskContext& context,
                                          std::string_view remote, const platform::FileStatus* sending) {
  const db::FileMetadata* row = baseline_row(context, task.operation.target_path);
  // The digest the check may compare: the plan's, else the baseline's.
  const std::optional<PlannedDestination>& seen = task.operation.destination;
  const std::optional<std::string> hash_type =
      seen ? (seen->hash.empty() ? std::nullopt : typed_hash_type(std::string(seen->hash)))
           : (row ? typed_hash_type(row->remote_hash) : std::nullopt);
  FileState now;
  std::optional<sidecar::ListItem> item;
  if (context.remote_snapshot) {
    now = context.remote_snapshot->at(task.operation.target_path);
  } else {
    auto stated =
        stat_remote(*context.rc, task.run->remote_fs, std::string(remote), hash_type, task.run->rclone_options);
    if (!stated) {
      return fail(SyncError::rclone(
          fmt::format("Cannot check the remote file before changing it: {}", stated.error().message())));
    }
    item = std::move(*stated);
    now = remote_file_state(item);
  }
  const auto digest = [&]() -> std::optional<std::string> {
    if (!item || !hash_type) return std::nullopt;
    return find_case_insensitive(item->hashes, *hash_type);
  };
  const auto delivered_already = [&] {
    return sending != nullptr && now.exists && now.regular && now.size == static_cast<std::int64_t>(sending->size) &&
           mod_times_equal(now.mod_time, local_mod_time(*sending));
  };
  if (!still_as_planned(task, row, Side::Remote, now, digest) && !delivered_already()) {
    return fail(SyncError::config(changed_after_plan_message(Side::Remote, task.operation.target_path)));
  }
  return {};
}

// The digest of what an upload sent: the plan's, when the file is still as
// the plan saw it, else read now; none when the file changed while it was read.
UploadedContent uploaded_content(const FileTask& task, const platform::BeneathPath& source,
                                 const platform::FileStatus& before, const std::optional<std::string>& hash_type) {
  TransferredFile sent{static_cast<std::int64_t>(before.size), before.modified, std::nullopt};
  const std::optional<TimePoint>& planned = task.operation.planned_at;
  const auto modified = parse_rfc3339(local_mod_time(before));
  if (task.operation.file_digest && sent.size == task.operation.file_size && planned && modified &&
      *modified <= *planned) {
    sent.digest = task.operation.file_digest;
  }
  if (sent.digest && !hash_type) return UploadedContent{sent, std::nullopt};
  auto digests = hash_file_once(source.path(), !sent.digest, hash_type);
  auto after = source.status();
  if (!digests || !after || after->modified != before.modified || after->size != before.size) return {};
  if (digests->blake3) sent.digest = ContentDigest{digests->blake3->bytes};
  UploadedContent content{sent, std::nullopt};
  if (digests->typed) content.typed_hash = format_typed_hash(*hash_type, *digests->typed);
  return content;
}

}  // namespace detail

namespace {

using namespace detail;

SyncResult<std::optional<std::string>> local_rename(const FileTask& task, const FileTaskContext& context) {
  auto from = local_entry(context, task.operation.source_path);
  if (!from) return fail(from.error());
  auto from_state = local_state(*from, task.operation.source_path);
  if (!from_state) return fail(from_state.error());
  auto to_state = local_state_at(context, task.operation.target_path);
  if (!to_state) return fail(to_state.error());
  if (to_state->exists && !from_state->exists) return std::optional<std::string>();
  if (!from_state->exists) {
    return fail(SyncError::config(
        fmt::format("Rename source not found: {}", (context.local->path() / task.operation.source_path).string())));
  }
  // The plan renames onto a name that was free; a file there now came later.
  if (to_state->exists)
    return fail(SyncError::config(changed_after_plan_message(Side::Local, task.operation.target_path)));
  auto target = local_entry(context, task.operation.target_path, true);
  if (!target) return fail(target.error());
  const std::error_code code = platform::rename_beneath(*from, *target, false);
  if (code == std::errc::file_exists) {
    return fail(SyncError::config(changed_after_plan_message(Side::Local, task.operation.target_path)));
  }
  if (code) return fail(SyncError::config(code.message()));
  return std::optional<std::string>();
}

// Asks whether a move happened after all: its source gone, its destination there.
bool move_landed(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                 const std::string& dst_fs, const std::string& dst_remote, const Json& options) {
  auto source = rc.stat(src_fs, src_remote, options);
  if (!source || source->has_value()) return false;
  auto destination = rc.stat(dst_fs, dst_remote, options);
  return destination && destination->has_value() && !(*destination)->is_dir;
}

// A download lands under a partial name beside its target and is renamed into
// place only when complete, after the target was found unchanged once more:
// a download cut short never leaves a truncated file under the real name.
void download(const FileTask& task, const FileTaskContext& context, FileTaskResult& result) {
  auto source = remote_path_inside(task.run->remote_path, task.operation.source_path);
  if (!source) {
    result.outcome = fail(source.error());
    return;
  }
  auto destination = local_entry(context, task.operation.target_path, true);
  if (!destination) {
    result.outcome = fail(destination.error());
    return;
  }
  if (auto seen = check_local_destination(task, context, *destination); !seen) {
    result.outcome = fail(seen.error());
    return;
  }
  const std::string partial_relative = partial_download_path(task.operation.target_path);
  auto partial = local_entry(context, partial_relative);
  if (!partial) {
    result.outcome = fail(partial.error());
    return;
  }
  const BatchProgressCallback* progress = context.progress ? context.progress.get() : nullptr;
  auto copied = copy_file_with_retry(
      *context.rc, task.run->remote_fs, *source, task.run->local_root, partial_relative,
      copy_group(task.run->batch_id, task.operation.id), std::string(task.operation.source_path),
      std::string(task.operation.direction.text()), progress, task.run->batch_bytes, task.run->rclone_options,
      task.run->poll_interval, context.waits, nullptr, context.finished_bytes.get());
  const auto drop_partial = [&] { (void)platform::unlink_beneath(*partial); };
  if (!copied) {
    drop_partial();
    result.outcome = fail(copied.error());
    return;
  }
  // What landed, read while the file is still ours alone.
  auto landed = partial->status();
  auto digest = hash_file(partial->path());
  if (!landed || !digest) {
    drop_partial();
    result.outcome = fail(SyncError::config(fmt::format(
        "Downloaded file could not be read: {}", !landed ? landed.error().message() : digest.error().message())));
    return;
  }
  auto seen = check_local_destination(task, context, *destination);
  if (!seen) {
    drop_partial();
    result.outcome = fail(seen.error());
    return;
  }
  std::optional<std::string> version;
  bool replace = seen->exists;
  if (task.run->versioning && seen->exists && seen->regular) {
    auto moved = version_before_overwrite(task, context, destination->path());
    if (!moved) {
      drop_partial();
      result.outcome = fail(moved.error());
      return;
    }
    version = std::move(*moved);
    replace = false;
  }
  // Without a file to replace the rename never replaces one that appeared
  // meanwhile.
  const std::error_code code = platform::rename_beneath(*partial, *destination, replace);
  if (code) {
    drop_partial();
    result.outcome = fail(SyncError::config(code == std::errc::file_exists
                                                ? changed_after_plan_message(Side::Local, task.operation.target_path)
                                                : code.message()));
    return;
  }
  if (context.finished_bytes) *context.finished_bytes += landed->size;
  result.transferred =
      TransferredFile{static_cast<std::int64_t>(landed->size), landed->modified, ContentDigest::from_hex(*digest)};
  result.outcome = std::move(version);
}

void upload(const FileTask& task, const FileTaskContext& context, FileTaskResult& result) {
  auto destination = remote_path_inside(task.run->remote_path, task.operation.target_path);
  if (!destination) {
    result.outcome = fail(destination.error());
    return;
  }
  auto source = local_entry(context, task.operation.source_path);
  if (!source) {
    result.outcome = fail(source.error());
    return;
  }
  auto before = source->status();
  if (!before || before->kind != platform::FileKind::Regular) {
    result.outcome =
        fail(SyncError::config(before && before->kind == platform::FileKind::Symlink
                                   ? safety::outside_root_message(task.operation.source_path)
                                   : fmt::format("Upload source not found: {}",
                                                 (context.local->path() / task.operation.source_path).string())));
    return;
  }
  const BatchProgressCallback* progress = context.progress ? context.progress.get() : nullptr;
  auto copied = copy_file_with_retry(
      *context.rc, task.run->local_root, std::string(task.operation.source_path), task.run->remote_fs, *destination,
      copy_group(task.run->batch_id, task.operation.id), std::string(task.operation.source_path),
      std::string(task.operation.direction.text()), progress, task.run->batch_bytes, task.run->rclone_options,
      task.run->poll_interval, context.waits,
      [&, attempted = false]() mutable {
        // A later attempt may find what an earlier one delivered before its reply was lost.
        const platform::FileStatus* sending = std::exchange(attempted, true) ? &*before : nullptr;
        return check_remote_destination(task, context, *destination, sending);
      },
      context.finished_bytes.get());
  if (!copied) {
    result.outcome = fail(copied.error());
    return;
  }
  if (context.finished_bytes) *context.finished_bytes += before->size;
  result.transferred = detail::uploaded_content(task, *source, *before).file;
}

}  // namespace

SyncResult<std::string> remote_path_inside(std::string_view base, std::string_view relative) {
  if (!platform::PinnedFolder::is_clean_relative(relative)) {
    return fail(SyncError::config(fmt::format("Refusing remote path outside the sync folder: {}", relative)));
  }
  return join_remote_relative(base, relative);
}

std::chrono::milliseconds poll_wait(std::uint64_t job_id, std::chrono::milliseconds poll_interval,
                                    std::uint32_t polls_done) {
  return ramped_wait(sidecar::job_poll_delay(job_id, poll_interval), kFirstPollWaitMs, kPollWaitGrowth, polls_done);
}

std::chrono::milliseconds batch_poll_wait(std::uint64_t job_id, std::chrono::milliseconds poll_interval,
                                          std::uint32_t polls_done) {
  return ramped_wait(sidecar::job_poll_delay(job_id, poll_interval), kFirstBatchPollWaitMs, kBatchPollWaitGrowth,
                     polls_done);
}

std::optional<std::chrono::milliseconds> foreseen_remaining(const BatchJobProgress& progress) {
  if (progress.files == 0 && progress.bytes == 0) return std::nullopt;
  double share = progress.files == 0
                     ? 1.0
                     : std::min(1.0, static_cast<double>(progress.files_done) / static_cast<double>(progress.files));
  if (progress.bytes > 0) {
    share = std::min(share, static_cast<double>(progress.bytes_done) / static_cast<double>(progress.bytes));
  }
  if (share <= 0) return std::nullopt;
  const double elapsed = static_cast<double>(progress.elapsed.count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(elapsed * (1 - share) / share));
}

std::chrono::milliseconds foreseen_poll_wait(std::chrono::milliseconds ramped,
                                             std::optional<std::chrono::milliseconds> remaining) {
  if (!remaining) return ramped;
  return std::min(ramped, std::max(kForeseenEndPollWait, *remaining));
}

std::optional<std::string> find_case_insensitive(const std::map<std::string, std::string>& map, std::string_view key) {
  RemoteFile item;
  item.hashes = map;
  return remote_hash_of_type(item, key);
}

void match_transfer_stat(const std::string& display_path, const BatchProgressCallback& progress,
                         const std::string& direction, std::uint64_t batch_bytes, const sidecar::RcStats& stats) {
  ProgressReport report;
  report.current_file = display_path;
  report.direction = direction;
  report.bytes_done = stats.bytes;
  report.batch_bytes = batch_bytes;
  report.speed = stats.speed;
  if (stats.transferring && !stats.transferring->empty()) {
    const auto& list = *stats.transferring;
    auto it = std::find_if(list.begin(), list.end(), [&](const sidecar::RcTransfer& t) {
      return t.name.size() >= display_path.size() &&
             t.name.compare(t.name.size() - display_path.size(), display_path.size(), display_path) == 0;
    });
    const sidecar::RcTransfer& transfer = it != list.end() ? *it : list.front();
    report.file_bytes = transfer.bytes;
    report.file_size = transfer.size;
    report.speed = transfer.speed;
  }
  progress(report);
}

sidecar::JobPolling job_polling(const RcClient& rc, std::uint64_t job_id, std::chrono::seconds deadline,
                                std::chrono::milliseconds poll_interval, const ApplyWaits& waits) {
  sidecar::JobPolling polling{deadline, [job_id, poll_interval](std::uint32_t polls_done) {
                                return poll_wait(job_id, poll_interval, polls_done);
                              }};
  if (!waits.stop_requested) {
    polling.sleep = waits.poll_sleep;
    return polling;
  }
  polling.sleep = [&rc, &waits, job_id, stopped = false](std::chrono::milliseconds wait) mutable {
    if (waits.poll_sleep) {
      waits.poll_sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (!stopped && waits.stopping()) {
      stopped = true;
      (void)rc.job_stop(job_id);
    }
  };
  return polling;
}

SyncResult<void> copy_file_with_retry(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                                      const std::string& dst_fs, const std::string& dst_remote,
                                      const std::string& group, const std::string& display_path,
                                      const std::string& direction, const BatchProgressCallback* progress,
                                      std::uint64_t batch_bytes, const Json& options,
                                      std::chrono::milliseconds poll_interval, const ApplyWaits& waits,
                                      const AttemptCheck& before_attempt,
                                      const std::atomic<std::uint64_t>* finished_bytes) {
  const bool reporting = progress != nullptr && *progress;
  const auto report = [&](sidecar::RcStats stats) {
    if (!reporting) return;
    if (finished_bytes != nullptr) stats.bytes += finished_bytes->load();
    match_transfer_stat(display_path, *progress, direction, batch_bytes, stats);
  };
  // The plan found the two files different: rclone must not skip the copy
  // because their sizes match and their times look alike (sftp keeps whole
  // seconds), which would report success and leave the old content.
  Json forced = options.is_object() ? options : Json::object();
  forced["IgnoreTimes"] = true;
  return retry_transfer("Copy", display_path, waits, [&](int) {
    if (before_attempt) {
      SyncResult<void> checked = before_attempt();
      if (!checked && checked.error().kind() == SyncError::Kind::Config) return AttemptOutcome::stop(checked.error());
      if (!checked) return AttemptOutcome::failed(checked.error().message());
    }
    const TimePoint attempt_start = now();
    // A job that may still run is seen to end before another attempt writes
    // the same destination.
    const auto failed = [&](bool may_still_run, std::string text) {
      if (may_still_run && !stop_lost_jobs(rc, group, attempt_start)) {
        return AttemptOutcome::stop(lost_job_still_running(display_path));
      }
      return AttemptOutcome::failed(std::move(text));
    };
    auto job = rc.copy_file(src_fs, src_remote, dst_fs, dst_remote, group, forced);
    if (!job) return failed(true, job.error().message());
    sidecar::JobPolling polling = job_polling(rc, *job, kCopyJobDeadline, poll_interval, waits);
    // A copy still running after its first polls is of a large file: its end
    // is foreseen from its pace, as a batch job's is, instead of being seen up
    // to half a poll wait late. A small file has been copied by then, and its
    // polls ask for no statistics.
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> remaining;
    std::uint32_t polls = 0;
    polling.on_poll = [&] {
      const bool foreseeing = ++polls >= kPollsBeforeForeseeingCopyEnd;
      if (!foreseeing && !reporting) return;
      auto stats = rc.core_stats(group);
      if (!stats) return;
      if (foreseeing && stats->transferring && !stats->transferring->empty()) {
        // The group is this copy's own: its one transfer is the file.
        const sidecar::RcTransfer& file = stats->transferring->front();
        remaining =
            foreseen_remaining(BatchJobProgress{.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - started),
                                                .bytes_done = file.bytes,
                                                .bytes = file.size});
      }
      report(std::move(*stats));
    };
    polling.on_success = [&] {
      if (!reporting) return;
      if (auto stats = rc.core_stats(group)) report(std::move(*stats));
    };
    polling.schedule = [&, job_id = *job](std::uint32_t polls_done) {
      return foreseen_poll_wait(poll_wait(job_id, poll_interval, polls_done), remaining);
    };
    const JobEnd end = sidecar::await_job(rc, *job, polling);
    if (end.kind == JobEnd::Kind::Succeeded) return AttemptOutcome::done();
    return failed(end.may_still_run(), attempt_failure_text(end, kCopyJobDeadline));
  });
}

SyncResult<void> move_file_with_retry(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                                      const std::string& dst_fs, const std::string& dst_remote,
                                      const std::string& group, const Json& options,
                                      std::chrono::milliseconds poll_interval, const ApplyWaits& waits) {
  return retry_transfer("Move", fmt::format("{} -> {}", src_remote, dst_remote), waits, [&](int) {
    auto job = rc.move_file(src_fs, src_remote, dst_fs, dst_remote, group, options);
    if (!job) return AttemptOutcome::failed(job.error().message());
    const JobEnd end = sidecar::await_job(rc, *job, job_polling(rc, *job, kCopyJobDeadline, poll_interval, waits));
    switch (end.kind) {
      case JobEnd::Kind::Succeeded:
        return AttemptOutcome::done();
      case JobEnd::Kind::NotFound:
        telemetry::info(kOrchestratorTarget, "Move source not found (likely already moved): {} -> {}", src_remote,
                        dst_remote);
        return AttemptOutcome::done();
      case JobEnd::Kind::StatusFailed:
        // The job is lost, not the file: ask the two sides what happened.
        if (move_landed(rc, src_fs, src_remote, dst_fs, dst_remote, options)) {
          telemetry::info(kOrchestratorTarget, "Move job {} lost, but the file was moved: {} -> {}", *job, src_remote,
                          dst_remote);
          return AttemptOutcome::done();
        }
        break;
      case JobEnd::Kind::JobFailed:
      case JobEnd::Kind::TimedOut:
        break;
    }
    return AttemptOutcome::failed(attempt_failure_text(end, kCopyJobDeadline));
  });
}

std::optional<ContentDigest> ContentDigest::from_hex(std::string_view hex) {
  ContentDigest digest;
  if (hex.size() != 2 * digest.bytes.size()) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.bytes.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

std::string ContentDigest::hex() const { return lower_hex(bytes); }

namespace {

std::optional<PlannedDestination> planned_destination(const db::SyncOperation& row, TextArena& texts) {
  if (!row.destination) return std::nullopt;
  const db::SeenDestination& seen = *row.destination;
  if (!seen.exists) return PlannedDestination{};
  return PlannedDestination{true, seen.size, texts.keep(seen.mod_time),
                            seen.hash ? texts.keep(*seen.hash) : std::string_view()};
}

}  // namespace

PlannedOperation planned_operation(const db::SyncOperation& row, TextArena& texts) {
  const std::string_view source = texts.keep(row.source_path);
  // Most operations copy a path onto the same path: its text is kept once.
  const std::string_view target = row.target_path == row.source_path ? source : texts.keep(row.target_path);
  return PlannedOperation{texts.keep(row.id),
                          PlannedChoice<db::OperationType>::of(row.operation_type, texts),
                          PlannedChoice<db::OperationDirection>::of(row.direction, texts),
                          source,
                          target,
                          row.file_size,
                          row.file_hash ? ContentDigest::from_hex(*row.file_hash) : std::nullopt,
                          parse_rfc3339(row.created_at),
                          planned_destination(row, texts)};
}

FileTask task_of(const PlannedOperation& op, std::shared_ptr<const FileTaskRun> run, std::size_t index) {
  return FileTask{op, std::move(run), index};
}

FileTaskResult run_file_operation(const FileTask& task, const FileTaskContext& context) {
  FileTaskResult result{task.operation.id, task.operation.source_path, std::optional<std::string>(), std::nullopt,
                        task.operation_index};
  const RcClient& rc = *context.rc;

  if (task.operation.operation_type == db::OperationType::Rename) {
    if (task.operation.direction == db::OperationDirection::ToRemote) {
      auto from = remote_path_inside(task.run->remote_path, task.operation.source_path);
      auto to = remote_path_inside(task.run->remote_path, task.operation.target_path);
      if (!from || !to) {
        result.outcome = fail(!from ? from.error() : to.error());
        return result;
      }
      if (auto free = check_remote_destination(task, context, *to); !free) {
        result.outcome = fail(free.error());
        return result;
      }
      auto moved = move_file_with_retry(rc, task.run->remote_fs, *from, task.run->remote_fs, *to, task.run->batch_id,
                                        task.run->rclone_options, task.run->poll_interval, context.waits);
      if (!moved) result.outcome = fail(moved.error());
    } else if (task.operation.direction == db::OperationDirection::ToLocal) {
      result.outcome = local_rename(task, context);
    } else {
      result.outcome =
          fail(SyncError::config(fmt::format("Unknown rename direction: {}", task.operation.direction.text())));
    }
    return result;
  }

  if (task.operation.direction == db::OperationDirection::ToLocal) {
    download(task, context, result);
    return result;
  }
  if (task.operation.direction == db::OperationDirection::ToRemote) {
    upload(task, context, result);
    return result;
  }

  result.outcome = fail(SyncError::config(fmt::format("Unknown copy direction: {}", task.operation.direction.text())));
  return result;
}

}  // namespace tolvaren::sync_engine
