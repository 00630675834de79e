/*
 * Carries out single file operations of a sync plan: copies either way and renames on either side.
 * run_file_operation picks the route from the operation type and direction. Remote work starts an
 * rclone job, which poll_job follows until it ends or times out, and the retry wrappers around it
 * start a new job after a failure. Local renames use the file system directly. With versioning on,
 * a plain local file is moved into the version history before anything replaces it, and the
 * version's path travels back in the result. Both kinds of waiting go through ApplyWaits, so the
 * caller decides how time passes.
 */
#include "sync_engine/file_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "safety/local_files.h"
#include "safety/trash.h"
#include "sync_engine/differ.h"
#include "sync_engine/outcome.h"
#include "sync_engine/text_internal.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using sidecar::RcClient;
using sidecar::RcError;

// The first wait after an unfinished status, and how it grows per poll.
constexpr double kFirstPollWaitMs = 1.0;
// Growth by half per poll lets small files finish within a few milliseconds of waiting, while long
// jobs soon reach the normal interval.
constexpr double kPollWaitGrowth = 1.5;

// The message is copied out before the error is moved into the result; the other order would read
// a moved-from error.
JobEnd job_status_failed(RcError error) {
  JobEnd end;
  end.kind = JobEnd::Kind::StatusFailed;
  end.text = error.message();
  end.error = std::move(error);
  return end;
}

// The text an attempt failed with: a poll failure as the engine's error
// display, so the final message reads "... retries: rclone error: ...".
std::string attempt_failure_text(const JobEnd& end, std::chrono::seconds deadline) {
  switch (end.kind) {
    case JobEnd::Kind::JobFailed:
      return SyncError::rclone(end.text).message();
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
  // A failure here must stop the caller, since going on would overwrite the only local copy of the
  // old content.
  auto version = safety::version_file(context.trash_root, file, task.pair_id, task.target_path, task.max_versions);
  if (version) return version->string();
  if (version.error().kind() == safety::TrashError::Kind::InsufficientSpace) {
    // The notification needs the tray, its app and the database. Without any one of them it is
    // skipped, but the operation still fails with the same error.
    if (context.tray && context.tray->app && context.db) {
      send_notification(
          context.tray->app.get(), *context.db, kNotifyOnSyncError, "both", "Tolvaren: Insufficient Storage",
          fmt::format("Could not version '{}' because there is not enough free space on the drive.", task.target_path));
    }
    return fail(SyncError::config("Versioning failed: insufficient storage"));
  }
  return fail(SyncError::config("Versioning failed: " + version.error().message()));
}

// Looks at the path itself and does not follow links, so a symlink is not a plain file and gets no
// version. A missing path or a failed query also gives false.
bool is_plain_file(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(fs::symlink_status(path, code));
}

// Turns a relative path into an absolute one under the pair's root. A path that path_inside_root
// refuses becomes a config error, and callers stop before touching any file.
SyncResult<fs::path> local_path(const FileTask& task, const std::string& relative) {
  auto path = safety::path_inside_root(task.local_root, relative);
  if (!path) return fail(SyncError::config(path.error()));
  return *path;
}

SyncResult<std::optional<std::string>> local_rename(const FileTask& task, const FileTaskContext& context) {
  auto from = local_path(task, task.source_path);
  if (!from) return fail(from.error());
  auto to = local_path(task, task.target_path);
  if (!to) return fail(to.error());
  std::error_code code;
  const bool to_exists = fs::exists(fs::symlink_status(*to, code));
  const bool from_exists = fs::exists(fs::symlink_status(*from, code));
  // The target is there and the source is gone, so the rename is taken as already done, for
  // example by an earlier run. This succeeds without a version.
  if (to_exists && !from_exists) return std::optional<std::string>();
  if (!from_exists) return fail(SyncError::config(fmt::format("Rename source not found: {}", from->string())));
  // The target may lie in a folder that does not exist locally yet, and a rename does not create
  // parents.
  fs::create_directories(to->parent_path(), code);
  if (code) return fail(SyncError::config(code.message()));
  std::optional<std::string> version;
  // This has to come before the rename, which replaces an existing target file without keeping its
  // content.
  if (task.versioning && is_plain_file(*to)) {
    auto moved = version_before_overwrite(task, context, *to);
    if (!moved) return fail(moved.error());
    version = std::move(*moved);
  }
  fs::rename(*from, *to, code);
  if (code) return fail(SyncError::config(code.message()));
  return version;
}

// Asks whether a move happened after all: its source gone, its destination there.
bool move_landed(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                 const std::string& dst_fs, const std::string& dst_remote, const Json& options) {
  auto source = rc.stat(src_fs, src_remote, options);
  // A stat that fails proves nothing, so only a successful answer saying that the source is absent
  // counts. A move is never assumed from a connection error.
  if (!source || source->has_value()) return false;
  auto destination = rc.stat(dst_fs, dst_remote, options);
  return destination && destination->has_value() && !(*destination)->is_dir;
}

}  // namespace

