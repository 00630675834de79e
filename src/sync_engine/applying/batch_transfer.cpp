#include "sync_engine/applying/batch_transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "common/uuid.h"
#include "platform_base/file_system.h"
#include "sidecar/job_wait.h"
#include "sync_engine/applying/apply_internal.h"
#include "sync_engine/applying/work_beside.h"
#include "sync_engine/core/diff_maps.h"
#include "sync_engine/core/differ.h"
#include "sync_engine/core/outcome.h"
#include "sync_engine/planning/data_parallel_pool.h"
#include "sync_engine/planning/remote_listing.h"
#include "sync_engine/planning/typed_hash.h"
#include "telemetry/actions.h"
#include "telemetry/logger.h"

namespace tolvaren::sync_engine::detail {
namespace fs = std::filesystem;

namespace {

// An upload the job carries: its task and what its source and destination
// were just before the job. The source's entry is not kept open: a batch may
// hold more files than the process may hold descriptors. Of the source, a
// regular file, only its size and time are kept: this is held for every
// upload of a job, 32 bytes instead of the 48 its whole status took.
struct Carried {
  std::size_t index = 0;
  std::uint64_t size = 0;
  TimePoint modified{};
  const FileState* destination_before = nullptr;  // in the listing before the job; null: nothing there

  platform::FileStatus before() const { return {platform::FileKind::Regular, size, modified, 0}; }
};

// The typed digest each upload of a job sent ("quickxor:..."), by slot, until
// its listed file takes it: the digests' bytes side by side in one buffer,
// all of the one size the type's digest has. Held for every upload of a job,
// a text each took about 100 bytes for a digest of 20. (A text in any other
// form would not be kept: the baseline would then lack that file's remote
// digest, which the next plan asks rclone for.) Each slot is written by one
// thread at a time, and no two slots share a byte.
class TypedHashSlots {
 public:
  TypedHashSlots(std::size_t slots, const std::optional<std::string>& hash_type)
      : prefix_(hash_type ? format_typed_hash(*hash_type, "") : std::string()),
        size_(hash_type ? typed_hash_hex(*hash_type, "").size() / 2 : 0),
        digests_(slots * size_),
        kept_(hash_type ? slots : 0, false) {}

  void keep(std::size_t slot, const std::optional<std::string>& text) {
    kept_[slot] = text && text->starts_with(prefix_) &&
                  bytes_of_lower_hex(std::string_view(*text).substr(prefix_.size()), digest(slot));
  }
  void reset(std::size_t slot) { kept_[slot] = false; }

  // The slot's text, which it no longer holds; none when it held none.
  std::optional<std::string> take(std::size_t slot) {
    if (!kept_[slot]) return std::nullopt;
    kept_[slot] = false;
    return prefix_ + lower_hex(digest(slot));
  }

 private:
  std::span<std::uint8_t> digest(std::size_t slot) { return {digests_.data() + slot * size_, size_}; }

