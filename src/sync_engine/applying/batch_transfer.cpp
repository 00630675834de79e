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
void report_progress(const sidecar::RcStats& stats, const FileTaskContext& context,
                     const UploadBatchSettings& settings, std::uint64_t bytes_before, std::uint64_t job_bytes) {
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
  const Json params{{"srcFs", any.run->local_root}, {"dstFs", dst_fs},  {"_async", true},
                    {"_group", settings.group}, {"_config", config}, {"_filter", files_from_filter(list)}};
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

UploadBatchOutcome run_upload_batch(const std::vector<FileTask>& tasks, const std::vector<std::size_t>& chosen,
                                    const FileTaskContext& context, const UploadBatchSettings& settings,
                                    RunState& state, const OnArrived& on_arrived,
                                    const std::function<void()>& on_part_settled,
                                    const std::function<void()>& while_job_runs) {
  UploadBatchOutcome outcome;
  if (chosen.empty()) return outcome;
  const FileTask& any = tasks[chosen.front()];
  const std::string dst_fs = folder_fs(any.run->remote_fs, any.run->remote_path);
  const auto all_one_by_one = [&](const std::vector<Carried>& carried) {
    for (const Carried& c : carried) outcome.one_by_one.push_back(c.index);
  };

  // Every destination against one listing taken just before the job, while
  // the sources are looked at: those that cannot be read as regular files go
  // the one-file way, which fails them with its own texts.
  std::optional<telemetry::PerfTimer> phase(std::in_place, "upload_batch.listing_before");
  auto snapshot = std::make_shared<RemoteSnapshot>();
  Result<void, std::string> listed;
  // Each upload's source is looked at in its own entry: a source that is no
  // regular file leaves for the one-file path.
  std::vector<Carried> carried(chosen.size());
  std::vector<std::uint8_t> regular(chosen.size(), false);  // not a vector<bool>: written from several threads
  {
    WorkBeside listing([&] {
      std::vector<std::string_view> targets;
      targets.reserve(chosen.size());
      for (std::size_t index : chosen) targets.emplace_back(tasks[index].operation.target_path);
      listed = list_named_files(*context.rc, dst_fs, targets, std::nullopt, any.run->rclone_options,
                                settings.list_folder, [&](sidecar::ListItem&& item) {
                                  snapshot->add(std::move(item.path),
                                                FileState{true, true, item.size, std::move(item.mod_time)});
                                });
    });
    DataParallelPool::shared().for_each_index(chosen.size(), [&](std::size_t i) {
      carried[i].index = chosen[i];
      auto source = local_entry(context, tasks[chosen[i]].operation.source_path);
      if (!source) return;
      auto before = source->status();
      if (!before || before->kind != platform::FileKind::Regular) return;
      carried[i].size = before->size;
      carried[i].modified = before->modified;
      regular[i] = true;
    });
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < carried.size(); ++i) {
    if (regular[i]) {
      carried[kept++] = carried[i];
    } else {
      outcome.one_by_one.push_back(carried[i].index);
    }
  }
  carried.resize(kept);
  regular = {};
  if (carried.empty()) return outcome;
  if (!listed) {
    telemetry::warn(kOrchestratorTarget, "Remote listing before the batch upload failed ({}); copying one by one",
                    listed.error());
    all_one_by_one(carried);
    return outcome;
  }
  outcome.checked = std::move(snapshot);
  FileTaskContext checking = context;
  checking.remote_snapshot = outcome.checked;
  std::erase_if(carried, [&](Carried& c) {
    const FileTask& task = tasks[c.index];
    c.destination_before = outcome.checked->find(task.operation.target_path);
    auto fine = check_remote_destination(task, checking, task.operation.target_path);
    if (fine) return false;
    outcome.refused.push_back(
        FileTaskResult{task.operation.id, task.operation.source_path, fail(fine.error()), std::nullopt,
                       task.operation_index});
    return true;
  });
  if (carried.empty()) return outcome;

  auto list = PathListFile::write(settings.list_folder, target_paths(tasks, carried));
  if (!list) {
    telemetry::warn(kOrchestratorTarget, "Cannot write the list of files to upload ({}); copying one by one",
                    list.error());
    all_one_by_one(carried);
    return outcome;
  }
  // A digest type computed here is not asked of the listing: rclone checked
  // every copy with a hash both sides support, so the remote holds the bytes
  // the source still has, and a remote that computes digests by reading
  // files would read every file it just wrote.
  const bool digest_here = settings.hash_type && computes_typed_hash(*settings.hash_type);
  const std::optional<std::string> listed_hash = digest_here ? std::nullopt : settings.hash_type;
  // Straight into the run's slots of each upload: a batch of 100,000 files
  // keeps no second set of records beside the run's.
  const auto landed = [&](std::size_t slot) -> std::unique_ptr<RemoteFileRecord>& {
    return state.remote[tasks[carried[slot].index].operation_index];
  };
  const auto transferred = [&](std::size_t slot) -> std::optional<TransferredFile>& {
    return state.transferred[tasks[carried[slot].index].operation_index];
  };

  // What each upload sent: without its entry the source's content is
  // unknown, and the baseline leaves the file to the next plan. The sources
  // are read one after another while the job runs, which leaves this process
  // idle; read after it, they would slow rclone's listing of what arrived.
  // A file read before the job ended is looked at again after it and kept
  // only when it is still as it was before the job: then the copy, which
  // read it in between, sent the bytes read here.
  TypedHashSlots typed_hashes(carried.size(), digest_here ? settings.hash_type : std::nullopt);
  const auto read_sent = [&](std::size_t slot) {
    const Carried& c = carried[slot];
    const FileTask& task = tasks[c.index];
    auto source = local_entry(context, task.operation.source_path);
    if (!source) return;
    UploadedContent content =
        uploaded_content(task, *source, c.before(), digest_here ? settings.hash_type : std::nullopt);
    if (digest_here && content.file) typed_hashes.keep(slot, content.typed_hash);
    transferred(slot) = std::move(content.file);
  };
  std::atomic<bool> job_over = false;
  std::size_t read_during_job = 0;  // the slots before it were read while the job ran
  const auto settle_sent = [&](std::size_t slot) {
    if (slot >= read_during_job) return read_sent(slot);
    std::optional<TransferredFile>& sent = transferred(slot);
    if (!sent) return;
    const Carried& c = carried[slot];
    if (auto source = local_entry(context, tasks[c.index].operation.source_path)) {
      auto now = source->status();
      if (now && now->modified == c.modified && now->size == c.size) return;
    }
    sent.reset();
    if (digest_here) typed_hashes.reset(slot);
  };

  phase.emplace("upload_batch.job");
  JobLoad load{.files = carried.size()};
  for (const Carried& c : carried) load.bytes += c.size;
  JobEnding ending = JobEnding::Unclean;
  {
    WorkBeside reading([&] {
      while (read_during_job < carried.size() && !job_over.load()) read_sent(read_during_job++);
    });
    ending = run_copy_job(context, any, dst_fs, *list, settings, load, while_job_runs);
    job_over = true;
  }
  if (ending == JobEnding::StillRunning) {
    // Neither what arrived nor a copy of one's own can be trusted while the
    // job may still write: every upload it carried fails.
    for (std::size_t slot = 0; slot < carried.size(); ++slot) {
      const FileTask& task = tasks[carried[slot].index];
      transferred(slot).reset();
      outcome.refused.push_back(FileTaskResult{task.operation.id, task.operation.source_path,
                                               fail(lost_job_still_running(task.operation.source_path)), std::nullopt,
                                               task.operation_index});
    }
    return outcome;
  }
  const bool job_clean = ending == JobEnding::Clean;

  // What arrived is listed in parts, one after the other beside this thread:
  // while rclone lists a part, what arrived of the one before is settled
  // here, instead of everything waiting for the whole listing. The listing
  // keeps at most one part ahead of the settling: a listed file's record is
  // held until its baseline is written, so a settling held up (by a busy
  // database, say) would otherwise hold the records of every part listed in
  // the meantime, some 180 bytes a file.
  phase.emplace("upload_batch.after_job");
  const std::size_t part_size = std::max(kListedPartMinimum, (carried.size() + kListedParts - 1) / kListedParts);
  const auto part_slots = [&](std::size_t part) {
    const std::size_t first = part * part_size;
    return std::pair{first, std::min(carried.size(), first + part_size)};
  };
  const std::size_t parts = (carried.size() + part_size - 1) / part_size;
  std::mutex mutex;
  std::condition_variable part_listed;
  std::condition_variable part_settled;
  std::size_t parts_listed = 0;                // guarded by mutex
  std::size_t parts_settled = 0;               // guarded by mutex
  bool settling_over = false;                  // guarded by mutex: no part is settled after it
  std::optional<std::string> listing_failure;  // guarded by mutex; no part is listed after it
  // However this thread leaves the settling, the listing is not left waiting for it.
  struct SettlingOver {
    std::mutex& mutex;
    bool& over;
    std::condition_variable& settled;
    ~SettlingOver() {
      {
        std::lock_guard lock(mutex);
        over = true;
      }
      settled.notify_one();
    }
  };
  WorkBeside listing([&] {
    for (std::size_t part = 0; part < parts; ++part) {
      {
        std::unique_lock lock(mutex);
        part_settled.wait(lock, [&] { return parts_settled + 1 >= part || settling_over; });
        if (settling_over) return;
      }
      const auto [first, end] = part_slots(part);
      std::vector<std::string_view> paths;
      std::unordered_map<std::string_view, std::size_t> slot_of;
      paths.reserve(end - first);
      slot_of.reserve(end - first);
      for (std::size_t slot = first; slot < end; ++slot) {
        paths.emplace_back(tasks[carried[slot].index].operation.target_path);
        slot_of.emplace(paths.back(), slot);
      }
      auto part_listing = list_named_files(*context.rc, dst_fs, paths, listed_hash, any.run->rclone_options,
                                     settings.list_folder, [&](sidecar::ListItem&& item) {
                                       const auto it = slot_of.find(item.path);
                                       if (it != slot_of.end()) {
                                         landed(it->second) =
                                             std::make_unique<RemoteFileRecord>(remote_record(item, listed_hash));
                                       }
                                     });
      {
        std::lock_guard lock(mutex);
        if (part_listing) {
          ++parts_listed;
        } else {
          listing_failure = std::move(part_listing.error());
        }
      }
      part_listed.notify_one();
      if (!part_listing) return;
    }
  });

  const SettlingOver settling_ends{mutex, settling_over, part_settled};
  // The rest of what was sent is settled on the data-parallel pool. After a
  // clean job nearly every file arrived, so every source is settled while
  // rclone lists the first parts; otherwise only those that arrived.
  if (job_clean) DataParallelPool::shared().for_each_index(carried.size(), settle_sent);
  for (std::size_t part = 0; part < parts; ++part) {
    const auto [first, end] = part_slots(part);
    {
      std::unique_lock lock(mutex);
      part_listed.wait(lock, [&] { return parts_listed > part || listing_failure; });
      if (parts_listed <= part) {
        telemetry::warn(kOrchestratorTarget, "Remote listing after the batch upload failed ({}); copying one by one",
                        *listing_failure);
        for (std::size_t slot = first; slot < carried.size(); ++slot) {
          landed(slot).reset();
          transferred(slot).reset();
          outcome.one_by_one.push_back(carried[slot].index);
        }
        break;
      }
    }
    for (std::size_t slot = first; slot < end; ++slot) {
      std::unique_ptr<RemoteFileRecord>& record = landed(slot);
      if (!delivered(carried[slot], record.get(), job_clean)) record.reset();
    }
    if (!job_clean) {
      DataParallelPool::shared().for_each_index(end - first, [&](std::size_t i) {
        if (landed(first + i)) settle_sent(first + i);
      });
    }
    for (std::size_t slot = first; slot < end; ++slot) {
      const Carried& c = carried[slot];
      if (!landed(slot)) {
        transferred(slot).reset();
        outcome.one_by_one.push_back(c.index);
        continue;
      }
      if (digest_here && transferred(slot)) landed(slot)->typed_hash = typed_hashes.take(slot);
      if (context.finished_bytes) *context.finished_bytes += c.size;
      on_arrived(tasks[c.index]);
    }
    on_part_settled();
    {
      std::lock_guard lock(mutex);
      ++parts_settled;
    }
    part_settled.notify_one();
  }
  return outcome;
}

}  // namespace tolvaren::sync_engine::detail