// Uses real thread sleeps for both the pause between attempts and the pause between polls.
ApplyWaits ApplyWaits::real() {
  const auto sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return ApplyWaits{sleep, sleep};
}

// Doubles per failure: 2000 ms after attempt 1, 4000 ms after attempt 2, 8000 ms after attempt 3.
// The argument must be at least 1, because a negative shift is undefined.
std::chrono::milliseconds retry_wait(int failed_attempt) {
  return std::chrono::milliseconds(2000) * (1 << (failed_attempt - 1));
}

// Starts with very short waits and grows them until they reach the job's regular delay, which then
// applies for good. With a delay of 500 ms, polls 0 to 5 wait 1, 1, 2, 3, 5 and 7 ms (fractions
// are cut off), poll 15 waits 437 ms, and from poll 16 on it is 500 ms.
std::chrono::milliseconds poll_wait(std::uint64_t job_id, std::chrono::milliseconds poll_interval,
                                    std::uint32_t polls_done) {
  const std::chrono::milliseconds spread = sidecar::job_poll_delay(job_id, poll_interval);
  // Capping the exponent at 60 keeps the power finite however long a job runs; by then the ramp is
  // about 3.7e10 ms.
  const double ramp = kFirstPollWaitMs * std::pow(kPollWaitGrowth, std::min<std::uint32_t>(polls_done, 60));
  if (ramp >= static_cast<double>(spread.count())) return spread;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ramp));
}

// Judges by the wording of the message, in any ASCII letter case. move_file_with_retry relies on
// this to accept a job whose source is already gone.
bool is_not_found_error(std::string_view text) {
  const std::string lower = detail::ascii_lower(text);
  return lower.find("not found") != std::string::npos || lower.find("doesn't exist") != std::string::npos;
}