  std::string prefix_;  // the type and its colon, as the texts begin
  std::size_t size_;    // of each digest, in bytes
  std::vector<std::uint8_t> digests_;
  std::vector<std::uint8_t> kept_;  // not a vector<bool>: slots are written from several threads
};

// The listing after the job comes in this many parts, each of at least the
// minimum: enough to settle most parts while rclone lists the next, few
// enough that a part's request costs little beside its files.
constexpr std::size_t kListedParts = 8;
constexpr std::size_t kListedPartMinimum = 1000;

// One progress report from the group's statistics: the first transfer in
// progress, with the bytes of the copies finished before the job.
void report_progress(const sidecar::RcStats& stats, const FileTaskContext& context, const UploadBatchSettings& settings,
                     std::uint64_t bytes_before, std::uint64_t job_bytes) {
  if (!context.progress || !*context.progress) return;
  ProgressReport report;
  report.direction = "to_remote";
  report.bytes_done = bytes_before + job_bytes;
  report.batch_bytes = settings.batch_bytes;
  report.speed = stats.speed;
  if (stats.transferring && !stats.transferring->empty()) {
    const sidecar::RcTransfer& transfer = stats.transferring->front();
    report.current_file = transfer.name;
    report.file_bytes = transfer.bytes;
    report.file_size = transfer.size;
    report.speed = transfer.speed;
  }
  (*context.progress)(report);
}

// What the job carries, for foreseeing its end.
struct JobLoad {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// How the one job ended: cleanly, otherwise (some files may still have
// arrived), or lost and still running after it was stopped.
enum class JobEnding { Clean, Unclean, StillRunning };

// Runs the one job, calling `while_job_runs` once it has started. A job the
// engine lost track of is stopped, and seen to end, before anything else
// looks at the destination.
JobEnding run_copy_job(const FileTaskContext& context, const FileTask& any, const std::string& dst_fs,
                       const PathListFile& list, const UploadBatchSettings& settings, JobLoad load,
                       const std::function<void()>& while_job_runs) {
  const sidecar::RcClient& rc = *context.rc;
  // The plan found these files different: rclone must copy each one, not
  // judge them alike by size and time.
  Json config = any.run->rclone_options.is_object() ? any.run->rclone_options : Json::object();
  config["IgnoreTimes"] = true;
  const Json params{{"srcFs", any.run->local_root}, {"dstFs", dst_fs},   {"_async", true},
                    {"_group", settings.group},     {"_config", config}, {"_filter", files_from_filter(list)}};
  // The group may already count the batch's deletes and moves: the job's own
  // share is what it adds.
  sidecar::RcStats before_job;
  if (auto stats = rc.core_stats(settings.group)) before_job = std::move(*stats);
  const TimePoint job_start = now();
  auto job = rc.call<sidecar::JobIdResp>("sync/copy", params);
  const auto stopped = [&] {
    return stop_lost_jobs(rc, settings.group, job_start) ? JobEnding::Unclean : JobEnding::StillRunning;
  };
  if (!job) {
    telemetry::warn(kOrchestratorTarget, "Batch upload could not start: {}", job.error().message());
    return stopped();
  }
  const auto started = std::chrono::steady_clock::now();
  while_job_runs();
  const std::uint64_t bytes_before = context.finished_bytes ? context.finished_bytes->load() : 0;
  BatchJobProgress progress{.files = load.files, .bytes = load.bytes};
  const auto look = [&] {
    auto stats = rc.core_stats(settings.group);
    if (!stats) return;
    progress.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto added = [](std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; };
    progress.files_done = added(stats->transfers + stats->errors, before_job.transfers + before_job.errors);
    progress.bytes_done = added(stats->bytes, before_job.bytes);
    // The group counts the jobs before this one too, whose files are in
    // `bytes_before` already.
    report_progress(*stats, context, settings, bytes_before, progress.bytes_done);
  };
  sidecar::JobPolling polling = job_polling(rc, job->jobid, kCopyJobDeadline, any.run->poll_interval, context.waits);
  polling.schedule = [&, job_id = job->jobid, interval = any.run->poll_interval](std::uint32_t polls_done) {
    return foreseen_poll_wait(batch_poll_wait(job_id, interval, polls_done), foreseen_remaining(progress));
  };
  polling.on_poll = look;
  polling.on_success = [&] {
    if (context.progress && *context.progress) look();
  };
  const sidecar::JobEnd end = sidecar::await_job(rc, job->jobid, polling);
  if (end.kind == sidecar::JobEnd::Kind::Succeeded) return JobEnding::Clean;
  telemetry::warn(kOrchestratorTarget, "Batch upload job {} did not end cleanly: {}", job->jobid,
                  end.text.empty() ? "timed out" : end.text);
  return end.may_still_run() ? stopped() : JobEnding::Unclean;
}

// True when the listing shows the file the job meant to deliver. Without a
// clean end of the job, a destination that looks as it did before the job
// (an update of the same size) is not taken as delivered.
bool delivered(const Carried& carried, const RemoteFileRecord* landed, bool job_clean) {
  if (landed == nullptr || landed->size != static_cast<std::int64_t>(carried.size)) return false;
  if (job_clean) return true;
  const FileState* was = carried.destination_before;
  return was == nullptr || !was->exists || was->size != landed->size || was->mod_time != landed->mod_time;
}

std::vector<std::string_view> target_paths(const std::vector<FileTask>& tasks, const std::vector<Carried>& carried) {
  std::vector<std::string_view> paths;
  paths.reserve(carried.size());
  for (const Carried& c : carried) paths.emplace_back(tasks[c.index].operation.target_path);
  return paths;
}

// The hand-over between the listing of the parts after the job, beside the
// settling, and the settling of each listed part. The listing keeps at most
// one part ahead and stops once the settling is over, however it ended.
class PartHandOff {
 public:
  // For the listing: waits until `part` may be listed; false once the
  // settling is over.
  bool wait_to_list(std::size_t part) {
    std::unique_lock lock(mutex_);
    part_settled_.wait(lock, [&] { return parts_settled_ + 1 >= part || settling_over_; });
    return !settling_over_;
  }
  // For the listing: a part's listing is done; false (and no part is listed
  // after it) when it failed.
  bool listed(Result<void, std::string> listing) {
    const bool fine = listing.has_value();
    {
      std::lock_guard lock(mutex_);
      if (fine) {
        ++parts_listed_;
      } else {
        listing_failure_ = std::move(listing.error());
      }
    }
    part_listed_.notify_one();
    return fine;
  }
  // For the settling: waits until `part` is listed; the listing's failure
  // when it never will be.
  std::optional<std::string> wait_listed(std::size_t part) {
    std::unique_lock lock(mutex_);
    part_listed_.wait(lock, [&] { return parts_listed_ > part || listing_failure_; });
    if (parts_listed_ > part) return std::nullopt;
    return listing_failure_;
  }
  void settled() {
    {
      std::lock_guard lock(mutex_);
      ++parts_settled_;
    }
    part_settled_.notify_one();
  }
  void end_settling() {
    {
      std::lock_guard lock(mutex_);
      settling_over_ = true;
    }
    part_settled_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable part_listed_;
  std::condition_variable part_settled_;
  std::size_t parts_listed_ = 0;                // guarded by mutex_
  std::size_t parts_settled_ = 0;               // guarded by mutex_
  bool settling_over_ = false;                  // guarded by mutex_: no part is settled after it
  std::optional<std::string> listing_failure_;  // guarded by mutex_; no part is listed after it
};

// One upload job, step by step: the look before it, the destinations that
// changed refused, the job with the sources read beside it, then what
// arrived listed and settled in parts. `carried_` narrows at each step to the
// uploads still in the job; what a step cannot settle goes to `outcome_`.
class UploadJob {
 public:
  UploadJob(const std::vector<FileTask>& tasks, const FileTaskContext& context, const UploadBatchSettings& settings,
            RunState& state, const FileTask& any)
      : tasks_(tasks),
        context_(context),
        settings_(settings),
        state_(state),
        any_(any),
        dst_fs_(folder_fs(any.run->remote_fs, any.run->remote_path)),
        // A digest type computed here is not asked of the listing: rclone
        // checked every copy with a hash both sides support, so the remote
        // holds the bytes the source still has, and a remote that computes
        // digests by reading files would read every file it just wrote.
        digest_here_(settings.hash_type && computes_typed_hash(*settings.hash_type)),
        listed_hash_(digest_here_ ? std::nullopt : settings.hash_type) {}

