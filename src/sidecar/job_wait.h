#pragma once
// Waiting for one asynchronous rclone job: the one polling loop of the system.
// Callers choose how long to wait between status queries; the loop decides
// once how the job ended, "not found" included.
//
//   JobPolling polling{std::chrono::seconds(120), steady_polls(job_id, interval)};
//   const JobEnd end = await_job(rc, job_id, polling);
//   if (end.kind == JobEnd::Kind::NotFound) ...  // the object was already gone
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"
#include "sidecar/rc_client.h"

namespace tolvaren::sidecar {

// rclone keeps every finished job, synchronous calls included, with its whole
// output until the job expires: a listing of 100,000 files stays in the
// child's heap until then, and two or three of them push the child past its
// soft memory limit, where it spends its one thread collecting garbage. So
// the child forgets finished jobs soon (`rclone rcd` gets these two as
// "--rc-job-expire-interval" and "--rc-job-expire-duration"; a finished job
// goes between the duration and the duration plus the interval after its
// end), and no wait between two status queries of a job is longer than
// `kLongestJobPollWait`, half the duration, so a job's end is read well before
// it goes. The profiles' 3 s and 8 s intervals (plus their spread) stay below
// it; only longer ones are shortened. A job gone all the same (a suspended
// machine, rclone restarted) is StatusFailed: its outcome is unknown, never a
// success, and the caller checks or retries.
inline constexpr std::chrono::seconds kJobExpireInterval{2};
inline constexpr std::chrono::seconds kJobExpireDuration{20};
inline constexpr std::chrono::milliseconds kLongestJobPollWait{10'000};

// The wait before status query number `polls_done` + 1 (the first query is
// made at once, without a wait).
using PollSchedule = std::function<std::chrono::milliseconds(std::uint32_t polls_done)>;

// Every wait the spread interval `job_poll_delay(job_id, poll_interval)`.
PollSchedule steady_polls(std::uint64_t job_id, std::chrono::milliseconds poll_interval);

// How one job is awaited.
struct JobPolling {
  std::chrono::seconds deadline;  // from the first status query
  PollSchedule schedule;
  RcClient::SleepFn sleep = nullptr;           // null: the client's own
  std::function<void()> on_poll = nullptr;     // after every status that is not finished
  std::function<void()> on_success = nullptr;  // before a successful job is stopped
};

// How one rclone job ended.
struct JobEnd {
  enum class Kind {
    Succeeded,
    JobFailed,     // the job itself reported an error: `text` is rclone's
    NotFound,      // the job itself reported its object missing: `text` is rclone's
    StatusFailed,  // job/status could not be asked or the job is unknown: `error`, `text` its display
    TimedOut,      // the deadline passed; the job was stopped
  };
  Kind kind = Kind::Succeeded;
  std::string text;
  std::optional<RcError> error;

  // True when the job may still run in rclone: its status could not be read,
  // or it was stopped at the deadline and may not have ended yet.
  bool may_still_run() const { return kind == Kind::StatusFailed || kind == Kind::TimedOut; }
};

// True when the ASCII-lower-cased text holds "not found" (which covers
// "object not found") or "doesn't exist".
bool is_not_found_error(std::string_view text);

// Polls job/status until the job ends or the deadline passes, waiting what
// the schedule says but never longer than `kLongestJobPollWait`. A successful
// job is stopped (job/stop, outcome ignored) after `on_success`; at the
// deadline the job is stopped too. Only a job's own error is read for "not
// found": an unknown job (rclone restarted, the job expired) is StatusFailed
// and says nothing about the file. Blocks the calling thread.
JobEnd await_job(const RcClient& rc, std::uint64_t job_id, const JobPolling& polling);

// The end as an RcError, the way `RcClient::wait_for_job` reports it: a
// failed job as Api with rclone's text, a failed status query as it came, a
// time-out as Api "Job {id} timed out after {s}s".
Result<void, RcError> job_outcome(const JobEnd& end, std::uint64_t job_id, std::chrono::seconds deadline);

// The jobs of `group` that have not finished among those rclone started at
// `since` or later, newest first: what an attempt whose reply was lost may
// have left running. A request that reached rclone is a job before its reply
// is sent, so one taken on the caller's clock before the request is never
// missed. The jobs are asked about from the newest down to the first that
// started before `since`: a busy rclone's whole history is not read.
Result<std::vector<std::uint64_t>, RcError> unfinished_jobs_of_group(const RcClient& rc, std::string_view group,
                                                                     TimePoint since);

// The same for every job whose group `in_groups` accepts.
Result<std::vector<std::uint64_t>, RcError> unfinished_jobs_of_groups(
    const RcClient& rc, const std::function<bool(std::string_view group)>& in_groups, TimePoint since);

}  // namespace tolvaren::sidecar