// Wraps the map in a temporary RemoteFile so that the lookup goes through remote_hash_of_type and
// follows the same matching rules as the planner.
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
  // Without a list of running transfers the report still goes out, with the group's totals and
  // speed but no figures for the single file.
  if (stats.transferring && !stats.transferring->empty()) {
    const auto& list = *stats.transferring;
    // Compares the end of the name, so a transfer listed as "docs/a.txt" matches the display path
    // "a.txt". If nothing matches, the first transfer in the list supplies the file's figures.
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

// Follows one job to its end and reports how it ended without retrying. The status is asked before
// the deadline is checked, so a job that finished during the last wait still counts as finished.
// The callbacks are optional: on_poll runs after each unfinished status, on_success once before
// the job is stopped.
JobEnd poll_job(const RcClient& rc, std::uint64_t job_id, std::chrono::seconds deadline,
                std::chrono::milliseconds poll_interval, const ApplyWaits& waits, const std::function<void()>& on_poll,
                const std::function<void()>& on_success) {
  const auto until = Clock::now() + deadline;
  for (std::uint32_t polls = 0;; ++polls) {
    auto status = rc.job_status(job_id);
    // One failed status query ends the polling. The job's fate is then unknown, which is why this
    // end is kept apart from JobFailed.
    if (!status) return job_status_failed(status.error());
    if (status->finished) {
      if (!status->success) return JobEnd{JobEnd::Kind::JobFailed, status->error, std::nullopt};
      if (on_success) on_success();
      (void)rc.job_stop(job_id);
      return JobEnd{};
    }
    if (on_poll) on_poll();
    // The clock is read only between polls, so a job may overrun the deadline by up to one wait
    // and the time its queries take.
    if (Clock::now() >= until) {
      (void)rc.job_stop(job_id);
      return JobEnd{JobEnd::Kind::TimedOut, {}, std::nullopt};
    }
    waits.poll_sleep(poll_wait(job_id, poll_interval, polls));
  }
}

// Each attempt starts a fresh job, and the first success returns at once. Failures to start a job
// and failures of the job itself use up attempts alike; the last failure's text ends up in the
// final error.
SyncResult<void> copy_file_with_retry(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                                      const std::string& dst_fs, const std::string& dst_remote,
                                      const std::string& group, const std::string& display_path,
                                      const std::string& direction, const BatchProgressCallback* progress,
                                      std::uint64_t batch_bytes, const Json& options,
                                      std::chrono::milliseconds poll_interval, const ApplyWaits& waits) {
  const auto report = [&] {
    // Without a progress callback the statistics are not even requested, which saves one call per
    // poll.
    if (progress == nullptr || !*progress) return;
    if (auto stats = rc.core_stats(group)) match_transfer_stat(display_path, *progress, direction, batch_bytes, *stats);
  };
  // The plan found the two files different: rclone must not skip the copy
  // because their sizes match and their times look alike (sftp keeps whole
  // seconds), which would report success and leave the old content.
  Json forced = options.is_object() ? options : Json::object();
  // Set on a private copy, so the caller's options stay as they were. Options that are not a JSON
  // object are replaced by an empty one, because a key could not be set on them.
  forced["IgnoreTimes"] = true;
  std::string last_error;
  for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
    auto job = rc.copy_file(src_fs, src_remote, dst_fs, dst_remote, group, forced);
    if (job) {
      // The same report serves as both callbacks, so a copy that finishes before its first
      // unfinished poll still produces a progress report.
      const JobEnd end = poll_job(rc, *job, kCopyJobDeadline, poll_interval, waits, report, report);
      if (end.kind == JobEnd::Kind::Succeeded) return {};
      last_error = attempt_failure_text(end, kCopyJobDeadline);
    } else {
      last_error = job.error().message();
    }
    // No wait follows the last attempt, since nothing comes after it.
    if (attempt < kTransferAttempts) {
      const auto wait = retry_wait(attempt);
      telemetry::warn(kOrchestratorTarget, "Copy retry {}/{} for {}: {} (waiting {}ms)", attempt, kTransferAttempts,
                      display_path, last_error, wait.count());
      waits.retry_sleep(wait);
    }
  }
  return fail(SyncError::rclone(fmt::format("Copy failed after {} retries: {}", kTransferAttempts, last_error)));
}

// Works like the copy loop, but a repeated move can find its source gone because an earlier
// attempt succeeded. Two checks after a failure tell such a move from a real error before another
// attempt is made.
SyncResult<void> move_file_with_retry(const RcClient& rc, const std::string& src_fs, const std::string& src_remote,
                                      const std::string& dst_fs, const std::string& dst_remote,
                                      const std::string& group, const Json& options,
                                      std::chrono::milliseconds poll_interval, const ApplyWaits& waits) {
  std::string last_error;
  for (int attempt = 1; attempt <= kTransferAttempts; ++attempt) {
    auto job = rc.move_file(src_fs, src_remote, dst_fs, dst_remote, group, options);
    if (job) {
      const JobEnd end = poll_job(rc, *job, kCopyJobDeadline, poll_interval, waits);
      if (end.kind == JobEnd::Kind::Succeeded) return {};
      last_error = attempt_failure_text(end, kCopyJobDeadline);
      // Only the job's own verdict says the source is gone; an unknown job
      // (rclone restarted, the job expired) says nothing about the file.
      if (end.kind == JobEnd::Kind::JobFailed && is_not_found_error(last_error)) {
        telemetry::info(kOrchestratorTarget, "Move source not found (likely already moved): {} -> {}", src_remote,
                        dst_remote);
        return {};
      }
      // When the status was lost, both ends are looked up: source absent and destination a file
      // means the move took place. Otherwise the loop goes on to another attempt.
      if (end.kind == JobEnd::Kind::StatusFailed && move_landed(rc, src_fs, src_remote, dst_fs, dst_remote, options)) {
        telemetry::info(kOrchestratorTarget, "Move job {} lost, but the file was moved: {} -> {}", *job, src_remote,
                        dst_remote);
        return {};
      }
    } else {
      last_error = job.error().message();
    }
    if (attempt < kTransferAttempts) {
      const auto wait = retry_wait(attempt);
      telemetry::warn(kOrchestratorTarget, "Move retry {}/{} for {} -> {}: {} (waiting {}ms)", attempt,
                      kTransferAttempts, src_remote, dst_remote, last_error, wait.count());
      waits.retry_sleep(wait);
    }
  }
  return fail(SyncError::rclone(fmt::format("Move failed after {} retries: {}", kTransferAttempts, last_error)));
}