  UploadBatchOutcome run(const std::vector<std::size_t>& chosen, const OnArrived& on_arrived,
                         const std::function<void()>& on_part_settled, const std::function<void()>& while_job_runs) {
    if (!look_before_job(chosen) || !refuse_changed_destinations()) return std::move(outcome_);
    auto list = PathListFile::write(settings_.list_folder, target_paths(tasks_, carried_));
    if (!list) {
      telemetry::warn(kOrchestratorTarget, "Cannot write the list of files to upload ({}); copying one by one",
                      list.error());
      all_one_by_one();
      return std::move(outcome_);
    }
    const JobEnding ending = run_job_reading_sources(*list, while_job_runs);
    if (ending == JobEnding::StillRunning) {
      refuse_all_while_job_runs();
    } else {
      settle_in_parts(ending == JobEnding::Clean, on_arrived, on_part_settled);
    }
    return std::move(outcome_);
  }

 private:
  // Every destination against one listing taken just before the job, while
  // the sources are looked at: those that cannot be read as regular files go
  // the one-file way, which fails them with its own texts. False when
  // nothing is left for the job.
  bool look_before_job(const std::vector<std::size_t>& chosen) {
    phase_.emplace("upload_batch.listing_before");
    auto snapshot = std::make_shared<RemoteSnapshot>();
    Result<void, std::string> listed;
    // Each upload's source is looked at in its own entry: a source that is
    // no regular file leaves for the one-file path.
    carried_.resize(chosen.size());
    std::vector<std::uint8_t> regular(chosen.size(), false);  // not a vector<bool>: written from several threads
    {
      WorkBeside listing([&] {
        std::vector<std::string_view> targets;
        targets.reserve(chosen.size());
        for (std::size_t index : chosen) targets.emplace_back(tasks_[index].operation.target_path);
        listed = list_named_files(
            *context_.rc, dst_fs_, targets, std::nullopt, any_.run->rclone_options, settings_.list_folder,
            [&](sidecar::ListItem&& item) {
              snapshot->add(std::move(item.path), FileState{true, true, item.size, std::move(item.mod_time)});
            });
      });
      DataParallelPool::shared().for_each_index(chosen.size(), [&](std::size_t i) {
        carried_[i].index = chosen[i];
        auto source = local_entry(context_, tasks_[chosen[i]].operation.source_path);
        if (!source) return;
        auto before = source->status();
        if (!before || before->kind != platform::FileKind::Regular) return;
        carried_[i].size = before->size;
        carried_[i].modified = before->modified;
        regular[i] = true;
      });
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < carried_.size(); ++i) {
      if (regular[i]) {
        carried_[kept++] = carried_[i];
      } else {
        outcome_.one_by_one.push_back(carried_[i].index);
      }
    }
    carried_.resize(kept);
    if (carried_.empty()) return false;
    if (!listed) {
      telemetry::warn(kOrchestratorTarget, "Remote listing before the batch upload failed ({}); copying one by one",
                      listed.error());
      all_one_by_one();
      return false;
    }
    outcome_.checked = std::move(snapshot);
    return true;
  }

  // A destination that is no longer what the plan saw leaves the job, its
  // operation failed as the one-file path would fail it. False when nothing
  // is left for the job.
  bool refuse_changed_destinations() {
    FileTaskContext checking = context_;
    checking.remote_snapshot = outcome_.checked;
    std::erase_if(carried_, [&](Carried& c) {
      const FileTask& task = tasks_[c.index];
      c.destination_before = outcome_.checked->find(task.operation.target_path);
      auto fine = check_remote_destination(task, checking, task.operation.target_path);
      if (fine) return false;
      outcome_.refused.push_back(FileTaskResult{task.operation.id, task.operation.source_path, fail(fine.error()),
                                                std::nullopt, task.operation_index});
      return true;
    });
    return !carried_.empty();
  }

  // The job, with the sources read one after another beside it: that leaves
  // this process idle while rclone copies, and read after it, they would
  // slow rclone's listing of what arrived.
  JobEnding run_job_reading_sources(const PathListFile& list, const std::function<void()>& while_job_runs) {
    phase_.emplace("upload_batch.job");
    JobLoad load{.files = carried_.size()};
    for (const Carried& c : carried_) load.bytes += c.size;
    typed_hashes_ = TypedHashSlots(carried_.size(), digest_here_ ? settings_.hash_type : std::nullopt);
    std::atomic<bool> job_over = false;
    WorkBeside reading([&] {
      while (read_during_job_ < carried_.size() && !job_over.load()) read_sent(read_during_job_++);
    });
    const JobEnding ending = run_copy_job(context_, any_, dst_fs_, list, settings_, load, while_job_runs);
    job_over = true;
    return ending;
  }