FileTaskResult run_file_operation(const FileTask& task, const FileTaskContext& context) {
  FileTaskResult result{task.operation_id, task.source_path, std::optional<std::string>()};
  const RcClient& rc = *context.rc;
  const BatchProgressCallback* progress = context.progress ? context.progress.get() : nullptr;

  // Renames are handled first and return. Any other operation type is treated as a copy, with the
  // direction alone choosing source and destination.
  if (task.operation_type == db::operation_type::kRename) {
    if (task.direction == db::direction::kToRemote) {
      auto moved = move_file_with_retry(rc, task.remote_fs, join_remote_relative(task.remote_path, task.source_path),
                                        task.remote_fs, join_remote_relative(task.remote_path, task.target_path),
                                        task.batch_id, task.rclone_options, task.poll_interval, context.waits);
      if (!moved) result.outcome = fail(moved.error());
    } else if (task.direction == db::direction::kToLocal) {
      result.outcome = local_rename(task, context);
    } else {
      result.outcome = fail(SyncError::config(fmt::format("Unknown rename direction: {}", task.direction)));
    }
    return result;
  }

  if (task.direction == db::direction::kToLocal) {
    // The absolute path serves the check and the versioning; rclone itself gets the root and the
    // relative target separately.
    auto destination = local_path(task, task.target_path);
    if (!destination) {
      result.outcome = fail(destination.error());
      return result;
    }
    std::optional<std::string> version;
    // The old file is versioned once, before the first attempt, so retries of the copy do not
    // create further versions.
    if (task.versioning && is_plain_file(*destination)) {
      auto moved = version_before_overwrite(task, context, *destination);
      if (!moved) {
        result.outcome = fail(moved.error());
        return result;
      }
      version = std::move(*moved);
    }
    auto copied =
        copy_file_with_retry(rc, task.remote_fs, join_remote_relative(task.remote_path, task.source_path),
                             task.local_root, task.target_path, task.batch_id, task.source_path, task.direction,
                             progress, task.batch_bytes, task.rclone_options, task.poll_interval, context.waits);
    if (!copied) {
      result.outcome = fail(copied.error());
    } else {
      // The version's path is handed over only after the copy succeeded; a failed copy reports its
      // error instead.
      result.outcome = std::move(version);
    }
    return result;
  }

  if (task.direction == db::direction::kToRemote) {
    // Only the check matters here and the resolved path is dropped. It keeps a source path that
    // the root check refuses from being uploaded.
    if (auto source = local_path(task, task.source_path); !source) {
      result.outcome = fail(source.error());
      return result;
    }
    auto copied = copy_file_with_retry(rc, task.local_root, task.source_path, task.remote_fs,
                                       join_remote_relative(task.remote_path, task.target_path), task.batch_id,
                                       task.source_path, task.direction, progress, task.batch_bytes,
                                       task.rclone_options, task.poll_interval, context.waits);
    if (!copied) result.outcome = fail(copied.error());
    return result;
  }

  // A direction that is neither of the two known ones fails the task and transfers nothing.
  result.outcome = fail(SyncError::config(fmt::format("Unknown copy direction: {}", task.direction)));
  return result;
}

}  // namespace tolvaren::sync_engine