  // Neither what arrived nor a copy of one's own can be trusted while the
  // job may still write: every upload it carried fails.
  void refuse_all_while_job_runs() {
    for (std::size_t slot = 0; slot < carried_.size(); ++slot) {
      const FileTask& task = tasks_[carried_[slot].index];
      transferred(slot).reset();
      outcome_.refused.push_back(FileTaskResult{task.operation.id, task.operation.source_path,
                                                fail(lost_job_still_running(task.operation.source_path)), std::nullopt,
                                                task.operation_index});
    }
  }

  // What arrived is listed in parts, one after the other beside this thread:
  // while rclone lists a part, what arrived of the one before is settled
  // here, instead of everything waiting for the whole listing. The listing
  // keeps at most one part ahead of the settling: a listed file's record is
  // held until its baseline is written, so a settling held up (by a busy
  // database, say) would otherwise hold the records of every part listed in
  // the meantime, some 180 bytes a file.
  void settle_in_parts(bool job_clean, const OnArrived& on_arrived, const std::function<void()>& on_part_settled) {
    phase_.emplace("upload_batch.after_job");
    const std::size_t part_size = std::max(kListedPartMinimum, (carried_.size() + kListedParts - 1) / kListedParts);
    const auto part_slots = [&](std::size_t part) {
      const std::size_t first = part * part_size;
      return std::pair{first, std::min(carried_.size(), first + part_size)};
    };
    const std::size_t parts = (carried_.size() + part_size - 1) / part_size;
    PartHandOff hand_off;
    WorkBeside listing([&] {
      for (std::size_t part = 0; part < parts; ++part) {
        if (!hand_off.wait_to_list(part)) return;
        const auto [first, end] = part_slots(part);
        if (!hand_off.listed(list_part(first, end))) return;
      }
    });
    // However this thread leaves the settling, the listing is not left waiting for it.
    struct SettlingEnds {
      PartHandOff& hand_off;
      ~SettlingEnds() { hand_off.end_settling(); }
    } const settling_ends{hand_off};
    // The rest of what was sent is settled on the data-parallel pool. After a
    // clean job nearly every file arrived, so every source is settled while
    // rclone lists the first parts; otherwise only those that arrived.
    if (job_clean) DataParallelPool::shared().for_each_index(carried_.size(), [&](std::size_t s) { settle_sent(s); });
    for (std::size_t part = 0; part < parts; ++part) {
      const auto [first, end] = part_slots(part);
      if (auto failure = hand_off.wait_listed(part)) {
        telemetry::warn(kOrchestratorTarget, "Remote listing after the batch upload failed ({}); copying one by one",
                        *failure);
        leave_to_one_by_one_from(first);
        break;
      }
      settle_part(first, end, job_clean, on_arrived);
      on_part_settled();
      hand_off.settled();
    }
  }

  // Lists the destinations of slots [first, end) straight into their slots.
  Result<void, std::string> list_part(std::size_t first, std::size_t end) {
    std::vector<std::string_view> paths;
    std::unordered_map<std::string_view, std::size_t> slot_of;
    paths.reserve(end - first);
    slot_of.reserve(end - first);
    for (std::size_t slot = first; slot < end; ++slot) {
      paths.emplace_back(tasks_[carried_[slot].index].operation.target_path);
      slot_of.emplace(paths.back(), slot);
    }
    return list_named_files(*context_.rc, dst_fs_, paths, listed_hash_, any_.run->rclone_options, settings_.list_folder,
                            [&](sidecar::ListItem&& item) {
                              const auto it = slot_of.find(item.path);
                              if (it != slot_of.end()) {
                                landed(it->second) =
                                    std::make_unique<RemoteFileRecord>(remote_record(item, listed_hash_));
                              }
                            });
  }

  // Each upload of slots [first, end) that the listing shows delivered is
  // handed on, in task order; the others go the one-file way.
  void settle_part(std::size_t first, std::size_t end, bool job_clean, const OnArrived& on_arrived) {
    for (std::size_t slot = first; slot < end; ++slot) {
      std::unique_ptr<RemoteFileRecord>& record = landed(slot);
      if (!delivered(carried_[slot], record.get(), job_clean)) record.reset();
    }
    if (!job_clean) {
      DataParallelPool::shared().for_each_index(end - first, [&](std::size_t i) {
        if (landed(first + i)) settle_sent(first + i);
      });
    }
    for (std::size_t slot = first; slot < end; ++slot) {
      const Carried& c = carried_[slot];
      if (!landed(slot)) {
        transferred(slot).reset();
        outcome_.one_by_one.push_back(c.index);
        continue;
      }
      if (digest_here_ && transferred(slot)) landed(slot)->typed_hash = typed_hashes_.take(slot);
      if (context_.finished_bytes) *context_.finished_bytes += c.size;
      on_arrived(tasks_[c.index]);
    }
  }

  void leave_to_one_by_one_from(std::size_t first) {
    for (std::size_t slot = first; slot < carried_.size(); ++slot) {
      landed(slot).reset();
      transferred(slot).reset();
      outcome_.one_by_one.push_back(carried_[slot].index);
    }
  }

  void all_one_by_one() {
    for (const Carried& c : carried_) outcome_.one_by_one.push_back(c.index);
  }

  // What each upload sent: without its entry the source's content is
  // unknown, and the baseline leaves the file to the next plan.
  void read_sent(std::size_t slot) {
    const Carried& c = carried_[slot];
    const FileTask& task = tasks_[c.index];
    auto source = local_entry(context_, task.operation.source_path);
    if (!source) return;
    UploadedContent content =
        uploaded_content(task, *source, c.before(), digest_here_ ? settings_.hash_type : std::nullopt);
    if (digest_here_ && content.file) typed_hashes_.keep(slot, content.typed_hash);
    transferred(slot) = std::move(content.file);
  }

  // A file read before the job ended is looked at again after it and kept
  // only when it is still as it was before the job: then the copy, which
  // read it in between, sent the bytes read here.
  void settle_sent(std::size_t slot) {
    if (slot >= read_during_job_) return read_sent(slot);
    std::optional<TransferredFile>& sent = transferred(slot);
    if (!sent) return;
    const Carried& c = carried_[slot];
    if (auto source = local_entry(context_, tasks_[c.index].operation.source_path)) {
      auto now = source->status();
      if (now && now->modified == c.modified && now->size == c.size) return;
    }
    sent.reset();
    if (digest_here_) typed_hashes_.reset(slot);
  }

  // Straight into the run's slots of each upload: a batch of 100,000 files
  // keeps no second set of records beside the run's.
  std::unique_ptr<RemoteFileRecord>& landed(std::size_t slot) {
    return state_.remote[tasks_[carried_[slot].index].operation_index];
  }
  std::optional<TransferredFile>& transferred(std::size_t slot) {
    return state_.transferred[tasks_[carried_[slot].index].operation_index];
  }

  const std::vector<FileTask>& tasks_;
  const FileTaskContext& context_;
  const UploadBatchSettings& settings_;
  RunState& state_;
  const FileTask& any_;  // of the job's run, for what all its uploads share
  const std::string dst_fs_;
  const bool digest_here_;
  const std::optional<std::string> listed_hash_;  // asked of the listing after the job
  std::vector<Carried> carried_;
  TypedHashSlots typed_hashes_{0, std::nullopt};
  std::size_t read_during_job_ = 0;  // the slots before it were read while the job ran
  UploadBatchOutcome outcome_;
  std::optional<telemetry::PerfTimer> phase_;
};

}  // namespace

std::string folder_fs(const std::string& fs, const std::string& folder) {
  if (folder.empty()) return fs;
  if (fs.ends_with(':') || fs.ends_with('/')) return fs + folder;
  return fs + "/" + folder;
}

bool listable_path(std::string_view relative) {
  return relative.find('\n') == std::string_view::npos && relative.find('\r') == std::string_view::npos;
}

Result<PathListFile, std::string> PathListFile::write(const fs::path& folder,
                                                      const std::vector<std::string_view>& paths) {
  std::size_t length = 0;
  for (std::string_view path : paths) length += path.size() + 1;
  std::string content;
  content.reserve(length);
  for (std::string_view path : paths) {
    content += path;
    content += '\n';
  }
  if (auto made = platform::create_private_folder(folder); !made) return fail(made.error().message());
  fs::path file = folder / fmt::format("{}{}.txt", kTransferListPrefix, new_uuid_v4());
  if (auto written = platform::write_new_private_file(file, content); !written) {
    return fail(written.error().message());
  }
  return PathListFile(std::move(file));
}

PathListFile::PathListFile(PathListFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PathListFile::~PathListFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Json files_from_filter(const PathListFile& list) {
  // FilesFromRaw, not FilesFrom: the latter drops names that begin with "#"
  // or ";" and trims blanks around names.
  return Json{{"FilesFromRaw", Json::array({list.path().string()})}};
}

Result<void, std::string> list_named_files(const sidecar::RcClient& rc, const std::string& fs,
                                           const std::vector<std::string_view>& paths,
                                           const std::optional<std::string>& hash_type, const Json& options,
                                           const fs::path& list_folder,
                                           const std::function<void(sidecar::ListItem&&)>& on_file) {
  if (paths.empty()) return {};
  auto list = PathListFile::write(list_folder, paths);
  if (!list) return fail(fmt::format("Cannot write the list of files: {}", list.error()));
  // Nothing here reads a MimeType, and rclone would look one up per file.
  const sidecar::ListRequest what{.hash_type = hash_type, .mime_types = false};
  auto listed = rc.list_each_filtered(
      fs, "", what, files_from_filter(*list),
      [&](sidecar::ListItem&& item) {
        if (!item.is_dir) on_file(std::move(item));
      },
      options.is_object() ? sidecar::RcOptions{options} : sidecar::RcOptions{});
  if (!listed) {
    if (is_missing_folder_error(listed.error().message())) return {};
    return fail(listed.error().message());
  }
  return {};
}

bool batchable_upload(const FileTask& task) {
  return task.operation.direction == db::OperationDirection::ToRemote &&
         (task.operation.operation_type == db::OperationType::Create ||
          task.operation.operation_type == db::OperationType::Update) &&
         task.operation.source_path == task.operation.target_path && listable_path(task.operation.target_path) &&
         platform::PinnedFolder::is_clean_relative(task.operation.target_path);
}

UploadBatchOutcome upload_in_one_job(const std::vector<FileTask>& tasks, const std::vector<std::size_t>& chosen,
                                     const FileTaskContext& context, const UploadBatchSettings& settings,
                                     RunState& state, const OnArrived& on_arrived,
                                     const std::function<void()>& on_part_settled,
                                     const std::function<void()>& while_job_runs) {
  if (chosen.empty()) return {};
  UploadJob job(tasks, context, settings, state, tasks[chosen.front()]);
  return job.run(chosen, on_arrived, on_part_settled, while_job_runs);
}

}  // namespace tolvaren::sync_engine::detail
